/*
 * Tests the telnet receive filter and the escaping helpers in source/telnet_filter.h.
 * corvex_telnet_filter_push takes a chunk of wire bytes and keeps its state in a
 * ts_corvex_telnet_filter across calls. It writes the data bytes back into the same buffer,
 * returns how many it kept, and reports each complete window-size sub-negotiation through a
 * callback. Every case is pushed whole and in pieces of 1, 2, 3 and 7 bytes, so a command split
 * between receives must decode the same way. corvex_telnet_escape doubles each 255 in place; the
 * escape_into and escape_sent pair does the same step by step for sends that may go out only in
 * part.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "source/telnet_filter.h"

namespace {

struct decoded {
  std::string bytes;
  std::vector<std::pair<int, int>> windows;
};

// Window callback: the context is the decoded result, and each report is appended as a columns,
// rows pair.
void on_window(void *context, std::uint16_t columns, std::uint16_t rows) {
  static_cast<decoded *>(context)->windows.emplace_back(columns, rows);
}

// Pushes `wire` in pieces of `piece` bytes (0: one push), filtering in place
// the way the daemon does in its receive buffer.
decoded push(const std::string &wire, std::size_t piece = 0) {
  ts_corvex_telnet_filter filter;
  decoded d;
  std::string buffer = wire;
  auto *data = reinterpret_cast<std::uint8_t *>(buffer.data());
  const std::size_t step = piece == 0 ? wire.size() : piece;
  // The filter writes the kept bytes from data + at onward, so only the first kept bytes of each
  // piece are appended.
  for (std::size_t at = 0; at < wire.size(); at += step) {
    const std::size_t n = std::min(step, wire.size() - at);
    const std::size_t kept = corvex_telnet_filter_push(&filter, data + at, n, data + at, on_window, &d);
    EXPECT_LE(kept, n);
    d.bytes.append(buffer, at, kept);
  }
  return d;
}

std::string b(std::initializer_list<int> bytes) {
  std::string s;
  for (int c : bytes) s.push_back(static_cast<char>(c));
  return s;
}

// Telnet protocol bytes: IAC introduces a command, SB and SE bracket a sub-negotiation, and NAWS
// is the window-size option.
constexpr int IAC = 255, SB = 250, SE = 240, NAWS = 31;

struct filter_case {
  const char *name;
  std::string wire;
  std::string bytes;
  std::vector<std::pair<int, int>> windows;
};

TEST(TelnetFilter, CommandsDataAndWindowSizes) {
  // A sub-negotiation of option 33 with 200 data bytes, which the filter bounds and drops whole;
  // the text after SE must still pass.
  const std::string endless_sb = b({IAC, SB, 33}) + std::string(200, 'x') + b({IAC, SE}) + "ok";
  // Worked example: the bytes 0 80 0 24, read as two big-endian 16-bit values, give 80 columns and
  // 24 rows; in the doubled case 0, 255 and 1, 0 give 255 and 256.
  const std::vector<filter_case> cases = {
      {"plain text", "ls -l\t", "ls -l\t", {}},
      {"doubled 255 is one data byte", b({'a', IAC, IAC, 'b'}), b({'a', 255, 'b'}), {}},
      {"two doubled 255 in a row", b({IAC, IAC, IAC, IAC}), b({255, 255}), {}},
      {"NOP and AYT are two bytes", b({'e', 'c', IAC, 241, 'h', 'o', IAC, 246, '!'}), "echo!", {}},
      {"option verbs are three bytes", b({IAC, 253, 1, 'a', IAC, 251, 31, 'b', IAC, 252, 255, 'c', IAC, 254, 3}), "abc", {}},
      {"LFLOW sub-negotiation stays out", b({'a', IAC, SB, 33, 1, IAC, SE, 'b'}), "ab", {}},
      {"window size", b({IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE, 'z'}), "z", {{80, 24}}},
      {"a 255 in a size is doubled", b({IAC, SB, NAWS, 0, IAC, IAC, 1, 0, IAC, SE}), "", {{255, 256}}},
      {"0 x 0 and 65535 x 65535",
       b({IAC, SB, NAWS, 0, 0, 0, 0, IAC, SE, IAC, SB, NAWS, IAC, IAC, IAC, IAC, IAC, IAC, IAC, IAC, IAC, SE}),
       "",
       {{0, 0}, {65535, 65535}}},
      {"short window size is ignored", b({IAC, SB, NAWS, 0, 80, 0, IAC, SE, 'q'}), "q", {}},
      {"endless sub-negotiation is bounded and dropped", endless_sb, "ok", {}},
      {"command inside a sub-negotiation ends it", b({IAC, SB, NAWS, 0, 80, IAC, 241, 'k'}), "k", {}},
      {"CR NUL is CR", b({'a', '\r', 0, 'b'}), "a\rb", {}},
      {"CR LF is CR", "a\r\nb", "a\rb", {}},
      {"CR CR NUL", b({'\r', '\r', 0}), "\r\r", {}},
      {"NUL and LF alone pass", b({0, '\n', 'x'}), b({0, '\n', 'x'}), {}},
      {"command between CR and its NUL", b({'\r', IAC, 241, 0, 'x'}), "\rx", {}},
      {"lone IAC at the end waits", b({'a', IAC}), "a", {}},
  };
  for (const auto &c : cases) {
    // A piece of 0 means one push of the whole wire.
    for (std::size_t piece : {0u, 1u, 2u, 3u, 7u}) {
      const decoded d = push(c.wire, piece);
      EXPECT_EQ(d.bytes, c.bytes) << c.name << " in pieces of " << piece;
      EXPECT_EQ(d.windows, c.windows) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(TelnetFilter, WindowSizeSplitAcrossReceives) {
  ts_corvex_telnet_filter filter;
  decoded d;
  // The first push ends inside the NAWS sub-negotiation after one size byte, so no window is
  // reported until SE arrives with the second push.
  std::string first = b({'a', IAC, SB, NAWS, 0});
  std::string second = b({132, 0, 50, IAC, SE, 'b'});
  auto *p = reinterpret_cast<std::uint8_t *>(first.data());
  d.bytes.append(first, 0, corvex_telnet_filter_push(&filter, p, first.size(), p, on_window, &d));
  EXPECT_TRUE(d.windows.empty());
  p = reinterpret_cast<std::uint8_t *>(second.data());
  d.bytes.append(second, 0, corvex_telnet_filter_push(&filter, p, second.size(), p, on_window, &d));
  EXPECT_EQ(d.bytes, "ab");
  EXPECT_EQ(d.windows, (std::vector<std::pair<int, int>>{{132, 50}}));
}

TEST(TelnetFilter, EscapeDoublesEvery255InPlace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"abc", "abc"},
      {b({255}), b({255, 255})},
      {b({'a', 255, 'b', 255}), b({'a', 255, 255, 'b', 255, 255})},
      {b({255, 255, 255}), b({255, 255, 255, 255, 255, 255})},
  };
  for (const auto &[in, want] : cases) {
    // The buffer has as many spare bytes as input, enough if every byte is 255; the third argument
    // is its full capacity.
    std::string buffer = in + std::string(in.size(), '?');
    const std::size_t n =
        corvex_telnet_escape(reinterpret_cast<std::uint8_t *>(buffer.data()), in.size(), buffer.size());
    EXPECT_EQ(buffer.substr(0, n), want);
  }
}

// A sender escapes its data as it goes, in chunks of any room, and the
// network takes any part of each chunk: what arrives is the data with every
// 255 doubled, whole, in order, nothing twice.
TEST(TelnetFilter, EscapeAsSentSurvivesPartialSends) {
  const std::vector<std::string> inputs = {"", "abc", b({255}), b({'a', 255, 'b', 255}), b({255, 255, 255}),
                                           b({255, 'x', 255, 255, 'y', 'z', 255})};
  for (const std::string &in : inputs) {
    std::string want = in;
    want.resize(in.size() * 2);
    // The expected wire is the input escaped in one go, in a buffer with room for every byte to be
    // doubled.
    want.resize(corvex_telnet_escape(reinterpret_cast<std::uint8_t *>(want.data()), in.size(), want.size()));
    const auto *raw = reinterpret_cast<const std::uint8_t *>(in.data());
    for (std::size_t room = 2; room <= 7; ++room) {
      for (std::size_t take = 1; take <= 5; ++take) {
        std::string arrived;
        std::size_t done = 0;
        bool owed = false;
        // owed is carried from one round to the next. The loop ends once all input is finished and
        // nothing is owed, and guard stops it after 100 rounds.
        for (int guard = 0; guard < 100 && (done < in.size() || owed); ++guard) {
          std::uint8_t out[8];
          std::size_t taken = 0;
          // Escapes from the first unfinished input byte into out, making at most room bytes;
          // taken reports how many input bytes went into out.
          const std::size_t made = corvex_telnet_escape_into(raw + done, in.size() - done, owed, out, room, &taken);
          ASSERT_GT(made, 0U);
          ASSERT_LE(made, room);
          // The network takes at most take bytes of what was made.
          const std::size_t sent = std::min(made, take);
          arrived.append(reinterpret_cast<const char *>(out), sent);
          bool owed_after = false;
          // Given how many escaped bytes were sent, returns how many input bytes are finished and
          // sets owed_after for the next round.
          const std::size_t finished = corvex_telnet_escape_sent(raw + done, in.size() - done, owed, sent, &owed_after);
          ASSERT_LE(finished, taken);
          done += finished;
          owed = owed_after;
        }
        EXPECT_EQ(arrived, want) << "room " << room << ", " << take << " at a time";
      }
    }
  }
}

}  // namespace
