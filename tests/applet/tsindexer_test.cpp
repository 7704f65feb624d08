/*
 * Tests the tsindexer applet by running it on a copy of a sample recording in a temporary
 * directory, then checking both its printed report and the exact bytes of the file. Indexing keeps
 * the original bytes as a prefix and appends index data that ends in "IQIX". Later runs check for
 * that appended data: plain runs and -check_only report it and change nothing, -force writes it
 * again, and -remove strips it. The last test plays the indexed file through the stream applet at
 * positive and negative scales.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/support/files.h"

namespace {

using support::sample;

TEST(TsindexerApplet, BuildCheckForceRemove) {
  const std::string dir = harness::temp_dir();
  const std::string path = dir + "/rec.ts";
  // The untouched bytes are kept so every later run can be checked against either this or the
  // indexed form.
  const std::string original = harness::read_file(sample("ts_m2v.ts"));
  harness::write_file(path, original);

  // -check_only on a file without index names it and writes nothing.
  harness::result res = harness::run({"tsindexer", path, "-check_only"});
  EXPECT_EQ(res.status, 0);
  EXPECT_NE(res.out.find("filename         : \"" + path + "\"\n"), std::string::npos) << res.out;
  EXPECT_EQ(res.out.find("scanning"), std::string::npos);
  // -check_only must leave the file byte-identical when there is no index to report.
  EXPECT_EQ(harness::read_file(path), original);

  res = harness::run({"tsindexer", path});
  EXPECT_EQ(res.status, 0) << res.out;
  for (const char *text : {"scanning. . .\n", "index table size : ", "merging. . .\n", "codec format     : 60000004H",
                           "video codec id   : 10000200H", "audio codec id   : 20000200H", "index meta size  : ",
                           "complete.\n"})
    EXPECT_NE(res.out.find(text), std::string::npos) << text;
  const std::string indexed = harness::read_file(path);
  ASSERT_GT(indexed.size(), original.size());
  // Indexing only appends: the original recording must survive unchanged as the prefix.
  EXPECT_EQ(indexed.compare(0, original.size(), original), 0);
  EXPECT_EQ(indexed.substr(indexed.size() - 4), "IQIX");

  struct row {
    std::vector<std::string> options;
    const char *report;
    bool back_to_original;
  } rows[] = {
      {{}, "(already exist meta info)", false},
      {{"-force"}, "(force)", false},
      {{"-check_only"}, "(already exist meta info)", false},
      {{"-remove"}, "(remove)", true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.report);
    std::vector<std::string> args = {"tsindexer", path};
    args.insert(args.end(), r.options.begin(), r.options.end());
    res = harness::run(args);
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_NE(res.out.find(r.report), std::string::npos) << res.out;
    EXPECT_EQ(harness::read_file(path), r.back_to_original ? original : indexed);
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(TsindexerApplet, UsageFailuresAndQuietLevel) {
  harness::result res = harness::run({"tsindexer"});
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.out.find("Usage: "), std::string::npos);
  EXPECT_NE(res.out.find("<filename> [<filename>...] [-check_only] [-force] [-remove] [-debug_level <level>]"),
            std::string::npos);

  const std::string dir = harness::temp_dir();
  const std::string path = dir + "/rec.ts";
  harness::write_file(path, harness::read_file(sample("ts_two.ts")));
  // A missing file fails the run; the next file is still indexed.
  res = harness::run({"tsindexer", dir + "/missing.ts", path, "-debug_level", "0"});
  EXPECT_EQ(res.status, 1);
  // At debug level 0 the per-file report, including "complete.", is not printed.
  EXPECT_EQ(res.out.find("complete."), std::string::npos);  // quiet
  res = harness::run({"tsindexer", path});
  EXPECT_EQ(res.status, 0);
  EXPECT_NE(res.out.find("(already exist meta info)"), std::string::npos) << res.out;
  std::system(("rm -rf " + dir).c_str());
}

TEST(TsindexerApplet, BadDebugLevelIsAUsageError) {
  const harness::result r = harness::run({"tsindexer", "x.ts", "-debug_level", "zz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("tsindexer: [ERROR] invalid -debug_level \"zz\" (a number from"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Usage: tsindexer <filename>"), std::string::npos) << r.out;
}

// An indexed recording plays its key frames fast forward and backward and
// ends as any play does; a source without an index cannot change speed.
TEST(TsindexerApplet, PlaysFastForwardAndBackwardThroughTheIndex) {
  const std::string dir = harness::temp_dir();
  const std::string path = dir + "/rec.ts";
  harness::write_file(path, harness::read_file(sample("ts_m2v.ts")));
  ASSERT_EQ(harness::run({"tsindexer", path}).status, 0);
  // 4 plays fast forward and -4 plays backward over the same index.
  for (const int scale : {4, -4}) {
    SCOPED_TRACE(scale);
    const harness::result r =
        harness::run({"stream", "tsindexer://" + path, "-scale", std::to_string(scale), "-disable_ansi"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<double> times;
    std::istringstream lines(r.out);
    // Only report lines that begin with "s=" and contain "H(" count. The number just after "H(" is
    // read as a time, and stod stops at the first character that is not part of a number.
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("H(");
      if (line.rfind("s=", 0) == 0 && at != std::string::npos) times.push_back(std::stod(line.substr(at + 2)));
    }
    ASSERT_GE(times.size(), 2u) << r.out;
    // Forward play needs each time strictly greater than the one before. Backward play only needs
    // it not greater, so equal neighbours pass.
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] > times[i - 1], scale > 0) << r.out;
    EXPECT_NE(r.out.find("EOS\n"), std::string::npos);
    EXPECT_EQ(r.out.find("can not"), std::string::npos) << r.out;
  }
  const harness::result plain = harness::run({"stream", "file://" + path, "-scale", "2"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.out.find("can not scale stream"), std::string::npos) << plain.out;
  // The indexed source still refuses a scale of 65.
  EXPECT_EQ(harness::run({"stream", "tsindexer://" + path, "-scale", "65"}).status, 1);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
