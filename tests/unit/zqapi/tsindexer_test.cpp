/*
 * Unit tests for a transport stream indexer. The builder appends a meta block to a stream file:
 * framed items, a CRC, the original size, a version and magic bytes. The reader loads that block
 * and serves blocks in normal play, fast forward, rewind and after seeks. Helpers walk the meta
 * framing independently of the reader, and synthesize indexed files whose entries and times are
 * known. A fake clock is plugged into the reader's clock hooks, so pacing shows up as recorded
 * sleeps instead of real waits. Tests compare the builder with ffprobe, damage bytes to trigger
 * each validation report, and check pacing and windowed loading.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "source.zqapi/packet.h"
#include "source.zqapi/ps.h"
#include "source.zqapi/stream.h"
#include "source.zqapi/tsindexer.h"
#include "source/crc.h"
#include "tests/support/tsindex_reference.h"
#include "tests/support/dmx_peer.h"

namespace {

using bytes = std::vector<unsigned char>;

// Truncates before writing, so a damaged copy fully replaces a longer file written earlier at the
// same path.
void write_bytes(const std::string &path, const bytes &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Little-endian read, built from the highest byte down: bytes 01 02 00 00 00 00 00 00 give 0x0201.
std::uint64_t le64(const unsigned char *p) {
  std::uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
  return v;
}

// Items of a meta block, found by walking its framing independently.
struct item {
  unsigned id;
  bytes data;
};
// Tail layout is 4 CRC bytes, 8 bytes of original size, then version and magic in the last 8
// bytes. The original size is also where the meta block starts. Each item has a 2-byte id and a
// 2-byte size, both little-endian; a size of 0xFFFF is followed by a 4-byte size. For example, FF
// FF 10 00 01 00 gives 0x10010.
std::vector<item> items_of(const bytes &file) {
  std::vector<item> out;
  // 24 is the 20-byte tail plus the 4-byte pre magic; anything shorter has no items to walk.
  if (file.size() < 24) return out;
  const std::uint64_t original = le64(file.data() + file.size() - 16);
  // Skips the 4-byte pre magic that opens the meta block.
  std::size_t pos = static_cast<std::size_t>(original) + 4;
  // Items end where the 20-byte tail (CRC, original size, version, magic) begins.
  const std::size_t end = file.size() - 20;
  while (pos + 4 <= end) {
    const unsigned id = file[pos] | file[pos + 1] << 8;
    std::size_t size = file[pos + 2] | file[pos + 3] << 8;
    pos += 4;
    if (size == 0xFFFF) {
      size = file[pos] | file[pos + 1] << 8 | file[pos + 2] << 16 | static_cast<std::size_t>(file[pos + 3]) << 24;
      pos += 4;
    }
    out.push_back({id, bytes(file.begin() + static_cast<std::ptrdiff_t>(pos),
                             file.begin() + static_cast<std::ptrdiff_t>(pos + size))});
    pos += size;
  }
  return out;
}

// A clock that only moves when the reader sleeps (or the test moves it).
struct fake_clock {
  // Starts at a large nonzero value so that times taken from the clock are not zero.
  std::int64_t now = 1000000;
  std::vector<std::int64_t> sleeps;
  // Static trampolines: the reader passes back the context pointer given at install, which is cast
  // to the owning clock.
  static std::int64_t now_ms(void *c) { return static_cast<fake_clock *>(c)->now; }
  static void sleep_ms(void *c, std::int64_t ms) {
    auto *self = static_cast<fake_clock *>(c);
    self->sleeps.push_back(ms);
    // Time moves only here or by direct assignment in a test. Consumer time between calls is
    // therefore zero unless a test adds it.
    self->now += ms;
  }
  // The reader keeps the raw this pointer, so the clock must outlive every call the reader makes
  // through it.
  void install(ts_zqapi_tsindexer *t) { t->clock = ts_zqapi_tsindexer_clock{now_ms, sleep_ms, this}; }
};

struct block {
  bytes data;
  // Offset with the flag bits masked off; the key flag lives in the top byte of the raw offset.
  std::uint64_t offset;
  std::uint64_t time;
  bool key;
};

// Takes blocks until the end (bounded).
std::vector<block> play(ts_zqapi_tsindexer *t, std::size_t limit = 100000) {
  std::vector<block> out;
  // A call can return null without setting end, for example when a block is refused, so the loop
  // keeps going until end or the limit.
  for (std::size_t n = 0; n < limit; ++n) {
    t_zqapi_size size = 0;
    t_zqapi_int end = 0;
    unsigned char *data = t->get_packet(t, &size, &end);
    if (data != nullptr) {
      out.push_back({bytes(data, data + size), t->current->offset & def_zqapi_tsindexer_mask_offset, t->current->time,
                     zqapi_tsindexer_is_key(t->current->offset)});
      // The caller owns each returned buffer and releases it with free.
      std::free(data);
    }
    if (end != 0) break;
  }
  return out;
}

// The builder rewrites files in place, so each test works on its own copy of the shared sample.
std::string copy_sample(const std::string &dir, const std::string &name) {
  const std::string path = dir + "/" + name;
  write_bytes(path, dmx_peer::read_file(dmx_peer::sample(name)));
  return path;
}

// Returns the builder's result: 1 on success, and -1 on a refused or failed build, as the tests
// below expect.
t_zqapi_int build(const std::string &path, int check_only = 0, int force = 0, int remove = 0) {
  ts_zqapi_tsindexer_build_options o;
  o.verbosity = 0;
  o.check_only = check_only;
  o.force = force;
  o.remove = remove;
  return zqapi_tsindexer_build(path.c_str(), o);
}

struct reader {
  // The handle is opened before the clock member is built; the constructor body installs the
  // clock, which happens before any load.
  ts_zqapi_tsindexer *t = zqapi_open_tsindexer();
  fake_clock clock;
  reader() { clock.install(t); }
  ~reader() { zqapi_close_tsindexer(t); }
  t_zqapi_int load(const std::string &path) { return t->load_file(t, path.c_str()); }
};

// ---- a synthetic indexed file: N entries of 188 bytes each -------------------
struct synthetic {
  std::string path;
  // Stream bytes without the meta block; entry offsets index into this.
  bytes stream;
  // Raw index words (offset with flags shifted to bit 56) and the matching times in ms.
  std::vector<std::uint64_t> index, time;
};
// Entry k starts at k*188; every 12th entry is a key frame; times 40 ms apart
// from 2000 ms (entry 0 is the leading zero pair).
synthetic make_synthetic(const std::string &dir, std::size_t n, unsigned version = 2, long time_shift = 0) {
  synthetic s;
  s.path = dir + "/synthetic.ts";
  s.stream.resize(n * 188);
  // The pattern depends on both the byte position and the entry number, so a block read from a
  // wrong offset fails the memcmp checks. For example, byte 189 is (1323 + 1) & 0xFF = 44.
  for (std::size_t k = 0; k < s.stream.size(); ++k) s.stream[k] = static_cast<unsigned char>(k * 7 + k / 188);
  for (std::size_t k = 0; k < n; ++k) {
    // Flag 0x10 marks entries 1, 13, 25 and so on; entry 0 is never a key. With 200 entries that
    // gives 17 keys, the last being 193.
    const std::uint64_t flags = k != 0 && k % 12 == 1 ? 0x10 : 0;
    s.index.push_back(static_cast<std::uint64_t>(k * 188) | flags << 56);
    // Entry 1 is at 2040 ms, which matches first_pts of 2040*90 in 90 kHz ticks.
    s.time.push_back(k == 0 ? 0 : 2000 + 40 * k);
  }
  std::vector<std::uint64_t> times = s.time;
  // A negative shift makes the stored time table one entry short; a positive shift makes it one
  // entry long with a trailing zero.
  if (time_shift < 0) times.pop_back();
  if (time_shift > 0) times.push_back(0);
  // Zero-initialized, so fields not set here are zero.
  ts_zqapi_tsindexer_meta_input in{};
  in.index = s.index.data();
  in.time = s.time.data();
  in.count = n;
  // PAT and PMT are single 188-byte packets. The reader prepends them after a load or seek, which
  // gives the 188*3 and 188+376 block sizes expected later.
  const bytes pat(188, 0x47), pmt(188, 0x48);
  in.pat = pat.data();
  in.pat_length = pat.size();
  in.pmt = pmt.data();
  in.pmt_length = pmt.size();
  in.have_pts = 1;
  in.first_pts = 2040 * 90;
  // For n = 40 this is (2000 + 1560) * 90 = 320400 ticks.
  in.last_pts = (2000 + 40 * (n - 1)) * 90;
  in.codec_format = def_zqapi_tsindexer_codec_format;
  in.original_size = s.stream.size();
  unsigned char *meta = nullptr;
  t_zqapi_size meta_size = 0;
  // On success the meta bytes are handed back in a buffer that the caller frees with free.
  EXPECT_EQ(zqapi_tsindexer_make_meta(in, &meta, &meta_size), 1);
  bytes file = s.stream;
  file.insert(file.end(), meta, meta + meta_size);
  std::free(meta);
  if (time_shift != 0) {
    // Rebuild the time item with the other length: the meta writer always
    // pairs, so the odd table is framed by hand.
    std::vector<item> items = items_of(file);
    file = s.stream;
    bytes body;
    for (auto &it : items) {
      // Only the time item changes; every other item is reframed with its original bytes.
      if (it.id == def_zqapi_tsindexer_item_time) {
        it.data.clear();
        for (auto v : times)
          for (int b = 0; b < 8; ++b) it.data.push_back(static_cast<unsigned char>(v >> (8 * b)));
      }
      body.push_back(static_cast<unsigned char>(it.id));
      body.push_back(static_cast<unsigned char>(it.id >> 8));
      const std::size_t size = it.data.size();
      // Sizes of 0xFFFF or more take the escape, so the escape value itself never appears as a
      // direct size, which matches what items_of expects.
      if (size >= 0xFFFF) {
        body.insert(body.end(), {0xFF, 0xFF});
        for (int b = 0; b < 4; ++b) body.push_back(static_cast<unsigned char>(size >> (8 * b)));
      } else {
        body.push_back(static_cast<unsigned char>(size));
        body.push_back(static_cast<unsigned char>(size >> 8));
      }
      body.insert(body.end(), it.data.begin(), it.data.end());
    }
    // Pre magic and body, then four zero bytes in the CRC slot, the original size, version 2 and
    // the magic.
    file.insert(file.end(), {'I', 'Q', 'I', 'X'});
    file.insert(file.end(), body.begin(), body.end());
    for (int b = 0; b < 4; ++b) file.push_back(0);
    for (int b = 0; b < 8; ++b) file.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(s.stream.size()) >> (8 * b)));
    file.insert(file.end(), {2, 0, 0, 0, 'I', 'Q', 'I', 'X'});
  }
  // Overwrites the low byte of the version field, which begins 8 bytes before the end.
  if (version != 2) file[file.size() - 8] = static_cast<unsigned char>(version);
  write_bytes(s.path, file);
  return s;
}

class TsIndexer : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = dmx_peer::temp_dir(); }
  // Each test gets a fresh directory, removed along with everything built in it.
  void TearDown() override { dmx_peer::run("rm -rf " + dir_); }
  std::string dir_;
};

// ---- builder against ffprobe ---------------------------------------------------

struct probe_entry {
  std::uint64_t pos;
  std::uint64_t pts;
  bool key;
};
// The CSV columns come in the order pts, pos, flags. Rows that do not parse as three fields, such
// as those with a non-numeric pts, are dropped.
std::vector<probe_entry> probe_video(const std::string &path) {
  std::vector<probe_entry> out;
  const std::string text =
      dmx_peer::run("ffprobe -v error -select_streams v -show_entries packet=pos,pts,flags -of csv=p=0 " + path);
  for (const std::string &line : dmx_peer::lines(text)) {
    unsigned long long pts = 0, pos = 0;
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%llu,%llu,%7s", &pts, &pos, flags) == 3) out.push_back({pos, pts, flags[0] == 'K'});
  }
  // Sorted by byte position so that entry k lines up with the reader's list, which must keep
  // offsets increasing.
  std::sort(out.begin(), out.end(), [](const probe_entry &a, const probe_entry &b) { return a.pos < b.pos; });
  return out;
}

TEST_F(TsIndexer, IndexMatchesFfprobeAndPlaysBackTheWholeStream) {
  DMX_REQUIRE_PEER("ffprobe");
  DMX_REQUIRE_PEER("ffmpeg");
  std::vector<std::string> files = {copy_sample(dir_, "ts_m2v.ts"), copy_sample(dir_, "ts_two.ts")};
  int status = -1;
  // H.264 with access unit delimiters, and 192-byte packets.
  dmx_peer::run("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=sample_rate=48000 -t 3 "
                "-c:v libx264 -preset veryfast -g 25 -bf 2 -bsf:v h264_metadata=aud=insert -c:a aac -f mpegts " +
                    dir_ + "/h264.ts",
                &status);
  ASSERT_EQ(status, 0);
  files.push_back(dir_ + "/h264.ts");
  // Remuxing the MPEG-2 sample in m2ts mode gives 192-byte slots, each with a 4-byte prefix before
  // the sync byte.
  dmx_peer::run("ffmpeg -v error -y -i " + files[0] + " -map 0 -c copy -mpegts_m2ts_mode 1 -f mpegts " + dir_ + "/m2ts.ts",
                &status);
  ASSERT_EQ(status, 0);
  files.push_back(dir_ + "/m2ts.ts");
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    const bytes original = dmx_peer::read_file(path);
    const auto probe = probe_video(path);
    ASSERT_FALSE(probe.empty());
    ASSERT_EQ(build(path), 1);
    const bytes indexed = dmx_peer::read_file(path);
    ASSERT_GT(indexed.size(), original.size());
    // The build only appends: the original bytes stay intact as a prefix of the indexed file.
    EXPECT_TRUE(std::equal(original.begin(), original.end(), indexed.begin()));

    // Tables pair entry by entry, and the CRC covers the item bytes.
    const auto items = items_of(indexed);
    std::size_t index_size = 0, time_size = 0;
    for (const auto &it : items) {
      if (it.id == def_zqapi_tsindexer_item_index) index_size = it.data.size();
      if (it.id == def_zqapi_tsindexer_item_time) time_size = it.data.size();
    }
    EXPECT_EQ(index_size, time_size);
    // The CRC covers the item bytes, running from past the 4-byte pre magic up to the 20-byte
    // tail.
    const bytes region(indexed.begin() + static_cast<std::ptrdiff_t>(original.size() + 4), indexed.end() - 20);
    write_bytes(dir_ + "/region", region);
    // The CRC is computed outside the code under test, using zlib's crc32 with a start value of
    // 0xFFFFFFFF.
    const std::string crc_text =
        dmx_peer::run("python3 -c \"import zlib; print(zlib.crc32(open(\\\"" + dir_ + "/region\\\", \\\"rb\\\").read(), 0xFFFFFFFF))\"");
    // The CRC field is the low 4 bytes at the start of the 20-byte tail.
    const std::uint32_t stored = static_cast<std::uint32_t>(le64(indexed.data() + indexed.size() - 20) & 0xFFFFFFFFU);
    EXPECT_EQ(std::to_string(stored) + "\n", crc_text);

    reader r;
    r.t->verbosity = 0;
    ASSERT_EQ(r.load(path), 1);
    EXPECT_EQ(r.t->original_size, original.size());
    // One extra entry, the leading zero pair, exists only when the first video packet does not
    // start at offset 0.
    ASSERT_EQ(r.t->total_indices, probe.size() + (probe.front().pos != 0 ? 1 : 0));
    std::vector<probe_entry> got;
    for (auto *n = r.t->head; n != nullptr; n = n->next) {
      if (n == r.t->head && n->offset == 0 && probe.front().pos != 0) continue;  // the leading zero pair
      got.push_back({n->offset & def_zqapi_tsindexer_mask_offset, n->time, zqapi_tsindexer_is_key(n->offset)});
    }
    ASSERT_EQ(got.size(), probe.size());
    for (std::size_t k = 0; k < probe.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(got[k].pos, probe[k].pos);
      // Times are 90 kHz ticks divided down to ms, so pts 3600 becomes 40 ms.
      EXPECT_EQ(got[k].pts, probe[k].pts > 89 ? probe[k].pts / 90 : 0);
      EXPECT_EQ(got[k].key, probe[k].key);
    }
    EXPECT_EQ(r.t->first_pts, r.t->last_pts - r.t->duration);

    // Normal play returns the PAT and PMT, then the whole stream in order.
    const auto blocks = play(r.t);
    bytes joined;
    for (const auto &b : blocks) joined.insert(joined.end(), b.data.begin(), b.data.end());
    bytes expected(r.t->pat, r.t->pat + r.t->pat_length);
    expected.insert(expected.end(), r.t->pmt, r.t->pmt + r.t->pmt_length);
    expected.insert(expected.end(), original.begin(), original.end());
    EXPECT_EQ(joined.size(), expected.size());
    EXPECT_TRUE(joined == expected);
    // Normal play is not paced.
    EXPECT_TRUE(r.clock.sleeps.empty());
    // Fast forward and rewind: key frames only, each held for its time
    // difference over the scale, and a key frame is a block that starts
    // with a whole packet.
    for (int scale : {4, -4}) {
      SCOPED_TRACE(scale);
      // Reloading clears the current entry, so each trick mode starts from the first entry
      // (forward) or the last entry (rewind).
      ASSERT_EQ(r.load(path), 1);  // no current entry: the mode starts at an end
      // Drops the sleeps recorded by earlier modes, so the comparison below covers this mode only.
      r.clock.sleeps.clear();
      ASSERT_EQ(r.t->set_scale(r.t, scale), 1);
      const auto trick = play(r.t);
      std::size_t keys = 0;
      for (const auto &p : probe) keys += p.key ? 1 : 0;
      ASSERT_EQ(trick.size(), keys);
      std::vector<std::int64_t> waits;  // only positive waits sleep
      for (std::size_t k = 1; k < trick.size(); ++k) {
        EXPECT_TRUE(trick[k].key);
        // Absolute difference, because times fall during rewind.
        const std::uint64_t dt =
            trick[k].time > trick[k - 1].time ? trick[k].time - trick[k - 1].time : trick[k - 1].time - trick[k].time;
        EXPECT_TRUE(scale > 0 ? trick[k].offset > trick[k - 1].offset : trick[k].offset < trick[k - 1].offset);
        // With the fake clock no time passes between calls, so each wait is the whole scaled
        // difference, capped at 1000. For example, dt 480 gives 120 and dt 8000 gives 1000; a zero
        // wait records no sleep.
        if (dt / 4 != 0) waits.push_back(static_cast<std::int64_t>(std::min<std::uint64_t>(dt / 4, 1000)));
      }
      EXPECT_EQ(r.clock.sleeps, waits);
      const std::size_t slot = path.find("m2ts") != std::string::npos ? 192 : 188;
      // A trick block is a whole number of packet slots.
      for (const auto &b : trick) EXPECT_EQ(b.data.size() % slot, 0u);
    }

    // Whole packets as they lie in the file (192-byte slots keep their prefix).
    const std::size_t slot = path.find("m2ts") != std::string::npos ? 192 : 188;
    ASSERT_GE(r.t->pat_length, slot);
    EXPECT_EQ(r.t->pat_length % slot, 0u);
    // The sync byte sits after any slot prefix: at index 0 for 188-byte slots and at index 4 for
    // 192-byte slots.
    EXPECT_EQ(r.t->pat[slot - 188], 0x47);
    EXPECT_EQ(r.t->pmt[slot - 188], 0x47);
  }
}

TEST_F(TsIndexer, FlagsFromElementaryStreamBytes) {
  // Each row gives a codec value, a pcr_valid flag, elementary stream bytes, and the flags
  // expected for them.
  struct row {
    unsigned codec;
    int pcr_valid;
    bytes es;
    unsigned flags;
  } rows[] = {
      {0x10000200, 1, {0, 0, 1, 0xB3, 1, 2}, 0x11},
      {0x10000200, 0, {0, 0, 1, 0xB3, 1, 2}, 0x10},
      {0x10000200, 1, {0, 0, 1, 0x00, 1, 2}, 0x00},
      {0x1000040A, 0, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 1, 0, 0, 1, 0x65, 1}, 0xE8},
      {0x1000040A, 0, {0, 0, 1, 0x41, 1, 0, 0, 1, 0x01, 1}, 0x06},
      // A forbidden bit set matches nothing.
      {0x1000040A, 0, {0, 0, 1, 0xE5, 1, 0, 0, 1, 0x87, 1}, 0x00},
      {0x10000100, 1, {0, 0, 1, 0xB3, 1, 2}, 0x00},
  };
  // The first two rows differ only in pcr_valid, which moves the result between 0x11 and 0x10. The
  // third changes the byte after the start code prefix, and the last keeps the bytes but changes
  // the codec; both of these give 0.
  for (const auto &r : rows) {
    EXPECT_EQ(zqapi_tsindexer_entry_flags(r.codec, r.pcr_valid, r.es.data(), r.es.size()), r.flags)
        << std::hex << r.codec << " " << r.flags;
  }
  // The same flags as walking the units with the start-code helpers, on
  // bytes dense in start codes.
  unsigned seed = 12345;
  // Zeros and 0x01 dominate the alphabet, so start code prefixes appear often, including
  // overlapping and truncated ones.
  const unsigned char alphabet[] = {0, 0, 0, 1, 0xB3, 0x65, 0x41, 0x01, 0x67, 0x68, 0x09, 0x85, 0x25, 0xE7};
  for (int round = 0; round < 3000; ++round) {
    // Fixed seed with a linear congruential step, so every run sees the same 3000 inputs. Lengths
    // run from 0 to 23, including empty input.
    seed = seed * 1103515245U + 12345U;
    bytes es((seed >> 16) % 24);
    for (auto &b : es) {
      seed = seed * 1103515245U + 12345U;
      b = alphabet[(seed >> 16) % sizeof alphabet];
    }
    for (unsigned codec : {0x1000040AU, 0x10000200U})
      ASSERT_EQ(zqapi_tsindexer_entry_flags(codec, 1, es.data(), es.size()),
                tsindex_reference_flags(codec, 1, es.data(), es.size()))
          << round;
  }
  // The key test reads only the flag byte at bit 56 and above: 0x10 and 0x60 count as key, 0x40
  // does not.
  EXPECT_TRUE(zqapi_tsindexer_is_key(0x10ULL << 56));
  EXPECT_TRUE(zqapi_tsindexer_is_key(0x60ULL << 56));
  EXPECT_FALSE(zqapi_tsindexer_is_key(0x40ULL << 56));
}

// ---- existing index, -force, -remove, -check_only, failed merge ------------------

TEST_F(TsIndexer, ExistingIndexOptions) {
  // Each step acts on the file left by the previous one, so the order of these builds matters.
  const std::string path = copy_sample(dir_, "ts_m2v.ts");
  const bytes original = dmx_peer::read_file(path);
  EXPECT_EQ(build(path, 1), 1);  // check only: nothing written
  EXPECT_TRUE(dmx_peer::read_file(path) == original);
  ASSERT_EQ(build(path), 1);
  const bytes indexed = dmx_peer::read_file(path);
  EXPECT_EQ(build(path), 1);  // twice without -force: unchanged
  EXPECT_TRUE(dmx_peer::read_file(path) == indexed);
  EXPECT_EQ(build(path, 0, 1), 1);  // -force: cut and rebuilt, same result
  EXPECT_TRUE(dmx_peer::read_file(path) == indexed);
  EXPECT_EQ(build(path, 0, 0, 1), 1);  // -remove: only cut
  EXPECT_TRUE(dmx_peer::read_file(path) == original);
}

TEST_F(TsIndexer, EntryCapBoundsTheTables) {
  const std::string path = copy_sample(dir_, "ts_m2v.ts");
  const bytes original = dmx_peer::read_file(path);
  ts_zqapi_tsindexer_build_options o;
  o.verbosity = 0;
  // A cap of 10 entries forces the table to fill long before the sample ends.
  o.max_entries = 10;
  dmx_peer::report_recorder recorder;
  ASSERT_EQ(zqapi_tsindexer_build(path.c_str(), o), 1);
  EXPECT_TRUE(recorder.saw("index table full"));
  reader r;
  ASSERT_EQ(r.load(path), 1);
  EXPECT_LE(r.t->total_indices, 10u);
  bytes joined;
  for (const auto &b : play(r.t)) joined.insert(joined.end(), b.data.begin(), b.data.end());
  // Blocks run from one entry to the next, so fewer entries give larger blocks but still cover
  // every byte.
  EXPECT_EQ(joined.size(), original.size() + r.t->pat_length + r.t->pmt_length);  // still the whole stream
}

TEST_F(TsIndexer, FailedMergeLeavesTheOriginalSize) {
  const std::string path = copy_sample(dir_, "ts_m2v.ts");
  const bytes original = dmx_peer::read_file(path);
  // Forks so that the file size limit and the ignored signal affect only the child.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The meta block cannot be written past this limit: a short write.
    signal(SIGXFSZ, SIG_IGN);
    // Original size plus 100 bytes leaves room to start appending but not to finish the meta
    // block.
    rlimit limit{static_cast<rlim_t>(original.size() + 100), static_cast<rlim_t>(original.size() + 100)};
    setrlimit(RLIMIT_FSIZE, &limit);
    g_zqapi_mute_assert = 1;
    // _exit skips exit handlers and stream flushing in the child. Status 0 means the build
    // reported failure with -1.
    _exit(build(path) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // After a failed merge, the file is cut back to exactly its original bytes.
  EXPECT_TRUE(dmx_peer::read_file(path) == original);
}

TEST_F(TsIndexer, StreamWithoutVideoIsRefusedAndUnchanged) {
  const std::string path = dir_ + "/audio.ts";
  bytes data(188 * 20, 0xFF);
  for (std::size_t k = 0; k < data.size(); k += 188) {
    // Every packet carries PID 0x1FFF with payload only, so the stream offers nothing to index.
    data[k] = 0x47;
    data[k + 1] = 0x1F;
    data[k + 2] = 0xFF;
    data[k + 3] = 0x10;
  }
  write_bytes(path, data);
  dmx_peer::report_recorder recorder;
  EXPECT_EQ(build(path), -1);
  EXPECT_TRUE(recorder.saw("empty index table"));
  EXPECT_TRUE(dmx_peer::read_file(path) == data);
}

// ---- reader validation ------------------------------------------------------------

TEST_F(TsIndexer, ValidationChain) {
  const synthetic s = make_synthetic(dir_, 40);
  const bytes good = dmx_peer::read_file(s.path);
  // The meta block starts at S: a 4-byte pre magic, then the first item header at S+4 with its
  // size at S+6. The index entries follow from S+8, 8 bytes each.
  const std::size_t S = s.stream.size();
  struct row {
    const char *name;
    std::function<void(bytes &)> damage;
    t_zqapi_int result;
    const char *report;  // "" = none expected
  };
  // Writes v little-endian over 8 bytes at the given position.
  auto set64 = [](bytes &f, std::size_t at, std::uint64_t v) {
    for (int b = 0; b < 8; ++b) f[at + b] = static_cast<unsigned char>(v >> (8 * b));
  };
  // "too short" keeps only the 20-byte tail. "original size too big" points the meta start 3 bytes
  // short of the tail, past where items can fit. Size 0xFFFE at S+6 overruns the block. Entry 5
  // set to 4*188 equals entry 4, so offsets stop increasing. Entry 39 is pointed past the stream
  // bytes.
  const std::vector<row> rows = {
      {"intact", [](bytes &) {}, 1, ""},
      {"no tail magic", [](bytes &f) { f.back() = 'Y'; }, -1, ""},
      {"too short", [](bytes &f) { f.assign(f.end() - 20, f.end()); }, -1, "too short filesize - empty index"},
      {"original size too big", [&](bytes &f) { set64(f, f.size() - 16, f.size() - 23); }, -1,
       "invalid original size"},
      {"pre magic", [&](bytes &f) { f[S] = 'X'; }, -1, "invalid pre magic code"},
      // The index item claims more bytes than the meta block holds.
      {"item passes the block", [&](bytes &f) { f[S + 6] = 0xFE; f[S + 7] = 0xFF; }, -1, "passes the meta block"},
      // A PAT item sized past the block: its copy is never made.
      {"offsets not increasing", [&](bytes &f) { set64(f, S + 8 + 8 * 5, 4 * 188); }, -1,
       "(s_new->next->offset & def_zqapi_tsindexer_mask_offset) > (s_new->offset & "
       "def_zqapi_tsindexer_mask_offset)"},
      {"offset past the stream", [&](bytes &f) { set64(f, S + 8 + 8 * 39, S + 5); }, -1,
       "< s_tsindexer->original_size"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    bytes file = good;
    r.damage(file);
    write_bytes(s.path, file);
    dmx_peer::report_recorder recorder;
    reader rd;
    EXPECT_EQ(rd.load(s.path), r.result);
    // An empty report string means a clean load with no report at all.
    if (*r.report == '\0') EXPECT_TRUE(recorder.reports().empty()) << recorder.reports().front();
    else EXPECT_TRUE(recorder.saw(r.report));
    if (r.result != 1) {
      // A failed load leaves no entry list and no open file handle.
      EXPECT_EQ(rd.t->head, nullptr);
      EXPECT_EQ(rd.t->handle, -1);
    }
  }
}

TEST_F(TsIndexer, TimeTableThatDoesNotPairIsNotUsed) {
  for (long shift : {-1L, 1L}) {
    SCOPED_TRACE(shift);
    // Version 2 with a time table one entry short or long.
    const synthetic s = make_synthetic(dir_, 40, 2, shift);
    dmx_peer::report_recorder recorder;
    reader r;
    ASSERT_EQ(r.load(s.path), 1);
    EXPECT_TRUE(recorder.saw("time table does not pair with index table"));
    // When the tables do not pair, every time is zeroed, not just the unmatched ones.
    for (auto *n = r.t->head; n != nullptr; n = n->next) EXPECT_EQ(n->time, 0u);
    // Trick play can still be switched on, but without times it yields no blocks.
    EXPECT_EQ(r.t->set_scale(r.t, 4), 1);
    EXPECT_TRUE(play(r.t).empty());
  }
}

TEST_F(TsIndexer, VersionOneLoadsWithoutTimes) {
  const synthetic s = make_synthetic(dir_, 40, 1);
  reader r;
  ASSERT_EQ(r.load(s.path), 1);
  EXPECT_EQ(r.t->total_indices, 40u);
  // Version 1 files carry no usable times, so every entry's time is zero.
  for (auto *n = r.t->head; n != nullptr; n = n->next) EXPECT_EQ(n->time, 0u);
  dmx_peer::report_recorder recorder;
  // A seek needs times, so it is refused here.
  EXPECT_EQ(r.t->set_time(r.t, 3000), 0);
  EXPECT_EQ(play(r.t).size(), 40u);  // normal play still works
}

// ---- play, trick play and seeking ----------------------------------------------------

TEST_F(TsIndexer, TrickPlayPacing) {
  const synthetic s = make_synthetic(dir_, 200);
  struct row {
    int scale;
    bool forward;
  } rows[] = {{4, true}, {-4, false}, {-1, false}, {2, true}};
  for (const auto &mode : rows) {
    SCOPED_TRACE(mode.scale);
    reader r;
    ASSERT_EQ(r.load(s.path), 1);
    // Right after loading there is no current entry: the mode starts at the
    // first (or last) entry of the table.
    ASSERT_EQ(r.t->set_scale(r.t, mode.scale), 1);
    const auto blocks = play(r.t);
    std::vector<std::uint64_t> expected;
    for (std::size_t k = 0; k < s.index.size(); ++k)
      if ((s.index[k] >> 56) == 0x10) expected.push_back(s.time[k]);
    if (!mode.forward) std::reverse(expected.begin(), expected.end());
    ASSERT_EQ(blocks.size(), expected.size());
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      EXPECT_EQ(blocks[k].time, expected[k]);
      EXPECT_TRUE(blocks[k].key);
      // Only the first block carries the 376 bytes of PAT and PMT; each entry spans one 188-byte
      // packet.
      EXPECT_EQ(blocks[k].data.size(), 188u + (k == 0 ? 376u : 0u));
    }
    // Each key frame waits its time difference over the scale; the first
    // one is due at once.
    const std::int64_t step = 12 * 40 / std::abs(mode.scale);
    ASSERT_EQ(r.clock.sleeps.size(), blocks.size() - 1);
    for (auto ms : r.clock.sleeps) EXPECT_EQ(ms, std::min<std::int64_t>(step, 1000));
  }
}

TEST_F(TsIndexer, PacingCountsTimeSpentAndCapsAtOneSecond) {
  const synthetic s = make_synthetic(dir_, 400);
  reader r;
  ASSERT_EQ(r.load(s.path), 1);
  // Rewind from the last entry; with 400 entries the first key returned is entry 397.
  ASSERT_EQ(r.t->set_scale(r.t, -1), 1);
  t_zqapi_size size = 0;
  t_zqapi_int end = 0;
  std::free(r.t->get_packet(r.t, &size, &end));
  std::free(r.t->get_packet(r.t, &size, &end));
  ASSERT_EQ(r.clock.sleeps.size(), 1u);
  EXPECT_EQ(r.clock.sleeps.back(), 480);  // |difference|, not a negative one
  r.clock.now += 300;                     // the consumer took 300 ms
  std::free(r.t->get_packet(r.t, &size, &end));
  // The wait is 480 minus the 300 ms the consumer took.
  EXPECT_EQ(r.clock.sleeps.back(), 180);
  r.clock.now += 1000;
  std::free(r.t->get_packet(r.t, &size, &end));
  // 1000 ms late is past the 480 ms due, so no sleep is added.
  EXPECT_EQ(r.clock.sleeps.size(), 2u);  // already late: no wait
  // A jump in time is held for one second at most.
  ASSERT_EQ(r.t->set_time(r.t, 2500), 1);
  // Overwriting last_time with a distant value makes the next time difference huge.
  r.t->last_time = 100000;
  std::free(r.t->get_packet(r.t, &size, &end));
  std::free(r.t->get_packet(r.t, &size, &end));
  EXPECT_LE(r.clock.sleeps.back(), 1000);
}

TEST_F(TsIndexer, SetTimeFindsKeyFrames) {
  const synthetic s = make_synthetic(dir_, 200);
  reader r;
  ASSERT_EQ(r.load(s.path), 1);
  dmx_peer::report_recorder recorder;
  // Targets of 1000 ms or less are refused with this assertion report.
  EXPECT_EQ(r.t->set_time(r.t, 1000), 0);
  EXPECT_TRUE(recorder.saw("s_msec > ((__t_zqapi_qword__)1000)"));
  // Right after loading: forward from the first entry.
  ASSERT_EQ(r.t->set_time(r.t, 4000), 1);  // entry 50 is 4000 ms; the next key is entry 61
  auto blocks = play(r.t, 1);
  ASSERT_EQ(blocks.size(), 1u);
  // Entry 49 is 3960 ms, before the target, so the forward search lands on key 61 at 4440 ms.
  EXPECT_EQ(blocks[0].time, 2000u + 40 * 61);
  EXPECT_EQ(blocks[0].data.size(), 188u * 3);  // PAT and PMT in front after a seek
  // Back to the nearest key frame at or before the target.
  ASSERT_EQ(r.t->set_time(r.t, 3000), 1);
  blocks = play(r.t, 1);
  // Entry 25 is exactly 3000 ms and is a key, so the backward search stops there.
  EXPECT_EQ(blocks[0].time, 2000u + 40 * 25);
  // Past the end: the last entry reached is kept.
  ASSERT_EQ(r.t->set_time(r.t, 100000), 1);
  EXPECT_TRUE(recorder.saw("s_tsindexer->current->next != ((struct ts_zqapi_tsindexer_node *)0)"));
  // The search runs to the end and leaves the current entry on the tail.
  EXPECT_EQ(r.t->current, r.t->tail);
}

TEST_F(TsIndexer, WindowStaysWithinItsLimit) {
  const std::size_t n = 5000;
  const synthetic s = make_synthetic(dir_, n);
  for (int scale : {1, 8, -8}) {
    SCOPED_TRACE(scale);
    reader r;
    // 1024*28 bytes gives a window of 1024 entries, as the expected limit_load_index shows.
    r.t->limit_load_size = 1024 * 28;
    ASSERT_EQ(r.load(s.path), 1);
    EXPECT_EQ(r.t->limit_load_index, 1024u);
    EXPECT_EQ(r.t->loaded_indices, 1024u);
    ASSERT_EQ(r.t->set_scale(r.t, scale), 1);
    std::size_t count = 0;
    std::uint64_t previous = scale > 0 ? 0 : UINT64_MAX;
    bool ordered = true;
    for (std::size_t k = 0; k < n + 10; ++k) {
      t_zqapi_size size = 0;
      t_zqapi_int end = 0;
      unsigned char *data = r.t->get_packet(r.t, &size, &end);
      if (data != nullptr) {
        ++count;
        const std::uint64_t at = r.t->current->offset & def_zqapi_tsindexer_mask_offset;
        if (count > 1 && (scale > 0 ? at <= previous : at >= previous)) ordered = false;
        previous = at;
        // Block bytes are the stream's bytes at the entry.
        const std::size_t skip = size - 188;
        EXPECT_EQ(std::memcmp(data + skip, s.stream.data() + at, 188), 0);
        std::free(data);
      }
      EXPECT_LE(r.t->loaded_indices, r.t->limit_load_index);
      if (end != 0) break;
    }
    EXPECT_TRUE(ordered);
    // Trick play visits the 417 keys among 5000 entries: 1, 13, up to 4993.
    EXPECT_EQ(count, scale == 1 ? n : (n - 1 + 11) / 12);
  }
  // Seeking far ahead and back again across windows.
  reader r;
  r.t->limit_load_size = 1024 * 28;
  ASSERT_EQ(r.load(s.path), 1);
  ASSERT_EQ(r.t->set_time(r.t, 2000 + 40 * 4500), 1);
  // Entry 4500 is not a key, so the forward search lands on 4501.
  EXPECT_EQ(r.t->current->time, 2000u + 40 * 4501);
  ASSERT_EQ(r.t->set_time(r.t, 2000 + 40 * 100), 1);
  // Going back to entry 100 lands on key 97, which is in an earlier window.
  EXPECT_EQ(r.t->current->time, 2000u + 40 * 97);
  EXPECT_LE(r.t->loaded_indices, r.t->limit_load_index);
}

TEST_F(TsIndexer, BlocksBoundedByTheirRegion) {
  // One entry claims a block past 1 MiB: it is refused, play goes on.
  synthetic s;
  s.path = dir_ + "/big.ts";
  bytes stream((1U << 20) + 4000, 0x11);
  // Entry 1's block would span 1 MiB + 8 bytes up to entry 2, over the limit. Entry 2's block runs
  // to the end: 4000 - 188 - 8 = 3804 bytes.
  std::vector<std::uint64_t> index = {0, 188, 188 + (1U << 20) + 8}, time = {0, 2000, 2040};
  ts_zqapi_tsindexer_meta_input in{};
  in.index = index.data();
  in.time = time.data();
  in.count = 3;
  in.original_size = stream.size();
  unsigned char *meta = nullptr;
  t_zqapi_size meta_size = 0;
  ASSERT_EQ(zqapi_tsindexer_make_meta(in, &meta, &meta_size), 1);
  stream.insert(stream.end(), meta, meta + meta_size);
  std::free(meta);
  write_bytes(s.path, stream);
  dmx_peer::report_recorder recorder;
  reader r;
  ASSERT_EQ(r.load(s.path), 1);
  const auto blocks = play(r.t);
  EXPECT_TRUE(recorder.saw("too big packet"));
  ASSERT_EQ(blocks.size(), 2u);
  // No PAT or PMT were given, so the first block has no prefix.
  EXPECT_EQ(blocks[0].data.size(), 188u);
  EXPECT_EQ(blocks[1].data.size(), (1U << 20) + 4000 - 188 - (1U << 20) - 8);
}

// ---- stream engine, direct kind 2 ----------------------------------------------------

TEST_F(TsIndexer, StreamEngineServesBlocks) {
  const synthetic s = make_synthetic(dir_, 100);
  const std::string url = "tsindexer://" + s.path;
  ts_zqapi_stream *stream = zqapi_open_stream(url.c_str());
  ASSERT_NE(stream, nullptr);
  // Started the way the engine starts a direct source of kind 2.
  stream->shadow_context = new ts_zqapi_stream_shadow_context{};
  stream->shadow_context->kind = 2;
  stream->shadow_context->handle = -1;
  ASSERT_EQ(zqapi_stream_tsindexer_start(stream), 1);
  EXPECT_EQ(stream->total_size, s.stream.size());
  // 2040 ms is entry 1, expressed in 90 kHz ticks.
  EXPECT_EQ(zqapi_stream_tsindexer_first_pts(stream), 2040u * 90);
  fake_clock clock;
  // Installed after start, because the reader only exists once the stream has started.
  clock.install(static_cast<ts_zqapi_tsindexer *>(stream->shadow_context->tsindexer));
  std::size_t count = 0;
  bytes joined;
  while (count < 200) {
    ts_zqapi_stream_packet *packet = zqapi_stream_tsindexer_get_packet(stream);
    if (packet == nullptr) break;
    ++count;
    // The first packet is left out because it carries PAT and PMT in front of entry 0.
    if (count > 1) joined.insert(joined.end(), packet->data, packet->data + packet->size);
    // The stream offset advances to the end of each entry's 188 bytes.
    EXPECT_EQ(stream->offset, packet->offset + 188);
    stream->free_packet(stream, packet);
  }
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(stream->eos, 1);
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), s.stream.begin() + 188));
  ASSERT_EQ(zqapi_stream_tsindexer_seek_time(stream, "4.5"), 1);
  ts_zqapi_stream_packet *packet = zqapi_stream_tsindexer_get_packet(stream);
  ASSERT_NE(packet, nullptr);
  // Current is the tail after playing to the end, so the 4500 ms seek goes back to key 61 at 4440
  // ms, the latest key at or before it.
  EXPECT_EQ(packet->time_stamp, (2000u + 40 * 61) * 90);  // back from the end
  // The packet tag carries the entry's flag byte.
  EXPECT_EQ(packet->index_tag, 0x10u);
  stream->free_packet(stream, packet);
  // Rewind from there: the earlier key frames, then the end.
  ASSERT_EQ(zqapi_stream_tsindexer_scale(stream, -4), 1);
  std::vector<std::uint64_t> times;
  for (int n = 0; n < 20; ++n) {
    packet = zqapi_stream_tsindexer_get_packet(stream);
    if (packet == nullptr) break;
    EXPECT_EQ(packet->index_tag, 0x10u);
    times.push_back(packet->time_stamp / 90);
    stream->free_packet(stream, packet);
  }
  EXPECT_EQ(times, (std::vector<std::uint64_t>{2000 + 40 * 49, 2000 + 40 * 37, 2000 + 40 * 25, 2000 + 40 * 13,
                                                2000 + 40 * 1}));
  EXPECT_EQ(stream->eos, 1);
  // Five waits of 12 * 40 / 4 = 120 ms, counting the step from 61 to 49.
  EXPECT_EQ(clock.sleeps, (std::vector<std::int64_t>(5, 120)));  // 61 to 49 is paced too
  dmx_peer::report_recorder recorder;
  EXPECT_EQ(zqapi_stream_tsindexer_seek_time(stream, "x"), 0);
  EXPECT_TRUE(recorder.saw("can not set tsindexer seek time"));
  // The reader is closed before its context is deleted, and the context is cleared before the
  // stream is closed.
  zqapi_stream_tsindexer_close(stream->shadow_context);
  delete stream->shadow_context;
  stream->shadow_context = nullptr;
  zqapi_close_stream(stream);
}

// Through the engine's own start, get_packet, scale and seek_time: the
// source table sends "tsindexer" URLs to the index reader.
TEST_F(TsIndexer, TsindexerUrlPlaysAtScales) {
  const synthetic s = make_synthetic(dir_, 100);
  const std::string url = "tsindexer://" + s.path;
  ts_zqapi_stream *stream = zqapi_open_stream(url.c_str());
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream->start(stream), 1);
  // Closes the stream before failing, so a missing reader does not leak it.
  if (stream->shadow_context == nullptr || stream->shadow_context->tsindexer == nullptr) {
    zqapi_close_stream(stream);
    FAIL() << "tsindexer URL not served by the index reader";
  }
  fake_clock clock;
  clock.install(static_cast<ts_zqapi_tsindexer *>(stream->shadow_context->tsindexer));
  // Normal play for 30 entries, fast forward to the end (key frames 37 to
  // 97), rewind to the start (97 back to 1).
  struct row {
    int scale;
    std::size_t take;
    std::size_t blocks;
  } rows[] = {{1, 30, 30}, {4, 300, 6}, {-4, 300, 9}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.scale);
    if (r.scale != 1) {
      ASSERT_EQ(stream->scale(stream, r.scale, nullptr), 1);
    }
    std::size_t count = 0;
    for (std::size_t n = 0; n < r.take && stream->check_eos(stream) != 1; ++n) {
      ts_zqapi_stream_packet *packet = stream->get_packet(stream);
      if (packet != nullptr) ++count;
      stream->free_packet(stream, packet);
    }
    EXPECT_EQ(count, r.blocks);
  }
  stream->stop(stream);
  zqapi_close_stream(stream);
}

}  // namespace
