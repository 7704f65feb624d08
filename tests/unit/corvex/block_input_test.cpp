// The per-input loop of the byte-stream applets: an input of known size that
// ends before the range asked of it is a failure, not a short success.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "source/block_input.h"
#include "tests/support/pattern.h"

namespace {

struct shrinking {
  std::string path;
  off_t keep;
};

// Cuts the file down once it is open: the size taken at the open is now more
// than the input will deliver.
t_zqapi_int cut_file(void *context, const ts_corvex_block_input_info *) {
  auto *s = static_cast<shrinking *>(context);
  return ::truncate(s->path.c_str(), s->keep) == 0 ? 1 : 0;
}

}  // namespace

TEST(BlockInput, InputEndingBeforeItsKnownSizeIsShort) {
  char tmpl[] = "/tmp/zq_block_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  shrinking s{dir + "/f", 1000};
  for (const bool as_url : {false, true}) {
    for (const bool limited : {false, true}) {
      FILE *f = std::fopen(s.path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      const std::string data = harness::pattern(4 << 20);
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
      const std::string name = as_url ? "file://" + s.path : s.path;
      ts_corvex_block_job job{};
      job.name = name.c_str();
      job.offset = 10;
      job.limit = 3000000;
      job.has_limit = limited ? 1 : 0;
      job.context = &s;
      job.opened = cut_file;
      const ts_corvex_block_result r = corvex_read_blocks(&job);
      // A URL's service may have queued some of what the cut took, never the whole range.
      EXPECT_LT(r.bytes, limited ? 3000000u : (4u << 20) - 10);
      EXPECT_EQ(r.status, def_corvex_block_short) << as_url << limited;
    }
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}
