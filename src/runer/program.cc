#include "runer/program.h"

#include <thread>

#include "amqp/consumer.h"
#include "server/workers.h"
#include "util/log.h"

namespace runer {

util::Status Program::Start(const char* display) {
  LOG_INFO("{} Start", display);
  std::thread([this] { run(); }).detach();
  return util::Status::OK();
}

void Program::Stop(const char* display) {
  LOG_INFO("Stop {}", display);
  util::ExitProcess(0);
}

void Program::run() {
  std::thread(amqp::StartMQ).detach();
  std::thread(server::StartUpServer).detach();
  std::thread(server::StartYQServer).detach();
  std::thread(server::StartWeb).detach();
}

}  // namespace runer
