#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/support/files.h"

namespace {

using support::sample;

std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PsdemuxApplet, ReportsEveryStructureOfBothPackForms) {
  struct row {
    const char *file;
    const char *pack_type;
    std::size_t min_packets;
  } rows[] = {{"ps_mpeg2.vob", "pack_type=2", 40}, {"ps_mpeg1.mpg", "pack_type=1", 40}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.file);
    const harness::result res = harness::run(std::vector<std::string>{"psdemux", sample(r.file)});
    EXPECT_EQ(res.status, 0);
    EXPECT_NE(res.out.find(std::string("file: \"") + sample(r.file) + "\""), std::string::npos);
    EXPECT_NE(res.out.find(r.pack_type), std::string::npos);
    EXPECT_NE(res.out.find("system header (entry_offset="), std::string::npos);
    EXPECT_GE(count(res.out, "pes packet (buffered="), r.min_packets);
    EXPECT_NE(res.out.find("stream_id=E0H"), std::string::npos);
    EXPECT_NE(res.out.find("stream_id=C0H"), std::string::npos);
    EXPECT_EQ(res.out.find("ASSERT"), std::string::npos) << res.out.substr(0, 2000);
  }
}

TEST(PsdemuxApplet, UsageAndMissingFiles) {
  harness::result res = harness::run(std::vector<std::string>{"psdemux"});
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.out.find("Usage: "), std::string::npos);
  EXPECT_NE(res.out.find(" <file> [<file>...]"), std::string::npos);
  res = harness::run(std::vector<std::string>{"psdemux", "/nonexistent/zavez.vob", sample("ps_mpeg2.vob")});
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.out.find("pes packet"), std::string::npos);  // the second file is still read
}

// "q" on the terminal ends a -loop run over a source that has gone quiet
// (a FIFO whose writer stays silent), and -h is not taken as a file name.
TEST(PsdemuxApplet, QuitKeyAndHelp) {
  const std::string dir = harness::temp_dir();
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int keep = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // a writer that never writes
  ASSERT_GE(keep, 0);
  harness::options o;
  o.pty = true;
  o.args = {"psdemux", fifo, "-loop"};
  o.keys = {{"file: ", 300, "q"}};
  o.timeout_ms = 10000;
  const harness::result r = harness::run(o);
  close(keep);
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(count(r.out, "file: "), 1U) << r.out;
  const harness::result help = harness::run(std::vector<std::string>{"psdemux", "-h"});
  EXPECT_EQ(help.status, 1);
  EXPECT_NE(help.out.find("Usage: "), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("file: "), std::string::npos) << help.out;
  std::remove(fifo.c_str());
  std::remove(dir.c_str());
}

// An endless loop over an empty file pauses between passes instead of
// reopening it as fast as it can; Ctrl-C ends it.
TEST(PsdemuxApplet, LoopOverAnEmptyFileDoesNotSpin) {
  const std::string dir = harness::temp_dir();
  harness::write_file(dir + "/empty.mpg", "");
  const harness::timed_result run = harness::run_until_signal({"psdemux", dir + "/empty.mpg", "-loop"}, 2000, SIGINT);
  EXPECT_FALSE(run.res.timed_out);
  EXPECT_LE(count(run.res.out, "file: "), 3U) << run.res.out.substr(0, 2000);
  // Start-up under the sanitizers or an emulator included; a spinning loop
  // would take most of the 2 s.
  EXPECT_LT(run.cpu_seconds, 1.0);
  std::remove((dir + "/empty.mpg").c_str());
  std::remove(dir.c_str());
}

}  // namespace
