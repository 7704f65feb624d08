/*
 * Exercises the stream engine through plain and seekable files, FIFOs, a user-registered service
 * and sources it cannot open. Each test opens a stream from a URL, may set limits such as
 * packet_size, byte_limit or packet_limit, starts it with start() (a service thread) or
 * zqapi_stream_start_in_caller, reads it with the shared drain helper and closes it. The
 * StreamEngine fixture gives every test a fresh temporary directory and the captured console and
 * assertion text. Tests check byte-exact delivery, packet offsets, end of stream, seeking,
 * pausing, queue limits, and that each failure shows up as a stream error or an asserted message.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/stream_test_util.h"
#include "tests/support/files.h"

namespace {

using stream_test::captured;
using stream_test::drain;
using stream_test::pattern;

class StreamEngine : public captured {
 protected:
  void SetUp() override {
    captured::SetUp();
    // Every test gets its own directory, so FIFO and file names can repeat across tests; TearDown
    // removes it and fails the test if rm -rf does not exit with status 0.
    dir_ = support::temp_dir();
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    captured::TearDown();
  }
  std::string file(const std::string &name, const std::string &data) {
    std::string path = dir_ + "/" + name;
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
    // before the path is returned; a stream opened on the path afterwards sees the whole file.
    // Binary mode keeps every byte of the pattern as written.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  std::string dir_;
};

TEST_F(StreamEngine, FileSourcesDeliverEveryByteInOrder) {
  // 3 × 32768 + 1000 = 99304 bytes, so 32768-byte packets give three full packets at offsets 0,
  // 32768 and 65536 and a 1000-byte tail at 98304, as the loop below checks.
  const std::string data = pattern(3 * 32768 + 1000);
  const std::string path = file("a.bin", data);
  // A plain file started in the caller reads as file@seek does.
  struct row {
    std::string url;
    bool in_caller;
    // direct means the stream reads through shadow_context with no service, and is expected for
    // file@seek (in either letter case) and for every row started in the caller; the other rows
    // expect a service thread.
    bool direct;
  } rows[] = {{path, false, false},
              {"file://" + path, false, false},
              {"file@seek://" + path, false, true},
              {"FILE@SEEK://" + path, false, true},
              {path, true, true},
              {"file://" + path, true, true},
              {"file@seek://" + path, true, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.url + (r.in_caller ? " in caller" : ""));
    ts_zqapi_stream *s = zqapi_open_stream(r.url.c_str());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(r.in_caller ? zqapi_stream_start_in_caller(s) : s->start(s), 1);
    // shadow_context and service are checked as opposites, so exactly one read path is expected to
    // exist after start.
    EXPECT_EQ(s->shadow_context != nullptr, r.direct);
    EXPECT_EQ(s->service != nullptr, !r.direct);
    auto c = drain(s);
    EXPECT_TRUE(c.ended);
    EXPECT_EQ(c.bytes, data);
    ASSERT_EQ(c.packets.size(), 4U);
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      EXPECT_EQ(c.packets[i].offset, i * 32768);
      EXPECT_EQ(c.packets[i].size, i < 3 ? 32768U : 1000U);
    }
    EXPECT_EQ(s->get_total_size(s), data.size());
    EXPECT_EQ(s->get_offset(s), data.size());
    EXPECT_EQ(s->seekable, 1);
    EXPECT_EQ(zqapi_get_stream_error(s), 0);
    // zqapi_close_stream is expected to return nullptr here, after a stream that ended without
    // error.
    EXPECT_EQ(zqapi_close_stream(s), nullptr);
  }
}

// A full queue holds the file service back until the consumer has taken half
// of it; it must then be woken at once (not on its next time-out) and refill.
// The limits are tiny so that the service waits for room some 64 times:
// woken only by its time-outs that would take over 6 s.
TEST_F(StreamEngine, FullQueueRefillsAsSoonAsHalfIsTaken) {
  // 512 KiB plus 7 gives 128 packets of 4096 bytes and a 7-byte last packet. Each row holds the
  // queue to two packets, once through byte_limit (2 × 4096) and once through packet_limit.
  const std::string data = pattern(512 * 1024 + 7, 5);
  const std::string path = file("full.bin", data);
  struct row {
    t_zqapi_uint byte_limit;
    t_zqapi_int packet_limit;
  } rows[] = {{2 * 4096, -1}, {0, 2}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.packet_limit);
    ts_zqapi_stream *s = zqapi_open_stream(path.c_str());
    s->packet_size = 4096;
    s->byte_limit = r.byte_limit;
    s->packet_limit = r.packet_limit;
    ASSERT_EQ(s->start(s), 1);
    const std::int64_t t0 = corvex_monotonic_ms();
    auto c = drain(s, 10000);
    // Three seconds is half the six seconds that the header comment gives for a service woken only
    // by its time-outs.
    EXPECT_LT(corvex_monotonic_ms() - t0, 3000);
    EXPECT_TRUE(c.ended);
    EXPECT_EQ(c.bytes, data);
    zqapi_close_stream(s);
  }
}

TEST_F(StreamEngine, EmptyFileEndsAtOnceAndStartOffsetIsHonoured) {
  ts_zqapi_stream *s = zqapi_open_stream(file("empty", "").c_str());
  ASSERT_EQ(s->start(s), 1);
  auto c = drain(s);
  EXPECT_TRUE(c.ended);
  EXPECT_TRUE(c.bytes.empty());
  zqapi_close_stream(s);

  const std::string data = pattern(5000);
  // The offset is set before start on both a threaded plain file and a direct file@seek source;
  // the first packet must report offset 1000, not 0.
  for (std::string url : {file("b", data), "file@seek://" + dir_ + "/b"}) {
    s = zqapi_open_stream(url.c_str());
    zqapi_set_stream_offset(s, 1000);
    ASSERT_EQ(s->start(s), 1);
    c = drain(s);
    EXPECT_EQ(c.bytes, data.substr(1000)) << url;
    ASSERT_FALSE(c.packets.empty());
    EXPECT_EQ(c.packets[0].offset, 1000U);
    zqapi_close_stream(s);
  }
}

TEST_F(StreamEngine, CheckEosWaitsForTheQueueToEmpty) {
  ts_zqapi_stream *s = zqapi_open_stream(file("c", pattern(100)).c_str());
  ASSERT_EQ(s->start(s), 1);
  // wait_stream returns 1 once a packet is available; the 100-byte file fits in one packet.
  ASSERT_EQ(zqapi_wait_stream(s, 2000), 1);
  // The whole file is one packet: the source has ended while it is queued.
  const std::int64_t until = corvex_monotonic_ms() + 2000;
  // Spins, taking the stream lock each time, until the service has set eos, so the next checks run
  // with the source ended but its packet still queued.
  while (corvex_monotonic_ms() < until) {
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->eos == 1) break;
  }
  EXPECT_EQ(s->get_packet_count(s), 1);
  // check_eos reports 0 while a packet is still queued even though eos is 1, and reports 1 only
  // after that last packet is freed.
  EXPECT_EQ(s->check_eos(s), 0);
  s->free_packet(s, s->get_packet(s));
  EXPECT_EQ(s->check_eos(s), 1);
  zqapi_close_stream(s);
}

TEST_F(StreamEngine, SeekOnThreadedFileDropsQueueAndReadsFromNewOffset) {
  const std::string data = pattern(64 * 4096);
  ts_zqapi_stream *s = zqapi_open_stream(file("d", data).c_str());
  s->packet_size = 4096;
  // With two queued packets the service is blocked when the seeks arrive, so each seek has to drop
  // the queued packets and wake it.
  s->packet_limit = 2;  // the service stalls with two queued packets
  ASSERT_EQ(s->start(s), 1);
  ASSERT_EQ(zqapi_wait_stream(s, 2000), 1);
  // The targets go forward, back to 7 (not a multiple of 4096) and forward again; drain stops
  // after about 3 × 4096 bytes, and the bytes are compared with the file at the target.
  for (t_zqapi_uint64 target : {100000ULL, 7ULL, 250000ULL}) {
    ASSERT_EQ(s->seek(s, target), 1);
    auto c = drain(s, 3000, 3 * 4096);
    ASSERT_FALSE(c.packets.empty());
    EXPECT_EQ(c.packets[0].offset, target);
    EXPECT_EQ(c.bytes, data.substr(target, c.bytes.size()));
  }
  zqapi_close_stream(s);
}

// A service parked after the end must see a seek: the range asked for is
// delivered and the end comes after it, whether the end was reached before
// the seek or is reached while it happens.
TEST_F(StreamEngine, SeekOnThreadedFileAfterEndRestartsTheService) {
  struct row {
    std::size_t size;
    t_zqapi_uint64 target;
  } rows[] = {{9, 4}, {9, 0}, {100000, 99990}, {100000, 5}};
  for (const row &r : rows) {
    const std::string data = pattern(r.size);
    ts_zqapi_stream *s = zqapi_open_stream(("file://" + file("f", data)).c_str());
    ASSERT_EQ(s->start(s), 1);
    auto c = drain(s);  // to the end: the service now idles
    ASSERT_TRUE(c.ended);
    EXPECT_EQ(c.bytes, data);
    ASSERT_EQ(s->seek(s, r.target), 1);
    c = drain(s);
    EXPECT_TRUE(c.ended) << r.size << "@" << r.target;
    EXPECT_EQ(c.bytes, data.substr(r.target)) << r.size << "@" << r.target;
    EXPECT_EQ(zqapi_get_stream_error(s), 0);
    zqapi_close_stream(s);
  }
  // The end of the old position races with the seek: repeat the seek right
  // after start, when the service may be reading the last block.
  const std::string data = pattern(9);
  // Two hundred runs give the seek issued right after start many chances to land while the service
  // reads the 9-byte file's only block.
  for (int i = 0; i < 200; ++i) {
    ts_zqapi_stream *s = zqapi_open_stream(("file://" + file("g", data)).c_str());
    ASSERT_EQ(s->start(s), 1);
    ASSERT_EQ(s->seek(s, 4), 1);
    auto c = drain(s);
    ASSERT_TRUE(c.ended);
    ASSERT_EQ(c.bytes, data.substr(4)) << "run " << i;
    zqapi_close_stream(s);
  }
}

TEST_F(StreamEngine, SeekOnDirectFileAndAfterEnd) {
  const std::string data = pattern(10000);
  ts_zqapi_stream *s = zqapi_open_stream(("file@seek://" + file("e", data)).c_str());
  // debug_level 1 makes the seek print the message checked below.
  s->debug_level = 1;
  ASSERT_EQ(s->start(s), 1);
  auto c = drain(s);
  EXPECT_TRUE(c.ended);
  ASSERT_EQ(s->seek(s, 9000), 1);
  EXPECT_NE(console().find("stream: [MESSAGE] seek to 9000\n"), std::string::npos);
  c = drain(s);
  EXPECT_EQ(c.bytes, data.substr(9000));
  ASSERT_EQ(s->seek(s, 100), 1);
  // A direct source has no service; after the seek, wait_stream returns 1 because a packet can be
  // made when it is asked for.
  EXPECT_EQ(zqapi_wait_stream(s, 1000), 1) << "a running direct source makes packets on demand";
  EXPECT_EQ(s->pause(s, nullptr), 1);
  EXPECT_EQ(s->get_packet(s), nullptr);
  // Paused, there is nothing to make: the consumer's wait really waits
  // instead of sending it round its loop at full speed.
  const std::int64_t before = corvex_monotonic_ms();
  // While paused, wait_stream must return 0 and take about its full 60 ms; the 50 ms bound allows
  // timer slack.
  EXPECT_EQ(zqapi_wait_stream(s, 60), 0);
  EXPECT_GE(corvex_monotonic_ms() - before, 50);
  EXPECT_EQ(s->resume(s), 1);
  // scale is not supported on a direct file source: it returns 0 and asserts the message checked
  // next.
  EXPECT_EQ(s->scale(s, 2, nullptr), 0);
  EXPECT_TRUE(asserted("seek file mode is not supported scale"));
  zqapi_close_stream(s);
}

TEST_F(StreamEngine, SeekFileOnFifoFallsBackToFileService) {
  // Also a FIFO named plainly and started in the caller.
  for (const bool in_caller : {false, true}) {
    SCOPED_TRACE(in_caller);
    const std::string path = dir_ + (in_caller ? "/fifo_plain" : "/fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const std::string data = pattern(100000);
    // In the non-caller row a FIFO named with file@seek must fall back to the file service; in the
    // caller row a plain path is started in the caller, which for a regular file reads directly.
    ts_zqapi_stream *s = zqapi_open_stream((in_caller ? path : "file@seek://" + path).c_str());
    s->debug_level = 1;
    ASSERT_EQ(in_caller ? zqapi_stream_start_in_caller(s) : s->start(s), 1);
    EXPECT_NE(console().find("stream: [MESSAGE] disable seek file (change to file service)\n"), std::string::npos);
    EXPECT_EQ(s->shadow_context, nullptr);
    ASSERT_NE(s->service, nullptr);
    std::thread writer([&] {
      int fd = open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      // Slow writer: the reader sees idle polls and must not end on them.
      ASSERT_EQ(write(fd, data.data(), 50000), 50000);
      usleep(300000);
      ASSERT_EQ(write(fd, data.data() + 50000, 50000), 50000);
      close(fd);
    });
    auto c = drain(s, 5000);
    writer.join();
    EXPECT_TRUE(c.ended);
    EXPECT_EQ(c.bytes, data);
    // A FIFO cannot seek, so seekable is 0 after the fallback.
    EXPECT_EQ(s->seekable, 0);
    zqapi_close_stream(s);
  }
}

TEST_F(StreamEngine, ReadErrorAndMissingFileAreFailures) {
  // A directory opens, so start succeeds; the failure comes later from the read, which ends the
  // stream with error 1.
  ts_zqapi_stream *s = zqapi_open_stream(dir_.c_str());  // a directory: read fails with EISDIR
  ASSERT_EQ(s->start(s), 1);
  auto c = drain(s);
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(zqapi_get_stream_error(s), 1);
  zqapi_close_stream(s);

  s = zqapi_open_stream((dir_ + "/missing").c_str());
  // A missing file fails at start: the open fails and no service is created, as the two assertions
  // show.
  EXPECT_EQ(s->start(s), 0);
  EXPECT_TRUE(asserted("can not open file [uri=" + dir_ + "/missing]"));
  EXPECT_TRUE(asserted("s_stream->service != __zqapi_null__"));
  zqapi_close_stream(s);
}

TEST_F(StreamEngine, StartAfterSetUriForgetsTheOldSource) {
  const std::string a = pattern(70000, 1), b = pattern(5000, 2);
  ts_zqapi_stream *s = zqapi_open_stream(file("a", a).c_str());
  // With one queued packet the first service stalls on file a, so stop and start after set_uri
  // must drop it; only b's bytes and b's size may appear.
  s->packet_limit = 1;
  ASSERT_EQ(s->start(s), 1);
  ASSERT_EQ(zqapi_wait_stream(s, 2000), 1);
  ASSERT_EQ(s->set_uri(s, file("b", b).c_str()), 1);
  ASSERT_EQ(s->stop(s), 1);
  ASSERT_EQ(s->start(s), 1);
  auto c = drain(s);
  EXPECT_EQ(c.bytes, b);
  EXPECT_EQ(s->get_total_size(s), b.size());
  zqapi_close_stream(s);
}

// Counts calls so the test can check the user service ran exactly once.
t_zqapi_int g_user_calls = 0;
t_zqapi_int user_service(ts_zqapi_stream_service *service, ts_zqapi_stream *stream) {
  ++g_user_calls;
  {
    // The packet is built, queued and eos set under the stream lock; the service is acknowledged
    // and idled only after the lock is released.
    std::lock_guard<std::mutex> guard(stream->lock);
    ts_zqapi_stream_packet *p = stream->new_packet(stream, "inbr!", 5);
    p->content_type = 42;
    zqapi_stream_append_locked(stream, p);
    stream->eos = 1;
  }
  zqapi_ack_stream_service(service);
  zqapi_stream_idle_after_end(service, stream);
  return 0;
}

TEST_F(StreamEngine, UserServicesComeFirst) {
  ts_zqapi_stream *s = zqapi_open_stream("inbr://channel/7");
  // A high debug level prints the service selection line checked below.
  s->debug_level = 100000;
  // A null handler is refused with -1 and an assertion; the second call with a handler succeeds.
  EXPECT_EQ(s->add_user_service(s, "inbr", nullptr, "stream_inbr", nullptr), -1);
  EXPECT_TRUE(asserted("s_service_handler != ((__t_zqapi_stream_service_handler__)0)"));
  ASSERT_EQ(s->add_user_service(s, "inbr", nullptr, "stream_inbr", user_service), 1);
  ASSERT_EQ(s->start(s), 1);
  auto c = drain(s);
  EXPECT_EQ(c.bytes, "inbr!");
  ASSERT_EQ(c.packets.size(), 1U);
  EXPECT_EQ(c.packets[0].content_type, 42U);
  EXPECT_EQ(g_user_calls, 1);
  EXPECT_NE(console().find("select user service.\33[0m (type=\"inbr\", sub_type=\"\", service_name=\"stream_inbr\")"),
            std::string::npos);
  zqapi_close_stream(s);
  // Even a scheme of the table is taken over by a user service.
  s = zqapi_open_stream("file:///nonexistent");
  s->add_user_service(s, "file", "", "mine", user_service);
  ASSERT_EQ(s->start(s), 1);
  EXPECT_EQ(drain(s).bytes, "inbr!");
  zqapi_close_stream(s);
}

TEST_F(StreamEngine, SourcesOfOtherBuildsFailClearly) {
  // https has no TLS here: it fails before any name is looked up or byte sent.
  for (const char *url : {"https://h/x"}) {
    ts_zqapi_stream *s = zqapi_open_stream(url);
    EXPECT_EQ(s->start(s), 0) << url;
    // After the failed start the stream already reports its end, and the error flag is 1.
    EXPECT_EQ(s->check_eos(s), 1) << url;
    EXPECT_EQ(zqapi_get_stream_error(s), 1) << url;
    zqapi_close_stream(s);
  }
  EXPECT_TRUE(asserted("https is not supported (no TLS in this build) [uri=https://h/x]"));
}

TEST_F(StreamEngine, NullStreamAndUnsupportedOperations) {
  EXPECT_EQ(zqapi_open_stream(nullptr), nullptr);
  // "x" still gives a stream; the calls below show which operations it does not support and what
  // they return.
  ts_zqapi_stream *s = zqapi_open_stream("x");
  EXPECT_EQ(s->get_packet_count(nullptr), 0);
  EXPECT_TRUE(asserted("s_stream != ((struct ts_zqapi_stream *)0)"));
  EXPECT_EQ(s->seek(s, 5), 0);
  EXPECT_TRUE(asserted("not supported seek"));
  EXPECT_EQ(s->get_first_pts(s), 0U);
  EXPECT_EQ(s->get_last_pts(s), 0U);
  EXPECT_EQ(s->get_duration_pts(s), 0U);
  EXPECT_TRUE(asserted("not supported - get first pts"));
  EXPECT_TRUE(asserted("not supported - get duration pts"));
  EXPECT_EQ(s->scale(s, 1, nullptr), 0);
  EXPECT_TRUE(asserted("not supported scale"));
  // A null data pointer with size 4 yields four zero bytes; size 0 yields a packet whose data is
  // nullptr. The second packet is linked through next before free_packet is called on the first.
  ts_zqapi_stream_packet *p = s->new_packet(s, nullptr, 4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p->data), 4), std::string(4, '\0'));
  p->next = s->new_packet(s, nullptr, 0);
  EXPECT_EQ(p->next->data, nullptr);
  EXPECT_EQ(s->free_packet(s, p), nullptr);
  zqapi_close_stream(s);
}

TEST_F(StreamEngine, CloseWhileServiceStallsIsPrompt) {
  const std::string path = dir_ + "/fifo2";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // O_RDWR opens the FIFO without waiting for a reader and keeps a writer open, so the stream sees
  // no end of file and the service stays blocked.
  int keep = open(path.c_str(), O_RDWR);  // a writer that never writes
  ts_zqapi_stream *s = zqapi_open_stream(path.c_str());
  ASSERT_EQ(s->start(s), 1);
  EXPECT_EQ(zqapi_wait_stream(s, 300), 0);  // idle, but not ended
  EXPECT_EQ(s->check_eos(s), 0);
  const std::int64_t t0 = corvex_monotonic_ms();
  zqapi_close_stream(s);
  // Closing must stop the stalled service within 200 ms instead of waiting for the FIFO to produce
  // data.
  EXPECT_LT(corvex_monotonic_ms() - t0, 200);
  close(keep);
}

TEST_F(StreamEngine, BarNeverDividesByZero) {
  // A total of 0 is handled without dividing: 0 of 0 prints 0% and 500 of 0 prints 100%, while 50
  // of 100 prints 50% and starts the bar, as the checks below show.
  zqapi_bar(0, 0, nullptr, nullptr);
  zqapi_bar(500, 0, "p", " %d KB", 1);
  zqapi_bar(50, 100, "copy ", nullptr);
  const std::string out = console();
  EXPECT_NE(out.find("\r \033[1;37m  0\033[0m%"), std::string::npos);
  EXPECT_NE(out.find("\rp\033[1;37m100\033[0m%"), std::string::npos);
  EXPECT_NE(out.find("\rcopy \033[1;37m 50\033[0m% [\033[1;32m="), std::string::npos);
}

}  // namespace
