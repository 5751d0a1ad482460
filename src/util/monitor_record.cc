/*
 * Turns a verb and its text fields into one flat record and back, and carries such records over a
 * socket together with file descriptors. Replies are ordinary records whose first two fields have
 * a fixed meaning, so EncodeReply and DecodeReply go through EncodeRecord and DecodeRecord and
 * obey the same limits. SendRecord and ReceiveRecord don't look at the format: they move bytes and
 * descriptors, and the caller decodes what arrived. The functions share no state.
 */
#include "util/monitor_record.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace util::monitor_link {

namespace {

constexpr size_t kLengthBytes = 4;

Status invalid(std::string what) { return Status::Error(Code::kInvalid, std::move(what)); }

// The last Code a reply may carry; a number beyond it is not one this program knows.
constexpr int kLastCode = static_cast<int>(Code::kCancelled);

}  // namespace

StatusOr<std::string> EncodeRecord(uint8_t verb, const std::vector<std::string>& fields) {
  if (fields.size() > kMaxFields) return invalid("too many fields for one record");
  size_t total = kRecordHeaderBytes;
  for (const std::string& f : fields) {
    // Bounding each field before adding it keeps total from wrapping: with at most 40 fields it
    // stays near 5 MB, whatever sizes the caller passes.
    if (f.size() > kMaxRecordBytes) return invalid("a field larger than a record");
    total += kLengthBytes + f.size();
  }
  if (total > kMaxRecordBytes) return invalid("fields larger than a record");
  std::string out;
  out.reserve(total);
  out.push_back(static_cast<char>(kRecordMagic));
  out.push_back(static_cast<char>(verb));
  out.push_back(static_cast<char>(fields.size()));
  for (const std::string& f : fields) {
    // Lowest byte first: a 300-byte field is preceded by 0x2c 0x01 0x00 0x00.
    for (size_t i = 0; i < kLengthBytes; ++i) {
      out.push_back(static_cast<char>((f.size() >> (8 * i)) & 0xff));
    }
    out.append(f);
  }
  return out;
}

StatusOr<Record> DecodeRecord(std::string_view bytes) {
  if (bytes.size() > kMaxRecordBytes) return invalid("record too large");
  if (bytes.size() < kRecordHeaderBytes) return invalid("record too short");
  if (static_cast<uint8_t>(bytes[0]) != kRecordMagic) return invalid("not a record");
  Record r;
  r.verb = static_cast<uint8_t>(bytes[1]);
  size_t count = static_cast<uint8_t>(bytes[2]);
  if (count > kMaxFields) return invalid("too many fields");
  r.fields.reserve(count);
  size_t at = kRecordHeaderBytes;
  for (size_t i = 0; i < count; ++i) {
    // at never passes bytes.size(), so this subtraction cannot wrap below zero.
    if (bytes.size() - at < kLengthBytes) return invalid("field length cut short");
    size_t len = 0;
    for (size_t b = 0; b < kLengthBytes; ++b) {
      // Going through uint8_t stops a byte of 0x80 or more from being sign-extended into the
      // higher bits.
      len |= size_t{static_cast<uint8_t>(bytes[at + b])} << (8 * b);
    }
    at += kLengthBytes;
    // Compared with what remains, not as at + len, so that a huge length cannot overflow the sum.
    if (len > bytes.size() - at) return invalid("field longer than the record");
    r.fields.emplace_back(bytes.substr(at, len));
    at += len;
  }
  if (at != bytes.size()) return invalid("bytes after the last field");
  return r;
}

std::string EncodeReply(Verb verb, const Reply& reply) {
  std::vector<std::string> fields;
  fields.reserve(2 + reply.fields.size());
  fields.push_back(std::to_string(static_cast<int>(reply.code)));
  fields.push_back(reply.message);
  fields.insert(fields.end(), reply.fields.begin(), reply.fields.end());
  // The answer to verb 3 carries 0x83, which lets DecodeReply tell it from a request and from an
  // answer to another verb.
  uint8_t replyVerb = static_cast<uint8_t>(static_cast<uint8_t>(verb) | kReplyBit);
  StatusOr<std::string> record = EncodeRecord(replyVerb, fields);
  if (record.ok()) return std::move(record).value();
  // Two short fields always fit.
  return EncodeRecord(replyVerb, {std::to_string(static_cast<int>(Code::kIo)),
                                  "the answer does not fit one record"})
      .value();
}

StatusOr<Reply> DecodeReply(Verb verb, std::string_view bytes) {
  StatusOr<Record> record = DecodeRecord(bytes);
  if (!record.ok()) return record.status();
  if (record->verb != (static_cast<uint8_t>(verb) | kReplyBit)) {
    return invalid("an answer to another request");
  }
  // The indexing and the begin() + 2 below rely on these two fields being there.
  if (record->fields.size() < 2) return invalid("an answer without code and message");
  const std::string& code = record->fields[0];
  // Exactly one digit is accepted, so Code values must stay below 10: a 10 would be encoded as two
  // characters and refused here.
  if (code.size() != 1 || code[0] < '0' || code[0] > '0' + kLastCode) {
    return invalid("an answer with an unknown code");
  }
  Reply reply;
  reply.code = static_cast<Code>(code[0] - '0');
  reply.message = std::move(record->fields[1]);
  reply.fields.assign(std::make_move_iterator(record->fields.begin() + 2),
                      std::make_move_iterator(record->fields.end()));
  return reply;
}

ssize_t SendRecord(int fd, std::string_view bytes, const int* fds, size_t count, int flags) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // malloc's alignment is a cmsghdr's.
  std::vector<char> control(count > 0 ? CMSG_SPACE(count * sizeof(int)) : 0);
  // Without descriptors the message goes out with no control data at all.
  if (count > 0) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool ReceiveRecord(int fd, std::string* buffer, int flags, Received* out) {
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxRecordDescriptors * sizeof(int))];
  // The string's size, not its capacity, is the room, and it is left unchanged; the caller trims
  // it to out->size.
  iovec iov{buffer->data(), buffer->size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  out->size = static_cast<size_t>(n);
  out->flags = msg.msg_flags;
  out->fds.clear();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the header: with a 16-byte header and 4-byte ints, a length of 24 means
    // two descriptors.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      out->fds.emplace_back(got);
    }
  }
  return true;
}

}  // namespace util::monitor_link
