// The limits of the 32-bit box, end to end: a recording that lies past the
// 4 GiB mark of a file (offsets beyond 32 bits in the index, in seeks and in
// every printed offset) and a wall clock after 2038 (times beyond a 32-bit
// time_t). The same tests run against the host build and, in CI, against the
// box's build under qemu.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/support/peer_tools.h"
#include "tests/support/files.h"

namespace {

using support::sample;
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Past 4 GiB, page-aligned so the hole in front costs no disk.
const std::uint64_t k_base = (1ULL << 32) + 4096;

bool pwrite_all(int fd, const std::string &data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string pread_some(const std::string &path, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

std::uint64_t file_size(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::uint64_t le(const std::string &bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// The items of an index meta block, by id, read from the file's tail.
struct meta {
  std::uint64_t original_size = 0;
  std::map<unsigned, std::string> items;
};

meta read_meta(const std::string &path) {
  meta m;
  const std::uint64_t size = file_size(path);
  if (size < 24) return m;
  const std::string tail = pread_some(path, size - 20, 20);
  if (tail.size() != 20 || tail.substr(16) != "IQIX") return m;
  m.original_size = le(tail, 4, 8);
  const std::string block = pread_some(path, m.original_size, static_cast<std::size_t>(size - 20 - m.original_size));
  if (block.substr(0, 4) != "IQIX") return m;
  std::size_t at = 4;
  while (at + 4 <= block.size()) {
    const unsigned id = static_cast<unsigned>(le(block, at, 2));
    std::uint64_t length = le(block, at + 2, 2);
    at += 4;
    if (length == 0xFFFF) {
      length = le(block, at, 4);
      at += 4;
    }
    if (at + length > block.size()) break;
    m.items[id] = block.substr(at, static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
  }
  return m;
}

// Index table entries without the leading zero entry.
std::vector<std::uint64_t> entries(const std::string &table) {
  std::vector<std::uint64_t> out;
  for (std::size_t at = 0; at + 8 <= table.size(); at += 8) {
    const std::uint64_t e = le(table, at, 8);
    if (at == 0 && e == 0) continue;
    out.push_back(e);
  }
  return out;
}

std::string md5_upper(const std::string &path) {
  std::string sum = peer_tools::shell("md5sum < '" + path + "'").substr(0, 32);
  for (auto &c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return sum;
}

harness::result run_long(std::vector<std::string> args) {
  harness::options o;
  o.args = std::move(args);
  o.timeout_ms = 300000;  // the indexer reads the whole hole, slowly under an emulator
  return harness::run(o);
}

TEST(LargeFile, RecordingPastFourGibIsIndexedCopiedAndDigested) {
  REQUIRE_PEER("md5sum --version");
  support::scratch_dir dir;
  const std::string recording = harness::read_file(sample("ts_m2v.ts"));
  ASSERT_FALSE(recording.empty());
  const std::string small = dir.path + "/small.ts", big = dir.path + "/big.ts";
  harness::write_file(small, recording);
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(pwrite_all(fd, recording, k_base));
    ::close(fd);
  }
  struct stat st {};
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  ASSERT_EQ(static_cast<std::uint64_t>(st.st_size), k_base + recording.size());
  ASSERT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 64ULL << 20) << "the temporary folder keeps no holes";

  // The whole file through a seekable-file source and the digest of cp.
  harness::result r = run_long({"cp", "file@seek://" + big, dir.path + "/tail.ts", "-offset", std::to_string(k_base)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(harness::read_file(dir.path + "/tail.ts"), recording);
  EXPECT_TRUE(has(r.out, "md5sum: " + md5_upper(small))) << r.out;

  // stream prints every packet's 64-bit offsets.
  r = run_long({"stream", "file@seek://" + big, "-offset", std::to_string(k_base)});
  EXPECT_EQ(r.status, 0);
  std::uint64_t expect = k_base;
  const std::regex line(R"(s=\s*(\d+), rp=\s*\d+, off=(\d+)/(\d+)/(\d+),)");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it) {
    const std::uint64_t size = std::stoull((*it)[1]);
    EXPECT_EQ(std::stoull((*it)[2]), expect);
    EXPECT_EQ(std::stoull((*it)[3]), expect + size);
    EXPECT_EQ(std::stoull((*it)[4]), k_base + recording.size());
    expect += size;
  }
  EXPECT_EQ(expect, k_base + recording.size()) << r.out.substr(0, 2000);

  // dump prints the 33-bit offsets and the digest of exactly the bytes shown.
  harness::write_file(dir.path + "/part", recording.substr(188, 376));
  r = run_long({"dump", "-o", std::to_string(k_base + 188), "-s", "376", big});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "\n  1000010BC ")) << r.out.substr(0, 400);
  EXPECT_TRUE(has(r.out, "\n  10000122C ")) << r.out.substr(r.out.size() > 600 ? r.out.size() - 600 : 0);
  EXPECT_TRUE(has(r.out, "  MD5SUM: " + md5_upper(dir.path + "/part"))) << r.out.substr(r.out.size() - 100);

  // Indexed: the same entries as the recording alone, shifted by the hole.
  r = run_long({"tsindexer", small});
  ASSERT_EQ(r.status, 0) << r.out;
  r = run_long({"tsindexer", big});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(has(r.out, "complete.\n")) << r.out;
  meta alone = read_meta(small), shifted = read_meta(big);
  EXPECT_EQ(shifted.original_size, k_base + recording.size());
  const auto want = entries(alone.items[0x9000]), got = entries(shifted.items[0x9000]);
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i] + k_base) << "entry " << i;
  for (unsigned id : {0x9001u, 0x9002u, 0x9003u, 0x9004u, 0x9005u, 0x9006u, 0x9007u, 0x9008u, 0x9009u})
    EXPECT_EQ(shifted.items[id], alone.items[id]) << std::hex << id;

  // The reader finds the meta block past 4 GiB. (Playing and seeking by time
  // through the index are in the unit tests: the hole in front of the
  // recording is one index entry of 4 GiB that a player would read first.)
  r = run_long({"tsindexer", big, "-check_only"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "(already exist meta info)")) << r.out;
}

// The wall clock the process sees is moved by the clock shim, never the
// machine's: an assertion report and the exit report print the date of 2040.
TEST(LargeTime, DatesAfter2038PrintInFull) {
  const long long target = 2208988800LL;  // 2040-01-01 00:00:00 UTC
  const long long offset_us = (target - static_cast<long long>(std::time(nullptr))) * 1000000LL;
  harness::options o;
  o.args = {"test", "test2", "-exception_check", "-disable_ansi"};
  o.env = {harness::preload_setting(harness::clock_shim()), "ZAVEZ_CLOCK_SHIM_OFFSET_US=+" + std::to_string(offset_us),
           "TZ=UTC", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  const harness::result r = harness::run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  // "<test2 != 0> YYYYMMDDhhmmss" and a section line "YYYY/M/D hh:mm:ss.cc".
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(<test2 != 0> (\d{14}))"))) << r.out;
  EXPECT_EQ(m[1].str().substr(0, 10), "2040010100") << r.out;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"( (\d+)/(\d+)/(\d+) (\d\d):\d\d:\d\d\.\d\d )"))) << r.out;
  EXPECT_EQ(m[1].str() + "/" + m[2].str() + "/" + m[3].str() + " " + m[4].str(), "2040/1/1 00") << r.out;
}

}  // namespace
