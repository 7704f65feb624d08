#include <gtest/gtest.h>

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

}  // namespace
