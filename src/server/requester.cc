#include "server/requester.h"

#include "monitor/in_process.h"
#include "util/log.h"
#include "util/monitor_link.h"
#include "util/peer_owner.h"
#include "util/strings.h"

namespace server {

namespace {

namespace link = util::monitor_link;

util::Status refuseOwnConnection(const http::Context& c) {
  LOG_WARNING("请求来自本程序自身的连接，拒绝: {}:{} {}", util::EscapeControl(c.PeerIP()),
              c.PeerPort(), util::LogValue(c.RequestURI()));
  return util::Status::Error(util::Code::kRefused, "the agent's own connection");
}

void logUnknown(const http::Context& c, const util::Status& failure) {
  LOG_WARNING("{}: {} ({})", kUnknownRequester, util::EscapeControl(c.PeerIP()),
              util::EscapeControl(failure.message()));
}

const char* kindField(Program program) {
  switch (program) {
    case Program::kMeetingClient:
      return link::kMeetingClientKind;
    case Program::kVideoPlayer:
      return link::kVideoPlayerKind;
    case Program::kAudioSettings:
      return link::kAudioSettingsKind;
  }
  return "";
}

// The monitor's answer about c's connection, with at least fieldCount fields of its own; the
// monitor's refusal, or the channel's failure, as the status.
util::Status askMonitor(link::Verb verb, const http::Context& c, std::vector<std::string> head,
                        const std::vector<std::string>& tail, size_t fieldCount,
                        link::Reply* reply) {
  // A process that was never given a monitor runs as one process, as the agent did before it
  // had a worker: it serves itself as its own monitor, with the same checks.
  if (!link::Connected()) monitor::ServeInProcess();
  std::vector<std::string> fields = std::move(head);
  for (std::string& f :
       link::ConnectionFields(c.PeerIP(), c.PeerPort(), c.LocalIP(), c.LocalPort()))
    fields.push_back(std::move(f));
  fields.insert(fields.end(), tail.begin(), tail.end());
  util::Status st = link::Call({verb, std::move(fields)}, reply);
  if (!st.ok()) return st;
  if (reply->code != util::Code::kOk) return util::Status::Error(reply->code, reply->message);
  if (reply->fields.size() < fieldCount) {
    return util::Status::Error(util::Code::kIo, "the monitor's answer is short");
  }
  return util::Status::OK();
}

}  // namespace

util::StatusOr<Requester> RequesterOf(const http::Context& c) {
  link::Reply owner;
  // Fields: uid, who of the agent holds the client's socket ("worker", "monitor" or ""), name.
  util::Status st = askMonitor(link::Verb::kPeerOwner, c, {}, {}, 3, &owner);
  if (st.ok()) {
    if (!owner.fields[1].empty()) return refuseOwnConnection(c);
    if (owner.fields[0] == "0") return Requester{};
    return Requester{false, owner.fields[2]};
  }
  logUnknown(c, st);
  return st;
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

util::StatusOr<std::string> StartForRequester(const http::Context& c, Program program,
                                              const std::vector<std::string>& args) {
  link::Reply started;
  util::Status st =
      askMonitor(link::Verb::kStartProgram, c, {kindField(program)}, args, 1, &started);
  if (!st.ok()) return st;
  return started.fields[0];
}

}  // namespace server
