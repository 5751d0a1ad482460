// Programs started for the owner of a connection, and that owner named. The worker says only which
// connection; whose it is comes from the kernel's socket table and /proc, read here. A connection
// counts only while the worker holds its server's end, so the worker can name no connection it
// does not serve; and the worker never gets a program started for itself (its own user, its own
// outbound call) or for the monitor.
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "monitor/client_user.h"
#include "monitor/handlers.h"
#include "util/account.h"
#include "util/log.h"
#include "util/meeting_client_paths.h"
#include "util/peer_owner.h"
#include "util/process.h"
#include "util/seams.h"
#include "util/strings.h"

namespace monitor {

namespace {

namespace mc = util::meeting_client;

const char* kindText(ProgramKind kind) {
  switch (kind) {
    case ProgramKind::kMeetingClient:
      return "视频会议客户端";
    case ProgramKind::kVideoPlayer:
      return "视频播放器";
    case ProgramKind::kAudioSettings:
      return "音频设置";
  }
  return "?";
}

util::Status refused(const std::string& why) {
  return util::Status::Error(util::Code::kRefused, why);
}

// The connection's holders, once it is one the worker serves.
util::StatusOr<util::ConnectionHolders> servedConnection(const WorkerIdentity& worker,
                                                         const AddressPair& a) {
  util::StatusOr<util::ConnectionHolders> h =
      util::FindConnectionHolders(worker.pid, a.peerIp, a.peerPort, a.localIp, a.localPort);
  if (h.ok() && !h->serverHeldByHolder) return refused("not a connection the worker serves");
  return h;
}

// The owner a program may be started for: a user other than the worker's, none of whose
// client sockets for this connection the worker or the monitor holds. nullopt for root, whose
// programs run as the monitor.
util::StatusOr<std::optional<util::Account>> requesterOf(const WorkerIdentity& worker,
                                                         const AddressPair& a) {
  util::StatusOr<util::ConnectionHolders> h = servedConnection(worker, a);
  if (!h.ok()) return h.status();
  if (h->clientHeldByHolder) return refused("the worker's own connection");
  if (h->owner.thisProcess) return refused("the monitor's own connection");
  if (worker.separated && h->owner.uid == worker.uid)
    return refused("a connection of the worker's user");
  if (h->owner.uid == 0) return std::optional<util::Account>();
  util::StatusOr<util::Account> account = util::AccountFor(h->owner.uid, h->owner.session);
  if (!account.ok()) return account.status();
  return std::optional<util::Account>(std::move(*account));
}

// What each kind may be given: the client its four arguments, the sound settings one of the two
// made for the client; the player takes what the page chose, as it always has.
bool argumentsAllowed(const StartProgram& r) {
  switch (r.kind) {
    case ProgramKind::kMeetingClient:
      return mc::AreClientArguments(r.args);
    case ProgramKind::kVideoPlayer:
      return true;
    case ProgramKind::kAudioSettings:
      return std::any_of(
          mc::kAudioSettings.begin(), mc::kAudioSettings.end(), [&](const auto& setting) {
            return std::equal(r.args.begin(), r.args.end(), setting.begin(), setting.end());
          });
  }
  return false;
}

util::Status start(const StartProgram& r, const util::Identity* as) {
  // Today's choice of programs: the Linux ones only on Linux.
  bool windows = !util::IsLinux();
  switch (r.kind) {
    case ProgramKind::kMeetingClient:
      return util::StartOutliving(mc::ClientProgramFor(windows), r.args, mc::kClientScope, as);
    case ProgramKind::kVideoPlayer:
      return util::StartOutliving(mc::VideoPlayerFor(windows), r.args, mc::kPlayerScope, as);
    case ProgramKind::kAudioSettings:
      return util::StartDetached(mc::kAudioProgram, r.args, as);
  }
  return refused("no such program");
}

void answer(const util::Status& st, Reply* reply) {
  reply->code = st.ok() ? util::Code::kOk : st.code();
  reply->message = st.message();
}

}  // namespace

void HandleStartProgram(const WorkerIdentity& worker, const StartProgram& r, Reply* reply) {
  util::StatusOr<std::optional<util::Account>> who =
      argumentsAllowed(r) ? requesterOf(worker, r.connection) : refused("arguments not allowed");
  if (!who.ok()) {
    const AddressPair& a = r.connection;
    LOG_WARNING("监控进程拒绝启动{}: {}:{} -> {}:{} ({})", kindText(r.kind),
                util::EscapeControl(a.peerIp), a.peerPort, util::EscapeControl(a.localIp),
                a.localPort, util::EscapeControl(who.status().message()));
    answer(who.status(), reply);
    return;
  }
  const std::optional<util::Account>& account = *who;
  util::Status st = start(r, account ? &account->identity : nullptr);
  answer(st, reply);
  if (!st.ok()) return;
  std::string name = account ? account->name : "";
  // Root's client keeps its logs where the agent's own are, as clientuser.txt has it: no name.
  if (r.kind == ProgramKind::kMeetingClient)
    RememberClientUser(name, account ? account->identity.uid : 0);
  reply->fields = {name};
}

void HandlePeerOwner(const WorkerIdentity& worker, const PeerOwnerQuery& r, Reply* reply) {
  util::StatusOr<util::ConnectionHolders> h = servedConnection(worker, r.connection);
  if (!h.ok()) {
    answer(h.status(), reply);
    return;
  }
  std::string holder = h->clientHeldByHolder ? "worker" : h->owner.thisProcess ? "monitor" : "";
  std::string name;
  if (holder.empty() && h->owner.uid != 0) {
    util::StatusOr<util::Account> account = util::AccountFor(h->owner.uid, {});
    if (!account.ok()) {
      answer(account.status(), reply);
      return;
    }
    name = account->name;
  }
  answer(util::Status::OK(), reply);
  reply->fields = {std::to_string(h->owner.uid), holder, name};
}

}  // namespace monitor
