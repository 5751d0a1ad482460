#include "amqp/serial_queue.h"

#include <unistd.h>

#include <utility>

#include "amqp/command.h"
#include "util/log.h"
#include "util/strings.h"

namespace amqp {

SerialQueue::SerialQueue(int wake) : wake_(wake), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  Close();
  if (thread_.joinable()) thread_.join();
}

bool SerialQueue::Push(uint64_t tag, std::string body) {
  {
    util::MutexLock lock(&mu_);
    if (closed_ || pending_.size() >= kMaxPending) return false;
    pending_.push_back({tag, std::move(body)});
  }
  cv_.Signal();
  return true;
}

std::vector<uint64_t> SerialQueue::TakeAcks() {
  util::MutexLock lock(&mu_);
  return std::exchange(acks_, {});
}

void SerialQueue::Close() {
  {
    util::MutexLock lock(&mu_);
    closed_ = true;
    pending_.clear();
  }
  cv_.Signal();
}

void SerialQueue::run() {
  while (true) {
    Delivery d;
    {
      util::MutexLock lock(&mu_);
      while (!closed_ && pending_.empty()) cv_.Wait(&mu_);
      if (pending_.empty()) break;
      d = std::move(pending_.front());
      pending_.pop_front();
    }
    LOG_INFO("MQ Received a message: {}", util::LogValue(d.body));
    mqCmdHandle(d.body);
    {
      util::MutexLock lock(&mu_);
      acks_.push_back(d.tag);
    }
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  done_.store(true);
}

}  // namespace amqp
