#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "source.zqapi/consumer.h"
#include "source.zqapi/stream.h"
#include "source.zqapi/vt.h"
#include "source/break.h"
#include "tests/support/stream_test_util.h"

namespace {

class ConsumerTest : public stream_test::captured {
 protected:
  void SetUp() override {
    stream_test::captured::SetUp();
    char name[] = "/tmp/zq_consumer_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    data_ = stream_test::pattern(300000, 4);
    std::ofstream(dir_ + "/data", std::ios::binary) << data_;
  }
  void TearDown() override {
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    stream_test::captured::TearDown();
  }
  std::string dir_;
  std::string data_;
};

struct sink {
  std::string bytes;
  std::size_t stop_after = SIZE_MAX;  // bytes
  int idles = 0;
  int idle_limit = -1;  // stop after this many idle calls
  bool raise_break = false;
};

t_zqapi_int take(void *context, ts_zqapi_stream *, const ts_zqapi_stream_packet *packet) {
  auto &s = *static_cast<sink *>(context);
  s.bytes.append(reinterpret_cast<const char *>(packet->data), packet->size);
  if (s.raise_break) corvex_set_global_break(1);
  return s.bytes.size() >= s.stop_after ? 0 : 1;
}

t_zqapi_int idle_none(void *, ts_zqapi_stream *) { return 1; }

t_zqapi_int idle(void *context, ts_zqapi_stream *) {
  auto &s = *static_cast<sink *>(context);
  ++s.idles;
  return s.idle_limit >= 0 && s.idles >= s.idle_limit ? 0 : 1;
}

// The same loop for a threaded source (file) and a direct one (file@seek):
// every byte in order and the end, a stop asked by the applet, the break flag.
TEST_F(ConsumerTest, EndsOnTheEndAStopOrTheBreak) {
  for (const std::string scheme : {"file://", "file@seek://"}) {
    SCOPED_TRACE(scheme);
    struct row {
      const char *what;
      sink s;
      t_zqapi_int outcome;
    } rows[] = {
        {"to the end", {}, def_zqapi_consume_end},
        {"stopped by the applet", {"", 1, 0, -1, false}, def_zqapi_consume_stopped},
        {"break", {"", SIZE_MAX, 0, -1, true}, def_zqapi_consume_break},
    };
    for (row &r : rows) {
      SCOPED_TRACE(r.what);
      ts_zqapi_stream *stream = zqapi_open_stream((scheme + dir_ + "/data").c_str());
      ASSERT_NE(stream, nullptr);
      ASSERT_EQ(stream->start(stream), 1);
      EXPECT_EQ(zqapi_consume_stream(stream, ts_zqapi_consumer{&r.s, take, idle, nullptr, 0}), r.outcome);
      if (r.outcome == def_zqapi_consume_end) {
        EXPECT_TRUE(r.s.bytes == data_);
      } else {
        EXPECT_FALSE(r.s.bytes.empty());
        EXPECT_EQ(data_.compare(0, r.s.bytes.size(), r.s.bytes), 0);
      }
      stream->stop(stream);
      zqapi_close_stream(stream);
      corvex_set_global_break(0);
    }
  }
}

// A callback may keep its packets: the loop then leaves them alone (under
// ASan a free by the loop shows as a use after free or a double free), and
// they stay whole until the callback frees them after the loop.
TEST_F(ConsumerTest, KeptPacketsAreLeftToTheCallback) {
  for (const std::string scheme : {"file://", "file@seek://"}) {
    SCOPED_TRACE(scheme);
    struct keeper {
      std::vector<ts_zqapi_stream_packet *> kept;
    } k;
    ts_zqapi_stream *stream = zqapi_open_stream((scheme + dir_ + "/data").c_str());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->start(stream), 1);
    const auto keep = [](void *context, ts_zqapi_stream *, const ts_zqapi_stream_packet *packet) -> t_zqapi_int {
      static_cast<keeper *>(context)->kept.push_back(const_cast<ts_zqapi_stream_packet *>(packet));
      return def_zqapi_consume_packet_kept;
    };
    EXPECT_EQ(zqapi_consume_stream(stream, ts_zqapi_consumer{&k, keep, idle_none, nullptr, 0}), def_zqapi_consume_end);
    std::string bytes;
    for (ts_zqapi_stream_packet *packet : k.kept) {
      bytes.append(reinterpret_cast<const char *>(packet->data), packet->size);
      packet->next = nullptr;
      stream->free_packet(stream, packet);
    }
    EXPECT_TRUE(bytes == data_);
    stream->stop(stream);
    zqapi_close_stream(stream);
  }
}

// A source that gives nothing yet: the loop waits (without spinning: a few
// idle calls per second at most) and the applet's idle work can end it.
TEST_F(ConsumerTest, WaitsOnASilentSourceAndCallsIdle) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int keep = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // a writer that never writes
  ASSERT_GE(keep, 0);
  ts_zqapi_stream *stream = zqapi_open_stream(fifo.c_str());
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream->start(stream), 1);
  sink s;
  s.idle_limit = 5;
  const std::int64_t start = corvex_monotonic_ms();
  EXPECT_EQ(zqapi_consume_stream(stream, ts_zqapi_consumer{&s, take, idle, nullptr, 0}), def_zqapi_consume_stopped);
  const std::int64_t took = corvex_monotonic_ms() - start;
  EXPECT_EQ(s.idles, 5);
  EXPECT_GE(took, 300);  // about 100 ms per wait
  EXPECT_LT(took, 3000);
  stream->stop(stream);
  zqapi_close_stream(stream);
  close(keep);
}

// Keys the loop does not act on itself go to the applet: with only "q" taken
// by the loop, "p" reaches the key callback, and "q" still ends the run.
struct key_log {
  std::string keys;
  int write_fd;
  int idles = 0;
};

// Bounds the test should the keys go astray: about 10 ms per wait.
t_zqapi_int give_up(void *context, ts_zqapi_stream *) { return ++static_cast<key_log *>(context)->idles < 500 ? 1 : 0; }

void log_key(void *context, ts_zqapi_stream *, char key) {
  auto &log = *static_cast<key_log *>(context);
  log.keys += key;
  // The next key is typed once this one was read: one key per read.
  if (log.keys.size() < 3) {
    EXPECT_EQ(write(log.write_fd, log.keys.size() == 1 ? "x" : "q", 1), 1);
  }
}

t_zqapi_int never(void *, ts_zqapi_stream *, const ts_zqapi_stream_packet *) { return 1; }

TEST_F(ConsumerTest, KeysItDoesNotTakeGoToTheApplet) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int keep = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // a writer that never writes
  ASSERT_GE(keep, 0);
  ts_zqapi_stream *stream = zqapi_open_stream(fifo.c_str());
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream->start(stream), 1);
  int keys_pipe[2];
  ASSERT_EQ(pipe(keys_pipe), 0);
  ts_zqapi_vt reader{};
  reader.fd = keys_pipe[0];
  reader.outer_fd = -1;
  key_log log{"", keys_pipe[1]};
  ts_zqapi_consumer consumer{&log, never, give_up, &reader, def_zqapi_consume_quit_key};
  consumer.key = log_key;
  ASSERT_EQ(write(keys_pipe[1], "p", 1), 1);
  const std::int64_t start = corvex_monotonic_ms();
  EXPECT_EQ(zqapi_consume_stream(stream, consumer), def_zqapi_consume_break);
  EXPECT_LT(corvex_monotonic_ms() - start, 3000);
  corvex_set_global_break(0);
  EXPECT_EQ(log.keys, "px");
  stream->stop(stream);
  zqapi_close_stream(stream);
  close(keys_pipe[0]);
  close(keys_pipe[1]);
  close(keep);
}

TEST_F(ConsumerTest, RefusesWhatItCannotRun) {
  sink s;
  EXPECT_EQ(zqapi_consume_stream(nullptr, ts_zqapi_consumer{&s, take, nullptr, nullptr, 0}),
            def_zqapi_consume_stopped);
  ts_zqapi_stream *stream = zqapi_open_stream((dir_ + "/data").c_str());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(zqapi_consume_stream(stream, ts_zqapi_consumer{&s, nullptr, nullptr, nullptr, 0}),
            def_zqapi_consume_stopped);
  zqapi_close_stream(stream);
}

// The -loop passes: which inputs are handed over, in which order, the
// status, and a pause only after a pass in which nothing was read and before
// another pass.
TEST(InputPasses, OrderStatusStopsAndPauses) {
  struct row {
    const char *name;
    t_zqapi_int64 loop;
    bool failure_ends_passes;
    std::string fails;    // inputs that fail
    std::string empty;    // inputs that read nothing
    int stop_at_call;     // the call (from 1) that asks to stop, 0 none
    std::string calls;    // the inputs handed over
    int status;
    bool pauses;
  } rows[] = {
      {"all read", 2, false, "", "", 0, "abab", 0, false},
      {"a failure ends the passes", 3, true, "b", "", 0, "ab", 1, false},
      {"a failure counts but passes go on", 3, false, "b", "", 0, "ababab", 1, false},
      {"stop ends everything at once", -1, false, "", "", 3, "aba", 0, false},
      {"stop after a failure in the pass", -1, false, "a", "", 2, "ab", 1, false},
      {"nothing read pauses before the next pass only", 2, false, "", "ab", 0, "abab", 0, true},
      {"one input read: no pause", 2, false, "", "a", 0, "abab", 0, false},
  };
  const std::vector<const char *> inputs = {"a", "b"};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string calls;
    const std::int64_t t0 = corvex_monotonic_ms();
    const int status = zqapi_run_input_passes(inputs, r.loop, r.failure_ends_passes, [&](const char *input) {
      calls += input;
      ts_zqapi_input_result result;
      result.failed = r.fails.find(input) != std::string::npos;
      result.read = r.empty.find(input) == std::string::npos;
      result.stop = r.stop_at_call != 0 && static_cast<int>(calls.size()) == r.stop_at_call;
      return result;
    });
    const std::int64_t took = corvex_monotonic_ms() - t0;
    EXPECT_EQ(calls, r.calls);
    EXPECT_EQ(status, r.status);
    if (r.pauses) {
      EXPECT_GE(took, def_zqapi_empty_pass_pause_ms - 50);
      EXPECT_LT(took, 2 * def_zqapi_empty_pass_pause_ms);
    } else {
      EXPECT_LT(took, def_zqapi_empty_pass_pause_ms / 2);
    }
  }
  // The break ends the passes before the next input.
  std::string calls;
  const int status = zqapi_run_input_passes(inputs, -1, false, [&](const char *input) {
    calls += input;
    corvex_set_global_break(1);
    return ts_zqapi_input_result{false, true, false};
  });
  corvex_set_global_break(0);
  EXPECT_EQ(calls, "a");
  EXPECT_EQ(status, 0);
}

}  // namespace
