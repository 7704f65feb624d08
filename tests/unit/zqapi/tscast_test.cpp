#include "source.zqapi/tscast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "source.zqapi/buffer.h"
#include "tests/support/loopback.h"
#include "tests/support/pieces.h"
#include "tests/support/stream_test_util.h"

namespace {

using stream_test::captured;

constexpr t_zqapi_int64 k_start_us = 7000000;
constexpr std::uint64_t k_tick = 9000;  // 100 ms of a 90 kHz clock

// One 188-byte packet: an adaptation field when it carries a PCR or a
// discontinuity, the rest payload bytes that make each packet unique.
std::string packet(unsigned pid, unsigned serial, std::optional<std::uint64_t> pcr = {}, bool discontinuity = false) {
  std::string p(188, '\0');
  p[0] = 0x47;
  p[1] = static_cast<char>((pid >> 8) & 0x1F);
  p[2] = static_cast<char>(pid & 0xFF);
  std::size_t at = 4;
  if (pcr || discontinuity) {
    p[3] = static_cast<char>(0x30 | (serial & 0xF));
    const unsigned length = pcr ? 7 : 1;
    p[4] = static_cast<char>(length);
    p[5] = static_cast<char>((discontinuity ? 0x80 : 0) | (pcr ? 0x10 : 0));
    if (pcr) {
      const std::uint64_t base = *pcr & ((1ULL << 33) - 1);
      p[6] = static_cast<char>(base >> 25);
      p[7] = static_cast<char>(base >> 17);
      p[8] = static_cast<char>(base >> 9);
      p[9] = static_cast<char>(base >> 1);
      p[10] = static_cast<char>(((base & 1) << 7) | 0x7E);
      p[11] = 0;
    }
    at = 5 + length;
  } else {
    p[3] = static_cast<char>(0x10 | (serial & 0xF));
  }
  for (std::size_t k = at; k < 188; ++k) p[k] = static_cast<char>((serial * 31 + k) & 0xFF);
  p[at] = static_cast<char>(serial & 0xFF);
  p[at + 1] = static_cast<char>((serial >> 8) & 0xFF);
  return p;
}

// A burst: `plain` packets on `pid` and one closing packet carrying `pcr`.
std::string burst(unsigned pid, unsigned &serial, std::uint64_t pcr, unsigned plain = 4, bool discontinuity = false) {
  std::string out;
  for (unsigned k = 0; k < plain; ++k) out += packet(pid, serial++);
  out += packet(pid, serial++, pcr, discontinuity);
  return out;
}

// The same packets in 192-byte slots (a 4-byte time code in front).
std::string as_192(const std::string &packets) {
  std::string out;
  for (std::size_t at = 0; at + 188 <= packets.size(); at += 188) {
    out += std::string("\x12\x34\x56", 3) + static_cast<char>(at / 188);
    out += packets.substr(at, 188);
  }
  return out;
}

// The cast engine's clock and send, recorded: the clock moves only when the
// caster sleeps, each part is kept with the time it went out.
struct recorder {
  t_zqapi_int64 now = k_start_us;
  int destinations = 1;     // bytes reported sent = size x destinations
  int failing_after = -1;   // parts accepted before every send fails (-1 never)
  struct part {
    t_zqapi_int64 at;
    std::string bytes;
  };
  std::vector<part> parts;

  static t_zqapi_int64 read(void *c) { return static_cast<recorder *>(c)->now; }
  static t_zqapi_int sleep_until(void *c, t_zqapi_int64 deadline) {
    auto *r = static_cast<recorder *>(c);
    if (corvex_get_global_break() != 0) return 0;  // as the real sleep: cut short
    if (deadline > r->now) r->now = deadline;
    return 1;
  }
  static t_zqapi_int send(void *c, const void *data, t_zqapi_size size) {
    auto *r = static_cast<recorder *>(c);
    if (r->failing_after >= 0 && static_cast<int>(r->parts.size()) >= r->failing_after) return -1;
    r->parts.push_back({r->now, std::string(static_cast<const char *>(data), size)});
    return static_cast<t_zqapi_int>(size) * r->destinations;
  }

  std::string all() const {
    std::string out;
    for (const part &p : parts) out += p.bytes;
    return out;
  }
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> out;
    for (const part &p : parts) out.push_back(p.bytes.size());
    return out;
  }
  // Distinct send times, in milliseconds after the first send.
  std::vector<t_zqapi_int64> times_ms() const {
    std::vector<t_zqapi_int64> out;
    for (const part &p : parts) {
      const t_zqapi_int64 ms = (p.at - parts.front().at) / 1000;
      if (out.empty() || out.back() != ms) out.push_back(ms);
    }
    return out;
  }
};

ts_zqapi_tscast *open_recorded(recorder &r, t_zqapi_uint part_size = 0, t_zqapi_int verbosity = 0) {
  ts_zqapi_tscast *c = zqapi_open_tscast();
  if (c == nullptr) return nullptr;
  zqapi_set_tscast_seam(c, recorder::read, recorder::sleep_until, recorder::send, &r);
  c->part_size = part_size;
  c->verbosity = verbosity;
  return c;
}

// Casts `input` pushed in pieces, closes the caster; the last push result.
t_zqapi_int cast_all(recorder &r, const std::string &input, t_zqapi_uint part_size = 0,
                     support::cut how = support::cut(0), t_zqapi_int verbosity = 0) {
  ts_zqapi_tscast *c = open_recorded(r, part_size, verbosity);
  if (c == nullptr) return -2;
  t_zqapi_int result = 1;
  support::push_in_pieces(input, how, [&](const char *data, std::size_t n) {
    result = c->push(c, data, n);
    return result == 1;
  });
  zqapi_close_tscast(c);
  return result;
}

class TsCast : public captured {};

TEST_F(TsCast, OpenSetsUpA90kHzCastAndAddReportsTheEntry) {
  ts_zqapi_tscast *c = zqapi_open_tscast();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->verbosity, 0);
  EXPECT_EQ(c->part_size, 0U);
  EXPECT_EQ(c->ts, nullptr);
  EXPECT_EQ(c->pcr_buffer, nullptr);
  ASSERT_NE(c->stream_cast, nullptr);
  EXPECT_EQ(c->stream_cast->settings.time_stamp_rate, 90000U);
  EXPECT_EQ(c->stream_cast->settings.bit_rate, 0U);
  c->verbosity = 1;
  int port = loopback::free_port();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(c->add(c, "127.0.0.1", -1, target.c_str(), 2777, 3), 1);
  EXPECT_NE(console().find("tscast: [MESSAGE] add entry (bind_address=\"127.0.0.1\", bind_port=-1, remote_address=\"" +
                           target + "\", remote_port=2777, ttl=3\n"),
            std::string::npos)
      << console();
  EXPECT_EQ(c->add(c, nullptr, -1, "127.0.0.1:70000", 2777, -1), -1);
  EXPECT_EQ(c->stream_cast->node_count, 1);
  // A target without a port goes to 2777.
  EXPECT_EQ(c->add(c, nullptr, -1, "127.0.0.1", def_zqapi_tscast_remote_port, -1), 1);
  EXPECT_EQ(c->stream_cast->node_head->remote_port, 2777);
  EXPECT_EQ(zqapi_close_tscast(c), nullptr);
  EXPECT_EQ(zqapi_close_tscast(nullptr), nullptr);
  EXPECT_TRUE(asserted("s_tscast != ((struct ts_zqapi_tscast *)0)"));
}

// Parts hold whole packets, at most the part size; the short last part of a
// burst goes out like the others, and the count of destinations only
// multiplies what the engine reports.
TEST_F(TsCast, EveryPartOfABurstGoesOutIncludingTheShortLastOne) {
  struct row {
    const char *why;
    t_zqapi_uint part_size;
    int destinations;
    std::vector<std::size_t> sizes;
  } rows[] = {
      {"two-packet parts", 376, 1, {376, 376, 188, 376, 376, 188}},
      {"two destinations", 376, 2, {376, 376, 188, 376, 376, 188}},
      {"part cut down to whole packets", 1000, 3, {940, 940}},
      {"part smaller than a packet", 100, 1, {188, 188, 188, 188, 188, 188, 188, 188, 188, 188}},
      {"default part", 0, 1, {940, 940}},
  };
  unsigned serial = 0;
  const std::string input = burst(0x100, serial, 0) + burst(0x100, serial, k_tick);
  for (const row &r : rows) {
    SCOPED_TRACE(r.why);
    recorder rec;
    rec.destinations = r.destinations;
    EXPECT_EQ(cast_all(rec, input, r.part_size), 1);
    EXPECT_EQ(rec.sizes(), r.sizes);
    EXPECT_TRUE(rec.all() == input);
  }
  EXPECT_FALSE(asserted("s_send_bytes"));
}

TEST_F(TsCast, PartSizeSettingIsWholePacketsWithinADatagram) {
  const std::pair<t_zqapi_uint, t_zqapi_uint> rows[] = {
      {0, 0x3FE4}, {1, 188}, {187, 188}, {188, 188}, {375, 188}, {376, 376}, {1316, 1316}, {1400, 1316},
      {65507, 65424}, {70000, 65424}, {0xFFFFFFFFu, 65424},
  };
  for (const auto &[setting, size] : rows) EXPECT_EQ(zqapi_tscast_part_size(setting), size) << setting;
  EXPECT_EQ(0x3FE4 % 188, 0);
}

// A destination that fails is the engine's to report; the cast goes on while
// one takes the part, and stops when none does.
TEST_F(TsCast, CastStopsOnlyWhenNoDestinationTakesAPart) {
  unsigned serial = 0;
  const std::string input = burst(0x100, serial, 0) + burst(0x100, serial, k_tick) + burst(0x100, serial, 2 * k_tick);
  recorder rec;
  rec.failing_after = 1;
  EXPECT_EQ(cast_all(rec, input, 376), -1);
  EXPECT_EQ(rec.parts.size(), 1U);
  EXPECT_TRUE(asserted("s_send_bytes == ((__t_zqapi_ssize__)(s_part_size * "
                       "((__t_zqapi_size__)s_tscast->stream_cast->info->node_count)))"));
}

// Packets after the last PCR are sent at close, when the stream's rate says
// they are due, and a stream too short for the packet size probe still goes.
TEST_F(TsCast, TailAfterTheLastPcrIsSentAtClose) {
  unsigned serial = 0;
  std::string tail;
  for (int k = 0; k < 3; ++k) tail += packet(0x100, serial++);
  const std::string input = burst(0x100, serial, 0) + burst(0x100, serial, k_tick) + tail;
  recorder rec;
  EXPECT_EQ(cast_all(rec, input, 376), 1);
  EXPECT_TRUE(rec.all() == input);
  // 3 packets at 5 packets per 100 ms.
  EXPECT_EQ(rec.times_ms(), (std::vector<t_zqapi_int64>{0, 100, 160}));

  struct row {
    const char *why;
    std::string input;
  } rows[] = {
      {"one packet", packet(0x100, 1)},
      {"two packets and garbage", "xyz" + packet(0x100, 1) + packet(0x101, 2) + "\x47\x01"},
      {"three packets in 192-byte slots", as_192(packet(0x100, 1) + packet(0x100, 2) + packet(0x100, 3))},
      {"no PCR at all", burst(0x100, serial, 0, 10).substr(0, 10 * 188)},
      // Adaptation field control 0 (reserved): no payload by the header, but
      // the whole packet is still part of the stream.
      {"reserved adaptation field control", [] {
         std::string p = packet(0x100, 1) + packet(0x100, 2) + packet(0x100, 3) + packet(0x100, 4);
         p[3] = 0x00;
         p[188 + 3] = 0x01;
         return p;
       }()},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.why);
    recorder short_rec;
    EXPECT_EQ(cast_all(short_rec, r.input), 1);
    std::string expected;
    for (std::size_t at = r.input.find('\x47'); at != std::string::npos && at + 188 <= r.input.size();) {
      expected += r.input.substr(at, 188);
      at = r.input.find('\x47', at + 188);
    }
    EXPECT_TRUE(short_rec.all() == expected) << short_rec.all().size() << " of " << expected.size();
  }
}

// One PID paces: the first that carries a PCR.  A second program's PCRs on
// another clock neither close bursts nor move the time line.
TEST_F(TsCast, PacesByTheFirstPidThatCarriesAPcr) {
  unsigned serial = 0;
  std::string input;
  for (int k = 0; k < 4; ++k) {
    input += burst(0x100, serial, static_cast<std::uint64_t>(k) * k_tick);
    // The other program: a clock 3 hours ahead, PCRs between ours.
    input += packet(0x200, serial++, 972000000ULL + static_cast<std::uint64_t>(k) * k_tick / 2);
  }
  recorder rec;
  EXPECT_EQ(cast_all(rec, input, 0, support::cut(0), 100000), 1);
  EXPECT_TRUE(rec.all() == input);
  EXPECT_EQ(rec.times_ms(), (std::vector<t_zqapi_int64>{0, 100, 200, 300, 316}));
  EXPECT_FALSE(asserted("resync clock"));
  const std::string out = console();
  EXPECT_NE(out.find("tscast: [MESSAGE] ts casting pid=256(0100H), PCR=00002328H, pcr_buffered=1128 bytes (offset=940)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("ts casting pid=512"), std::string::npos);
}

// The time line follows the pacing PID's clock over the 33-bit wrap and
// continues at the stream's rate over a discontinuity (announced or not, on
// the PCR's own packet or ahead of it), without the cast clock's resync
// pause and without sending seconds of data at once.
TEST_F(TsCast, TimeLineRunsOnOverWrapAndDiscontinuities) {
  constexpr std::uint64_t k_wrap = 1ULL << 33;
  struct pcr {
    std::uint64_t base;
    bool discontinuity = false;
    bool announced_before = false;
  };
  struct row {
    const char *why;
    std::vector<pcr> pcrs;
  } rows[] = {
      {"steady", {{0}, {k_tick}, {2 * k_tick}, {3 * k_tick}, {4 * k_tick}}},
      {"33-bit wrap", {{k_wrap - 2 * k_tick}, {k_wrap - k_tick}, {0}, {k_tick}, {2 * k_tick}}},
      {"wrap between PCRs", {{k_wrap - k_tick / 2}, {k_tick / 2}, {k_tick * 3 / 2}, {k_tick * 5 / 2}, {k_tick * 7 / 2}}},
      {"announced discontinuity", {{0}, {k_tick}, {5000000, true}, {5000000 + k_tick}, {5000000 + 2 * k_tick}}},
      {"announced ahead of the PCR", {{0}, {k_tick}, {300, false, true}, {300 + k_tick}, {300 + 2 * k_tick}}},
      {"recordings end to end: back", {{900000}, {900000 + k_tick}, {100}, {100 + k_tick}, {100 + 2 * k_tick}}},
      {"recordings end to end: ahead", {{0}, {k_tick}, {90000000}, {90000000 + k_tick}, {90000000 + 2 * k_tick}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.why);
    unsigned serial = 0;
    std::string input;
    for (const pcr &p : r.pcrs) {
      if (p.announced_before) {
        input += packet(0x100, serial++, {}, true);
        input += burst(0x100, serial, p.base, 3);
      } else {
        input += burst(0x100, serial, p.base, 4, p.discontinuity);
      }
    }
    recorder rec;
    EXPECT_EQ(cast_all(rec, input), 1);
    EXPECT_TRUE(rec.all() == input);
    EXPECT_EQ(rec.times_ms(), (std::vector<t_zqapi_int64>{0, 100, 200, 300, 400}));
    EXPECT_FALSE(asserted("resync clock"));
  }
}

// When the pacing PID stops carrying PCRs (its program ended) while another
// clock runs on, the cast goes on paced by that one.
TEST_F(TsCast, PacingMovesToAnotherPidWhenItsPcrsStop) {
  unsigned serial = 0;
  std::string input = burst(0x100, serial, 0) + burst(0x100, serial, k_tick);
  for (int k = 0; k < 10; ++k) input += burst(0x200, serial, 5555555 + static_cast<std::uint64_t>(k) * k_tick);
  recorder rec;
  EXPECT_EQ(cast_all(rec, input, 0, support::cut(0), 1), 1);
  EXPECT_TRUE(rec.all() == input);
  EXPECT_NE(console().find("no PCR on pid=256(0100H) any more, pacing by pid=512(0200H)"), std::string::npos);
  // Half a second of the other clock (six of its bursts) goes out at the
  // stream's rate, then every burst at its PCR.
  EXPECT_EQ(rec.times_ms(), (std::vector<t_zqapi_int64>{0, 100, 700, 800, 900, 1000, 1100}));
}

// A stream without PCRs is held to 4 MiB: then the cast of it fails with
// nothing sent and the buffer emptied.
TEST_F(TsCast, StreamWithoutPcrOverflowsAtFourMebibytes) {
  recorder rec;
  ts_zqapi_tscast *c = open_recorded(rec);
  ASSERT_NE(c, nullptr);
  std::string chunk;
  unsigned serial = 0;
  for (int k = 0; k < 7; ++k) chunk += packet(0x100, serial++);
  t_zqapi_int result = 1;
  t_zqapi_size pushed = 0;
  while (result == 1 && pushed < 2 * def_zqapi_tscast_max_pcr_buffer) {
    result = c->push(c, chunk.data(), chunk.size());
    pushed += chunk.size();
  }
  EXPECT_EQ(result, -1);
  EXPECT_GE(pushed, def_zqapi_tscast_max_pcr_buffer);
  EXPECT_LT(pushed, def_zqapi_tscast_max_pcr_buffer + chunk.size() + 1316);
  EXPECT_TRUE(asserted("overflow pcr_buffer"));
  EXPECT_EQ(zqapi_get_buffer_size(c->pcr_buffer), 0U);
  zqapi_close_tscast(c);
  EXPECT_TRUE(rec.parts.empty());
}

// A parser's rule: the same input in one piece, byte by byte or in datagrams
// gives the same parts at the same times; 192-byte slots go out without
// their prefix.
TEST_F(TsCast, PiecesAndSlotSizesGiveTheSameParts) {
  unsigned serial = 0;
  std::string input;
  for (int k = 0; k < 6; ++k) input += burst(0x100 + k % 2 * 0x10, serial, static_cast<std::uint64_t>(k) * k_tick, 6);
  input += packet(0x100, serial++);
  recorder whole;
  ASSERT_EQ(cast_all(whole, input, 1316), 1);
  ASSERT_TRUE(whole.all() == input);
  for (const std::string &form : {input, as_192(input)}) {
    for (std::size_t piece : support::k_piece_sizes) {
      SCOPED_TRACE(testing::Message() << "slot " << (form.size() == input.size() ? 188 : 192) << ", piece " << piece);
      recorder rec;
      EXPECT_EQ(cast_all(rec, form, 1316, support::cut(piece)), 1);
      EXPECT_EQ(rec.sizes(), whole.sizes());
      EXPECT_TRUE(rec.all() == input);
      EXPECT_EQ(rec.times_ms(), whole.times_ms());
    }
  }
}

// One push larger than the demultiplexer's packet queue: fed to it in
// slices, nothing is dropped.
TEST_F(TsCast, OneHugePushLosesNothing) {
  unsigned serial = 0;
  std::string input;
  for (std::uint64_t k = 0; input.size() < 10u * 1024 * 1024; ++k) input += burst(0x100, serial, k * k_tick / 10, 9);
  recorder rec;
  EXPECT_EQ(cast_all(rec, input), 1);
  EXPECT_TRUE(rec.all() == input) << rec.all().size() << " of " << input.size();
  EXPECT_FALSE(asserted("buffer overflow"));
}

// Ctrl-C during a cast: what is left stays unsent and close says how much.
TEST_F(TsCast, BreakLeavesTheRestAndCloseReportsIt) {
  unsigned serial = 0;
  const std::string input = burst(0x100, serial, 0) + burst(0x100, serial, k_tick) + packet(0x100, serial++);
  recorder rec;
  ts_zqapi_tscast *c = open_recorded(rec, 0, 100000);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->push(c, input.data(), 5 * 188), 1);
  corvex_set_global_break(1);
  EXPECT_EQ(c->push(c, input.data() + 5 * 188, input.size() - 5 * 188), 1);
  zqapi_close_tscast(c);
  EXPECT_EQ(rec.parts.size(), 1U);
  EXPECT_NE(console().find("tscast: [MESSAGE] remain pcr buffer size is 1128 bytes\n"), std::string::npos) << console();
}

}  // namespace
