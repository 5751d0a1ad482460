// The monitor's reading of a worker's record: strict, bounded, and nothing believed. A record
// that is truncated, too large, of an unknown verb, with the wrong number of fields, a field over
// its bound, a NUL in a text, a number that is not plain decimal in range, or the wrong number of
// attached descriptors is refused whole.
//
//   util::StatusOr<monitor::Request> r = monitor::DecodeRequest(bytes, fdCount);
//   if (!r.ok()) return refuse(r.status());
//   std::visit(handle, *r);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/monitor_link.h"

namespace monitor {

// One end of a loopback TCP connection as the worker reports it.
struct AddressPair {
  std::string peerIp;
  int peerPort = 0;
  std::string localIp;
  int localPort = 0;
};

struct PowerOff {};

// The programs the monitor starts for a requester; nothing else can be named.
enum class ProgramKind { kMeetingClient, kVideoPlayer, kAudioSettings };

struct StartProgram {
  ProgramKind kind;
  AddressPair connection;
  std::vector<std::string> args;
};

struct CheckAdmin {
  std::string user;
  std::string password;
};

struct SaveConfig {
  std::string user;
  std::string password;
  std::string content;  // the new config.json
};

struct ReadConfig {};

struct InstallUpdate {
  std::string signature;  // may be empty: no signature came with the package
  // The package travels as the record's one descriptor.
};

enum class LogOperation { kList, kOpen, kDelete };
enum class LogDirectory { kWeb, kConsole };

struct ClientLogs {
  LogOperation operation;
  LogDirectory directory;
  // Below the log directory (IsLogName): a file for open and delete; for list a subdirectory, or
  // empty for the log directory itself.
  std::string name;
};

// Whether name stays below a client log directory, as the clean-up walks its subdirectories:
// plain components joined by "/", none empty, "." or "..", each at most 255 bytes, at most
// util::kMaxTreeDepth of them, no NUL; nothing absolute. Empty only where mayBeEmpty.
bool IsLogName(std::string_view name, bool mayBeEmpty);

struct PeerOwnerQuery {
  AddressPair connection;
};

using Request = std::variant<PowerOff, StartProgram, CheckAdmin, SaveConfig, ReadConfig,
                             InstallUpdate, ClientLogs, PeerOwnerQuery>;

// fdCount is the number of descriptors that came with the record (the reply socket not counted).
util::StatusOr<Request> DecodeRequest(std::string_view record, size_t fdCount);

}  // namespace monitor
