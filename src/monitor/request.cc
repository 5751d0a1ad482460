/*
 * Turns one raw record from the worker into a typed Request, or into an error status that refuses
 * it whole. DecodeRequest splits the record into fields, checks the verb's range and the
 * descriptor count, and passes the fields to decodeFields, which picks the reader for that verb.
 * Each reader checks the number of fields before it indexes any, then their bounds, and moves the
 * accepted strings into the variant. A reader that fails may leave a partly filled request behind;
 * DecodeRequest then returns the status alone.
 */
#include "monitor/request.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

#include "util/account.h"
#include "util/dir_tree.h"
#include "util/monitor_record.h"
#include "util/strings.h"

namespace monitor {

namespace {

using util::kMaxPasswordBytes;
using util::kMaxUserBytes;
using util::monitor_link::Verb;

// The monitor's own bounds; the worker's (and a browser's) limits count for nothing here.
constexpr size_t kMaxIpBytes = 64;
constexpr size_t kMaxSignatureBytes = 4096;
constexpr size_t kMaxFileNameBytes = 255;
constexpr size_t kMaxArgBytes = 8 * 1024;
constexpr size_t kMaxArgs = 32;
// In this order: peer address, peer port, local address, local port.
constexpr size_t kConnectionFields = 4;

util::Status invalid(std::string what) {
  return util::Status::Error(util::Code::kInvalid, std::move(what));
}

// The limit counts bytes and is itself allowed. A NUL is refused because later code passes such
// text on as a C string (the PAM check does), which would end at it.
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
  // Five characters at most keep the value below 100000, so it cannot overflow before the range
  // test: "65535" passes, "65536" fails there. The first-character test turns away "0", "080" and
  // "+80".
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
  // E is deduced from out, since the nested braces of a table give the compiler nothing to deduce
  // from. Without a match *out keeps its old value, so callers must test the result.
  for (const auto& [n, v] : table) {
    if (n == name) {
      *out = v;
      return true;
    }
  }
  return false;
}

// False for anything but two addresses and two ports.
bool connection(const std::vector<std::string>& f, size_t at, AddressPair* p) {
  // Reads f[at] to f[at + 3] unchecked: the caller must have made sure they exist.
  if (!isIp(f[at]) || !isIp(f[at + 2])) return false;
  if (!parsePort(f[at + 1], &p->peerPort) || !parsePort(f[at + 3], &p->localPort)) return false;
  p->peerIp = f[at];
  p->localIp = f[at + 2];
  return true;
}

// Each verb's reading builds its request in place in *out: a request moved out of a fresh
// variant is what GCC 12's optimiser takes for a read of members never set.
util::Status startProgram(std::vector<std::string>& f, Request* out) {
  // Kind, four connection fields and up to 32 arguments: 5 to 37 fields. This must come before
  // f[0] and the connection are read.
  if (f.size() < 1 + kConnectionFields || f.size() > 1 + kConnectionFields + kMaxArgs) {
    return invalid("start-program: wrong field count");
  }
  StartProgram& r = out->emplace<StartProgram>();
  if (!lookUp(f[0],
              {{util::monitor_link::kMeetingClientKind, ProgramKind::kMeetingClient},
               {util::monitor_link::kVideoPlayerKind, ProgramKind::kVideoPlayer},
               {util::monitor_link::kAudioSettingsKind, ProgramKind::kAudioSettings}},
              &r.kind)) {
    return invalid("start-program: unknown kind");
  }
  if (!connection(f, 1, &r.connection)) return invalid("start-program: not an address pair");
  // Arguments start at f[5] and keep their order; none at all is fine.
  for (size_t i = 1 + kConnectionFields; i < f.size(); ++i) {
    if (!isText(f[i], kMaxArgBytes)) return invalid("start-program: argument out of bounds");
    r.args.push_back(std::move(f[i]));
  }
  return util::Status::OK();
}

util::Status checkAdmin(std::vector<std::string>& f, Request* out) {
  if (f.size() != 2) return invalid("check-admin: wrong field count");
  if (!isText(f[0], kMaxUserBytes) || !isText(f[1], kMaxPasswordBytes)) {
    return invalid("check-admin: credentials out of bounds");
  }
  out->emplace<CheckAdmin>(CheckAdmin{std::move(f[0]), std::move(f[1])});
  return util::Status::OK();
}

util::Status saveConfig(std::vector<std::string>& f, Request* out) {
  if (f.size() != 3) return invalid("save-config: wrong field count");
  if (!isText(f[0], kMaxUserBytes) || !isText(f[1], kMaxPasswordBytes)) {
    return invalid("save-config: credentials out of bounds");
  }
  // The content gets no bound tighter than a whole record's. Whether it is a configuration is left
  // to the handler.
  if (!isText(f[2], util::monitor_link::kMaxRecordBytes)) {
    return invalid("save-config: content out of bounds");
  }
  out->emplace<SaveConfig>(SaveConfig{std::move(f[0]), std::move(f[1]), std::move(f[2])});
  return util::Status::OK();
}

util::Status installUpdate(std::vector<std::string>& f, Request* out) {
  if (f.size() != 1) return invalid("install-update: wrong field count");
  // An empty signature passes here; CheckUpdateSignature refuses it later if a key is configured.
  if (!isText(f[0], kMaxSignatureBytes)) return invalid("install-update: signature out of bounds");
  out->emplace<InstallUpdate>(InstallUpdate{std::move(f[0])});
  return util::Status::OK();
}

util::Status clientLogs(std::vector<std::string>& f, Request* out) {
  if (f.size() != 3) return invalid("client-logs: wrong field count");
  ClientLogs& r = out->emplace<ClientLogs>();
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
  // The operation has to be decoded by now, as it decides about an empty name: "list" takes one,
  // "open" and "delete" do not.
  if (!IsLogName(f[2], r.operation == LogOperation::kList)) return invalid("client-logs: bad name");
  r.name = std::move(f[2]);
  return util::Status::OK();
}

util::Status peerOwner(std::vector<std::string>& f, Request* out) {
  if (f.size() != kConnectionFields) return invalid("peer-owner: wrong field count");
  PeerOwnerQuery& r = out->emplace<PeerOwnerQuery>();
  if (!connection(f, 0, &r.connection)) return invalid("peer-owner: not an address pair");
  return util::Status::OK();
}

template <class T>
util::Status noFields(const std::vector<std::string>& f, Request* out) {
  if (!f.empty()) return invalid("a request without fields came with some");
  // Needed even for a type without members: a fresh Request holds PowerOff, its first alternative,
  // so a ReadConfig must be set explicitly.
  out->emplace<T>();
  return util::Status::OK();
}

util::Status decodeFields(Verb verb, std::vector<std::string>& f, Request* out) {
  switch (verb) {
    case Verb::kPowerOff:
      return noFields<PowerOff>(f, out);
    case Verb::kStartProgram:
      return startProgram(f, out);
    case Verb::kCheckAdmin:
      return checkAdmin(f, out);
    case Verb::kSaveConfig:
      return saveConfig(f, out);
    case Verb::kReadConfig:
      return noFields<ReadConfig>(f, out);
    case Verb::kInstallUpdate:
      return installUpdate(f, out);
    case Verb::kClientLogs:
      return clientLogs(f, out);
    case Verb::kPeerOwner:
      return peerOwner(f, out);
  }
  return invalid("unknown verb");
}

}  // namespace

bool IsLogName(std::string_view name, bool mayBeEmpty) {
  if (name.empty()) return mayBeEmpty;
  size_t steps = 0;
  // The "<=" gives a trailing slash one more round: for "a/", at becomes 2, the size, and the
  // empty step found there is refused. A leading slash fails in the first round in the same way.
  for (size_t at = 0; at <= name.size(); ++steps) {
    // Without a further slash find gives npos, which min turns into the end of the name.
    size_t end = std::min(name.find('/', at), name.size());
    std::string_view step = name.substr(at, end - at);
    // steps counts the components already accepted, so kMaxTreeDepth of them pass and the next one
    // fails.
    if (step.empty() || step == "." || step == ".." || step.size() > kMaxFileNameBytes ||
        step.find('\0') != std::string_view::npos || steps == util::kMaxTreeDepth) {
      return false;
    }
    at = end + 1;
  }
  return true;
}

util::StatusOr<Request> DecodeRequest(std::string_view record, size_t fdCount) {
  util::StatusOr<util::monitor_link::Record> r = util::monitor_link::DecodeRecord(record);
  if (!r.ok()) return r.status();
  // A reference, so that the readers can move the strings out of the record instead of copying
  // them.
  std::vector<std::string>& f = r->fields;
  // The verbs are numbered without gaps; one past either end names nothing.
  if (r->verb < static_cast<uint8_t>(Verb::kPowerOff) ||
      r->verb > static_cast<uint8_t>(Verb::kPeerOwner)) {
    return invalid("unknown verb " + std::to_string(r->verb));
  }
  Verb verb = static_cast<Verb>(r->verb);
  // Only an install brings a descriptor, the package; a stray one with another verb is refused
  // just like a missing package.
  size_t fdsWanted = verb == Verb::kInstallUpdate ? 1 : 0;
  if (fdCount != fdsWanted) return invalid("wrong number of descriptors");
  Request out;
  util::Status st = decodeFields(verb, f, &out);
  if (!st.ok()) return st;
  return out;
}

}  // namespace monitor
