// A recording past the 4 GiB mark of a sparse file, read through the
// seekable-file and indexed sources and seeked by time: every offset must
// keep its upper bits on the 32-bit box (these tests also run under qemu).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "source.zqapi/stream.h"
#include "source.zqapi/tsindexer.h"
#include "tests/support/files.h"

namespace {

using bytes = std::vector<unsigned char>;

// Past 4 GiB, page-aligned so the hole in front costs no disk.
const std::uint64_t k_base = (1ULL << 32) + 4096;

bool pwrite_all(int fd, const unsigned char *data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// N entries of 188 bytes from k_base on; every 12th a key frame, 40 ms apart
// from 2000 ms; the meta block follows the recording.
struct sparse_recording {
  support::scratch_dir dir;
  std::string path = dir / "big.ts";
  bytes stream;
  bool made = false;

  explicit sparse_recording(std::size_t n) {
    stream.resize(n * 188);
    for (std::size_t k = 0; k < stream.size(); ++k) stream[k] = static_cast<unsigned char>(k * 7 + k / 188);
    std::vector<std::uint64_t> index{0}, time{0};
    for (std::size_t k = 1; k < n; ++k) {
      const std::uint64_t flags = k % 12 == 1 ? 0x10 : 0;
      index.push_back((k_base + k * 188) | flags << 56);
      time.push_back(2000 + 40 * k);
    }
    const bytes pat(188, 0x47), pmt(188, 0x48);
    ts_zqapi_tsindexer_meta_input in{};
    in.index = index.data();
    in.time = time.data();
    in.count = index.size();
    in.pat = pat.data();
    in.pat_length = pat.size();
    in.pmt = pmt.data();
    in.pmt_length = pmt.size();
    in.have_pts = 1;
    in.first_pts = 2040 * 90;
    in.last_pts = (2000 + 40 * (n - 1)) * 90;
    in.codec_format = def_zqapi_tsindexer_codec_format;
    in.original_size = k_base + stream.size();
    unsigned char *meta = nullptr;
    t_zqapi_size meta_size = 0;
    if (zqapi_tsindexer_make_meta(in, &meta, &meta_size) != 1) return;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    made = fd >= 0 && pwrite_all(fd, stream.data(), stream.size(), k_base) &&
           pwrite_all(fd, meta, meta_size, k_base + stream.size());
    if (fd >= 0) ::close(fd);
    std::free(meta);
  }
  // The recording's bytes of entry k.
  bytes entry(std::size_t k) const {
    return bytes(stream.begin() + static_cast<std::ptrdiff_t>(k * 188),
                 stream.begin() + static_cast<std::ptrdiff_t>(k * 188 + 188));
  }
};

struct started_stream {
  ts_zqapi_stream *s;
  explicit started_stream(const std::string &url) : s(zqapi_open_stream(url.c_str())) {}
  ~started_stream() {
    if (s == nullptr) return;
    s->stop(s);
    zqapi_close_stream(s);
  }
  // The next packet, waiting briefly for a threaded source.
  ts_zqapi_stream_packet *next() {
    for (int n = 0; n < 200 && s->check_eos(s) != 1; ++n) {
      if (ts_zqapi_stream_packet *p = s->get_packet(s)) return p;
      usleep(10000);
    }
    return nullptr;
  }
};

TEST(LargeFile, SeekFileReadsPastFourGib) {
  sparse_recording rec(100);
  ASSERT_TRUE(rec.made);
  started_stream st("file@seek://" + rec.path);
  ASSERT_NE(st.s, nullptr);
  ASSERT_EQ(st.s->start(st.s), 1);
  EXPECT_GT(st.s->get_total_size(st.s), k_base + rec.stream.size());
  ASSERT_EQ(st.s->seek(st.s, k_base + 5 * 188), 1);
  EXPECT_EQ(st.s->get_offset(st.s), k_base + 5 * 188);
  ts_zqapi_stream_packet *p = st.next();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->offset, k_base + 5 * 188);
  ASSERT_GE(p->size, 188u);
  EXPECT_EQ(bytes(p->data, p->data + 188), rec.entry(5));
  st.s->free_packet(st.s, p);
}

TEST(LargeFile, IndexedRecordingPlaysAndSeeksByTime) {
  sparse_recording rec(100);
  ASSERT_TRUE(rec.made);

  ts_zqapi_tsindexer *t = zqapi_open_tsindexer();
  t->verbosity = 0;
  ASSERT_EQ(t->load_file(t, rec.path.c_str()), 1);
  EXPECT_EQ(t->original_size, k_base + rec.stream.size());
  EXPECT_EQ(t->total_indices, 100u);
  // From the start, 4.5 s lies between key frames 61 (4440 ms) and 73 (4920
  // ms): the walk forward stops at the first key frame at or after it.
  ASSERT_EQ(t->set_time(t, 4500), 1);
  t_zqapi_size size = 0;
  t_zqapi_int end = 0;
  unsigned char *block = t->get_packet(t, &size, &end);
  ASSERT_NE(block, nullptr);
  std::free(block);
  ASSERT_NE(t->current, nullptr);
  EXPECT_EQ(t->current->offset & def_zqapi_tsindexer_mask_offset, k_base + 73 * 188);
  zqapi_close_tsindexer(t);

  // Through the engine: the tables first, then entry after entry, with the
  // stream offsets of the recording past 4 GiB.
  started_stream st("tsindexer://" + rec.path);
  ASSERT_NE(st.s, nullptr);
  st.s->debug_level = 0;
  ASSERT_EQ(st.s->start(st.s), 1);
  ASSERT_EQ(st.s->seek_time(st.s, "4.5"), 1);
  ts_zqapi_stream_packet *p = st.next();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->offset, k_base + 73 * 188);
  EXPECT_EQ(p->time_stamp, (2000u + 40 * 73) * 90);
  ASSERT_EQ(p->size, 3u * 188);  // PAT, PMT and the entry
  EXPECT_EQ(bytes(p->data + 2 * 188, p->data + 3 * 188), rec.entry(73));
  st.s->free_packet(st.s, p);
  for (std::size_t k = 74; k < 100; ++k) {
    p = st.next();
    ASSERT_NE(p, nullptr) << k;
    EXPECT_EQ(p->offset, k_base + k * 188);
    ASSERT_EQ(p->size, 188u);
    EXPECT_EQ(bytes(p->data, p->data + 188), rec.entry(k)) << k;
    st.s->free_packet(st.s, p);
  }
}

}  // namespace
