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
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || pending_.size() >= kMaxPending) return false;
    pending_.push_back({tag, std::move(body)});
  }
  cv_.notify_one();
  return true;
}

std::vector<uint64_t> SerialQueue::TakeAcks() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(acks_, {});
}

void SerialQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    pending_.clear();
  }
  cv_.notify_one();
}

void SerialQueue::run() {
  while (true) {
    Delivery d;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
      if (pending_.empty()) break;
      d = std::move(pending_.front());
      pending_.pop_front();
    }
    LOG_INFO("MQ Received a message: {}", util::LogValue(d.body));
    mqCmdHandle(d.body);
    {
      std::lock_guard<std::mutex> lock(mu_);
      acks_.push_back(d.tag);
    }
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  done_.store(true);
}

}  // namespace amqp
