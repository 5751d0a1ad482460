// The one record format of the channel between worker and monitor, both directions: byte 0 the
// magic 'O', byte 1 the verb (a reply's verb has kReplyBit set), byte 2 the field count, then per
// field its length as 4 bytes little-endian and its bytes. Decoding is strict: a record that is
// short, longer than its fields, over kMaxRecordBytes or kMaxFields is refused whole.
//
//   util::StatusOr<std::string> bytes = util::monitor_link::EncodeRecord(verb, fields);
//   util::StatusOr<util::monitor_link::Record> r = util::monitor_link::DecodeRecord(bytes);
//
// A reply's fields are [0] the util::Code as decimal, [1] the message, then the verb's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fd.h"
#include "util/monitor_link.h"

namespace util::monitor_link {

inline constexpr uint8_t kRecordMagic = 'O';
inline constexpr uint8_t kReplyBit = 0x80;
// Magic, verb and count.
inline constexpr size_t kRecordHeaderBytes = 3;

struct Record {
  uint8_t verb = 0;
  std::vector<std::string> fields;
};

// kInvalid when the fields do not fit one record.
StatusOr<std::string> EncodeRecord(uint8_t verb, const std::vector<std::string>& fields);
// kInvalid for anything but exactly one well-formed record.
StatusOr<Record> DecodeRecord(std::string_view bytes);

// The monitor's answer to a request of verb as a record; a reply that does not fit one becomes a
// kIo answer saying so, so the worker always hears back.
std::string EncodeReply(Verb verb, const Reply& reply);
// Reads the answer to a request of verb (code, message, fields; the descriptor is the caller's).
StatusOr<Reply> DecodeReply(Verb verb, std::string_view bytes);

// The most descriptors a record carries: a request's reply socket and its own descriptor.
inline constexpr size_t kMaxRecordDescriptors = 2;

// Sends bytes as one message of a SOCK_SEQPACKET socket with the count descriptors of fds attached,
// never raising SIGPIPE; flags are added to sendmsg's (MSG_DONTWAIT). Retries after a signal;
// otherwise sendmsg's result, with errno set on failure.
ssize_t SendRecord(int fd, std::string_view bytes, const int* fds, size_t count, int flags);

// One message as it came: its first size bytes in the buffer, every descriptor that came with it
// (close-on-exec, owned here, so each way out closes them), and the message's flags: MSG_TRUNC
// when it did not fit the buffer, MSG_CTRUNC when more descriptors came than room for
// kMaxRecordDescriptors.
struct Received {
  size_t size = 0;
  int flags = 0;
  std::vector<UniqueFd> fds;
};

// Reads one message into buffer (its whole size is the room); flags are added to recvmsg's.
// Retries after a signal; false with errno set on failure.
bool ReceiveRecord(int fd, std::string* buffer, int flags, Received* out);

}  // namespace util::monitor_link
