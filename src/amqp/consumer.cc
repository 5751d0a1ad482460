#include "amqp/consumer.h"

namespace amqp {

void StartMQ() {}

}  // namespace amqp
