#include "monitor/client_user.h"

#include "util/mutex.h"

namespace monitor {

namespace {

util::Mutex& userMutex() {
  static util::Mutex* mu = new util::Mutex;
  return *mu;
}

std::optional<ClientUser>& lastUser() {
  static std::optional<ClientUser>* u = new std::optional<ClientUser>;
  return *u;
}

}  // namespace

void RememberClientUser(const std::string& name, uid_t uid) {
  util::MutexLock lock(&userMutex());
  lastUser() = ClientUser{name, uid};
}

std::optional<ClientUser> LastClientUser() {
  util::MutexLock lock(&userMutex());
  return lastUser();
}

}  // namespace monitor
