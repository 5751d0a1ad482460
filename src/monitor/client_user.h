// Whose meeting client logs are meant: the user the monitor last started the meeting client for.
// The monitor's own memory of its own launches, so the worker can never point it at another
// user's files. Safe from any thread.
//
//   monitor::RememberClientUser(account.name, account.identity.uid);  // after a start
//   std::optional<monitor::ClientUser> u = monitor::LastClientUser();
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace monitor {

struct ClientUser {
  std::string name;
  uid_t uid = 0;
};

void RememberClientUser(const std::string& name, uid_t uid);
std::optional<ClientUser> LastClientUser();

}  // namespace monitor
