/*
 * Tests a byte queue in two modes. Memory mode keeps nodes on the heap; swap mode stores them as
 * part files plus one meta file in a directory that can be reopened, even by another process.
 * Small helpers push, peek or pop a whole queue, build repeatable random patterns, list and read
 * files, and capture the expressions the assert gateway reports. Most tests compare what comes out
 * with what went in, including a deque model driven by random operations and line readers fed in
 * many piece sizes. The failure tests swap in the allocation, free and assert hooks and restore
 * them before ending.
 */
#include "source.zqapi/buffer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "source/break.h"
#include "source.zqapi/exception.h"
#include "tests/support/files.h"
#include "tests/support/pieces.h"

namespace {

using bytes = std::vector<unsigned char>;

// Collects the expressions the gateway reports while alive.
class report_capture {
 public:
  // The handler is a lambda without captures, so it can be stored in the global hook as a plain
  // function; it reaches this object's vector through the static pointer. A second live capture
  // would take over that pointer, and whichever is destroyed first clears the hook for both.
  report_capture() {
    s_reports = &reports_;
    g_zqapi_assert_gateway_handler = [](const void *pointer, const char *, const char *, unsigned long,
                                        const char *expression) -> t_zqapi_int {
      // Only reports whose first argument is null are recorded, and a null expression is stored as
      // an empty string, so the vector never holds a null.
      if (pointer == nullptr) s_reports->push_back(expression != nullptr ? expression : "");
      return 0;
    };
  }
  ~report_capture() {
    // Both globals are reset, so later tests run without the capture and the static pointer never
    // outlives reports_.
    g_zqapi_assert_gateway_handler = nullptr;
    s_reports = nullptr;
  }
  // Copying is deleted because the static pointer names this one reports_ vector; a copy would
  // never receive anything.
  report_capture(const report_capture &) = delete;
  report_capture &operator=(const report_capture &) = delete;
  bool saw(const std::string &text) const {
    for (const auto &r : reports_) {
      if (r == text) return true;
    }
    return false;
  }
  const std::vector<std::string> &all() const { return reports_; }
  void clear() { reports_.clear(); }

 private:
  // Shared with the handler, which cannot capture; the constructor sets it and the destructor
  // clears it.
  static std::vector<std::string> *s_reports;
  std::vector<std::string> reports_;
};
std::vector<std::string> *report_capture::s_reports = nullptr;

bytes pop_all(ts_zqapi_buffer *b) {
  // The vector is sized from the queue length and popped in all-or-nothing mode, so a short pop
  // shows up as a failed expectation rather than a silently shorter result.
  bytes out(zqapi_get_buffer_size(b));
  if (!out.empty()) {
    EXPECT_EQ(zqapi_pop_buffer_ex(b, out.data(), out.size(), 1), static_cast<t_zqapi_ssize>(out.size()));
  }
  return out;
}

bytes peek_all(ts_zqapi_buffer *b) {
  bytes out(zqapi_get_buffer_size(b));
  if (!out.empty()) {
    // Reads from offset 0 without consuming anything, so the queue is unchanged afterwards.
    EXPECT_EQ(zqapi_peek_buffer_ex(b, out.data(), out.size(), 0, 1), static_cast<t_zqapi_ssize>(out.size()));
  }
  return out;
}

void push_bytes(ts_zqapi_buffer *b, const bytes &v) {
  // An ASSERT inside a void helper returns only from the helper, so the calling test keeps running
  // after a failed push.
  ASSERT_EQ(zqapi_push_buffer(b, v.data(), v.size()), static_cast<t_zqapi_ssize>(v.size()));
}

// A fresh directory under the test's temporary area; removed at the end.
class temp_dir {
 public:
  temp_dir() {
    root_ = support::temp_dir();
  }
  // Removal goes through the shell with rm -rf, so everything created below the root goes with it,
  // including files a swap queue left behind.
  ~temp_dir() { std::system(("rm -rf '" + root_ + "'").c_str()); }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  std::string path(const std::string &name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

// Names come back sorted and without . and .., so a directory can be compared with a fixed list; a
// missing directory gives an empty list.
std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the whole file as raw bytes; a missing file gives an empty vector.
bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const bytes &data) {
  // The file is truncated first, so writing an empty vector leaves an empty file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// mt19937 with a fixed seed always yields the same sequence, so a test can rebuild the expected
// bytes from size and seed instead of keeping a copy.
bytes pattern(std::size_t n, unsigned seed = 1) {
  bytes v(n);
  std::mt19937 rng(seed);
  for (auto &c : v) c = static_cast<unsigned char>(rng());
  return v;
}

}  // namespace

// ---- memory mode ----------------------------------------------------------

TEST(Buffer, OneLargePushMakesOneNodeThenBlocks) {
  ts_zqapi_buffer *b = zqapi_open_buffer();
  ASSERT_NE(b, nullptr);
  push_bytes(b, pattern(10000));
  ASSERT_NE(b->head, nullptr);
  EXPECT_EQ(b->head, b->tail);
  // A push larger than the default node gets a node of exactly its size; the following 100 bytes
  // do not go into it but into a new node of the default 4096.
  EXPECT_EQ(b->head->capacity, 10000U);
  push_bytes(b, pattern(100, 2));
  ASSERT_NE(b->head->next, nullptr);
  EXPECT_EQ(b->tail->capacity, 4096U);
  EXPECT_EQ(b->tail->write, 100U);
  EXPECT_EQ(zqapi_get_buffer_size(b), 10100U);
  bytes expected = pattern(10000);
  const bytes tail = pattern(100, 2);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(pop_all(b), expected);
  // Popping the last byte releases every node and leaves both ends null; close then returns null.
  EXPECT_EQ(b->head, nullptr);
  EXPECT_EQ(b->tail, nullptr);
  EXPECT_EQ(zqapi_close_buffer(b), nullptr);
}

TEST(Buffer, PeekAndPopFixedWidthForms) {
  ts_zqapi_buffer *b = zqapi_open_buffer();
  // Bytes 01 to 09 make each read easy to trace: the little-endian word at offset 1 reads 02 then
  // 03 as 0x0302, the big-endian one as 0x0203.
  const bytes v = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  push_bytes(b, v);
  EXPECT_EQ(zqapi_peek_buffer_byte(b, 8), 0x09);
  // Offset 9 is one past the last byte, so the byte peek returns -1; the word at offset 8 fails
  // the same way because it needs offsets 8 and 9.
  EXPECT_EQ(zqapi_peek_buffer_byte(b, 9), -1);
  EXPECT_EQ(zqapi_peek_buffer_leword(b, 1), 0x0302);
  EXPECT_EQ(zqapi_peek_buffer_beword(b, 1), 0x0203);
  EXPECT_EQ(zqapi_peek_buffer_leword(b, 8), -1);
  t_zqapi_uint d = 0;
  t_zqapi_uint64 q = 0;
  EXPECT_EQ(zqapi_peek_buffer_ledword(b, 0, &d), 1);
  EXPECT_EQ(d, 0x04030201U);
  EXPECT_EQ(zqapi_peek_buffer_bedword(b, 5, &d), 1);
  EXPECT_EQ(d, 0x06070809U);
  // A dword at offset 6 needs offsets 6 through 9, one byte more than the nine queued.
  EXPECT_EQ(zqapi_peek_buffer_bedword(b, 6, &d), -1);
  EXPECT_EQ(zqapi_peek_buffer_leqword(b, 1, &q), 1);
  EXPECT_EQ(q, 0x0908070605040302ULL);
  EXPECT_EQ(zqapi_peek_buffer_beqword(b, 0, &q), 1);
  EXPECT_EQ(q, 0x0102030405060708ULL);
  EXPECT_EQ(zqapi_peek_buffer_beqword(b, 2, &q), -1);
  EXPECT_EQ(zqapi_get_buffer_size(b), 9U);

  EXPECT_EQ(zqapi_pop_buffer_byte(b), 0x01);
  EXPECT_EQ(zqapi_pop_buffer_leword(b), 0x0302);
  EXPECT_EQ(zqapi_pop_buffer_beword(b), 0x0405);
  EXPECT_EQ(zqapi_pop_buffer_ledword(b, &d), 1);
  EXPECT_EQ(d, 0x09080706U);
  // After the byte, two words and a dword, 1 + 2 + 2 + 4 = 9 bytes have gone, so this pop finds
  // nothing.
  EXPECT_EQ(zqapi_pop_buffer_ledword(b, &d), -1);  // nothing left: all or nothing
  push_bytes(b, {0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44});
  EXPECT_EQ(zqapi_pop_buffer_beqword(b, &q), 1);
  EXPECT_EQ(q, 0xAABBCCDD11223344ULL);
  push_bytes(b, {0xAA, 0xBB, 0xCC});
  EXPECT_EQ(zqapi_pop_buffer_bedword(b, &d), -1);
  // With only AA BB CC queued, both wide pops fail and leave the three bytes in place.
  EXPECT_EQ(zqapi_pop_buffer_leqword(b, &q), -1);
  EXPECT_EQ(zqapi_get_buffer_size(b), 3U);
  push_bytes(b, {0xDD, 0x01, 0x02, 0x03, 0x04, 0x05});
  // The qword spans the leftover and the new push: AA BB CC DD 01 02 03 04 read little-endian
  // gives 0x04030201DDCCBBAA, leaving 05.
  EXPECT_EQ(zqapi_pop_buffer_leqword(b, &q), 1);
  EXPECT_EQ(q, 0x04030201DDCCBBAAULL);
  EXPECT_EQ(zqapi_pop_buffer_byte(b), 0x05);
  EXPECT_EQ(zqapi_pop_buffer_byte(b), -1);
  zqapi_close_buffer(b);
}

TEST(Buffer, PeekPastTheEndChangesNothing) {
  ts_zqapi_buffer *b = zqapi_open_buffer();
  push_bytes(b, {1, 2, 3});
  // The sentinel shows that a failed peek leaves the output untouched.
  t_zqapi_uint d = 0xDEADBEEF;
  EXPECT_EQ(zqapi_peek_buffer_ledword(b, 0, &d), -1);
  EXPECT_EQ(d, 0xDEADBEEFU);
  unsigned char out[8] = {};
  // The last argument selects all-or-nothing: with 1, four bytes against three queued returns 0;
  // with 0 and offset 1 it copies the two bytes that exist.
  EXPECT_EQ(zqapi_peek_buffer_ex(b, out, 4, 0, 1), 0);  // all or nothing
  EXPECT_EQ(zqapi_peek_buffer_ex(b, out, 4, 1, 0), 2);  // as much as there is
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(zqapi_pop_buffer_ex(b, out, 4, 1), 0);
  EXPECT_EQ(zqapi_get_buffer_size(b), 3U);
  // A null destination discards the bytes instead of copying them.
  EXPECT_EQ(zqapi_pop_buffer_ex(b, nullptr, 2, 0), 2);  // discards
  EXPECT_EQ(zqapi_pop_buffer_byte(b), 3);
  zqapi_close_buffer(b);
}

TEST(Buffer, OffsetGrowsByEveryConsumedByte) {
  ts_zqapi_buffer *b = zqapi_open_buffer();
  EXPECT_EQ(zqapi_set_buffer_offset(b, 1000), 1);
  push_bytes(b, pattern(300));
  EXPECT_EQ(zqapi_pop_buffer_ex(b, nullptr, 100, 0), 100);
  EXPECT_EQ(zqapi_get_buffer_offset(b), 1100U);
  // Worked: starting from 0xFFFFFFFF, the alloc-pop takes 50 of the 200 still queued and the flush
  // discards the other 150, so the offset ends at 0xFFFFFFFF + 200, beyond 32 bits.
  zqapi_set_buffer_offset(b, 0xFFFFFFFFULL);  // 64-bit: no wrap at 4 GiB
  // The returned copy is freed at once; only its effect on the offset matters here.
  free(zqapi_alloc_pop_buffer_ex(b, 50, 0));
  EXPECT_EQ(zqapi_get_buffer_offset(b), 0xFFFFFFFFULL + 50);
  zqapi_flush_buffer(b);
  EXPECT_EQ(zqapi_get_buffer_offset(b), 0xFFFFFFFFULL + 200);
  EXPECT_EQ(zqapi_get_buffer_size(b), 0U);
  zqapi_close_buffer(b);
}

TEST(Buffer, BitWriter) {
  struct row {
    std::vector<std::pair<t_zqapi_uint64, int>> writes;  // value, count
    int msb_first;
    bytes expected;
  } rows[] = {
      {{{5, 3}}, 1, {0xA0}},
      {{{5, 3}}, 0, {0x05}},
      {{{1, 1}, {0, 1}, {0x3F, 6}}, 1, {0xBF}},
      {{{1, 1}, {0, 1}, {0x3F, 6}}, 0, {0xFD}},
      {{{0x123, 12}}, 1, {0x12, 0x30}},
      {{{0x123, 12}}, 0, {0x23, 0x01}},
      {{{0x8000000000000001ULL, 64}}, 1, {0x80, 0, 0, 0, 0, 0, 0, 0x01}},
      {{{0xFF, 8}, {0xFF, 8}}, 0, {0xFF, 0xFF}},
  };
  // Worked: 5 is binary 101; three bits msb-first fill the top of the byte, 1010 0000 = 0xA0,
  // while lsb-first puts them at the bottom, 0x05.
  for (const row &r : rows) {
    ts_zqapi_buffer *b = zqapi_open_buffer();
    for (const auto &[value, count] : r.writes) EXPECT_EQ(zqapi_push_buffer_bits(b, value, count, r.msb_first), count);
    // A count of 0 flushes the pending partial byte with zero padding; without it the last bits of
    // a row would not reach the queue.
    zqapi_push_buffer_bits(b, 0, 0, 0);
    EXPECT_EQ(pop_all(b), r.expected) << r.writes.front().first << " msb " << r.msb_first;
    zqapi_close_buffer(b);
  }
  // Flushing reports 8 for a pending byte, 0 for none; a byte push after bits
  // starts on a byte boundary and counts the flushed byte.
  ts_zqapi_buffer *b = zqapi_open_buffer();
  // A negative count writes nothing and returns 0.
  EXPECT_EQ(zqapi_push_buffer_bits(b, 0, -1, 1), 0);
  zqapi_push_buffer_bits(b, 1, 1, 1);
  // The byte push first flushes the one pending bit as 0x80, so two bytes return 3.
  EXPECT_EQ(zqapi_push_buffer(b, "\x11\x22", 2), 3);
  EXPECT_EQ(zqapi_push_buffer_bits(b, 1, 1, 0), 1);
  // The single lsb-first bit flushes as 0x01 and reports 8; the next flush has nothing pending and
  // reports 0.
  EXPECT_EQ(zqapi_push_buffer_bits(b, 0, 0, 0), 8);
  EXPECT_EQ(zqapi_push_buffer_bits(b, 0, 0, 0), 0);
  EXPECT_EQ(pop_all(b), (bytes{0x80, 0x11, 0x22, 0x01}));
  zqapi_push_buffer_bits(b, 3, 2, 1);
  zqapi_flush_buffer(b);  // the pending bits are flushed, then discarded with the rest
  EXPECT_EQ(zqapi_get_buffer_size(b), 0U);
  // bit_count back at 0 shows the flush also cleared the pending bit state.
  EXPECT_EQ(b->bit_count, 0);
  zqapi_close_buffer(b);
}

TEST(Buffer, TaggedRecords) {
  struct row {
    t_zqapi_uint id;
    std::size_t size;
    bytes header;
  } rows[] = {
      {5, 3, {0x05, 0x00, 0x03, 0x00}},
      {0xFFFE, 0, {0xFE, 0xFF}},
      {0xFFFE, 1, {0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00, 0x01, 0x00}},
      {0xFFFD, 0, {0xFD, 0xFF, 0x00, 0x00}},
      {0x9000, 70000, {0x00, 0x90, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
      {0x12345, 0xFFFE, {0xFF, 0xFF, 0x45, 0x23, 0x01, 0x00, 0xFE, 0xFF}},
      {7, 0xFFFF, {0x07, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
  };
  // Each row pairs an id and a payload size with the exact header the record must start with;
  // headers run from 2 to 8 bytes depending on both, and the return counts header plus payload.
  for (const row &r : rows) {
    ts_zqapi_buffer *b = zqapi_open_buffer();
    // Seeding the pattern with the id gives each row different payload bytes.
    const bytes data = pattern(r.size, r.id);
    const t_zqapi_ssize n = zqapi_pack_push_buffer(b, r.id, data.data(), data.size());
    EXPECT_EQ(n, static_cast<t_zqapi_ssize>(r.header.size() + r.size)) << r.id;
    bytes expected = r.header;
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(pop_all(b), expected) << r.id;
    zqapi_close_buffer(b);
  }
}

TEST(Buffer, AdoptedBlockComesBackWithoutCopy) {
  ts_zqapi_buffer *b = zqapi_open_buffer();
  push_bytes(b, {9});
  auto *block = static_cast<unsigned char *>(malloc(500));
  memset(block, 0x5A, 500);
  // The queue takes the block over; later it comes back as the very same pointer, which the test
  // then frees.
  EXPECT_EQ(zqapi_push_buffer_alloced(b, block, 500), 500);
  EXPECT_EQ(b->tail->data, block);  // own node even though the old tail had room
  EXPECT_EQ(b->head->next, b->tail);
  EXPECT_EQ(zqapi_pop_buffer_byte(b), 9);
  // Asking for exactly the adopted node's 500 bytes, once the byte before it is gone, returns the
  // block itself; the offset is 1 + 500 = 501.
  void *out = zqapi_alloc_pop_buffer_ex(b, 500, 1);
  EXPECT_EQ(out, block);
  EXPECT_EQ(zqapi_get_buffer_offset(b), 501U);
  free(out);

  // Other sizes are copied; the rest stays queued.
  block = static_cast<unsigned char *>(malloc(64));
  memset(block, 0x33, 64);
  zqapi_push_buffer_alloced(b, block, 64);
  // 10 of 64 bytes is not a whole node, so a fresh copy comes back and 54 bytes stay queued.
  auto *part = static_cast<unsigned char *>(zqapi_alloc_pop_buffer_ex(b, 10, 0));
  ASSERT_NE(part, nullptr);
  EXPECT_NE(part, block);
  EXPECT_EQ(part[9], 0x33);
  free(part);
  // Mode 1 refuses 100 bytes with only 54 queued; mode 2 below ignores the count and takes all 54,
  // and on an empty queue it returns null.
  EXPECT_EQ(zqapi_alloc_pop_buffer_ex(b, 100, 1), nullptr);  // all or nothing
  part = static_cast<unsigned char *>(zqapi_alloc_pop_buffer_ex(b, 0, 2));  // take everything
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(zqapi_get_buffer_size(b), 0U);
  free(part);
  EXPECT_EQ(zqapi_alloc_pop_buffer_ex(b, 0, 2), nullptr);

  // A null block is a zero-filled one; mapped memory is used in place.
  EXPECT_EQ(zqapi_push_buffer_alloced(b, nullptr, 3), 3);
  static const unsigned char mapped[] = {7, 8, 9};
  // The mapped bytes are read in place, so they must stay valid while queued; static storage
  // guarantees that here.
  EXPECT_EQ(zqapi_push_buffer_map(b, mapped, 3), 3);
  EXPECT_EQ(b->tail->data, mapped);
  // Mapping null behaves as a zero fill, as the last two zeros of the expected bytes show.
  EXPECT_EQ(zqapi_push_buffer_map(b, nullptr, 2), 2);
  EXPECT_EQ(pop_all(b), (bytes{0, 0, 0, 7, 8, 9, 0, 0}));
  zqapi_close_buffer(b);
}

TEST(Buffer, TextPushes) {
  ts_zqapi_buffer *b = zqapi_open_buffer();
  EXPECT_EQ(zqapi_push_puts(b, "USER x\r\n"), 8);
  // The return is the formatted length: "PORT 21,a\r\n" is 11 bytes, and an empty string pushes 0.
  EXPECT_EQ(zqapi_push_printf(b, "PORT %d,%s\r\n", 21, "a"), 11);
  EXPECT_EQ(zqapi_push_puts(b, ""), 0);
  const bytes all = pop_all(b);
  EXPECT_EQ(std::string(all.begin(), all.end()), "USER x\r\nPORT 21,a\r\n");
  zqapi_close_buffer(b);
}

// Random pushes (copied, adopted, mapped, zero-filled) against a deque model,
// with random peeks, spans and pops in between: piece sizes never change the
// bytes that come out.
TEST(Buffer, AnyPiecesMatchModel) {
  // A fixed seed makes a failing sequence repeat exactly.
  std::mt19937 rng(12345);
  std::deque<unsigned char> model;
  std::vector<bytes> mapped_store;  // kept alive until the buffer is closed
  ts_zqapi_buffer *b = zqapi_open_buffer();
  // Both the step count and the 20-second deadline bound the run; a slow machine runs fewer steps,
  // yet every check still holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int step = 0; step < 20000 && std::chrono::steady_clock::now() < deadline; ++step) {
    const int what = static_cast<int>(rng() % 8);
    // Sizes are mostly 1 to 300, with about one draw in four allowing up to 9000, so pushes that
    // share a node and pushes that need their own both occur.
    const std::size_t n = 1 + rng() % (rng() % 4 == 0 ? 9000 : 300);
    // Values 0 to 2 push the same pattern three ways, 3 zero-fills, 4 and 5 peek, and every other
    // case pops, including 4 or 5 drawn on an empty model.
    if (what <= 2) {
      const bytes v = pattern(n, static_cast<unsigned>(step));
      if (what == 0) {
        ASSERT_EQ(zqapi_push_buffer(b, v.data(), n), static_cast<t_zqapi_ssize>(n));
      } else if (what == 1) {
        void *block = malloc(n);
        memcpy(block, v.data(), n);
        ASSERT_EQ(zqapi_push_buffer_alloced(b, block, n), static_cast<t_zqapi_ssize>(n));
      } else {
        // Growing mapped_store moves the inner vectors, which keeps their data pointers, so the
        // mapped bytes stay valid.
        mapped_store.push_back(v);
        ASSERT_EQ(zqapi_push_buffer_map(b, mapped_store.back().data(), n), static_cast<t_zqapi_ssize>(n));
      }
      model.insert(model.end(), v.begin(), v.end());
    } else if (what == 3) {
      ASSERT_EQ(zqapi_push_buffer(b, nullptr, n), static_cast<t_zqapi_ssize>(n));
      model.insert(model.end(), n, 0);
    } else if (what == 4 && !model.empty()) {
      // Peeks at increasing then arbitrary offsets (cursor in both directions).
      for (int k = 0; k < 5; ++k) {
        const std::size_t off = rng() % model.size();
        ASSERT_EQ(zqapi_peek_buffer_byte(b, off), model[off]) << off;
      }
      const std::size_t off = rng() % model.size();
      const unsigned char *p = nullptr;
      t_zqapi_size len = 0;
      // The span is a contiguous run starting at off; it must be non-empty, lie within the queued
      // bytes and match the model.
      ASSERT_EQ(zqapi_get_buffer_span(b, off, &p, &len), 1);
      ASSERT_GE(len, 1U);
      ASSERT_LE(off + len, model.size());
      ASSERT_TRUE(std::equal(p, p + len, model.begin() + static_cast<std::ptrdiff_t>(off)));
    } else if (what == 5 && !model.empty()) {
      const std::size_t off = rng() % model.size();
      bytes got(n);
      // The count is clipped to what lies past off: with 100 queued, off 90 and n 300 it returns
      // 10.
      const t_zqapi_ssize k = zqapi_peek_buffer_ex(b, got.data(), n, off, 0);
      ASSERT_EQ(static_cast<std::size_t>(k), std::min(n, model.size() - off));
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + k, model.begin() + static_cast<std::ptrdiff_t>(off)));
    } else {
      bytes got(n);
      // Mode 0 pops up to n, and the model drops the same k bytes so the two stay aligned.
      const t_zqapi_ssize k = zqapi_pop_buffer_ex(b, got.data(), n, 0);
      ASSERT_EQ(static_cast<std::size_t>(k), std::min(n, model.size()));
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + k, model.begin()));
      model.erase(model.begin(), model.begin() + k);
    }
    ASSERT_EQ(zqapi_get_buffer_size(b), model.size());
  }
  // Walking every byte through spans sees the model once.
  std::size_t at = 0;
  const unsigned char *p = nullptr;
  t_zqapi_size len = 0;
  // Each span starts where the last one ended; the call stops returning 1 past the end, so at must
  // equal the size.
  while (zqapi_get_buffer_span(b, at, &p, &len) == 1) {
    ASSERT_TRUE(std::equal(p, p + len, model.begin() + static_cast<std::ptrdiff_t>(at)));
    at += len;
  }
  EXPECT_EQ(at, model.size());
  struct visit_state {
    std::size_t total;
  } state{0};
  // Visiting the whole range must pass every byte to the callback once, so the summed run lengths
  // and the return both equal the size.
  EXPECT_EQ(zqapi_visit_buffer(
                b, 0, model.size(),
                [](const unsigned char *, t_zqapi_size n, void *user) -> t_zqapi_int {
                  static_cast<visit_state *>(user)->total += n;
                  return 1;
                },
                &state),
            static_cast<t_zqapi_ssize>(model.size()));
  EXPECT_EQ(state.total, model.size());
  zqapi_close_buffer(b);
}

// ---- line reader ------------------------------------------------------------

namespace {

// Lines from feeding text in the given piece sizes (0 = whole), reading all
// available lines after each push.
std::vector<std::string> lines_of(const std::string &text, std::size_t piece, unsigned seed, std::string *rest) {
  ts_zqapi_buffer *b = zqapi_open_buffer();
  std::vector<std::string> lines;
  support::push_in_pieces(text, support::cut(piece, seed, 7), [&](const char *data, std::size_t n) {
    // After each push every complete line is drained; whatever remains at the end is the
    // unterminated tail.
    zqapi_push_buffer(b, data, n);
    while (char *line = zqapi_pop_buffer_line(b)) {
      lines.emplace_back(line);
      // Each returned line is a heap string the caller frees.
      free(line);
    }
  });
  const bytes left = pop_all(b);
  *rest = std::string(left.begin(), left.end());
  zqapi_close_buffer(b);
  return lines;
}

}  // namespace

TEST(BufferLine, AnyPiecesGiveTheSameLines) {
  struct row {
    std::string text;
    std::vector<std::string> lines;
    std::string rest;
  } rows[] = {
      {"abc", {}, "abc"},
      {"abc\r\n", {"abc"}, ""},
      {"a\nb\r\nc\rd\n\re", {"a", "b", "c", "d"}, "e"},
      {"a\r\rb\n\n", {"a", "", "b", ""}, ""},
      {"\n", {""}, ""},
      // A character with the top bit set right before the line end.
      {"caf\xC3\xA9\nna\xEF\xBF\xBD\r\nx\xE9\ny\xE9\r", {"caf\xC3\xA9", "na\xEF\xBF\xBD", "x\xE9", "y\xE9"}, ""},
      {"\xFF\n\xFF\xFF\n", {"\xFF", "\xFF\xFF"}, ""},
      {"220 ready\r\n331 pass\r\n230-a\r\n230 ok\r\npartial", {"220 ready", "331 pass", "230-a", "230 ok"}, "partial"},
  };
  // The rows fix the line-end rules: LF, CR LF, a lone CR and LF followed by CR each end one line
  // ("d\n\re" gives d and leaves e); two CRs end two lines; a trailing CR ends its line at once;
  // an unterminated tail stays queued.
  for (const row &r : rows) {
    // Every row runs with five piece settings, and all of them must give the same lines and the
    // same rest.
    for (const auto &[piece, seed] : {std::pair<std::size_t, unsigned>{0, 0}, {1, 0}, {2, 0}, {0, 7}, {0, 99}}) {
      std::string rest;
      EXPECT_EQ(lines_of(r.text, piece, seed, &rest), r.lines) << r.text << " piece " << piece << " seed " << seed;
      EXPECT_EQ(rest, r.rest) << r.text << " piece " << piece << " seed " << seed;
    }
  }
}

TEST(BufferLine, WaitsForLineEndThenTakesCrLf) {
  ts_zqapi_buffer *b = zqapi_open_buffer();
  push_bytes(b, {'a', 'b', 'c'});
  EXPECT_EQ(zqapi_pop_buffer_line(b), nullptr);
  EXPECT_EQ(zqapi_get_buffer_size(b), 3U);
  push_bytes(b, {'\r', '\n'});
  char *line = zqapi_pop_buffer_line(b);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "abc");
  free(line);
  EXPECT_EQ(zqapi_get_buffer_size(b), 0U);
  // The offset of 5 counts the CR LF as consumed even though the line holds only abc.
  EXPECT_EQ(zqapi_get_buffer_offset(b), 5U);
  // A CR ending one push and an LF starting the next are one line end ...
  push_bytes(b, {'x', '\r'});
  // The lone CR already ends the line x; the LF arriving next is swallowed rather than yielding an
  // empty line.
  line = zqapi_pop_buffer_line(b);
  EXPECT_STREQ(line, "x");
  free(line);
  push_bytes(b, {'\n', 'y', '\n'});
  line = zqapi_pop_buffer_line(b);
  EXPECT_STREQ(line, "y");
  free(line);
  // ... but not when other bytes were consumed in between.
  push_bytes(b, {'z', '\r'});
  free(zqapi_pop_buffer_line(b));
  push_bytes(b, {'q', '\n'});
  // Popping q in between breaks the pairing, so the LF after it ends an empty line.
  EXPECT_EQ(zqapi_pop_buffer_byte(b), 'q');
  line = zqapi_pop_buffer_line(b);
  EXPECT_STREQ(line, "");
  free(line);
  zqapi_close_buffer(b);
}

// A 4 MiB line arriving in 64-byte pieces, polled after every piece: the scan
// resumes where it stopped, so this is linear (rescanning would take minutes).
TEST(BufferLine, LongLineInSmallPiecesIsNotRescanned) {
  ts_zqapi_buffer *b = zqapi_open_buffer();
  const std::string piece(64, 'x');
  const auto start = std::chrono::steady_clock::now();
  // 4 MiB in 64-byte pieces is 65536 pushes, each followed by a poll that finds no line end.
  for (int i = 0; i < (4 << 20) / 64; ++i) {
    zqapi_push_buffer(b, piece.data(), piece.size());
    ASSERT_EQ(zqapi_pop_buffer_line(b), nullptr);
  }
  zqapi_push_buffer(b, "\n", 1);
  char *line = zqapi_pop_buffer_line(b);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(strlen(line), 4U << 20);
  free(line);
  // The five-second bound fails if each poll rescans the whole growing line.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  zqapi_close_buffer(b);
}

// ---- failures -----------------------------------------------------------------

TEST(BufferFailure, ReportedExpressions) {
  report_capture reports;
  t_zqapi_uint d = 0;
  struct row {
    const char *what;
    std::function<bool()> call;
  } rows[] = {
      {"close", [] { return zqapi_close_buffer(nullptr) == nullptr; }},
      {"size", [] { return zqapi_get_buffer_size(nullptr) == 0; }},
      {"push", [] { return zqapi_push_buffer(nullptr, "a", 1) == 0; }},
      {"peek", [&] { return zqapi_peek_buffer_ledword(nullptr, 0, &d) == -1; }},
      {"pop", [] { return zqapi_pop_buffer_byte(nullptr) == -1; }},
      {"line", [] { return zqapi_pop_buffer_line(nullptr) == nullptr; }},
      {"alloc", [] { return zqapi_alloc_pop_buffer_ex(nullptr, 1, 0) == nullptr; }},
      {"flush", [] { return zqapi_flush_buffer(nullptr) == 0; }},
  };
  // With a null handle each call returns its failure value and must report exactly one expression,
  // the null-handle check.
  for (const row &r : rows) {
    reports.clear();
    EXPECT_TRUE(r.call()) << r.what;
    EXPECT_EQ(reports.all(), std::vector<std::string>{"s_handle != __zqapi_null__"}) << r.what;
  }
  ts_zqapi_buffer *b = zqapi_open_buffer();
  reports.clear();
  // A zero-length push is refused and reported.
  EXPECT_EQ(zqapi_push_buffer(b, "a", 0), 0);
  EXPECT_TRUE(reports.saw("s_size > ((__t_zqapi_size__)0)"));
  // Past the 32-bit size count: refused before anything is allocated or read.
  push_bytes(b, {1, 2});
  reports.clear();
  static const unsigned char some = 0;
  // Worked: the 2 bytes queued plus 0xFFFFFFFE make 0x100000000, one more than 0xFFFFFFFF, so the
  // map and the zero fill are both refused.
  EXPECT_EQ(zqapi_push_buffer_map(b, &some, 0xFFFFFFFEU), 0);
  EXPECT_EQ(zqapi_push_buffer(b, nullptr, 0xFFFFFFFEU), 0);
  // Here the payload alone would fit (2 + 0xFFFFFFFC = 0xFFFFFFFE), yet the push is refused, so
  // the record header counts toward the limit as well.
  EXPECT_EQ(zqapi_pack_push_buffer(b, 1, nullptr, 0xFFFFFFFCU), 0);
  // One report per refused call, and the two queued bytes are still there.
  EXPECT_EQ(reports.all().size(), 3U);
  EXPECT_TRUE(reports.saw("s_size <= (0xFFFFFFFF - s_handle->size)"));
  EXPECT_EQ(zqapi_get_buffer_size(b), 2U);
  zqapi_close_buffer(b);
}

TEST(BufferFailure, AllocationGivesUpAfterBoundedTries) {
  report_capture reports;
  // Static so the captureless lambda can count its calls; reset here for each run.
  static int calls;
  calls = 0;
  const auto saved_malloc = g_zqapi_buffer_malloc;
  const t_zqapi_int saved_ms = g_zqapi_buffer_alloc_retry_ms;
  g_zqapi_buffer_malloc = [](t_zqapi_size) -> void * {
    ++calls;
    return nullptr;
  };
  g_zqapi_buffer_alloc_retry_ms = 20;
  ts_zqapi_buffer *b = zqapi_open_buffer();
  EXPECT_EQ(zqapi_push_buffer(b, "abc", 3), 0);
  // With 20 ms between tries the push gives up after three failed allocations, reports "oops" and
  // queues nothing.
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(reports.saw("oops"));
  EXPECT_EQ(zqapi_get_buffer_size(b), 0U);
  // The break flag ends the waiting at once.
  calls = 0;
  g_zqapi_buffer_alloc_retry_ms = 60000;
  // With the break flag set the first failure is final: one call, well under the 60-second retry
  // interval.
  corvex_set_global_break(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zqapi_push_buffer(b, "abc", 3), 0);
  corvex_set_global_break(0);
  EXPECT_EQ(calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  g_zqapi_buffer_malloc = saved_malloc;
  g_zqapi_buffer_alloc_retry_ms = saved_ms;
  // With the real allocator restored a normal push succeeds again.
  push_bytes(b, {1});
  zqapi_close_buffer(b);
}

namespace {
const char k_secret[] = "SECRET-KEY-0123456789";
int g_blocks_with_secret = 0;
// Scans the whole usable size of the block, which can exceed the size requested, counts blocks
// still holding the secret, then frees through free.
void scanning_free(void *p) {
  if (p != nullptr) {
    const std::size_t n = malloc_usable_size(p);
    const auto *c = static_cast<const unsigned char *>(p);
    // Blocks too small to hold the secret are skipped before searching.
    if (n >= sizeof k_secret - 1 && std::search(c, c + n, k_secret, k_secret + sizeof k_secret - 1) != c + n) {
      ++g_blocks_with_secret;
    }
  }
  free(p);
}
}  // namespace

// Every path that releases node memory of a secure buffer zeroes it first.
TEST(BufferSecure, EveryReleasePathZeroes) {
  const auto saved = g_zqapi_buffer_free;
  g_zqapi_buffer_free = scanning_free;
  enum path { pop, flush, close_buffer };
  // The non-secure pass is a control: it must find the secret, proving the scan works.
  for (const bool secure : {false, true}) {
    for (const path p : {pop, flush, close_buffer}) {
      for (const bool adopted : {false, true}) {
        g_blocks_with_secret = 0;
        ts_zqapi_buffer *b = zqapi_open_buffer_ex(secure ? def_zqapi_buffer_flag_secure : 0, 0, nullptr);
        // Three copies, each followed by 5000 zero bytes, spread the secret over several nodes.
        for (int i = 0; i < 3; ++i) {
          if (adopted) {
            char *copy = strdup(k_secret);
            zqapi_push_buffer_alloced(b, copy, strlen(copy));
          } else {
            zqapi_push_puts(b, k_secret);
          }
          zqapi_push_buffer(b, nullptr, 5000);  // more nodes (and a spare)
        }
        if (p == pop) {
          while (zqapi_pop_buffer_ex(b, nullptr, 1000, 0) > 0) {
          }
        } else if (p == flush) {
          zqapi_flush_buffer(b);
        }
        zqapi_close_buffer(b);
        if (secure) {
          EXPECT_EQ(g_blocks_with_secret, 0) << "path " << p << " adopted " << adopted;
        } else {
          EXPECT_GT(g_blocks_with_secret, 0) << "control: path " << p << " adopted " << adopted;
        }
      }
    }
  }
  g_zqapi_buffer_free = saved;
}

// ---- swap mode ----------------------------------------------------------------

TEST(BufferSwap, ReopenAfterCloseKeepsQueueOffsetAndExtra) {
  temp_dir tmp;
  const std::string dir = tmp.path("q");
  const bytes first = pattern(10000, 3), second = pattern(300, 4);
  // A requested block size of 100 comes back as 4096.
  ts_zqapi_buffer *b = zqapi_open_buffer_ex(def_zqapi_buffer_flag_swap, 100, dir.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->block_size, 4096U);
  EXPECT_STREQ(zqapi_get_buffer_swap_path(b), dir.c_str());
  EXPECT_EQ(std::string(b->meta_file), dir + "/zqapi_buffer.meta");
  push_bytes(b, first);
  push_bytes(b, second);
  EXPECT_EQ(b->head->capacity, 10000U);
  // The 10000-byte head node holds no memory block; its bytes are kept in a part file.
  EXPECT_EQ(b->head->data, nullptr);
  EXPECT_EQ(zqapi_push_buffer_alloced(b, calloc(1, 10), 10), 10);  // copied into the tail's free room
  zqapi_set_buffer_offset(b, 5000000000ULL);
  memcpy(zqapi_get_buffer_meta_extra(b), "extra-area", 10);
  EXPECT_EQ(zqapi_pop_buffer_ex(b, nullptr, 20, 0), 20);
  EXPECT_EQ(zqapi_peek_buffer_byte(b, 10000 - 20), second[0]);
  zqapi_close_buffer(b);

  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"D00000000.part", "D00000001.part", "zqapi_buffer.meta"}));
  const bytes meta = read_file(dir + "/zqapi_buffer.meta");
  // The meta file is a 4096-byte header plus 32 bytes per record, two records here for the two
  // part files.
  ASSERT_EQ(meta.size(), 4096U + 2 * 32);
  EXPECT_EQ(bytes(meta.begin(), meta.begin() + 8), (bytes{0x27, 0x44, 0x00, 0x01, 0, 0, 0, 1}));
  EXPECT_EQ(meta[4094], 0x55);
  EXPECT_EQ(meta[4095], 0xAA);
  EXPECT_EQ(bytes(meta.begin() + 4096, meta.begin() + 4096 + 16),
            (bytes{0, 0, 0, 0, 0, 0, 0x27, 0x10, 0, 0, 0x27, 0x10, 0, 0, 0, 20}));

  b = zqapi_open_buffer_ex(def_zqapi_buffer_flag_swap, 0, dir.c_str());
  ASSERT_NE(b, nullptr);
  // Worked: 10000 + 300 + 10 pushed, minus the 20 popped, leaves 10290 bytes.
  EXPECT_EQ(zqapi_get_buffer_size(b), 10000U + 300 + 10 - 20);
  EXPECT_EQ(zqapi_get_buffer_offset(b), 5000000020ULL);
  EXPECT_EQ(memcmp(zqapi_get_buffer_meta_extra(b), "extra-area", 10), 0);
  bytes expected(first.begin() + 20, first.end());
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), 10, 0);
  EXPECT_EQ(pop_all(b), expected);
  // Once drained, the part files are removed and only the meta file stays.
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"zqapi_buffer.meta"});  // drained parts removed
  zqapi_close_buffer(b);
}

TEST(BufferSwap, QueueSurvivesTheProcess) {
  temp_dir tmp;
  const std::string dir = tmp.path("q");
  for (int round = 0; round < 2; ++round) {
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      // Each child opens with the sync flag and ends with _exit, so it runs no atexit handlers or
      // gtest teardown of its own; exit codes 2 and 3 tell which step failed.
      ts_zqapi_buffer *b = zqapi_open_buffer_ex(def_zqapi_buffer_flag_swap | def_zqapi_buffer_flag_sync, 0, dir.c_str());
      if (b == nullptr) _exit(2);
      if (round == 1) {
        char *line = zqapi_pop_buffer_line(b);
        if (line == nullptr || strcmp(line, "line 0 from child") != 0) _exit(3);
        free(line);
      }
      zqapi_push_printf(b, "line %d from child\n", round);
      zqapi_close_buffer(b);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    if (round == 0) {
      // The parent adds a line in between.
      ts_zqapi_buffer *b = zqapi_open_buffer_ex(def_zqapi_buffer_flag_swap, 0, dir.c_str());
      ASSERT_NE(b, nullptr);
      zqapi_push_puts(b, "and more\n");
      zqapi_close_buffer(b);
    }
  }
  ts_zqapi_buffer *b = zqapi_open_buffer_ex(def_zqapi_buffer_flag_swap, 0, dir.c_str());
  ASSERT_NE(b, nullptr);
  std::vector<std::string> lines;
  while (char *line = zqapi_pop_buffer_line(b)) {
    lines.emplace_back(line);
    free(line);
  }
  // The second child popped the first child's line, so the parent's line comes first, then the
  // second child's.
  EXPECT_EQ(lines, (std::vector<std::string>{"and more", "line 1 from child"}));
  zqapi_close_buffer(b);
}

TEST(BufferSwap, MetaIsReplacedNotRewrittenInPlace) {
  temp_dir tmp;
  const std::string dir = tmp.path("q");
  ts_zqapi_buffer *b = zqapi_open_buffer_ex(def_zqapi_buffer_flag_swap, 0, dir.c_str());
  push_bytes(b, {1, 2, 3});
  // A second name for the current meta file keeps the old version when the
  // next save writes a new file and renames it over.
  ASSERT_EQ(link((dir + "/zqapi_buffer.meta").c_str(), tmp.path("old").c_str()), 0);
  push_bytes(b, pattern(5000));
  // The old name still holds the one-record version, 4096 + 32 bytes, while the current meta has
  // two records.
  EXPECT_EQ(read_file(tmp.path("old")).size(), 4096U + 32);
  EXPECT_EQ(read_file(dir + "/zqapi_buffer.meta").size(), 4096U + 2 * 32);
  EXPECT_EQ(list_dir(dir).size(), 3U);  // two parts and the meta file, no temporary
  zqapi_close_buffer(b);
}

TEST(BufferSwap, BadMetaFailsTheOpenAndKeepsTheFiles) {
  temp_dir tmp;
  const std::string dir = tmp.path("q");
  ts_zqapi_buffer *b = zqapi_open_buffer_ex(def_zqapi_buffer_flag_swap, 0, dir.c_str());
  push_bytes(b, pattern(100));
  zqapi_close_buffer(b);
  const bytes good = read_file(dir + "/zqapi_buffer.meta");
  // One record, for the single part holding the 100 bytes.
  ASSERT_EQ(good.size(), 4096U + 32);
  struct row {
    const char *what;
    std::function<void(bytes &)> damage;
    bool truncate_part;
    const char *expression;
  } rows[] = {
      {"short header", [](bytes &m) { m.resize(100); }, false, "s_read_bytes == ((__t_zqapi_ssize__)0)"},
      {"magic", [](bytes &m) { m[0] = 0x28; }, false, "s_dword == __def_zqapi_buffer_meta_magic__"},
      {"read past write", [](bytes &m) { m[4096 + 15] = 101; }, false, "s_read <= s_write && s_write <= s_capacity"},
      {"write past capacity", [](bytes &m) { m[4096 + 4] = 0; m[4096 + 5] = 0; m[4096 + 6] = 0; m[4096 + 7] = 50; },
       false, "s_read <= s_write && s_write <= s_capacity"},
      {"torn record", [](bytes &m) { m.erase(m.end() - 5, m.end()); }, false,
       "(s_meta_size % __def_zqapi_buffer_meta_record_size__) == 0"},
      {"short part", [](bytes &) {}, true, "part file shorter than its record"},
  };
  // The intact part is saved so a row that truncates it can be undone.
  const bytes part = read_file(dir + "/D00000000.part");
  for (const row &r : rows) {
    bytes meta = good;
    r.damage(meta);
    write_file(dir + "/zqapi_buffer.meta", meta);
    if (r.truncate_part) {
      ASSERT_EQ(truncate((dir + "/D00000000.part").c_str(), 50), 0);
    }
    report_capture reports;
    EXPECT_EQ(zqapi_open_buffer_ex(def_zqapi_buffer_flag_swap, 0, dir.c_str()), nullptr) << r.what;
    EXPECT_TRUE(reports.saw(r.expression)) << r.what;
    EXPECT_TRUE(reports.saw("can not load buffer meta")) << r.what;
    // A failed open leaves the damaged meta exactly as written.
    EXPECT_EQ(read_file(dir + "/zqapi_buffer.meta"), meta) << r.what;  // left for inspection
    // The part is restored after every row, so the rows stay independent.
    write_file(dir + "/D00000000.part", part);
  }
  // An empty meta file is an empty queue.
  write_file(dir + "/zqapi_buffer.meta", {});
  b = zqapi_open_buffer_ex(def_zqapi_buffer_flag_swap, 0, dir.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(zqapi_get_buffer_size(b), 0U);
  zqapi_close_buffer(b);
  // A path that cannot be a directory.
  report_capture reports;
  // The path runs through a regular file, so the directory cannot be created.
  EXPECT_EQ(zqapi_open_buffer_ex(def_zqapi_buffer_flag_swap, 0, (dir + "/zqapi_buffer.meta/x").c_str()), nullptr);
  EXPECT_TRUE(reports.saw("can not create swap path"));
}

TEST(BufferSwap, RemoveFlagDeletesOnlyOwnFiles) {
  temp_dir tmp;
  for (const bool foreign : {false, true}) {
    const std::string dir = tmp.path(foreign ? "with_foreign" : "plain");
    ts_zqapi_buffer *b = zqapi_open_buffer_ex(def_zqapi_buffer_flag_swap | def_zqapi_buffer_flag_remove, 0, dir.c_str());
    ASSERT_NE(b, nullptr);
    push_bytes(b, pattern(9000));
    push_bytes(b, pattern(100));
    if (foreign) {
      write_file(dir + "/notes.txt", {1});
      // A symlink named like a part points outside; the outside file still holding 7 afterwards
      // shows its target was neither removed nor overwritten.
      ASSERT_EQ(symlink(tmp.path("outside").c_str(), (dir + "/D000000FF.part").c_str()), 0);
    }
    write_file(tmp.path("outside"), {7});
    report_capture reports;
    zqapi_close_buffer(b);
    if (foreign) {
      // The foreign entries keep rmdir from succeeding; both parts of the queue are gone and only
      // the foreign names remain.
      EXPECT_TRUE(reports.saw("s_result_rmdir == __zqapi_true__"));
      EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"D000000FF.part", "notes.txt"}));
    } else {
      EXPECT_TRUE(reports.all().empty());
      struct stat st {};
      // Without foreign entries the directory itself is removed and nothing is reported.
      EXPECT_NE(stat(dir.c_str(), &st), 0);
    }
    EXPECT_EQ(read_file(tmp.path("outside")), bytes{7});
  }
}

// Secure swap buffers overwrite a drained part before removing it; a second
// link to the part shows what was left on storage.
TEST(BufferSwap, SecurePartsAreZeroedBeforeRemoval) {
  temp_dir tmp;
  for (const bool secure : {false, true}) {
    const std::string dir = tmp.path(secure ? "secure" : "plain");
    const t_zqapi_uint flags = def_zqapi_buffer_flag_swap | (secure ? def_zqapi_buffer_flag_secure : 0);
    ts_zqapi_buffer *b = zqapi_open_buffer_ex(flags, 0, dir.c_str());
    zqapi_push_puts(b, k_secret);
    // A hard link keeps the part's contents reachable after the queue removes its own name.
    ASSERT_EQ(link((dir + "/D00000000.part").c_str(), tmp.path(secure ? "s" : "p").c_str()), 0);
    EXPECT_EQ(zqapi_pop_buffer_ex(b, nullptr, strlen(k_secret), 0), static_cast<t_zqapi_ssize>(strlen(k_secret)));
    const bytes left = read_file(tmp.path(secure ? "s" : "p"));
    ASSERT_EQ(left.size(), strlen(k_secret));
    // The secure buffer leaves only zeros behind, while the plain one leaves its text.
    EXPECT_EQ(std::count(left.begin(), left.end(), 0) == static_cast<long>(left.size()), secure);
    zqapi_close_buffer(b);
  }
}

TEST(BufferSwap, PiecesAndLinesMatchMemoryMode) {
  temp_dir tmp;
  std::string text;
  // 400 entries, with every third one ended by CR LF.
  for (int i = 0; i < 400; ++i) text += "entry " + std::to_string(i) + (i % 3 == 0 ? "\r\n" : "\n");
  ts_zqapi_buffer *b = zqapi_open_buffer_ex(def_zqapi_buffer_flag_swap, 0, tmp.path("q").c_str());
  std::mt19937 rng(5);
  for (std::size_t at = 0; at < text.size();) {
    // Pieces of 1 to 3000 bytes fall across line ends at varying points.
    const std::size_t n = std::min<std::size_t>(1 + rng() % 3000, text.size() - at);
    zqapi_push_buffer(b, text.data() + at, n);
    at += n;
  }
  const bytes peeked = peek_all(b);
  EXPECT_EQ(std::string(peeked.begin(), peeked.end()), text);
  int count = 0;
  while (char *line = zqapi_pop_buffer_line(b)) {
    EXPECT_EQ(std::string(line), "entry " + std::to_string(count));
    ++count;
    free(line);
  }
  EXPECT_EQ(count, 400);
  zqapi_close_buffer(b);
}

// The reused-string reader returns exactly what the allocating one does,
// whatever the pieces.
TEST(BufferLineTo, SameLinesAsTheAllocatingReader) {
  const std::string text = "alpha\r\nbeta\n\ngamma\rdelta\n\r\xc3\xa9t\xc3\xa9\nlast\r";
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, text.size()}) {
    ts_zqapi_buffer *a = zqapi_open_buffer();
    ts_zqapi_buffer *b = zqapi_open_buffer();
    // The secure buffer c receives small adopted blocks, so its lines cross nodes.
    ts_zqapi_buffer *c = zqapi_open_buffer_ex(def_zqapi_buffer_flag_secure, 0, nullptr);
    std::vector<std::string> from_a, from_b, from_c;
    std::string line;
    std::string_view view;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      const std::size_t n = std::min(piece, text.size() - at);
      zqapi_push_buffer(a, text.data() + at, n);
      zqapi_push_buffer(b, text.data() + at, n);
      // Small adopted blocks: lines cross nodes and come from the buffer's own copy.
      auto *block = static_cast<char *>(std::malloc(n));
      std::memcpy(block, text.data() + at, n);
      zqapi_push_buffer_alloced(c, block, n);
      while (char *l = zqapi_pop_buffer_line(a)) {
        from_a.emplace_back(l);
        std::free(l);
      }
      while (zqapi_pop_buffer_line_to(b, line) == 1) from_b.push_back(line);
      while (zqapi_pop_buffer_line_view(c, &view) == 1) from_c.emplace_back(view);
    }
    EXPECT_EQ(from_a, from_b) << "piece " << piece;
    EXPECT_EQ(from_a, from_c) << "piece " << piece;
    zqapi_close_buffer(c);
    // Seven lines, since the trailing CR ends "last".
    EXPECT_EQ(from_b.size(), 7U) << "piece " << piece;
    // Both readers must leave the same number of bytes queued.
    EXPECT_EQ(zqapi_get_buffer_size(a), zqapi_get_buffer_size(b));
    zqapi_close_buffer(a);
    zqapi_close_buffer(b);
  }
}
