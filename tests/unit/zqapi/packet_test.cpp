/*
 * Checks a record queue. Bytes pushed into a packet are either framed by encode under a given
 * identifier or parsed by decode from an encoded stream. Each finished record is queued as an item
 * that get hands out detached and free releases. An item carries the identifier, the payload with
 * its length, and the whole encoded layer. The tests read decode's 0x1 as more bytes needed, 0x2
 * as a record queued and 0x8 as a broken queue that stays broken until reset; failed preconditions
 * reach capture through g_zqapi_assert_gateway_handler.
 */
#include "source.zqapi/packet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "source.zqapi/exception.h"
#include "tests/support/pieces.h"

namespace {

using bytes = std::vector<unsigned char>;

// Defaulted equality lets whole vectors of decoded records be compared with EXPECT_EQ.
struct record {
  t_zqapi_uint identifier;
  bytes payload;
  bool operator==(const record &) const = default;
};

std::vector<std::string> *g_reports = nullptr;
// Keeps the expression text of each report whose pointer is null and returns 0; reports with a
// non-null pointer are not kept.
t_zqapi_int capture(const void *pointer, const char *, const char *, unsigned long, const char *expression) {
  if (pointer == nullptr && g_reports != nullptr) g_reports->push_back(expression);
  return 0;
}

class PacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports = &reports;
    g_zqapi_assert_gateway_handler = capture;
  }
  void TearDown() override {
    g_zqapi_assert_gateway_handler = nullptr;
    g_reports = nullptr;
  }
  std::vector<std::string> reports;
};

// The same seed gives the same bytes, the low byte of each mt19937 output, so tests can rebuild
// expected payloads.
bytes payload_of(std::size_t n, unsigned seed) {
  bytes v(n);
  std::mt19937 rng(seed);
  for (auto &c : v) c = static_cast<unsigned char>(rng());
  return v;
}

// Encodes one record and returns its layer.
bytes encode(ts_zqapi_packet *p, t_zqapi_uint identifier, const bytes &payload) {
  // An empty payload is not pushed, since a push of size 0 is reported as a failed precondition,
  // as ReportedExpressions shows.
  if (!payload.empty()) {
    EXPECT_EQ(zqapi_push_packet(p, payload.data(), payload.size()), static_cast<t_zqapi_ssize>(payload.size()));
  }
  // Encode returns 2 on success and queues the item at once, so get must return it here.
  EXPECT_EQ(zqapi_encode_packet(p, identifier), 2);
  ts_zqapi_packet_item *item = zqapi_get_packet(p);
  EXPECT_NE(item, nullptr);
  if (item == nullptr) return {};
  EXPECT_EQ(item->identifier, identifier);
  EXPECT_EQ(item->length, payload.size());
  // The item has no payload pointer exactly when the record is empty.
  EXPECT_EQ(item->payload == nullptr, payload.empty());
  if (item->payload != nullptr) {
    EXPECT_EQ(bytes(item->payload, item->payload + item->length), payload);
  }
  // layer holds header plus payload; it is copied out before the item is freed.
  bytes layer(item->layer, item->layer + item->total_size);
  zqapi_free_packet(item);
  return layer;
}

}  // namespace

TEST_F(PacketTest, EncodedLayers) {
  // Identifier 7 with length 3 gives 07 00 03 00, both as 16-bit little-endian. Length 70000 does
  // not fit, so FF FF comes first, then 70000 as 32 bits: 70 11 01 00. Identifier 0x10000 is
  // escaped the same way, before a length of 0xFFFF that is itself escaped. Identifier 0xFFFE with
  // length 0 gives only FE FF, while with length 2 it is escaped.
  struct row {
    t_zqapi_uint identifier;
    std::size_t length;
    bytes header;
  } rows[] = {
      {7, 3, {0x07, 0x00, 0x03, 0x00}},
      {0x9000, 70000, {0x00, 0x90, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
      {0xFFFE, 0, {0xFE, 0xFF}},
      {0xFFFE, 2, {0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00, 0x02, 0x00}},
      {0x10000, 0xFFFF, {0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
      {1, 0, {0x01, 0x00, 0x00, 0x00}},
  };
  ts_zqapi_packet *p = zqapi_open_packet();
  ASSERT_NE(p, nullptr);
  for (const row &r : rows) {
    // The identifier seeds the payload, so each row gets its own bytes.
    const bytes payload = payload_of(r.length, r.identifier);
    bytes expected = r.header;
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(encode(p, r.identifier, payload), expected) << r.identifier;
  }
  EXPECT_EQ(zqapi_close_packet(p), nullptr);
  // No precondition was reported during any encode.
  EXPECT_TRUE(reports.empty());
}

// A stream of records decodes the same however it is cut.
TEST_F(PacketTest, DecodeAnyPieces) {
  // Identifiers and lengths sit at 0xFFFD to 0xFFFF, where the header switches between short and
  // escaped fields, and two records are empty.
  const std::vector<record> records = {
      {7, payload_of(3, 1)},      {0x9000, payload_of(70000, 2)}, {0x12345678, payload_of(10, 3)},
      {2, {}},                    {0xFFFE, payload_of(1, 4)},      {0xFFFF, payload_of(0xFFFF, 5)},
      {0xFFFD, payload_of(0xFFFE, 6)}, {0xFFFE, {}},
  };
  bytes stream;
  ts_zqapi_packet *enc = zqapi_open_packet();
  for (const record &r : records) {
    const bytes layer = encode(enc, r.identifier, r.payload);
    stream.insert(stream.end(), layer.begin(), layer.end());
  }
  zqapi_close_packet(enc);

  // Seed 11 is tried only with piece 0; the continue skips every other pairing of a nonzero seed
  // and a nonzero piece.
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{1316}, std::size_t{7777}}) {
    for (const unsigned seed : {0U, 11U}) {
      if (seed != 0 && piece != 0) continue;
      ts_zqapi_packet *p = zqapi_open_packet();
      std::vector<record> got;
      t_zqapi_int seen = 0;
      // Each piece is pushed and decoded at once and every queued item drained, so a record can
      // finish in any call; each item must come out with next null.
      support::push_in_pieces(stream, support::cut(piece, seed, 5000), [&](const unsigned char *data, std::size_t n) {
        zqapi_push_packet(p, data, n);
        const t_zqapi_int result = zqapi_decode_packet(p);
        // 0x8 here would mean the queue broke on valid input.
        EXPECT_EQ(result & 0x8, 0);
        seen |= result;
        while (ts_zqapi_packet_item *item = zqapi_get_packet(p)) {
          EXPECT_EQ(item->next, nullptr);
          got.push_back({item->identifier, item->payload != nullptr ? bytes(item->payload, item->payload + item->length)
                                                                      : bytes{}});
          zqapi_free_packet(item);
        }
      });
      EXPECT_EQ(got, records) << "piece " << piece << " seed " << seed;
      // seen ORs all results, so at least one call must have queued a record.
      EXPECT_EQ(seen & 0x2, 0x2);
      zqapi_close_packet(p);
    }
  }
}

TEST_F(PacketTest, OneByteAtATimeNeedsMoreUntilTheLast) {
  // Identifier 5 and length 3 in 16-bit little-endian, then three payload bytes; total_size 7
  // counts header and payload.
  const bytes layer = {0x05, 0x00, 0x03, 0x00, 'a', 'b', 'c'};
  ts_zqapi_packet *p = zqapi_open_packet();
  EXPECT_EQ(zqapi_decode_packet(p), 0x1);  // nothing pushed yet
  for (std::size_t i = 0; i < layer.size(); ++i) {
    zqapi_push_packet(p, &layer[i], 1);
    const t_zqapi_int result = zqapi_decode_packet(p);
    if (i + 1 < layer.size()) {
      EXPECT_EQ(result, 0x1) << i;
      EXPECT_EQ(zqapi_get_packet(p), nullptr);
    } else {
      // The last byte completes the record, giving 0x3, which is 0x1 and 0x2 together.
      EXPECT_EQ(result, 0x3);
    }
  }
  ts_zqapi_packet_item *item = zqapi_get_packet(p);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->identifier, 5U);
  EXPECT_EQ(item->total_size, 7U);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(item->payload), item->length), "abc");
  zqapi_free_packet(item);
  zqapi_close_packet(p);
}

// Lengths from input above the cap break the queue at once: no allocation of
// the claimed size, no waiting for gigabytes, until reset.
TEST_F(PacketTest, OversizedLengthBreaksTheQueue) {
  // The third row claims 0x1000 bytes, that is 4096, against a cap of 100; the first two claim
  // escaped 32-bit lengths over the default cap.
  struct row {
    bytes input;
    t_zqapi_uint cap;
  } rows[] = {
      {{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, def_zqapi_packet_max_record},
      {{0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x04}, def_zqapi_packet_max_record},
      {{0x01, 0x00, 0x00, 0x10}, 100},
  };
  for (const row &r : rows) {
    reports.clear();
    ts_zqapi_packet *p = zqapi_open_packet();
    zqapi_set_packet_max_record(p, r.cap);
    zqapi_push_packet(p, r.input.data(), r.input.size());
    EXPECT_EQ(zqapi_decode_packet(p), 0x8);
    // state -1 marks the broken queue.
    EXPECT_EQ(p->state, -1);
    EXPECT_EQ(reports, std::vector<std::string>{"s_packet->new_item->length <= s_packet->max_record"});
    // A valid empty record, identifier 1 and length 0, still decodes to 0x8 and yields nothing
    // until reset.
    zqapi_push_packet(p, "\x01\x00\x00\x00", 4);
    EXPECT_EQ(zqapi_decode_packet(p), 0x8);
    EXPECT_EQ(zqapi_get_packet(p), nullptr);
    // After reset returns 1, the same four bytes queue a record again, which is then taken and
    // freed.
    EXPECT_EQ(zqapi_reset_packet(p), 1);
    zqapi_push_packet(p, "\x01\x00\x00\x00", 4);
    EXPECT_EQ(zqapi_decode_packet(p), 0x3);
    zqapi_free_packet(zqapi_get_packet(p));
    zqapi_close_packet(p);
  }
  // The encoder keeps to the same cap.
  ts_zqapi_packet *p = zqapi_open_packet();
  zqapi_set_packet_max_record(p, 4);
  zqapi_push_packet(p, "12345", 5);
  reports.clear();
  // Five pushed bytes are over the cap of 4, so encode returns 8 instead of 2.
  EXPECT_EQ(zqapi_encode_packet(p, 1), 8);
  EXPECT_EQ(reports, std::vector<std::string>{"s_length <= s_packet->max_record"});
  zqapi_close_packet(p);
}

// A record taken from the queue stands alone: freeing it leaves the rest queued.
TEST_F(PacketTest, TakenRecordIsDetached) {
  ts_zqapi_packet *p = zqapi_open_packet();
  // Each pass pushes two bytes and encodes them, queueing identifiers 1, 2 and 3 in order.
  for (t_zqapi_uint id = 1; id <= 3; ++id) {
    zqapi_push_packet(p, "xy", 2);
    zqapi_encode_packet(p, id);
  }
  ts_zqapi_packet_item *first = zqapi_get_packet(p);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->next, nullptr);
  // Free returns null, and the two later records must still come out in order.
  EXPECT_EQ(zqapi_free_packet(first), nullptr);
  for (t_zqapi_uint id = 2; id <= 3; ++id) {
    ts_zqapi_packet_item *item = zqapi_get_packet(p);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->identifier, id);
    zqapi_free_packet(item);
  }
  EXPECT_EQ(zqapi_get_packet(p), nullptr);
  zqapi_close_packet(p);
}

TEST_F(PacketTest, ReportedExpressions) {
  ts_zqapi_packet *p = zqapi_open_packet();
  // One report is expected per call: the zero-size push returns 0, and the null-packet calls
  // return 0x8 or null.
  EXPECT_EQ(zqapi_push_packet(p, "x", 0), 0);
  EXPECT_EQ(zqapi_decode_packet(nullptr), 0x8);
  EXPECT_EQ(zqapi_get_packet(nullptr), nullptr);
  EXPECT_EQ(zqapi_close_packet(nullptr), nullptr);
  EXPECT_EQ(reports, (std::vector<std::string>{"s_size > ((__t_zqapi_size__)0)",
                                               "s_packet != ((struct ts_zqapi_packet *)0)",
                                               "s_packet != ((struct ts_zqapi_packet *)0)",
                                               "s_packet != ((struct ts_zqapi_packet *)0)"}));
  // Checked after the report list, so any report from a null free is not compared.
  EXPECT_EQ(zqapi_free_packet(nullptr), nullptr);
  // Closing with records, a partial record and pushed bytes frees them all.
  zqapi_push_packet(p, "\x05\x00\x01\x00z\x06\x00\x09", 8);
  EXPECT_EQ(zqapi_decode_packet(p), 0x3);
  zqapi_close_packet(p);
}

// One thread pushes and encodes while another takes records.
TEST_F(PacketTest, ProducerAndConsumerThreads) {
  // Only produced is guarded by m; push, encode and get run on p from both threads with no lock
  // here.
  ts_zqapi_packet *p = zqapi_open_packet();
  constexpr int k_records = 2000;
  std::mutex m;
  std::condition_variable encoded;
  int produced = 0;
  std::thread producer([&] {
    for (int i = 0; i < k_records; ++i) {
      const std::string text = "entry " + std::to_string(i);
      zqapi_push_packet(p, text.data(), text.size());
      zqapi_encode_packet(p, static_cast<t_zqapi_uint>(i));
      std::lock_guard<std::mutex> guard(m);
      ++produced;
      encoded.notify_one();
    }
  });
  int taken = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline bounds the loop, so a lost record ends the test with a count mismatch instead of
  // hanging.
  while (taken < k_records && std::chrono::steady_clock::now() < deadline) {
    ts_zqapi_packet_item *item = zqapi_get_packet(p);
    if (item == nullptr) {
      std::unique_lock<std::mutex> lock(m);
      // When the queue is empty, this waits at most 100 ms for produced to pass taken, then
      // retries get.
      encoded.wait_for(lock, std::chrono::milliseconds(100), [&] { return produced > taken; });
      continue;
    }
    // Records must come out in the order encoded, so the nth taken has identifier n and text
    // "entry n".
    EXPECT_EQ(item->identifier, static_cast<t_zqapi_uint>(taken));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(item->payload), item->length), "entry " + std::to_string(taken));
    zqapi_free_packet(item);
    ++taken;
  }
  producer.join();
  EXPECT_EQ(taken, k_records);
  zqapi_close_packet(p);
}
