/*
 * Tests the MMS command encoder, the body builders, the reply reader, reply dispatch and media
 * padding. Most tests are tables of cases run under SCOPED_TRACE, and many compare against golden
 * bytes. Helpers build little-endian UTF-16 text, server commands and data packets. read_all
 * pushes a byte stream into a ts_zqapi_mms_reply_reader in pieces of a chosen size, and takes each
 * completed message before it pushes more. Because of that, results from different cuts of the
 * same stream can be compared directly. One test writes the encoded commands into a capture file
 * and expects tshark, when it is installed, to read every field without marking a packet
 * malformed.
 */
#include "source.zqapi/mms.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/peer_tools.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// Each UTF-16 code unit becomes two bytes, low byte first. A character above U+FFFF arrives as two
// surrogate units and is written as four bytes, with no conversion here.
bytes le16(std::u16string_view s) {
  bytes out;
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// The first vector is taken by value, so the result is built in that copy and returned. The second
// vector is only read.
bytes cat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- command head ----

struct head_case {
  // Label shown by SCOPED_TRACE when a case fails.
  const char *name;
  // Passed to the encoder in this order: sequence, command id, first parameter, second parameter.
  std::uint32_t sequence, id, p1, p2;
  bytes body;
  bytes expected;
};

// The cases differ in body length: 0, 3 (padded with five zeros to 8) and 8 (already a multiple of
// 8, so left unpadded). Each case fixes the whole message byte for byte.
TEST(MmsCommand, HeadGoldenBytes) {
  const head_case cases[] = {
      {"pong, no body", 5, 0x1B, 0, 0, {},
       {0x01, 0x00, 0x00, 0x00, 0xCE, 0xFA, 0x0B, 0xB0, 0x20, 0x00, 0x00, 0x00, 0x4D, 0x4D, 0x53, 0x20,
        0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x02, 0x00, 0x00, 0x00, 0x1B, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"3-byte body padded to 8", 0x01020304, 0x01, 0, 0x0004000B, {0xAA, 0xBB, 0xCC},
       {0x01, 0x00, 0x00, 0x00, 0xCE, 0xFA, 0x0B, 0xB0, 0x28, 0x00, 0x00, 0x00, 0x4D, 0x4D, 0x53, 0x20,
        0x05, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x04, 0x00,
        0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"8-byte body unpadded, stream switch parameters", 7, 0x33, 2, 0x0001FFFF,
       {1, 2, 3, 4, 5, 6, 7, 8},
       {0x01, 0x00, 0x00, 0x00, 0xCE, 0xFA, 0x0B, 0xB0, 0x28, 0x00, 0x00, 0x00, 0x4D, 0x4D, 0x53, 0x20,
        0x05, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x03, 0x00, 0x00, 0x00, 0x33, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00,
        1, 2, 3, 4, 5, 6, 7, 8}},
  };
  // Every case is checked even if an earlier one fails, and the trace names the failing case.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zqapi_mms_encode_command(c.sequence, c.id, c.p1, c.p2, c.body), c.expected);
  }
}

TEST(MmsCommand, LengthFieldsFollowThePaddedBody) {
  // Lengths around the 8-byte boundary, up to 65488, the largest body accepted. 65488 is itself a
  // multiple of 8, so its message is 48 + 65488 = 65536 bytes; one more byte is refused below.
  for (std::size_t n : {1u, 7u, 9u, 40u, 758u, 65488u}) {
    SCOPED_TRACE(n);
    const bytes body(n, 0x5A);
    const bytes m = zqapi_mms_encode_command(0, 0x15, 1, 0, body);
    // Rounds up to a multiple of 8: n=1 gives 8, n=9 gives 16, n=40 stays 40.
    const std::size_t padded = (n + 7) / 8 * 8;
    // A fixed 48-byte head precedes the padded body, so n=9 gives a 64-byte message.
    ASSERT_EQ(m.size(), 48 + padded);
    // Reads the little-endian 32-bit value that starts at a byte offset of the encoded message.
    auto u32 = [&](std::size_t at) {
      return std::uint32_t(m[at]) | std::uint32_t(m[at + 1]) << 8 | std::uint32_t(m[at + 2]) << 16 |
             std::uint32_t(m[at + 3]) << 24;
    };
    // The field at offset 8 counts the padded body plus 32, which is every byte after the first
    // 16. For n=9 it holds 48, that is 64 minus 16.
    EXPECT_EQ(u32(8), padded + 32);
    // Offset 16 holds the padded length in 8-byte units plus 4: for n=9 that is 16/8 + 4 = 6.
    EXPECT_EQ(u32(16), padded / 8 + 4);
    // Offset 32 holds the padded length in 8-byte units plus 2: 4 for n=9.
    EXPECT_EQ(u32(32), padded / 8 + 2);
    // Every padding byte after the body must be zero. The streamed index names the first byte that
    // is not.
    for (std::size_t i = 48 + n; i < m.size(); ++i) EXPECT_EQ(m[i], 0) << i;
  }
  // A body that could not be framed within a bounded command is refused.
  EXPECT_TRUE(zqapi_mms_encode_command(0, 0x15, 0, 0, bytes(65489, 0)).empty());
}

// ---- bodies ----

TEST(MmsCommand, BodiesGoldenBytes) {
  // Each case pairs a body already built by the function under test with the bytes it must equal.
  struct body_case {
    const char *name;
    // The describe1 cases show four rules. A leading '/' is dropped. UTF-8 is converted to UTF-16,
    // with a code point above U+FFFF becoming two units. A byte that is not valid UTF-8 is kept as
    // one unit of its own value. Every name ends with a zero unit.
    bytes got, expected;
  } cases[] = {
      {"command1", zqapi_mms_command1_body(),
       le16(std::u16string(u"\x1c\x03NSPlayer/7.0.0.1956; {33715801-BAB3-9D85-24E9-03B90328270A}; Host: 192.168.0.1") +
            u'\0')},
      {"command2", zqapi_mms_command2_body(),
       cat({0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0}, le16(std::u16string(u"\\\\192.168.0.1\\TCP\\1037") + u'\0'))},
      {"describe1", zqapi_mms_describe1_body("/dir/a.wmv"),
       cat(bytes(8, 0), le16(std::u16string(u"dir/a.wmv") + u'\0'))},
      {"describe1 without slash", zqapi_mms_describe1_body("a.wmv"),
       cat(bytes(8, 0), le16(std::u16string(u"a.wmv") + u'\0'))},
      {"describe1 UTF-8 name", zqapi_mms_describe1_body("/\xc3\xa9t\xc3\xa9\xf0\x9f\x8e\xb5.wmv"),
       cat(bytes(8, 0), le16(std::u16string(u"\u00e9t\u00e9\U0001F3B5.wmv") + u'\0'))},
      {"describe1 stray byte kept", zqapi_mms_describe1_body("/\xff\xc3"),
       cat(bytes(8, 0), bytes{0xFF, 0, 0xC3, 0, 0, 0})},
      {"describe2", zqapi_mms_describe2_body(),
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"setup2", zqapi_mms_setup2_body(),
       {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 4, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
  // The stream number goes in the high 16 bits, above a low half of 0xFFFF: 1 gives 0x0001FFFF and
  // 0 gives 0x0000FFFF.
  EXPECT_EQ(zqapi_mms_first_stream_parameter(1), 0x0001FFFFu);
  EXPECT_EQ(zqapi_mms_first_stream_parameter(0), 0x0000FFFFu);
}

// The first listed stream contributes two zero bytes. Each later stream adds six bytes: FF FF, its
// number, then three zeros. That is why {5, 1} lists only stream 1.
TEST(MmsCommand, Setup1StreamList) {
  struct setup_case {
    const char *name;
    bytes streams;
    bool ok;
    bytes expected;
  } cases[] = {
      {"one stream", {1}, true, {0, 0}},
      {"three streams", {1, 2, 3}, true, {0, 0, 0xFF, 0xFF, 2, 0, 0, 0, 0xFF, 0xFF, 3, 0, 0, 0}},
      {"list order kept", {5, 1}, true, {0, 0, 0xFF, 0xFF, 1, 0, 0, 0}},
      {"no stream fails", {}, false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding the output with 0xEE shows two things: on success the output is replaced entirely,
    // and on failure it is left untouched.
    bytes out{0xEE};
    EXPECT_EQ(zqapi_mms_setup1_body(c.streams, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.expected : bytes{0xEE});
  }
  // Beyond the seventh stream the body grows with the count.
  for (std::size_t count : {8u, 127u}) {
    SCOPED_TRACE(count);
    bytes streams(count);
    // Streams are numbered 1 to count, so the last entry carries the number count.
    for (std::size_t i = 0; i < count; ++i) streams[i] = static_cast<std::uint8_t>(i + 1);
    bytes out;
    ASSERT_TRUE(zqapi_mms_setup1_body(streams, out));
    // Two bytes for the first stream plus six for each other: count 8 gives 2 + 42 = 44 bytes.
    ASSERT_EQ(out.size(), 6 * (count - 1) + 2);
    // The last entry starts at 2 + 6*(count-2), and its number follows the two FF bytes. For count
    // 8 that is byte 38 + 2 = 40.
    EXPECT_EQ(out[6 * (count - 2) + 2 + 2], count);
    // The trailing zeros of the last entry end the body.
    EXPECT_EQ(out.back(), 0);
  }
  bytes out;
  // 128 streams are refused while 127 pass.
  EXPECT_FALSE(zqapi_mms_setup1_body(bytes(128, 1), out));
}

// ---- reply reader ----

bytes data_packet(std::uint32_t seq, std::uint8_t type, std::uint8_t flags, const bytes &body) {
  // The length counts the 8-byte head plus the body. Only its low 16 bits are stored, so the tests
  // keep bodies at or below 65535 - 8 bytes.
  const std::size_t n = body.size() + 8;
  // Head layout: the sequence as 32-bit little-endian, then type, then flags, then the 16-bit
  // little-endian length.
  bytes out{static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq >> 16),
            static_cast<std::uint8_t>(seq >> 24), type, flags, static_cast<std::uint8_t>(n),
            static_cast<std::uint8_t>(n >> 8)};
  return cat(out, body);
}

// A server command: same framing as the client's, direction 0x0004.
bytes server_command(std::uint32_t id, std::uint32_t status, const bytes &body) {
  // id becomes the command id, and status goes into the first parameter, which the reader returns
  // as parameter1.
  bytes m = zqapi_mms_encode_command(0, id, status, 0, body);
  // Byte 38 holds the direction. The encoder writes 0x03 there, as the golden bytes show, and this
  // replaces it with the server's 0x04.
  m[38] = 0x04;
  return m;
}

// A flat view of a reader message, so that whole message lists can be compared with ==. kind is 2
// for a command and 1 for a data packet.
struct record {
  int kind;
  std::uint32_t id;       // command id or packet type
  std::uint32_t status;   // first parameter or flags
  bytes body;
  // The defaulted comparison checks all four fields, including the body bytes.
  bool operator==(const record &) const = default;
};

struct outcome {
  std::vector<record> records;
  int result = 0;  // -1 after a protocol error
  // The largest pending() value seen after any push, used to check how much the reader buffers.
  std::size_t max_pending = 0;
};

// push may stop before the end of a piece (used < n) once a message completes. So the remainder of
// each piece is pushed again, and every completed message is taken before the next push.
outcome read_all(const bytes &in, std::size_t piece) {
  ts_zqapi_mms_reply_reader reader;
  outcome o;
  std::size_t at = 0;
  while (at < in.size()) {
    const std::size_t n = std::min(piece, in.size() - at);
    std::size_t off = 0;
    // guard stops a reader that keeps returning without using bytes. The failure is recorded and
    // whatever was read so far is returned.
    for (int guard = 0; off < n; ++guard) {
      if (guard > 100000) ADD_FAILURE() << "reader makes no progress";
      if (guard > 100000) return o;
      std::size_t used = 0;
      const int r = reader.push(in.data() + at + off, n - off, &used);
      off += used;
      o.max_pending = std::max(o.max_pending, reader.pending());
      // A negative result ends the read, and it must come with a non-empty error text.
      if (r < 0) {
        o.result = -1;
        EXPECT_FALSE(reader.error().empty());
        return o;
      }
      // 1 means a whole message is ready, so take must succeed.
      if (r == 1) {
        ts_zqapi_mms_message m;
        EXPECT_TRUE(reader.take(m));
        // Commands keep their id and first parameter; data packets keep their type and flags.
        o.records.push_back(m.kind == ts_zqapi_mms_message::command
                                ? record{2, m.command_id, m.parameter1, m.body}
                                : record{1, m.packet_type, m.packet_flags, m.body});
      }
    }
    at += n;
  }
  return o;
}

// One stream mixes server commands and data packets: empty bodies, a body the encoder pads, and a
// 65527-byte packet body. Pieces of 1, 7 and 1316 bytes must give exactly the records of a single
// whole push.
TEST(MmsReplyReader, SameRecordsWhateverThePieces) {
  bytes stream;
  stream = cat(stream, server_command(0x01, 0, bytes(48, 0)));
  stream = cat(stream, server_command(0x1B, 0, {}));
  stream = cat(stream, server_command(0x06, 0x80070002, bytes(100, 7)));
  stream = cat(stream, data_packet(0, 2, 0x04, bytes(30, 0x30)));
  stream = cat(stream, data_packet(1, 2, 0x08, {}));
  stream = cat(stream, data_packet(2, 4, 0x00, bytes(3000, 0x44)));
  stream = cat(stream, data_packet(3, 4, 0x00, bytes(65535 - 8, 0x45)));
  stream = cat(stream, server_command(0x1E, 0, bytes(8, 0)));

  const outcome whole = read_all(stream, stream.size());
  ASSERT_EQ(whole.result, 0);
  ASSERT_EQ(whole.records.size(), 8u);
  EXPECT_EQ(whole.records[0], (record{2, 0x01, 0, bytes(48, 0)}));
  EXPECT_EQ(whole.records[1], (record{2, 0x1B, 0, {}}));
  // The encoder padded 100 body bytes to 104, and the reader returns the padded body as it stands.
  EXPECT_EQ(whole.records[2], (record{2, 0x06, 0x80070002, cat(bytes(100, 7), bytes(4, 0))}));  // padded body
  EXPECT_EQ(whole.records[3], (record{1, 2, 0x04, bytes(30, 0x30)}));
  EXPECT_EQ(whole.records[4], (record{1, 2, 0x08, {}}));
  EXPECT_EQ(whole.records[5], (record{1, 4, 0x00, bytes(3000, 0x44)}));
  // The largest packet is checked by size alone: 65535 is the most its 16-bit length field can
  // hold.
  EXPECT_EQ(whole.records[6].body.size(), 65535u - 8);
  EXPECT_EQ(whole.records[7], (record{2, 0x1E, 0, bytes(8, 0)}));
  // Never more than one message held.
  EXPECT_LE(whole.max_pending, 65535u);
  for (std::size_t piece : {1u, 7u, 1316u}) {
    SCOPED_TRACE(piece);
    const outcome o = read_all(stream, piece);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.records, whole.records);
  }
}

// Each hostile input must either fail without taking the flood behind it, or wait. In both cases
// pending memory must stay within one largest command.
TEST(MmsReplyReader, HostileInputFailsAtOnceWithBoundedMemory) {
  // Overwrites the 32-bit little-endian length at offset 8 of an empty server command.
  auto with_length = [](std::uint32_t l) {
    bytes m = server_command(0x01, 0, {});
    m[8] = static_cast<std::uint8_t>(l), m[9] = static_cast<std::uint8_t>(l >> 8);
    m[10] = static_cast<std::uint8_t>(l >> 16), m[11] = static_cast<std::uint8_t>(l >> 24);
    return m;
  };
  const bytes flood(200000, 0x41);
  bytes truncated = server_command(0x01, 0, bytes(16, 0));
  // One byte short of a whole command, so the reader must wait for more bytes rather than fail.
  truncated.pop_back();
  struct hostile_case {
    const char *name;
    bytes in;
    int result;
    std::size_t records;
    const char *error;
  } cases[] = {
      {"garbage for a signature", cat(bytes{1, 2, 3, 4, 5, 6, 7, 8}, flood), -1, 0, "missing signature [signature=05H,06H,07H,08H]"},
      {"data length below 8", bytes{0, 0, 0, 0, 4, 0, 7, 0}, -1, 0,
       "data packet length 7 below 8"},
      {"data length 0", bytes{0, 0, 0, 0, 2, 0, 0, 0}, -1, 0, "data packet length 0 below 8"},
      {"length wrapping at 32 bits", cat(with_length(0xFFFFFFFCu), flood), -1, 0, "command length 4294967292 above 65536"},
      {"length 0xFFFFFFF0 then a flood", cat(with_length(0xFFFFFFF0u), flood), -1, 0, "command length 4294967280 above 65536"},
      {"length just above 64 KiB", cat(with_length(65537), flood), -1, 0, "command length 65537 above 65536"},
      {"length too short for a command head", with_length(31), -1, 0, "command length 31 below 32"},
      {"length 0", with_length(0), -1, 0, "command length 0 below 32"},
      {"good command then garbage", cat(server_command(0x02, 0, {}), bytes(8, 0xEE)), -1, 1,
       "missing signature [signature=EEH,EEH,EEH,EEH]"},
      {"unknown command id is framed, not judged", server_command(0x7777, 0, bytes(5, 1)), 0, 1, ""},
      {"truncated message waits", truncated, 0, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case runs byte by byte and as one push, and both must give the same result.
    for (std::size_t piece : {std::size_t{1}, c.in.size()}) {
      const outcome o = read_all(c.in, piece);
      EXPECT_EQ(o.result, c.result);
      EXPECT_EQ(o.records.size(), c.records);
      // A command may have at most 65536 bytes after its first 16, which bounds pending at 65536 +
      // 16.
      EXPECT_LE(o.max_pending, 65536u + 16);
    }
    ts_zqapi_mms_reply_reader reader;
    std::size_t used = 0;
    const int r = reader.push(c.in.data(), c.in.size(), &used);
    // Only cases that fail on their very first message are checked, in a single push, for their
    // exact error text and for how many bytes were used.
    if (c.result < 0 && c.records == 0) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(reader.error(), c.error);
      EXPECT_LE(used, 12u);  // the flood is never taken
      // Failed for good: nothing more is taken.
      EXPECT_EQ(reader.push(c.in.data(), c.in.size(), &used), -1);
      EXPECT_EQ(used, 0u);
      // reset clears the failed state, so the same reader can be used again.
      reader.reset();
      EXPECT_FALSE(reader.failed());
    }
  }
}

// The length field says 65536, so the body after the 48-byte head is 65536 - 32 = 65504 bytes. In
// total that is 65552 = 65536 + 16 bytes.
TEST(MmsReplyReader, LargestCommandIsAccepted) {
  // The encoder bounds itself below this size: set the length by hand.
  bytes m = server_command(0x11, 0, {});
  m[8] = 0x00, m[9] = 0x00, m[10] = 0x01, m[11] = 0x00;  // L = 65536
  m = cat(m, bytes(65536 - 32, 9));
  ASSERT_EQ(m.size(), 65536u + 16);
  // 1316 does not divide 65552, so the message completes in the middle of a push.
  const outcome o = read_all(m, 1316);
  ASSERT_EQ(o.result, 0);
  ASSERT_EQ(o.records.size(), 1u);
  EXPECT_EQ(o.records[0].id, 0x11u);
}

// Two empty 48-byte commands arrive in one push. The reader stops after the first and takes
// nothing more until that message is taken.
TEST(MmsReplyReader, CompletedMessageBlocksUntilTaken) {
  const bytes two = cat(server_command(0x01, 0, {}), server_command(0x02, 0, {}));
  ts_zqapi_mms_reply_reader reader;
  std::size_t used = 0;
  ASSERT_EQ(reader.push(two.data(), two.size(), &used), 1);
  // An empty-bodied command is 48 bytes, so used stops exactly at the boundary between the two.
  EXPECT_EQ(used, 48u);
  // While a message waits to be taken, push still returns 1 and uses 0 bytes.
  EXPECT_EQ(reader.push(two.data() + used, two.size() - used, &used), 1);
  EXPECT_EQ(used, 0u);
  ts_zqapi_mms_message m;
  ASSERT_TRUE(reader.take(m));
  EXPECT_EQ(m.command_id, 0x01u);
  // message_id joins the direction 0x0004 in the high half with command id 0x0001 in the low half.
  EXPECT_EQ(m.message_id, 0x00040001u);
  // take empties the slot, so a second take finds nothing.
  EXPECT_FALSE(reader.take(m));
  ASSERT_EQ(reader.push(two.data() + 48, 48, &used), 1);
  ASSERT_TRUE(reader.take(m));
  EXPECT_EQ(m.command_id, 0x02u);
}

}  // namespace

// ---- an independent dissector reads what we send ----

namespace {

// Appends a 16-bit value, high byte first, as IPv4 and TCP headers require.
void be16(bytes &o, unsigned v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
void be32(bytes &o, std::uint32_t v) {
  be16(o, v >> 16);
  be16(o, v & 0xFFFF);
}
// Appends a 32-bit value low byte first, matching the pcap headers written with the little-endian
// magic.
void le32(bytes &o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A capture (raw IPv4 link type) of the given messages sent in order on one
// TCP connection from a player to port 1755.
bytes capture_to_server(const std::vector<bytes> &messages) {
  // The pcap file header: magic, version, two zero fields, snapshot length and link type 101.
  bytes out;
  for (std::uint32_t v : {0xA1B2C3D4u, 0x00040002u, 0u, 0u, 65535u, 101u}) le32(out, v);
  // Advanced by each payload size, so the segments read as one unbroken TCP stream.
  std::uint32_t sequence = 1000;
  // One second later for each packet, giving every record a distinct timestamp.
  std::uint32_t second = 1;
  for (const bytes &m : messages) {
    bytes ip;
    // IPv4 header: version 4 with a 20-byte header, and a total length of 20 IP + 20 TCP header
    // bytes plus the payload.
    be16(ip, 0x4500);
    be16(ip, static_cast<unsigned>(40 + m.size()));
    be32(ip, 0x00004000);
    // TTL 64 and protocol 6 (TCP), with the checksum field left zero until the sum is computed.
    be16(ip, 0x4006);
    be16(ip, 0);
    be32(ip, 0x7F000001);
    be32(ip, 0x7F000001);
    // The ones'-complement sum over the ten 16-bit words of the header, taken while the checksum
    // field is zero. Carries are folded back in until the sum fits 16 bits.
    unsigned long sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<std::uint8_t>(~sum >> 8), ip[11] = static_cast<std::uint8_t>(~sum);
    be16(ip, 40000);
    be16(ip, 1755);
    be32(ip, sequence);
    be32(ip, 1);
    // Data offset of 5 words with the PSH and ACK flags set.
    be16(ip, 0x5018);
    be16(ip, 0xFFFF);
    be32(ip, 0);
    ip = cat(ip, m);
    sequence += static_cast<std::uint32_t>(m.size());
    // Per-record header: seconds, zero microseconds, then the captured length and the original
    // length, both the whole packet.
    for (std::uint32_t v : {second++, 0u, static_cast<std::uint32_t>(ip.size()), static_cast<std::uint32_t>(ip.size())})
      le32(out, v);
    out = cat(out, ip);
  }
  return out;
}

}  // namespace

// Each command in the expected text is identified by id. Only the command1 and describe1 bodies
// and the setup1 stream count produce field values. A second run then lists any packet the
// dissector found malformed.
TEST(MmsCommand, WiresharkReadsEveryCommandWellFormed) {
  REQUIRE_PEER("tshark -v");
  bytes setup1;
  ASSERT_TRUE(zqapi_mms_setup1_body(bytes{1, 2, 3}, setup1));
  const std::vector<bytes> sent = {
      zqapi_mms_encode_command(0, 0x01, 0, 0x0004000B, zqapi_mms_command1_body()),
      zqapi_mms_encode_command(1, 0x02, 0, 0, zqapi_mms_command2_body()),
      zqapi_mms_encode_command(2, 0x05, 0, 0, zqapi_mms_describe1_body("/dir/a.wmv")),
      zqapi_mms_encode_command(3, 0x15, 1, 0, zqapi_mms_describe2_body()),
      zqapi_mms_encode_command(4, 0x33, 3, zqapi_mms_first_stream_parameter(1), setup1),
      zqapi_mms_encode_command(5, 0x07, 1, zqapi_mms_first_stream_parameter(1), zqapi_mms_setup2_body()),
      zqapi_mms_encode_command(6, 0x1B, 0, 0, {}),
  };
  support::scratch_dir dir;
  const bytes pcap = capture_to_server(sent);
  ASSERT_TRUE(support::write_file(dir / "c.pcap", pcap.data(), pcap.size()));
  // -d makes tshark decode TCP port 1755 as MMS.
  const std::string base = "tshark -r '" + (dir / "c.pcap") + "' -d tcp.port==1755,msmms";
  const std::string fields = peer_tools::shell(
      base + " -T fields -E separator='|' -e msmms.command.to-server-id -e msmms.command.player-info"
             " -e msmms.command.server-file -e msmms.data.stream-structure-count 2>/dev/null");
  EXPECT_EQ(fields,
            "0x0001|NSPlayer/7.0.0.1956; {33715801-BAB3-9D85-24E9-03B90328270A}; Host: 192.168.0.1||\n"
            "0x0002|||\n"
            "0x0005||dir/a.wmv|\n"
            "0x0015|||\n"
            "0x0033|||3\n"
            "0x0007|||\n"
            "0x001b|||\n");
  // An empty output from the _ws.malformed filter means no packet was flagged.
  EXPECT_EQ(peer_tools::shell(base + " -Y _ws.malformed 2>/dev/null"), "");
}

// The same reply id can finish one method, be read past in another, or fail. Pings are answered
// with a pong, and a non-zero status on an end-of-stream reply means failure.
TEST(MmsReplyAction, DispatchByMethodStatusAndId) {
  using action = ts_zqapi_mms_reply_action;
  // Builds a command reply with the given id and puts the status in parameter1.
  auto reply = [](std::uint32_t id, std::uint32_t status = 0) {
    ts_zqapi_mms_message m;
    m.kind = ts_zqapi_mms_message::command;
    m.command_id = id;
    m.parameter1 = status;
    return m;
  };
  struct action_case {
    const char *name;
    std::uint32_t method;
    ts_zqapi_mms_message reply;
    action expected;
  } cases[] = {
      {"connect reply ends command1", 1, reply(0x01), action::done},
      {"connect reply while waiting for funnel", 2, reply(0x01), action::keep_reading},
      {"funnel reply ends command2", 2, reply(0x02), action::done},
      {"open file reply ends describe1", 17, reply(0x06), action::done},
      {"open file reply elsewhere", 18, reply(0x06), action::keep_reading},
      {"refused asset fails describe1", 17, reply(0x06, 0x80070002), action::failed},
      {"header reply during read block", 18, reply(0x11), action::keep_reading},
      {"header reply elsewhere", 0, reply(0x11), action::done},
      {"stream switch reply ends setup1", 33, reply(0x21), action::done},
      {"start playing reply ends setup2", 34, reply(0x05), action::done},
      {"start playing reply elsewhere", 33, reply(0x05), action::keep_reading},
      {"ping is answered", 17, reply(0x1B), action::pong},
      {"ping while playing", 0, reply(0x1B), action::pong},
      {"end of stream", 0, reply(0x1E), action::end_of_stream},
      {"end of stream with an error status", 0, reply(0x1E, 0x80004005), action::failed},
      {"protocol refused", 1, reply(0x03), action::failed},
      {"password required", 17, reply(0x1A), action::failed},
      {"unknown command", 0, reply(0x7777), action::failed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zqapi_mms_reply_action(c.method, c.reply), c.expected);
  }
  ts_zqapi_mms_message media;
  media.kind = ts_zqapi_mms_message::data;
  // A data packet during method 34 is read past.
  EXPECT_EQ(zqapi_mms_reply_action(34, media), action::keep_reading);
}

// A short body is zero-padded up to packet_size. A body that is longer gives -1 and is left as it
// is. A size of 0 leaves the body unchanged and still gives 1.
TEST(MmsMediaPacket, PaddedToThePacketSize) {
  struct pad_case {
    const char *name;
    bytes body;
    std::size_t packet_size;
    int result;
    bytes expected;
  } cases[] = {
      {"short packet padded", {1, 2, 3}, 6, 1, {1, 2, 3, 0, 0, 0}},
      {"whole packet kept", {1, 2, 3}, 3, 1, {1, 2, 3}},
      {"longer than the packet size", {1, 2, 3, 4}, 3, -1, {1, 2, 3, 4}},
      {"size unknown", {1, 2}, 0, 1, {1, 2}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zqapi_mms_pad_media_packet(c.body, c.packet_size), c.result);
    EXPECT_EQ(c.body, c.expected);
  }
}
