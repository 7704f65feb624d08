/*
 * Tests the orunet packet layer from wire bytes up to live sessions: header encoding with its
 * escape forms, fragmentation under a maximum packet size, header and send-side field checks,
 * reassembly with acknowledgements over a socket pair the test drives by hand, and request/reply,
 * UDP, multicast and ICMP exchanges. Helpers make handles with a 3000 ms time-out, fill bodies
 * from a deterministic byte pattern and build packets through packetize, so expected bytes and
 * parsed fields can be compared directly. Stream tests write raw packets into one end of a Unix
 * socket pair while the handle reads the other, and rebuild the pair whenever a failure leaves the
 * stream mid-packet. The OruNs tests skip unless ZQ_ORU_NS is set, which happens when
 * RunsInsidePrivateNetwork re-runs them inside a private network namespace. The IPv6 multicast
 * test forks a child into a second namespace and synchronises with it over two pipes and a socket
 * pair.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "oru/heap.h"
#include "oru/oru.h"
#include "oru/orunet.h"
#include "oru/socket.h"
#include "oru/timer.h"
#include "tests/support/netns.h"
#include "tests/support/peer_tools.h"

namespace {

using bytes = std::vector<unsigned char>;

// Creates a handle at the current core version with the given transport bits and a 3000 ms
// time-out; EXPECT_EQ is used rather than ASSERT_EQ because gtest's aborting assertions cannot
// appear in a function that returns a value.
ts_oru_orunet *new_handle(std::uint32_t protocol) {
  ts_oru_orunet *h = nullptr;
  EXPECT_EQ(oru_xapi_orunet_init_with_version(&h, 0, oru_xapi_get_core_version(), 0), def_oru_ok);
  h->protocol_type = protocol;
  h->timeout_ms = 3000;
  return h;
}

// Byte i is (i*7 + i/251) truncated to 8 bits: i=3 gives 21, and i=251 gives 1757+1=1758, which is
// 222. Since i/251 grows by one or two across any 256 bytes while 7*256 vanishes mod 256, b[i+256]
// never equals b[i], so a misplaced fragment shows up in a comparison.
bytes pattern(std::size_t n) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + i / 251);
  return b;
}

// Takes info by value because packetize advances the info it is given
// (FragmentsFollowTheMaximumPacketSize sees offset reach 5000), so the caller's copy stays
// untouched; sent = 0 starts from the first body byte.
bytes packet_of(ts_oru_orunet *h, ts_oru_packet_info info, std::uint64_t sent = 0) {
  bytes out;
  EXPECT_EQ(oru_mapi_orunet_packetize(h, &info, out, &sent), def_oru_ok);
  return out;
}

// ---- header forms ------------------------------------------------------------------

TEST(OruPacket, GoldenHeaderForms) {
  ts_oru_orunet *h = new_handle(def_oru_orunet_tcp);
  bytes body = pattern(40);
  ts_oru_packet_info info;
  info.src_id = 0x11223344;
  info.dst_id = 0x55667788;
  info.cmd_type = 0x10;
  info.cmd_id = 0x20;
  info.total_size = 40;
  info.body = body.data();
  info.size = 40;
  // Layout as the expected bytes show it: magic at 0, 16-bit version 1 at 4, then little-endian
  // dst_id at 6, src_id at 10, cmd_type at 14, cmd_id at 18, 32-bit total_size at 22, 32-bit
  // offset at 26 and 16-bit size at 30, 32 bytes before the body.
  bytes p = packet_of(h, info);
  bytes expected = {'T', 'R', 'A', 'Q', 1, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x10, 0, 0, 0,
                    0x20, 0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 40, 0};
  expected.insert(expected.end(), body.begin(), body.end());
  // Four more bytes, all zero for this packet, follow a non-empty body, giving 32 + 40 + 4 = 76.
  expected.insert(expected.end(), 4, 0);
  EXPECT_EQ(p, expected);
  EXPECT_EQ(p.size(), 76U);

  // 64-bit total size: the escape, then the value.
  info.total_size = 0xFFFFFFFFULL;
  info.size = 0;
  info.body = nullptr;
  p = packet_of(h, info);
  // 0xFFFFFFFF cannot sit in the 32-bit field because that value is the escape, so it is written
  // as the escape plus 8 bytes FF FF FF FF 00 00 00 00; 32 + 8 = 40, and with size 0 no trailing
  // bytes follow.
  ASSERT_EQ(p.size(), 40U);
  EXPECT_EQ(bytes(p.begin() + 22, p.begin() + 34), (bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));

  // 64-bit offset too: 48 bytes without a body.
  info.offset = 0x100000000ULL;
  // The offset takes the same form: the escape at 34 and 0x100000000 as 00 00 00 00 01 00 00 00
  // after it, so both escapes together make 32 + 8 + 8 = 48.
  p = packet_of(h, info);
  ASSERT_EQ(p.size(), 48U);
  EXPECT_EQ(bytes(p.begin() + 34, p.begin() + 46), (bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1, 0, 0, 0}));

  // 32-bit size: escape 0xFFFF, then the size.
  h->max_packet_size = 200000;
  // The raised maximum lets the 70000-byte body go out as one packet; 70000 exceeds 16 bits, so
  // the size field holds 0xFFFF and the real size follows as 32 bits at 32, giving 32 + 4 + 70000
  // + 4. The total still fits its 32-bit field unescaped.
  bytes big = pattern(70000);
  info.total_size = big.size();
  info.offset = 0;
  info.body = big.data();
  info.size = static_cast<std::uint32_t>(big.size());
  p = packet_of(h, info);
  ASSERT_EQ(p.size(), 32U + 4 + 70000 + 4);
  EXPECT_EQ(oru_xapi_le16(p.data() + 30), 0xFFFF);
  EXPECT_EQ(oru_xapi_le32(p.data() + 32), 70000U);

  // Every form parses back to what was written.
  for (std::uint64_t total : {40ULL, 0xFFFFFFFFULL, 0x123456789ULL}) {
    // The three totals cover the plain field, a total equal to the escape and one above 32 bits;
    // offset = total - 10 puts the offset in the matching form too, and the 10 body bytes come
    // from big, left in info by the previous case.
    ts_oru_packet_info w = info;
    w.total_size = total;
    w.offset = total - 10;
    w.size = 10;
    bytes q = packet_of(h, w);
    ts_oru_packet_info r;
    // The reader's dst_id must match the packet's receiver or parsing fails, as HeaderChecks
    // shows.
    r.dst_id = info.dst_id;
    ASSERT_EQ(oru_mapi_orunet_parse_main_header(h, &r, q.data(), q.size()), def_oru_ok);
    EXPECT_EQ(r.total_size, total);
    EXPECT_EQ(r.offset, total - 10);
    EXPECT_EQ(r.size, 10U);
    // body_offset is where the body starts, so the 10 body bytes and the 4 trailing bytes must end
    // the packet exactly.
    EXPECT_EQ(r.body_offset + 10 + 4, q.size());
  }
  // delete also nulls the caller's pointer, which the next line checks.
  oru_xapi_orunet_delete(&h);
  EXPECT_EQ(h, nullptr);
}

TEST(OruPacket, FragmentsFollowTheMaximumPacketSize) {
  ts_oru_orunet *h = new_handle(def_oru_orunet_tcp);
  // Each packet here carries 36 bytes besides the body (32 header, 4 after it; total 5000 and
  // every offset fit 32 bits, so no escapes), leaving 1000 - 36 = 964 body bytes: five full
  // fragments cover 4820 and the last carries 180.
  h->max_packet_size = 1000;
  bytes body = pattern(5000);
  ts_oru_packet_info info;
  info.total_size = body.size();
  info.body = body.data();
  info.size = 5000;
  // sent counts body bytes already packetized; each call produces the next fragment and advances
  // both sent and info.offset, and the bound of 10 stops the loop if neither moves.
  std::uint64_t sent = 0;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 10 && sent < info.size; ++i) {
    bytes p;
    ASSERT_EQ(oru_mapi_orunet_packetize(h, &info, p, &sent), def_oru_ok);
    sizes.push_back(p.size() - 36);
    EXPECT_LE(p.size(), 1000U);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{964, 964, 964, 964, 964, 180}));
  EXPECT_EQ(info.offset, 5000U);

  // A maximum that leaves no room for body bytes fails instead of looping.
  h->max_packet_size = 36;
  sent = 0;
  bytes p;
  EXPECT_EQ(oru_mapi_orunet_packetize(h, &info, p, &sent), def_oru_error_packet_size);
  oru_xapi_orunet_delete(&h);
}

TEST(OruPacket, HeaderChecks) {
  ts_oru_orunet *h = new_handle(def_oru_orunet_tcp);
  ts_oru_packet_info info;
  // Only the low 24 bits of dst_id take part in the receiver check: the packet names 0x01000005,
  // the reader 5, and patching the top byte at offset 9 to 0x7F still parses.
  info.dst_id = 0x01000005;
  info.src_id = 9;
  bytes good = packet_of(h, info);
  // Each row patches bytes at offset at, optionally cuts the packet to cut bytes, and names the
  // code the parse must return and leave in last_error. Thirty-one bytes is one short of the
  // 32-byte header; writing the escape into the total at 22 announces 8 more bytes the 32-byte
  // packet lacks, so it is truncated.
  struct row {
    const char *what;
    std::size_t at;
    std::vector<unsigned char> patch;
    std::size_t cut;  // 0: keep the whole packet
    std::uint32_t expect;
  } rows[] = {
      {"short", 0, {}, 31, def_oru_error_truncated},
      {"magic", 0, {'X'}, 0, def_oru_error_magic},
      {"version 2", 4, {2, 0}, 0, def_oru_error_version},
      {"other receiver", 6, {6}, 0, def_oru_error_dst_id},
      {"top byte of dst differs", 9, {0x7F}, 0, def_oru_ok},
      {"src all ones", 10, {0xFF, 0xFF, 0xFF, 0xFF}, 0, def_oru_error_src_id},
      {"cmd_type all ones", 14, {0xFF, 0xFF, 0xFF, 0xFF}, 0, def_oru_error_cmd_type},
      {"cmd_id all ones", 18, {0xFF, 0xFF, 0xFF, 0xFF}, 0, def_oru_error_cmd_id},
      {"escaped total cut", 22, {0xFF, 0xFF, 0xFF, 0xFF}, 0, def_oru_error_truncated},
  };
  for (const row &r : rows) {
    bytes p = good;
    std::copy(r.patch.begin(), r.patch.end(), p.begin() + static_cast<long>(r.at));
    if (r.cut != 0) p.resize(r.cut);
    // Reset every row because a version-0 header lowers the handle's version, as checked below,
    // and last_error is cleared so each row's recorded error is its own.
    h->version = 1;
    h->last_error = 0;
    ts_oru_packet_info got;
    got.dst_id = 5;
    EXPECT_EQ(oru_mapi_orunet_parse_main_header(h, &got, p.data(), p.size()), r.expect) << r.what;
    if (r.expect != def_oru_ok) {
      EXPECT_EQ(h->last_error, r.expect) << r.what;
    }
  }
  // A version-0 packet lowers the handle's version.
  bytes p = good;
  // Byte 4 is the low byte of the 16-bit version; a 0 there is accepted and copied to the handle.
  p[4] = 0;
  h->last_error = 0;
  ts_oru_packet_info got;
  got.dst_id = 5;
  EXPECT_EQ(oru_mapi_orunet_parse_main_header(h, &got, p.data(), p.size()), def_oru_ok);
  EXPECT_EQ(h->version, 0);
  oru_xapi_orunet_delete(&h);
}

TEST(OruPacket, SendChecksRefuseAllOnesFields) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Unix transport with the ack-toggle bit; nothing ever answers on pair[1], yet the send at the
  // end returns def_oru_ok, so this handle does not wait for an acknowledgement.
  ts_oru_orunet *h = new_handle(def_oru_orunet_unix | def_oru_orunet_ack_toggle);
  struct row {
    // A pointer to member lets one loop set each 32-bit field to all ones in turn.
    std::uint32_t ts_oru_packet_info::*field;
    std::uint32_t expect;
  } rows[] = {{&ts_oru_packet_info::cmd_id, def_oru_error_cmd_id},
              {&ts_oru_packet_info::cmd_type, def_oru_error_cmd_type},
              {&ts_oru_packet_info::dst_id, def_oru_error_dst_id},
              {&ts_oru_packet_info::src_id, def_oru_error_src_id},
              {&ts_oru_packet_info::size, def_oru_error_size}};
  for (const row &r : rows) {
    h->socket = pair[0];
    h->last_error = 0;
    ts_oru_packet_info info;
    // Every other field keeps its default, so the returned code identifies the one field set to
    // all ones; an all-ones size maps to def_oru_error_size.
    info.*r.field = 0xFFFFFFFFU;
    EXPECT_EQ(oru_xapi_orunet_tx_data(h, &info), r.expect);
    // Once in error, the handle refuses packets until closed.
    ts_oru_packet_info fine;
    EXPECT_EQ(oru_xapi_orunet_tx_data(h, &fine), def_oru_error_in_error);
    EXPECT_EQ(h->last_error, r.expect);
  }
  h->last_error = 0;
  ts_oru_packet_info info;
  // A 64-bit all-ones total is refused with an ordinary cmd_type but accepted once the top byte of
  // cmd_type is 1.
  info.total_size = ~0ULL;
  EXPECT_EQ(oru_xapi_orunet_tx_data(h, &info), def_oru_error_total_size);
  h->last_error = 0;
  info.cmd_type = 0x01000000;  // top byte 1: an all-ones total is allowed
  EXPECT_EQ(oru_xapi_orunet_tx_data(h, &info), def_oru_ok);
  // With no socket the send fails before writing; last_error is still 0 from the preceding
  // success.
  h->socket = -1;
  ts_oru_packet_info none;
  EXPECT_EQ(oru_xapi_orunet_tx_data(h, &none), def_oru_error_no_socket);
  oru_xapi_orunet_delete(&h);
  close(pair[0]);
  close(pair[1]);
}

// ---- a stream peer written by hand ---------------------------------------------------

struct OruStreamPeer : ::testing::Test {
  // pair[0] is handed to the handle under test; pair[1] is the test's end, which writes raw
  // packets and reads acknowledgements back.
  int pair[2] = {-1, -1};
  ts_oru_orunet *h = nullptr;
  ts_oru_orunet *writer = nullptr;  // only builds packets
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    h = new_handle(def_oru_orunet_unix);
    h->socket = pair[0];
    // A short time-out so reads that find nothing fail quickly.
    h->timeout_ms = 500;
    // writer never gets a socket; it only turns packet infos into bytes.
    writer = new_handle(def_oru_orunet_unix);
  }
  void TearDown() override {
    oru_xapi_orunet_delete(&h);
    oru_xapi_orunet_delete(&writer);
    // Only pair[1] is closed here; pair[0] was handed to h before its delete.
    close(pair[1]);
  }
  void put(const bytes &b) { ASSERT_EQ(write(pair[1], b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Every fragment takes its body from the start of one shared 64 KiB pattern, whatever its
  // offset, and goes from src 3 with cmd_type 0x40; dst defaults to 7, the id the readers expect.
  bytes fragment(std::uint64_t total, std::uint64_t offset, std::uint32_t size, std::uint32_t dst = 7) {
    static bytes body = pattern(1 << 16);
    ts_oru_packet_info info;
    info.dst_id = dst;
    info.src_id = 3;
    info.cmd_type = 0x40;
    info.total_size = total;
    info.offset = offset;
    info.body = body.data();
    info.size = size;
    return packet_of(writer, info);
  }
  // Acknowledgements the receiver sent back.
  std::size_t drain_acks() {
    std::size_t n = 0;
    unsigned char b[32];
    // Acknowledgements are bare 32-byte headers; the loop ends when 50 ms pass without a full one.
    while (oru_xapi_socket_recv_fill(pair[1], b, 32, 50) == 32) {
      // The ack command sits in the cmd_type field, the acknowledged cmd_type 0x40 in cmd_id, and
      // the original sender 3 in dst.
      EXPECT_EQ(oru_xapi_le32(b + 14), def_oru_orunet_cmd_ack);
      EXPECT_EQ(oru_xapi_le32(b + 18), 0x40U);  // the cmd_type acknowledged
      EXPECT_EQ(oru_xapi_le32(b + 6), 3U);      // back to the sender
      ++n;
    }
    return n;
  }
};

TEST_F(OruStreamPeer, ReassemblesInOrderFragmentsAndAcknowledgesEach) {
  // Three fragments covering 0–100, 100–250 and 250–300 of a 300-byte message, all written before
  // reading so the reader finds them queued.
  put(fragment(300, 0, 100));
  put(fragment(300, 100, 150));
  put(fragment(300, 250, 50));
  ts_oru_packet_info got;
  got.dst_id = 7;
  // Exactly one new heap block after the call means fragment bodies were not kept; only the
  // reassembled message was allocated.
  const std::uint64_t blocks = oru_xapi_heap_status().count;
  ASSERT_EQ(oru_xapi_orunet_rx_data_fill(h, &got), def_oru_ok);
  EXPECT_EQ(oru_xapi_heap_status().count, blocks + 1);  // the whole message only
  EXPECT_EQ(got.size, 300U);
  EXPECT_EQ(got.total_size, 300U);
  EXPECT_EQ(got.offset, 0U);
  bytes whole(static_cast<unsigned char *>(got.body), static_cast<unsigned char *>(got.body) + got.size);
  bytes want = pattern(1 << 16);
  // Each fragment carries the start of the pattern (the writer's body at 0).
  EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 100, want.begin()));
  EXPECT_TRUE(std::equal(whole.begin() + 100, whole.begin() + 250, want.begin()));
  oru_mapi_release_packet_info(&got);
  // h was made without the ack-toggle bit and answers each fragment, three here.
  EXPECT_EQ(drain_acks(), 3U);
}

TEST_F(OruStreamPeer, RefusesFragmentsOutOfStep) {
  struct row {
    const char *what;
    std::vector<bytes> packets;
    std::uint32_t expect;
  } rows[] = {
      {"starts past 0", {fragment(300, 100, 100)}, def_oru_error_offset},
      {"gap", {fragment(300, 0, 100), fragment(300, 200, 100)}, def_oru_error_offset},
      {"duplicate", {fragment(300, 0, 100), fragment(300, 0, 100)}, def_oru_error_offset},
      {"runs past total", {fragment(300, 0, 100), fragment(300, 100, 250)}, def_oru_error_offset},
      {"total changes", {fragment(300, 0, 100), fragment(400, 100, 100)}, def_oru_error_total_size},
      {"total above 32 bits", {fragment(0x100000000ULL, 0, 100)}, def_oru_error_total_size},
      {"body without total", {fragment(0, 0, 100)}, def_oru_error_total_size},
  };
  // Each row fails on the first fragment out of step: a first offset of 100, a jump from 100 to
  // 200, offset 0 repeated, a fragment ending at 100 + 250 = 350 past a 300 total, a total
  // changing from 300 to 400, a total of 2^32, and a 100-byte body with total 0.
  for (const row &r : rows) {
    for (const bytes &b : r.packets) put(b);
    ts_oru_packet_info got;
    got.dst_id = 7;
    const std::uint64_t blocks = oru_xapi_heap_status().count;
    EXPECT_EQ(oru_xapi_orunet_rx_data_fill(h, &got), r.expect) << r.what;
    EXPECT_EQ(got.body, nullptr) << r.what;
    // Neither the partial message nor a fragment's body is left behind.
    EXPECT_EQ(oru_xapi_heap_status().count, blocks) << r.what;
    // The stream is left where the failure was: start over on a new pair.
    TearDown();
    SetUp();
  }
}

TEST_F(OruStreamPeer, CapsSizesFromTheWire) {
  // A total above the handle's cap is refused before anything is allocated.
  h->max_total_size = 1000;
  // A total of 1001 against a cap of 1000.
  put(fragment(1001, 0, 10));
  ts_oru_packet_info got;
  got.dst_id = 7;
  EXPECT_EQ(oru_xapi_orunet_rx_data_fill(h, &got), def_oru_error_total_size);
  TearDown();
  SetUp();
  // A header announcing a 2 GiB body over a stream.
  bytes p = fragment(10, 0, 0);
  p[30] = 0xFF;
  p[31] = 0xFF;
  bytes wide = {0, 0, 0, 0x80};
  p.insert(p.begin() + 32, wide.begin(), wide.end());
  put(p);
  ts_oru_packet_info one;
  one.dst_id = 7;
  // rx_a_packet reads one packet rather than a whole message; it refuses this size and leaves body
  // null.
  EXPECT_EQ(oru_mapi_orunet_rx_a_packet(h, &one), def_oru_error_size);
  EXPECT_EQ(one.body, nullptr);
}

// Every header form read back from a stream, packets back to back: the
// reader takes each header whole and never a byte of the next packet.
TEST_F(OruStreamPeer, ReadsEveryHeaderFormBackToBack) {
  struct row {
    std::uint64_t total, offset;
    std::uint32_t size;
  } rows[] = {
      {300, 0, 100},
      {0, 0, 0},
      {0x100000000ULL, 5, 7},
      {9, 0x100000000ULL, 9},
      {0x123456789ULL, 0xFFFFFFFFULL, 0},
      {0x20000, 0, 0x10000},
      {0x100000000ULL, 0x100000000ULL, 0xFFFF},
  };
  // Both handles allow 128 KiB packets so 0x10000-byte bodies travel whole; sizes of 0x10000 and
  // 0xFFFF both need the 32-bit size escape, the latter because 0xFFFF is the escape itself.
  h->max_packet_size = 1 << 17;
  writer->max_packet_size = 1 << 17;
  // Every packet is written before any is read, so a reader that takes a byte too many from one
  // header would misparse the next row.
  for (const row &r : rows) put(fragment(r.total, r.offset, r.size));
  bytes want = pattern(1 << 16);
  for (const row &r : rows) {
    ts_oru_packet_info got;
    got.dst_id = 7;
    // Single-packet reads check no fragment order, so rows such as offset 5 of a 2^32 total, or a
    // total of 0 with no body, pass.
    ASSERT_EQ(oru_mapi_orunet_rx_a_packet(h, &got), def_oru_ok) << r.total << " " << r.offset << " " << r.size;
    EXPECT_EQ(got.total_size, r.total);
    EXPECT_EQ(got.offset, r.offset);
    EXPECT_EQ(got.size, r.size);
    if (r.size > 0) {
      ASSERT_NE(got.body, nullptr);
      EXPECT_TRUE(std::equal(want.begin(), want.begin() + r.size, static_cast<unsigned char *>(got.body)));
    }
    oru_mapi_release_packet_info(&got);
  }
}

TEST_F(OruStreamPeer, ShortStreamsAndHeldBodies) {
  bytes p = fragment(100, 0, 100);
  // Ten body bytes are cut and the write side is shut, so the reader meets end of stream
  // mid-packet.
  p.resize(p.size() - 10);
  put(p);
  shutdown(pair[1], SHUT_WR);
  ts_oru_packet_info got;
  got.dst_id = 7;
  EXPECT_EQ(oru_mapi_orunet_rx_a_packet(h, &got), def_oru_error_short_read);
  // last_error is cleared before each call so each result is judged on its own.
  h->last_error = 0;
  // This read finds end of stream before any header byte.
  EXPECT_EQ(oru_mapi_orunet_rx_a_packet(h, &got), def_oru_error_closed);
  h->last_error = 0;
  // A body still held in got makes the reader refuse rather than overwrite it; the release below
  // frees that one byte.
  got.body = oru_xapi_alloc(1);
  EXPECT_EQ(oru_mapi_orunet_rx_a_packet(h, &got), def_oru_error_body_held);
  oru_mapi_release_packet_info(&got);
}

TEST_F(OruStreamPeer, BusyPeerIsRetriedThenGivenUp) {
  // The listening side resends at once (no pause).
  h->listen = 1;
  // Queues a header-only reply from 7 back to 3 carrying code in cmd_id.
  auto reply = [&](std::uint32_t cmd_type, std::uint32_t code) {
    ts_oru_packet_info r;
    r.dst_id = 3;
    r.src_id = 7;
    r.cmd_type = cmd_type;
    r.cmd_id = code;
    put(packet_of(writer, r));
  };
  bytes body = pattern(10);
  auto send = [&]() {
    ts_oru_packet_info info;
    info.src_id = 3;
    info.dst_id = 7;
    info.cmd_type = 0x40;
    info.total_size = 10;
    info.body = body.data();
    info.size = 10;
    return oru_xapi_orunet_tx_data(h, &info);
  };
  // Two busy replies, then an ack naming cmd_type 0x40: the send is repeated until the ack
  // arrives.
  reply(0x99, def_oru_error_busy);
  reply(0x99, def_oru_error_busy);
  reply(def_oru_orunet_cmd_ack, 0x40);
  EXPECT_EQ(send(), def_oru_ok);
  // Seventeen busy replies in a row make tx_data give up and return the busy code, which also
  // stays in last_error.
  for (int i = 0; i < 17; ++i) reply(0x99, def_oru_error_busy);
  EXPECT_EQ(send(), def_oru_error_busy);
  EXPECT_EQ(h->last_error, def_oru_error_busy);
  h->last_error = 0;
  // A reply whose cmd_id holds a non-busy error is returned as the send's result and copied into
  // info.error_code.
  reply(0x99, 0x80000042);
  ts_oru_packet_info info;
  info.src_id = 3;
  EXPECT_EQ(oru_xapi_orunet_tx_data(h, &info), 0x80000042U);
  EXPECT_EQ(static_cast<std::uint32_t>(info.error_code), 0x80000042U);
}

// ---- sessions on loopback -------------------------------------------------------------

struct served {
  // rc holds the result of the last step answer_one reached; got holds the request body it
  // received.
  std::uint32_t rc = 0;
  bytes got;
};

// One request answered by the reply "re:" + request, on an accepted connection.
void answer_one(ts_oru_orunet *listener, served *out) {
  ts_oru_orunet *c = nullptr;
  // A failed accept leaves nothing to answer or delete.
  out->rc = oru_mapi_orunet_accept(listener, &c);
  if (out->rc != def_oru_ok) return;
  ts_oru_packet_info req;
  req.dst_id = 7;
  out->rc = oru_xapi_orunet_rx_data_fill(c, &req);
  if (out->rc == def_oru_ok) {
    // The body is copied out before the release below frees it.
    out->got.assign(static_cast<unsigned char *>(req.body), static_cast<unsigned char *>(req.body) + req.size);
    bytes answer = {'r', 'e', ':'};
    answer.insert(answer.end(), out->got.begin(), out->got.end());
    ts_oru_packet_info rep;
    rep.src_id = 7;
    // The reply goes back to whichever src the request named.
    rep.dst_id = req.src_id;
    rep.cmd_type = 0x41;
    rep.total_size = answer.size();
    rep.body = answer.data();
    rep.size = static_cast<std::uint32_t>(answer.size());
    out->rc = oru_xapi_orunet_tx_data(c, &rep);
    oru_mapi_release_packet_info(&req);
  }
  // The accepted connection's handle is owned here and deleted once the exchange ends.
  oru_xapi_orunet_delete(&c);
}

TEST(OruSession, TcpAndUnixRequestReply) {
  // mkdtemp replaces XXXXXX in place, which is why dir.data() is passed.
  std::string dir = testing::TempDir() + "oru_unix_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/sock";
  for (std::uint32_t transport : {def_oru_orunet_tcp | def_oru_orunet_ipv4, def_oru_orunet_tcp | def_oru_orunet_ipv6,
                                  def_oru_orunet_unix}) {
    ts_oru_orunet *server = new_handle(transport);
    server->listen = 1;
    server->accept_timeout = 1;
    // A 1000-byte maximum on both ends makes the 5000-byte request and 5003-byte reply travel as
    // fragments.
    server->max_packet_size = 1000;
    bool unix_socket = transport == def_oru_orunet_unix;
    // A low byte of 6 in the transport picks the IPv6 loopback, the other TCP choice uses IPv4,
    // and the Unix socket binds path.
    const char *local = unix_socket ? path.c_str() : (transport & 0xFF) == 6 ? "::1" : "127.0.0.1";
    // Port 0 lets the system choose; for TCP, create writes the chosen port back to server->port.
    oru_xapi_orunet_set_local(server, local, 0);
    ASSERT_EQ(oru_xapi_orunet_create(server, 0, 0), def_oru_ok) << std::hex << transport;
    if (!unix_socket) {
      EXPECT_GT(server->port, 0);
    }
    // A second create on a handle that already listens fails, and the error stays in last_error
    // until cleared.
    EXPECT_EQ(oru_xapi_orunet_create(server, 0, 0), def_oru_error_create_listening);
    server->last_error = 0;
    served s;
    // The server thread answers one request while this thread connects, sends and waits for the
    // reply.
    std::thread t(answer_one, server, &s);

    ts_oru_orunet *client = new_handle(transport);
    client->max_packet_size = 1000;
    oru_xapi_orunet_set_remote(client, local, 0);
    client->port = server->port;
    bytes body = pattern(5000);
    ts_oru_packet_info info;
    info.src_id = 3;
    info.dst_id = 7;
    info.cmd_type = 0x40;
    info.total_size = body.size();
    info.body = body.data();
    info.size = 5000;
    ts_oru_packet_info reply;
    // The simple call sends the whole request and waits for the whole reply; the client's socket
    // is -1 afterwards, so it also closes the connection.
    EXPECT_EQ(oru_mapi_orunet_tx_rx_data_simple(client, &info, &reply), def_oru_ok) << std::hex << transport;
    t.join();
    EXPECT_EQ(s.rc, def_oru_ok);
    EXPECT_EQ(s.got, body);
    // 5003 = the three bytes "re:" plus the 5000 request bytes.
    ASSERT_EQ(reply.size, 5003U);
    EXPECT_EQ(std::memcmp(reply.body, "re:", 3), 0);
    EXPECT_EQ(reply.cmd_type, 0x41U);
    oru_mapi_release_packet_info(&reply);
    EXPECT_EQ(client->socket, -1);
    oru_xapi_orunet_delete(&client);
    oru_xapi_orunet_delete(&server);
  }
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(OruSession, AcceptOnlyOnListeners) {
  // A UDP handle never listens, so accept is refused up front.
  ts_oru_orunet *h = new_handle(def_oru_orunet_udp);
  ts_oru_orunet *c = nullptr;
  EXPECT_EQ(oru_mapi_orunet_accept(h, &c), def_oru_error_not_listening);
  // init refuses a core version of 1 and leaves c null.
  EXPECT_EQ(oru_xapi_orunet_init_with_version(&c, 0, 1, 0), def_oru_error_core_version);
  EXPECT_EQ(c, nullptr);
  oru_xapi_orunet_delete(&h);
  ts_oru_orunet *l = new_handle(def_oru_orunet_tcp | def_oru_orunet_ipv4);
  l->listen = 1;
  l->accept_timeout = 1;
  l->timeout_ms = 150;
  oru_xapi_orunet_set_local(l, "127.0.0.1", 0);
  ASSERT_EQ(oru_xapi_orunet_create(l, 0, 0), def_oru_ok);
  // With no client connecting, accept must fail, and well within 2 s.
  std::int64_t start = oru_xapi_monotonic_ms();
  EXPECT_NE(oru_mapi_orunet_accept(l, &c), def_oru_ok);
  EXPECT_LT(oru_xapi_monotonic_ms() - start, 2000);
  EXPECT_EQ(c, nullptr);
  oru_xapi_orunet_delete(&l);
}

TEST(OruSession, CloseIsGracefulSoTheLastDataArrives) {
  // Unacknowledged TCP (bit 24): the sender closes as soon as its last write returns.
  const std::uint32_t transport = def_oru_orunet_tcp | def_oru_orunet_ack_toggle | def_oru_orunet_ipv4;
  ts_oru_orunet *server = new_handle(transport);
  server->listen = 1;
  server->accept_timeout = 1;
  oru_xapi_orunet_set_local(server, "127.0.0.1", 0);
  ASSERT_EQ(oru_xapi_orunet_create(server, 0, 0), def_oru_ok);
  bytes body = pattern(100000);  // fits the socket buffers: the sender never waits for the reader
  // The accepted side sends the whole body and deletes its handle at once; since the client reads
  // only after this thread ends, every byte must survive that close.
  std::thread sender([&] {
    ts_oru_orunet *c = nullptr;
    if (oru_mapi_orunet_accept(server, &c) != def_oru_ok) return;
    ts_oru_packet_info info;
    info.total_size = body.size();
    info.body = body.data();
    info.size = static_cast<std::uint32_t>(body.size());
    EXPECT_EQ(oru_xapi_orunet_tx_data(c, &info), def_oru_ok);
    oru_xapi_orunet_delete(&c);
  });
  ts_oru_orunet *client = new_handle(transport);
  oru_xapi_orunet_set_remote(client, "127.0.0.1", 0);
  client->port = server->port;
  // connect must complete before the join below, because the sender's accept waits for it.
  ASSERT_EQ(oru_mapi_orunet_connect(client), def_oru_ok);
  // Read nothing until the sender has closed.
  sender.join();
  ts_oru_packet_info got;
  // The whole 100000-byte message is rebuilt from data already queued on the closed connection.
  ASSERT_EQ(oru_xapi_orunet_rx_data_fill(client, &got), def_oru_ok);
  ASSERT_EQ(got.size, body.size());
  EXPECT_EQ(std::memcmp(got.body, body.data(), body.size()), 0);
  oru_mapi_release_packet_info(&got);
  oru_xapi_orunet_delete(&client);
  oru_xapi_orunet_delete(&server);
}

TEST(OruSession, UnixBindRemovesOnlyStaleSockets) {
  std::string dir = testing::TempDir() + "oru_uds_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/s";
  // Builds a listening Unix handle on path; each step below calls create itself.
  auto server = [&]() {
    ts_oru_orunet *h = new_handle(def_oru_orunet_unix);
    h->listen = 1;
    oru_xapi_orunet_set_local(h, path.c_str(), 0);
    return h;
  };
  // A regular file is never removed.
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "keep", 4), 4);
  close(fd);
  ts_oru_orunet *a = server();
  EXPECT_EQ(oru_xapi_orunet_create(a, 0, 0), def_oru_error_bind);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  unlink(path.c_str());
  // A live server keeps its socket.
  a->last_error = 0;
  ASSERT_EQ(oru_xapi_orunet_create(a, 0, 0), def_oru_ok);
  ts_oru_orunet *b = server();
  // While a listens its socket is live, as the connect below shows, so b cannot take the path.
  EXPECT_EQ(oru_xapi_orunet_create(b, 0, 0), def_oru_error_bind);
  ts_oru_orunet *c = new_handle(def_oru_orunet_unix);
  oru_xapi_orunet_set_remote(c, path.c_str(), 0);
  EXPECT_EQ(oru_mapi_orunet_connect(c), def_oru_ok);
  oru_xapi_orunet_delete(&c);
  // Once that server is gone, its socket file is stale and is replaced.
  oru_xapi_orunet_delete(&a);
  b->last_error = 0;
  EXPECT_EQ(oru_xapi_orunet_create(b, 0, 0), def_oru_ok);
  oru_xapi_orunet_delete(&b);
  // Paths past 107 characters are refused.
  ts_oru_orunet *longer = new_handle(def_oru_orunet_unix);
  longer->listen = 1;
  // sun_path in sockaddr_un is 108 bytes on Linux including the terminating NUL, so 108 characters
  // cannot fit.
  std::string too_long(108, 'x');
  oru_xapi_orunet_set_local(longer, too_long.c_str(), 0);
  EXPECT_EQ(oru_xapi_orunet_create(longer, 0, 0), def_oru_error_path_long);
  oru_xapi_orunet_delete(&longer);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(OruSession, AcknowledgedUdp) {
  const std::uint32_t transport = def_oru_orunet_udp | def_oru_orunet_ack_toggle | def_oru_orunet_ipv4;
  ts_oru_orunet *server = new_handle(transport);
  server->listen = 1;
  oru_xapi_orunet_set_local(server, "127.0.0.1", 0);
  ASSERT_EQ(oru_xapi_orunet_create(server, 0, 0), def_oru_ok);
  ASSERT_GT(server->port, 0);
  ts_oru_packet_info got;
  std::uint32_t rc = 0;
  // The receiver runs on its own thread so the server can take datagrams while the client's send
  // is still in progress.
  std::thread t([&] {
    got.dst_id = 7;
    rc = oru_xapi_orunet_rx_data_fill(server, &got);
  });
  ts_oru_orunet *client = new_handle(transport);
  // 1400-byte packets split the 10000-byte body over several datagrams.
  client->max_packet_size = 1400;
  std::string remote = "127.0.0.1:" + std::to_string(server->port);
  // With parse = 1 the port after the colon is taken from the text and stored in client->port.
  ASSERT_EQ(oru_xapi_orunet_set_remote(client, remote.c_str(), 1), def_oru_ok);
  EXPECT_EQ(client->port, server->port);
  bytes body = pattern(10000);
  ts_oru_packet_info info;
  info.src_id = 3;
  info.dst_id = 7;
  info.total_size = body.size();
  info.body = body.data();
  info.size = static_cast<std::uint32_t>(body.size());
  EXPECT_EQ(oru_mapi_orunet_tx_data_simple(client, &info), def_oru_ok);
  t.join();
  EXPECT_EQ(rc, def_oru_ok);
  ASSERT_EQ(got.size, body.size());
  EXPECT_EQ(std::memcmp(got.body, body.data(), body.size()), 0);
  oru_mapi_release_packet_info(&got);
  oru_xapi_orunet_delete(&client);
  oru_xapi_orunet_delete(&server);
}

TEST(OruSession, UdpDatagramShorterThanItsSizeField) {
  ts_oru_orunet *server = new_handle(def_oru_orunet_udp | def_oru_orunet_ipv4);
  server->listen = 1;
  server->timeout_ms = 1000;
  oru_xapi_orunet_set_local(server, "127.0.0.1", 0);
  ASSERT_EQ(oru_xapi_orunet_create(server, 0, 0), def_oru_ok);
  ts_oru_orunet *w = new_handle(def_oru_orunet_udp);
  bytes body = pattern(100);
  ts_oru_packet_info info;
  info.total_size = 100;
  info.body = body.data();
  info.size = 100;
  // w only builds the packet: 32 header bytes, 100 body bytes and 4 after them.
  bytes p = packet_of(w, info);
  // Cut to 60 bytes, the datagram keeps a complete header but only 28 of the 100 body bytes its
  // size field announces.
  p.resize(60);
  // Sent from a plain socket so the short datagram goes out exactly as cut.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(server->port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 60);
  close(fd);
  ts_oru_packet_info got;
  // A datagram shorter than its header says is refused as truncated, with no body set.
  EXPECT_EQ(oru_mapi_orunet_rx_a_packet(server, &got), def_oru_error_truncated);
  EXPECT_EQ(got.body, nullptr);
  oru_xapi_orunet_delete(&w);
  oru_xapi_orunet_delete(&server);
}

TEST(OruSession, NamesAndPorts) {
  ts_oru_orunet *h = new_handle(def_oru_orunet_udp);
  struct row {
    const char *text;
    int parse;
    const char *host;
    int port;
    std::uint32_t rc;
  } rows[] = {{"239.1.1.1:5000", 1, "239.1.1.1", 5000, def_oru_ok},
              {"[ff02::1]:6000", 1, "ff02::1", 6000, def_oru_ok},
              {"udp://10.0.0.1:7000/x", 1, "10.0.0.1", 7000, def_oru_ok},
              {"host:70000", 1, "", -1, def_oru_error_port},
              {"a:b", 0, "a:b", -1, def_oru_ok},
              {"ff02::1", 1, "ff02::1", -1, def_oru_ok},
              {"udp://[fe80::1%lo]:5004", 1, "fe80::1%lo", 5004, def_oru_ok},
              {"[::1", 1, "", -1, def_oru_error_remote_name},
              {"bad\nname:80", 1, "", -1, def_oru_error_remote_name}};
  // port is set to -1 first so a row that leaves it untouched shows -1.
  for (const row &r : rows) {
    h->port = -1;
    EXPECT_EQ(oru_xapi_orunet_set_remote(h, r.text, r.parse), r.rc) << r.text;
    if (r.rc == def_oru_ok) {
      EXPECT_STREQ(h->remote_name, r.host) << r.text;
    }
    EXPECT_EQ(h->port, r.port) << r.text;
  }
  h->last_error = 0;
  // An unparsable local name is refused and local_name is left empty.
  EXPECT_EQ(oru_xapi_orunet_set_local(h, "[::1]x", 1), def_oru_error_local_name);
  EXPECT_STREQ(h->local_name, "");
  h->last_error = 0;
  // The reserved .invalid domain never resolves, so the source is refused; the literal address
  // below is added, making one source.
  EXPECT_EQ(oru_xapi_orunet_add_source(h, "no.such.host.invalid", 0, 0), def_oru_error_source);
  EXPECT_EQ(oru_xapi_orunet_add_source(h, "127.0.0.2", 0, 0), def_oru_ok);
  EXPECT_EQ(h->sources.size(), 1U);
  oru_xapi_orunet_delete(&h);
}

// ---- multicast, source-specific joins and ping in a private namespace ------------------

bool in_namespace() { return support::inside_namespace("ZQ_ORU_NS"); }

TEST(OruNamespace, RunsInsidePrivateNetwork) {
  // Inside the namespace this test would re-run itself, so it skips there.
  if (in_namespace()) GTEST_SKIP() << "already inside";
#ifdef ZAVEZ_TEST_EMULATED
  GTEST_SKIP() << "re-runs itself in a namespace: native builds only";
#endif
  // "unshare -rn" creates a user namespace mapped to root together with a new network namespace;
  // the command must be usable for the re-run below.
  REQUIRE_PEER("unshare -rn true");
  // The OruNs tests run again in a child with ZQ_ORU_NS=1, using the k_multicast_loopback setup;
  // this test passes only if that run exits 0 and its log reports PASSED.
  const support::rerun_result r = support::rerun_in_namespace(support::k_multicast_loopback, "ZQ_ORU_NS=1", "OruNs.*");
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.log.find("PASSED"), std::string::npos) << r.log;
}

class OruNs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the namespace every OruNs test skips; they run only through the re-run above.
    if (!in_namespace()) GTEST_SKIP() << "runs inside the namespace of OruNamespace";
  }
};

// Binds the sending socket to from so the datagram carries that source address, which
// source-specific joins filter on.
void send_from(const char *from, const char *to, int port, const std::string &data) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, to, &remote.sin_addr);
  ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&remote), sizeof remote),
            static_cast<ssize_t>(data.size()));
  close(fd);
}

// Returns what one datagram held, or an empty string when nothing arrives within ms or the read
// fails.
std::string receive(int fd, int ms) {
  char buf[2048];
  ssize_t n = oru_xapi_socket_recv(fd, buf, sizeof buf, ms);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST_F(OruNs, MulticastJoinAnyAndSourceSpecific) {
  ts_oru_orunet *any = new_handle(def_oru_orunet_udp | def_oru_orunet_ipv4);
  any->listen = 1;
  // Both listeners share port 5000 but join different groups; each must get only its own group's
  // datagram, and the last read shows any did not also receive "other".
  any->port = 5000;
  oru_xapi_orunet_set_remote(any, "239.1.1.1", 0);
  ASSERT_EQ(oru_xapi_orunet_create(any, 0, 0), def_oru_ok);
  // create marks the remote group address as multicast.
  EXPECT_EQ(any->remote.is_multicast, 1);
  ts_oru_orunet *other = new_handle(def_oru_orunet_udp | def_oru_orunet_ipv4);
  other->listen = 1;
  other->port = 5000;
  oru_xapi_orunet_set_remote(other, "239.1.1.2", 0);
  ASSERT_EQ(oru_xapi_orunet_create(other, 0, 0), def_oru_ok);
  send_from("127.0.0.1", "239.1.1.2", 5000, "other");
  send_from("127.0.0.1", "239.1.1.1", 5000, "mine");
  EXPECT_EQ(receive(any->socket, 1000), "mine");
  EXPECT_EQ(receive(other->socket, 1000), "other");
  EXPECT_EQ(receive(any->socket, 100), "");

  ts_oru_orunet *ssm = new_handle(def_oru_orunet_udp | def_oru_orunet_ipv4);
  ssm->listen = 1;
  ssm->port = 5030;
  oru_xapi_orunet_set_remote(ssm, "232.1.1.1", 0);
  ASSERT_EQ(oru_xapi_orunet_add_source(ssm, "127.0.0.2", 0, 0), def_oru_ok);
  ASSERT_EQ(oru_xapi_orunet_create(ssm, 0, 0), def_oru_ok);
  send_from("127.0.0.3", "232.1.1.1", 5030, "foreign");
  send_from("127.0.0.2", "232.1.1.1", 5030, "wanted");
  EXPECT_EQ(receive(ssm->socket, 1000), "wanted");
  EXPECT_EQ(receive(ssm->socket, 100), "");

  // Joined through a named local address.
  ts_oru_orunet *local = new_handle(def_oru_orunet_udp | def_oru_orunet_ipv4);
  local->listen = 1;
  local->port = 5040;
  oru_xapi_orunet_set_remote(local, "239.1.1.3", 0);
  // The local address selects the interface that carries it for the join.
  oru_xapi_orunet_set_local(local, "127.0.0.1", 0);
  ASSERT_EQ(oru_xapi_orunet_create(local, 0, 0), def_oru_ok);
  send_from("127.0.0.1", "239.1.1.3", 5040, "via lo");
  EXPECT_EQ(receive(local->socket, 1000), "via lo");
  // No interface carries this local address: no join, creation fails.
  ts_oru_orunet *nowhere = new_handle(def_oru_orunet_udp | def_oru_orunet_ipv4);
  nowhere->listen = 1;
  nowhere->port = 5041;
  oru_xapi_orunet_set_remote(nowhere, "239.1.1.4", 0);
  oru_xapi_orunet_set_local(nowhere, "127.0.0.9", 0);
  EXPECT_EQ(oru_xapi_orunet_create(nowhere, 0, 0), def_oru_error_interface);
  for (ts_oru_orunet *h : {any, other, ssm, local, nowhere}) oru_xapi_orunet_delete(&h);
}

TEST_F(OruNs, PingOverRawIcmp) {
  for (const char *target : {"127.0.0.1", "::1"}) {
    ts_oru_orunet *h = new_handle(def_oru_orunet_icmp);
    h->timeout_ms = 1000;
    oru_xapi_orunet_set_remote(h, target, 0);
    ASSERT_EQ(oru_xapi_orunet_create(h, 0, 0), def_oru_ok) << target;
    const char data[] = "orunet ping";
    // A successful ping returns its sequence number; 300 checks a value wider than one byte.
    for (int seq : {1, 2, 300}) EXPECT_EQ(oru_mapi_orunet_simple_ping(h, data, sizeof data, seq), seq) << target;
    // A null data pointer with a size of 56 still yields a successful echo.
    EXPECT_EQ(oru_mapi_orunet_simple_ping(h, nullptr, 56, 7), 7) << target;
    oru_xapi_orunet_delete(&h);
  }
  // The echo socket is kept between pings: an ICMP error that reached it in
  // between (a port unreachable for a stray datagram) is not this echo's answer.
  {
    ts_oru_orunet *h = new_handle(def_oru_orunet_icmp | def_oru_orunet_ipv4);
    h->timeout_ms = 1000;
    oru_xapi_orunet_set_remote(h, "127.0.0.1", 0);
    ASSERT_EQ(oru_xapi_orunet_create(h, 0, 0), def_oru_ok);
    EXPECT_EQ(oru_mapi_orunet_simple_ping(h, nullptr, 8, 1), 1);
    // Nothing listens on UDP port 9 in the namespace, so this datagram draws an ICMP port
    // unreachable, and the 50 ms pause lets it land on the echo socket before the next ping.
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in closed{};
    closed.sin_family = AF_INET;
    closed.sin_port = htons(9);
    closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr *>(&closed), sizeof closed), 1);
    close(udp);
    usleep(50000);
    EXPECT_EQ(oru_mapi_orunet_simple_ping(h, nullptr, 8, 2), 2);
    oru_xapi_orunet_delete(&h);
  }
  // No answer: -1 after the time-out.
  ts_oru_orunet *h = new_handle(def_oru_orunet_icmp | def_oru_orunet_ipv4);
  h->timeout_ms = 300;
  // Nothing in the private namespace answers this address, so the ping waits out its 300 ms and
  // returns -1.
  oru_xapi_orunet_set_remote(h, "10.255.255.1", 0);
  ASSERT_EQ(oru_xapi_orunet_create(h, 0, 0), def_oru_ok);
  EXPECT_EQ(oru_mapi_orunet_simple_ping(h, nullptr, 8, 1), -1);
  oru_xapi_orunet_delete(&h);
}

TEST_F(OruNs, Ipv6UnicastUdp) {
  const std::uint32_t transport = def_oru_orunet_udp | def_oru_orunet_ack_toggle | def_oru_orunet_ipv6;
  ts_oru_orunet *server = new_handle(transport);
  server->listen = 1;
  oru_xapi_orunet_set_local(server, "::1", 0);
  ASSERT_EQ(oru_xapi_orunet_create(server, 0, 0), def_oru_ok);
  ts_oru_packet_info got;
  // The result code is discarded; the checks below rely on got.
  std::thread t([&] { oru_xapi_orunet_rx_data_fill(server, &got); });
  ts_oru_orunet *client = new_handle(transport);
  // Brackets let the port be split from the IPv6 literal.
  std::string remote = "[::1]:" + std::to_string(server->port);
  oru_xapi_orunet_set_remote(client, remote.c_str(), 1);
  bytes body = pattern(3000);
  ts_oru_packet_info info;
  info.total_size = body.size();
  info.body = body.data();
  info.size = 3000;
  EXPECT_EQ(oru_mapi_orunet_tx_data_simple(client, &info), def_oru_ok);
  t.join();
  ASSERT_EQ(got.size, 3000U);
  EXPECT_EQ(std::memcmp(got.body, body.data(), 3000), 0);
  oru_mapi_release_packet_info(&got);
  oru_xapi_orunet_delete(&client);
  oru_xapi_orunet_delete(&server);
}

// IPv6 multicast needs a real link: a veth pair whose far end lives in a
// second namespace made here.  The receiver there joins any-source on one
// port and source-specific on another; the sender here speaks from two
// addresses.
namespace ipv6_veth {

// Runs a shell command with its output discarded; true only when it exits with status 0.
bool sh(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

void send6(const char *from, const char *group, int port, const std::string &data) {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  inet_pton(AF_INET6, from, &local.sin6_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0) << from;
  // "va" is the local veth end; IPV6_MULTICAST_IF sends group datagrams out through it rather than
  // wherever the routes would pick.
  unsigned index = if_nametoindex("va");
  ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index), 0);
  sockaddr_in6 remote{};
  remote.sin6_family = AF_INET6;
  remote.sin6_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET6, group, &remote.sin6_addr);
  EXPECT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&remote), sizeof remote),
            static_cast<ssize_t>(data.size()));
  close(fd);
}

// In the far namespace: join, report "joined", then report what arrived.
int receiver(int report) {
  // Runs in the child's new namespace after the parent has moved vb into it; each failing step
  // returns its own exit code, 2 to 7, which the parent prints. nodad makes the address usable at
  // once, without duplicate address detection.
  if (!sh("ip link set lo up") || !sh("ip link set vb up") || !sh("ip -6 addr add fd00::2/64 dev vb nodad")) return 2;
  ts_oru_orunet *any = nullptr;
  ts_oru_orunet *ssm = nullptr;
  // Both handles are set up alike: UDP over IPv6, listening.
  for (ts_oru_orunet **h : {&any, &ssm}) {
    if (oru_xapi_orunet_init_with_version(h, 0, oru_xapi_get_core_version(), 0) != def_oru_ok) return 3;
    (*h)->protocol_type = def_oru_orunet_udp | def_oru_orunet_ipv6;
    (*h)->listen = 1;
  }
  any->port = 5060;
  oru_xapi_orunet_set_remote(any, "ff15::4242", 0);
  ssm->port = 5061;
  oru_xapi_orunet_set_remote(ssm, "ff35::4243", 0);
  // Only datagrams from fd00::1 are admitted on the source-specific group.
  if (oru_xapi_orunet_add_source(ssm, "fd00::1", 0, 0) != def_oru_ok) return 4;
  if (oru_xapi_orunet_create(any, 0, 0) != def_oru_ok || oru_xapi_orunet_create(ssm, 0, 0) != def_oru_ok) return 5;
  std::string text = "joined\n";
  // "joined" is written only after both creates, and so both joins, have succeeded, so the parent
  // sends nothing earlier.
  if (write(report, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 6;
  text.clear();
  // Everything that arrives within the window, in order, per socket.
  for (ts_oru_orunet *h : {any, ssm}) {
    for (int i = 0; i < 4; ++i) {
      std::string got = receive(h->socket, i == 0 ? 3000 : 300);
      if (got.empty()) break;
      text += got + ",";
    }
    text += "|";
  }
  text += "\n";
  ssize_t n = write(report, text.data(), text.size());
  oru_xapi_orunet_delete(&any);
  oru_xapi_orunet_delete(&ssm);
  // Exit 0 only if the whole report line was written.
  return n == static_cast<ssize_t>(text.size()) ? 0 : 7;
}

// Running: the kernel has taken the carrier in (and can send on the link).
bool link_up(const char *name) {
  // Any socket serves for SIOCGIFFLAGS; strncpy copies at most IFNAMSIZ - 1 bytes, so the zeroed
  // request keeps its terminating NUL.
  const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  const bool running = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
  if (fd >= 0) close(fd);
  return running;
}

std::string read_line(int fd, int ms) {
  std::string line;
  char c;
  // Reads one byte at a time, waiting up to ms for each, up to 4096 bytes; stops at a newline (not
  // kept), a time-out or end of stream, returning what it has, possibly empty.
  while (line.size() < 4096) {
    ssize_t n = oru_xapi_socket_recv(fd, &c, 1, ms);
    if (n != 1) break;
    if (c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace ipv6_veth

TEST_F(OruNs, Ipv6MulticastOverVethAnyAndSourceSpecific) {
  using namespace ipv6_veth;
  // ready carries the child's unshare result, go tells it the veth is in place, and report carries
  // its two lines back.
  int ready[2], go[2], report[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(go[1]);
    close(report[0]);
    // The child reports 'y' or 'n' and exits at once on failure, so the parent's read always gets
    // a byte or end of file.
    char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1 || c != 'y') _exit(1);
    if (read(go[0], &c, 1) != 1) _exit(1);
    // receiver's result becomes the exit status; _exit skips atexit handlers and stdio flushing
    // inherited from the parent.
    _exit(receiver(report[1]));
  }
  close(ready[1]);
  close(go[0]);
  close(report[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // The peer end vb is created directly in the child's namespace, named by its pid; va gets two
  // addresses, fd00::1 and fd00::3, to send from.
  bool made = sh("ip link add va type veth peer name vb netns " + std::to_string(child)) && sh("ip link set va up") &&
              sh("ip -6 addr add fd00::1/64 dev va nodad") && sh("ip -6 addr add fd00::3/64 dev va nodad");
  c = 'g';
  // go is sent even if setup failed so the child never blocks; without vb its setup fails and it
  // writes no "joined".
  EXPECT_EQ(write(go[1], &c, 1), 1);
  std::string joined = read_line(report[0], 10000);
  // The link carries nothing until the kernel has seen its carrier come up,
  // which it may do up to a second later (later on a loaded machine).
  for (int i = 0; made && i < 250 && !link_up("va"); ++i) usleep(20000);
  if (made && joined == "joined") {
    // Sent only when the link exists and the child has joined; otherwise the read below ends on
    // its time-out or at end of stream.
    send6("fd00::3", "ff15::4242", 5060, "any-from-3");
    send6("fd00::1", "ff15::4242", 5060, "any-from-1");
    send6("fd00::3", "ff35::4243", 5061, "ssm-foreign");
    send6("fd00::1", "ff35::4243", 5061, "ssm-wanted");
  }
  std::string got = read_line(report[0], 10000);
  int status = 0;
  waitpid(child, &status, 0);
  // Deleting va also removes its peer vb.
  sh("ip link del va");
  for (int fd : {ready[0], go[1], report[0]}) close(fd);
  ASSERT_TRUE(made) << "veth pair";
  ASSERT_EQ(joined, "joined") << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  // Each datagram once (one join per interface), the foreign source filtered.
  EXPECT_EQ(got, "any-from-3,any-from-1,|ssm-wanted,|");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
