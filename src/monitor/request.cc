#include "monitor/request.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "util/monitor_record.h"
#include "util/strings.h"

namespace monitor {

namespace {

using util::monitor_link::Verb;

// The monitor's own bounds; the worker's (and a browser's) limits count for nothing here.
constexpr size_t kMaxIpBytes = 64;
constexpr size_t kMaxUserBytes = 256;
constexpr size_t kMaxPasswordBytes = 512;
constexpr size_t kMaxSignatureBytes = 4096;
constexpr size_t kMaxFileNameBytes = 255;
constexpr size_t kMaxArgBytes = 8 * 1024;
constexpr size_t kMaxArgs = 32;
constexpr size_t kConnectionFields = 4;

util::Status invalid(std::string what) {
  return util::Status::Error(util::Code::kInvalid, std::move(what));
}

bool isText(const std::string& s, size_t limit) {
  return s.size() <= limit && s.find('\0') == std::string::npos;
}

bool isIp(const std::string& s) {
  if (s.empty() || s.size() > kMaxIpBytes) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '.' && c != ':') return false;
  }
  return true;
}

// Plain decimal 1 to 65535: digits only, no sign, no leading zero.
bool parsePort(const std::string& s, int* port) {
  long long v = 0;
  if (s.empty() || s.size() > 5 || s[0] < '1' || s[0] > '9' || !util::ParseInt64(s, &v) ||
      v > 65535) {
    return false;
  }
  *port = static_cast<int>(v);
  return true;
}

// The value the table gives name, compared exactly.
template <class E>
bool lookUp(const std::string& name, std::initializer_list<std::pair<std::string_view, E>> table,
            E* out) {
  for (const auto& [n, v] : table) {
    if (n == name) {
      *out = v;
      return true;
    }
  }
  return false;
}

util::StatusOr<AddressPair> connection(const std::vector<std::string>& f, size_t at) {
  AddressPair p;
  if (!isIp(f[at]) || !isIp(f[at + 2])) return invalid("not an address");
  if (!parsePort(f[at + 1], &p.peerPort) || !parsePort(f[at + 3], &p.localPort)) {
    return invalid("not a port");
  }
  p.peerIp = f[at];
  p.localIp = f[at + 2];
  return p;
}

util::StatusOr<Request> startProgram(std::vector<std::string>& f) {
  if (f.size() < 1 + kConnectionFields || f.size() > 1 + kConnectionFields + kMaxArgs) {
    return invalid("start-program: wrong field count");
  }
  StartProgram r;
  if (!lookUp(f[0],
              {{"client", ProgramKind::kMeetingClient},
               {"player", ProgramKind::kVideoPlayer},
               {"audio", ProgramKind::kAudioSettings}},
              &r.kind)) {
    return invalid("start-program: unknown kind");
  }
  util::StatusOr<AddressPair> c = connection(f, 1);
  if (!c.ok()) return invalid("start-program: " + c.status().message());
  r.connection = std::move(c).value();
  for (size_t i = 1 + kConnectionFields; i < f.size(); ++i) {
    if (!isText(f[i], kMaxArgBytes)) return invalid("start-program: argument out of bounds");
    r.args.push_back(std::move(f[i]));
  }
  return Request(std::move(r));
}

util::StatusOr<Request> checkAdmin(std::vector<std::string>& f) {
  if (f.size() != 2) return invalid("check-admin: wrong field count");
  if (!isText(f[0], kMaxUserBytes) || !isText(f[1], kMaxPasswordBytes)) {
    return invalid("check-admin: credentials out of bounds");
  }
  return Request(CheckAdmin{std::move(f[0]), std::move(f[1])});
}

util::StatusOr<Request> saveConfig(std::vector<std::string>& f) {
  if (f.size() != 3) return invalid("save-config: wrong field count");
  if (!isText(f[0], kMaxUserBytes) || !isText(f[1], kMaxPasswordBytes)) {
    return invalid("save-config: credentials out of bounds");
  }
  if (!isText(f[2], util::monitor_link::kMaxRecordBytes)) {
    return invalid("save-config: content out of bounds");
  }
  return Request(SaveConfig{std::move(f[0]), std::move(f[1]), std::move(f[2])});
}

util::StatusOr<Request> installUpdate(std::vector<std::string>& f) {
  if (f.size() != 1) return invalid("install-update: wrong field count");
  if (!isText(f[0], kMaxSignatureBytes)) return invalid("install-update: signature out of bounds");
  return Request(InstallUpdate{std::move(f[0])});
}

bool isPlainFileName(const std::string& s) {
  return !s.empty() && isText(s, kMaxFileNameBytes) && s.find('/') == std::string::npos &&
         s != "." && s != "..";
}

util::StatusOr<Request> clientLogs(std::vector<std::string>& f) {
  if (f.size() != 3) return invalid("client-logs: wrong field count");
  ClientLogs r;
  if (!lookUp(f[0],
              {{"list", LogOperation::kList},
               {"open", LogOperation::kOpen},
               {"delete", LogOperation::kDelete}},
              &r.operation)) {
    return invalid("client-logs: unknown operation");
  }
  if (!lookUp(f[1], {{"web", LogDirectory::kWeb}, {"console", LogDirectory::kConsole}},
              &r.directory)) {
    return invalid("client-logs: unknown directory");
  }
  bool named = r.operation != LogOperation::kList;
  if (named ? !isPlainFileName(f[2]) : !f[2].empty()) return invalid("client-logs: bad name");
  r.name = std::move(f[2]);
  return Request(std::move(r));
}

util::StatusOr<Request> peerOwner(std::vector<std::string>& f) {
  if (f.size() != kConnectionFields) return invalid("peer-owner: wrong field count");
  util::StatusOr<AddressPair> c = connection(f, 0);
  if (!c.ok()) return invalid("peer-owner: " + c.status().message());
  return Request(PeerOwnerQuery{std::move(c).value()});
}

util::StatusOr<Request> noFields(const std::vector<std::string>& f, Request r) {
  if (!f.empty()) return invalid("a request without fields came with some");
  return r;
}

}  // namespace

util::StatusOr<Request> DecodeRequest(std::string_view record, size_t fdCount) {
  util::StatusOr<util::monitor_link::Record> r = util::monitor_link::DecodeRecord(record);
  if (!r.ok()) return r.status();
  std::vector<std::string>& f = r->fields;
  // The verbs are numbered without gaps; one past either end names nothing.
  if (r->verb < static_cast<uint8_t>(Verb::kPowerOff) ||
      r->verb > static_cast<uint8_t>(Verb::kPeerOwner)) {
    return invalid("unknown verb " + std::to_string(r->verb));
  }
  Verb verb = static_cast<Verb>(r->verb);
  size_t fdsWanted = verb == Verb::kInstallUpdate ? 1 : 0;
  if (fdCount != fdsWanted) return invalid("wrong number of descriptors");
  switch (verb) {
    case Verb::kPowerOff:
      return noFields(f, PowerOff{});
    case Verb::kStartProgram:
      return startProgram(f);
    case Verb::kCheckAdmin:
      return checkAdmin(f);
    case Verb::kSaveConfig:
      return saveConfig(f);
    case Verb::kReadConfig:
      return noFields(f, ReadConfig{});
    case Verb::kInstallUpdate:
      return installUpdate(f);
    case Verb::kClientLogs:
      return clientLogs(f);
    case Verb::kPeerOwner:
      return peerOwner(f);
  }
  return invalid("unknown verb");
}

}  // namespace monitor
