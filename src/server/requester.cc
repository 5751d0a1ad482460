#include "server/requester.h"

#include "util/log.h"
#include "util/peer_owner.h"
#include "util/strings.h"

namespace server {

namespace {

util::Status refuseOwnConnection(const http::Context& c) {
  LOG_WARNING("请求来自本程序自身的连接，拒绝: {}:{} {}", util::EscapeControl(c.PeerIP()),
              c.PeerPort(), util::LogValue(c.RequestURI()));
  return util::Status::Error(util::Code::kRefused, "the agent's own connection");
}

void logUnknown(const http::Context& c, const util::Status& failure) {
  LOG_WARNING("{}: {} ({})", kUnknownRequester, util::EscapeControl(c.PeerIP()),
              util::EscapeControl(failure.message()));
}

}  // namespace

util::StatusOr<Requester> RequesterOf(const http::Context& c) {
  util::StatusOr<util::PeerOwner> owner =
      util::FindPeerOwner(c.PeerIP(), c.PeerPort(), c.LocalIP(), c.LocalPort());
  util::Status failure;
  if (owner.ok()) {
    if (owner->thisProcess) return refuseOwnConnection(c);
    if (owner->uid == 0) return Requester{};
    util::StatusOr<util::Account> account = util::AccountFor(owner->uid, owner->session);
    if (account.ok()) return Requester{false, std::move(*account)};
    failure = account.status();
  } else {
    failure = owner.status();
  }
  logUnknown(c, failure);
  return failure;
}

bool FromAgentItself(const http::Context& c) {
  util::StatusOr<bool> own =
      util::HeldByThisProcess(c.PeerIP(), c.PeerPort(), c.LocalIP(), c.LocalPort());
  if (own.ok() && !*own) return false;
  if (own.ok()) {
    (void)refuseOwnConnection(c);
  } else {
    logUnknown(c, own.status());
  }
  return true;
}

}  // namespace server
