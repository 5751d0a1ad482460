/*
 * Checks the wire form shared by both ends of the monitor channel. A record is the byte 'O', a
 * verb byte and a count byte, then for each field a 4-byte little-endian length and its bytes.
 * Good records go through EncodeRecord and DecodeRecord and must come back unchanged, while
 * malformed ones are built by hand from le32 and header. A reply is a record too, with the high
 * bit set in its verb and the code and message as its first two fields.
 */
#include "util/monitor_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using util::monitor_link::DecodeRecord;
using util::monitor_link::DecodeReply;
using util::monitor_link::EncodeRecord;
using util::monitor_link::EncodeReply;
using util::monitor_link::kMaxFields;
using util::monitor_link::kMaxRecordBytes;
using util::monitor_link::Reply;
using util::monitor_link::Verb;

// Lowest byte first: le32(2) gives 02 00 00 00. The braces build the string from four chars, so
// zero bytes are kept.
std::string le32(uint32_t n) {
  return {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
          static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
}

// The count is written as given, whether or not it matches the fields that follow, which lets the
// tests build records that lie about it.
std::string header(char verb, unsigned char count) {
  return std::string{'O', verb, static_cast<char>(count)};
}

TEST(MonitorRecordTest, RoundTripsFieldsOfAnyBytes) {
  // No fields and one empty field are different records and must stay so. The last row fills a
  // record exactly: 3 header bytes, 4 length bytes and the rest payload.
  std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"a", "", std::string("\0\xff\x80", 3), "127.0.0.1"},
      std::vector<std::string>(kMaxFields, "x"),
      {std::string(kMaxRecordBytes - 3 - 4, 'c')},  // exactly one whole record
  };
  for (const std::vector<std::string>& fields : cases) {
    util::StatusOr<std::string> bytes = EncodeRecord(5, fields);
    ASSERT_TRUE(bytes.ok()) << bytes.status().message();
    util::StatusOr<util::monitor_link::Record> back = DecodeRecord(*bytes);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(back->verb, 5);
    EXPECT_EQ(back->fields, fields);
  }
}

TEST(MonitorRecordTest, RefusesToEncodeWhatNoRecordHolds) {
  EXPECT_FALSE(EncodeRecord(1, std::vector<std::string>(kMaxFields + 1, "")).ok());
  EXPECT_FALSE(EncodeRecord(1, {std::string(kMaxRecordBytes - 3 - 4 + 1, 'c')}).ok());
  // Each half would fit alone; together with 3 + 4 + 4 bytes of header and lengths they do not, so
  // the limit applies to the total.
  EXPECT_FALSE(EncodeRecord(1, {std::string(kMaxRecordBytes / 2, 'a'),
                                std::string(kMaxRecordBytes / 2, 'b')})
                   .ok());
}

TEST(MonitorRecordTest, RefusesMalformedRecords) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // 13 bytes: 3 of header, 4 + 2 for "ab" and 4 for the empty field. Several rows below are this
  // record with one thing changed.
  std::string good = header(5, 2) + le32(2) + "ab" + le32(0);
  // A length of 0xffffffff would wrap if added to an offset in 32 bits, so the row demands a
  // comparison with the bytes left. The last row is consistent in its count and length, and only
  // its total size rules it out.
  const Case cases[] = {
      {"empty", ""},
      {"magic only", "O"},
      {"no count", "O\x05"},
      {"wrong magic", "P" + good.substr(1)},
      {"count above the limit",
       header(5, kMaxFields + 1) + std::string((kMaxFields + 1) * 4, '\0')},
      {"count above the fields", header(5, 3) + le32(2) + "ab" + le32(0)},
      {"count below the fields (trailing bytes)", header(5, 1) + le32(2) + "ab" + le32(0)},
      {"a byte after the last field", good + "x"},
      {"length cut short", header(5, 1) + "\x02\x00"},
      {"length beyond the record", header(5, 1) + le32(3) + "ab"},
      {"length of 4 GiB - 1", header(5, 1) + le32(0xffffffff) + "ab"},
      {"last byte missing", good.substr(0, good.size() - 1)},
      {"larger than a record",
       header(5, 1) + le32(kMaxRecordBytes) + std::string(kMaxRecordBytes, 'x')},
  };
  // The unchanged record must decode, or the refusals below would prove nothing about the changes
  // made to it.
  ASSERT_TRUE(DecodeRecord(good).ok());
  for (const Case& c : cases) {
    util::StatusOr<util::monitor_link::Record> r = DecodeRecord(c.bytes);
    EXPECT_FALSE(r.ok()) << c.what;
    if (!r.ok()) {
      EXPECT_EQ(r.status().code(), util::Code::kInvalid) << c.what;
    }
  }
}

TEST(MonitorRecordTest, ReplyCarriesCodeMessageAndFields) {
  Reply reply;
  reply.code = util::Code::kRefused;
  reply.message = "not yours";
  reply.fields = {"1000", "", "alice"};
  util::StatusOr<Reply> back = DecodeReply(Verb::kPeerOwner, EncodeReply(Verb::kPeerOwner, reply));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->code, util::Code::kRefused);
  EXPECT_EQ(back->message, "not yours");
  EXPECT_EQ(back->fields, reply.fields);

  // An answer for another verb, or a request record, is not this request's answer.
  EXPECT_FALSE(DecodeReply(Verb::kReadConfig, EncodeReply(Verb::kPeerOwner, reply)).ok());
  // Two fields have the shape of a code and a message, but the verb lacks the reply bit.
  EXPECT_FALSE(DecodeReply(Verb::kPeerOwner, *EncodeRecord(8, {"4", "m"})).ok());
}

// EncodeReply gives plain bytes and no status, so a reply too large to send is replaced by one
// with kIo and no fields. The caller still gets an answer it can decode.
TEST(MonitorRecordTest, ReplyThatDoesNotFitBecomesAnIoAnswer) {
  Reply reply;
  reply.code = util::Code::kOk;
  reply.fields = {"ok", std::string(kMaxRecordBytes, 'x')};
  util::StatusOr<Reply> back =
      DecodeReply(Verb::kReadConfig, EncodeReply(Verb::kReadConfig, reply));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->code, util::Code::kIo);
  EXPECT_TRUE(back->fields.empty());
}

TEST(MonitorRecordTest, RefusesRepliesWithoutAKnownCode) {
  // The first two rows lack the message or both fields. The others have both, but a code that is
  // not a known number in its plain decimal form: empty, signed, with a leading zero, not a
  // number, or out of range.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"0"}, {"", "m"}, {"8", "m"}, {"-1", "m"}, {"01", "m"}, {"x", "m"}, {"10", "m"},
  };
  for (const std::vector<std::string>& fields : cases) {
    // 5 | 0x80 is 0x85, the verb of a reply to verb 5, so it is the fields that are on trial here.
    std::string bytes = *EncodeRecord(5 | 0x80, fields);
    EXPECT_FALSE(DecodeReply(Verb::kReadConfig, bytes).ok()) << ::testing::PrintToString(fields);
  }
}

}  // namespace
