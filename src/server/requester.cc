/*
 * Finds the account that programs started for a request should run as: the connection's two
 * endpoints lead to a uid and session, and those to an account.
 */
#include "server/requester.h"

#include "util/log.h"
#include "util/peer_owner.h"
#include "util/strings.h"

namespace server {

util::StatusOr<Requester> RequesterOf(const Context& c) {
  util::StatusOr<util::PeerOwner> owner =
      util::FindPeerOwner(c.PeerIP(), c.PeerPort(), c.LocalIP(), c.LocalPort());
  // Holds the error of whichever lookup failed, so both share one log line.
  util::Status failure;
  if (owner.ok()) {
    if (owner->uid == 0) return Requester{};
    util::StatusOr<util::Account> account = util::AccountFor(owner->uid, owner->session);
    if (account.ok()) return Requester{false, std::move(*account)};
    failure = account.status();
  } else {
    failure = owner.status();
  }
  LOG_WARNING("{}: {} ({})", kUnknownRequester, util::EscapeControl(c.PeerIP()),
              util::EscapeControl(failure.message()));
  return failure;
}

}  // namespace server
