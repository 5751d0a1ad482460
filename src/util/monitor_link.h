// The worker's end of the channel to the monitor, the root process that does the few things the
// worker may not: every request is one record of a fixed vocabulary, answered by one record.
// Each call sends its request with a reply socket of its own attached, so calls from several
// threads never wait for each other's answers. Without a channel (a command-line action, or a
// program that never connected one) Connected() is false and callers act on their own, as a
// single process would.
//
//   util::monitor_link::Reply r;
//   util::Status st = util::monitor_link::Call({util::monitor_link::Verb::kPowerOff, {}}, &r);
//   if (st.ok() && r.code == util::Code::kOk) ...
//
// Safe from any thread once Connect has run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/fd.h"

namespace util::monitor_link {

// The whole vocabulary. The numbers are the wire's; never reuse one.
enum class Verb : uint8_t {
  kPowerOff = 1,       // no fields
  kStartProgram = 2,   // kind, peerIp, peerPort, localIp, localPort, arguments...
  kCheckAdmin = 3,     // user, password
  kSaveConfig = 4,     // user, password, the new config.json bytes
  kReadConfig = 5,     // no fields
  kInstallUpdate = 6,  // signature text; the package as the attached descriptor
  kClientLogs = 7,     // operation ("list", "open", "delete"), directory ("web", "console"), name
  kPeerOwner = 8,      // peerIp, peerPort, localIp, localPort
};

// The programs kStartProgram can name, as the wire spells them.
inline constexpr const char* kMeetingClientKind = "client";
inline constexpr const char* kVideoPlayerKind = "player";
inline constexpr const char* kAudioSettingsKind = "audio";

// Largest record either side sends or takes (a config.json travels whole in one).
inline constexpr size_t kMaxRecordBytes = 128 * 1024;
// Most fields in one record (a program's arguments are fields of their own).
inline constexpr size_t kMaxFields = 40;

struct Request {
  Verb verb;
  std::vector<std::string> fields;
};

// The monitor's answer: code kOk or why not, a text for the log, the verb's own fields, and a
// descriptor where the verb hands one back (an opened log file).
struct Reply {
  Code code = Code::kUnknown;
  std::string message;
  std::vector<std::string> fields;
  UniqueFd fd;
};

// Takes the worker's end of the socket pair (the descriptor stays open for the process's life).
void Connect(int fd);
// False also in a copy of the connected process made by fork without exec.
bool Connected();
// The user the monitor runs as (the other end of the channel); nothing when not connected. What
// the monitor does for "the agent itself" it does as this user.
std::optional<uid_t> MonitorUid();

// Sends the request (with fd attached when not -1; it stays the caller's) and waits for the
// answer. The status fails only when the channel does (kIo: the monitor is gone, kTimeout); the
// monitor's refusal comes back as reply->code. A request that no record holds (kMaxFields,
// kMaxRecordBytes) is kInvalid and never sent.
Status Call(const Request& request, Reply* reply, int fd = -1);

// The four fields that name one connection, in the order kStartProgram and kPeerOwner take them.
std::vector<std::string> ConnectionFields(const std::string& peerIp, int peerPort,
                                          const std::string& localIp, int localPort);

}  // namespace util::monitor_link
