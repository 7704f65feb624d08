// Stream engine faults seen through the built binary: ranges read through a
// threaded URL, keys on a terminal for every kind of source, and indexed
// files whose entries are larger than one block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/pattern.h"
#include "tests/peer_tools.h"

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

struct fixture_dir {
  std::string path = harness::temp_dir();
  ~fixture_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string put(const std::string &name, const std::string &data) const {
    harness::write_file(path + "/" + name, data);
    return path + "/" + name;
  }
};

std::string md5_of(const std::string &bytes, const std::string &dir) {
  harness::write_file(dir + "/md5_input", bytes);
  std::string hex = peer_tools::shell("md5sum '" + dir + "/md5_input' | cut -c1-32 | tr a-f A-F");
  return hex.substr(0, 32);
}

}  // namespace

// dump -o/-s through a file:// URL: the seek reaches the file service even
// when it has already read to the end, and the range dumped is the range
// asked for.  Repeated, because the end may come before or after the seek.
TEST(StreamFaults, DumpRangeOfThreadedUrl) {
  REQUIRE_PEER("command -v md5sum");
  fixture_dir dir;
  struct row {
    std::size_t size;
    std::string offset, count;
  } rows[] = {{9, "4", "2"}, {100000, "99990", "5"}, {100000, "0x10", "40000"}};
  for (const row &r : rows) {
    const std::string data = r.size == 9 ? std::string("123456789") : harness::pattern(r.size);
    const std::string path = dir.put("n", data);
    const std::size_t at = std::stoull(r.offset, nullptr, 0);
    const std::string want = "  MD5SUM: " + md5_of(data.substr(at, std::stoull(r.count)), dir.path) + "\n";
    for (int run = 0; run < 15; ++run) {
      harness::result res = harness::run({"dump", "-o", r.offset, "-s", r.count, "file://" + path});
      ASSERT_EQ(res.status, 0) << r.size << " run " << run << "\n" << res.err;
      ASSERT_TRUE(has(res.out, want)) << r.size << " run " << run << "\n" << res.out;
    }
  }
}

// A range that runs past the end of a file is cut at the end, not short.
TEST(StreamFaults, RangePastTheEndIsNotShort) {
  fixture_dir dir;
  const std::string path = dir.put("nine", "123456789");
  harness::result res = harness::run({"dump", "-o", "20", "-s", "4", path});
  EXPECT_EQ(res.status, 0) << res.err;
  res = harness::run({"dump", "-o", "7", "-s", "4", path});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_TRUE(has(res.out, "  00000007 38 39")) << res.out;
}
