#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "source.zqapi/plugin.h"
#include "source.zqapi/plugin_interface.h"
#include "source.zqapi/puts.h"
#include "source/seed.h"
#include "tests/harness/harness.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/peer_tools.h"

namespace {

using support::sample;

std::string plain(const std::string &text) {
  std::string out;
  zqapi_ansi_strip(text, out);
  return out;
}

std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string read(const std::string &path) { return harness::read_file(path); }

// The stand-ins of the build under test (the box's build names its own).
std::string plugin_dir() {
  const char *named = std::getenv("ZAVEZ_TEST_PLUGIN_DIR");
  return named != nullptr && *named != '\0' ? std::string(named) : std::string(ZAVEZ_PLUGIN_DIR);
}

// Fixtures made once with ffmpeg: MPEG-2/MP2 (the committed sample), the
// same in 192-byte packets, H.264/AAC at a constant mux rate (null and
// PCR-only packets) with a language descriptor on the audio.
class TsdemuxApplet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(harness::temp_dir());
    if (!peer_tools::have("ffmpeg -version")) return;
    const std::string lavfi =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 ";
    std::system((lavfi + "-c:v libx264 -preset veryfast -g 25 -bf 2 -c:a aac -metadata:s:a:0 language=eng "
                         "-muxrate 2M -f mpegts " + *dir_ + "/h264.ts").c_str());
    std::system(("ffmpeg -v error -y -i " + sample("ts_m2v.ts") + " -map 0 -c copy -mpegts_m2ts_mode 1 -f mpegts " +
                 *dir_ + "/m2ts.ts").c_str());
  }
  static void TearDownTestSuite() {
    support::remove_tree(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string &name) { return *dir_ + "/" + name; }
  // What ffmpeg's stream copy of one stream writes.
  static std::string ffmpeg_es(const std::string &input, const std::string &map, const std::string &format) {
    const std::string out = path("ffmpeg." + format);
    std::system(("ffmpeg -v error -y -i " + input + " -map " + map + " -c copy -f " + format + " " + out).c_str());
    return read(out);
  }
  static std::string *dir_;
};
std::string *TsdemuxApplet::dir_ = nullptr;

TEST_F(TsdemuxApplet, UsageAndOptionErrors) {
  struct row {
    std::vector<std::string> args;
  } rows[] = {
      {{"tsdemux"}},
      {{"tsdemux", "-h"}},
      {{"tsdemux", sample("ts_m2v.ts"), "-lk", "12xyz"}},
      {{"tsdemux", sample("ts_m2v.ts"), "-lk", "123456789"}},  // wider than 32 bits
      {{"tsdemux", sample("ts_m2v.ts"), "-debug_level", "lots"}},
      {{"tsdemux", sample("ts_m2v.ts"), "-loop", "3x"}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.args.back());
    const harness::result res = harness::run(r.args);
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_NE(res.out.find("Usage: "), std::string::npos) << res.out;
    EXPECT_NE(res.out.find(" <file> [<file>...] [-loop] [-f <capture es>] [-t <trans file>] [-v <video es>] "
                           "[-a <audio es>] [-reverse_bits]\n"),
              std::string::npos);
    EXPECT_EQ(res.out.find("file: "), std::string::npos);
  }
}

// -v and -a equal ffmpeg's stream copy to the last frame (the open video unit
// at the end of the input included); -t equals the input, 188- or 192-byte.
TEST_F(TsdemuxApplet, ElementaryStreamsEqualFfmpegAndTransEqualsInput) {
  REQUIRE_PEER("ffmpeg -version");
  struct row {
    std::string input, video_format, audio_format;
  } rows[] = {
      {sample("ts_m2v.ts"), "mpeg2video", "mp2"},
      {path("m2ts.ts"), "mpeg2video", "mp2"},
      {path("h264.ts"), "h264", "adts"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.input);
    const std::string input = read(r.input);
    ASSERT_GT(input.size(), 10000U);
    const harness::result res = harness::run({"tsdemux", r.input, "-v", path("v.es"), "-audio", path("a.es"), "-t",
                                              path("t.ts"), "-f", path("f.es")});
    EXPECT_EQ(res.status, 0) << res.out.substr(0, 3000);
    EXPECT_EQ(res.out.find("ASSERT"), std::string::npos) << res.out.substr(0, 3000);
    const std::string video = ffmpeg_es(r.input, "0:v", r.video_format);
    const std::string audio = ffmpeg_es(r.input, "0:a", r.audio_format);
    ASSERT_GT(video.size(), 1000U);
    EXPECT_TRUE(read(path("v.es")) == video) << read(path("v.es")).size() << " vs " << video.size();
    EXPECT_TRUE(read(path("a.es")) == audio) << read(path("a.es")).size() << " vs " << audio.size();
    EXPECT_EQ(read(path("f.es")).size(), video.size() + audio.size());
    EXPECT_TRUE(read(path("t.ts")) == input) << read(path("t.ts")).size() << " vs " << input.size();
    EXPECT_NE(res.out.find("video es block "), std::string::npos);
    EXPECT_NE(res.out.find("open ts context\n"), std::string::npos);
    EXPECT_NE(res.out.find("close ts context\n"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(stat(path("v.es").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { const mode_t m = umask(0); umask(m); return m; }());
  }
}

// With two video programs -v holds both streams, interleaved in payload
// order: as long as the two of ffmpeg together.
TEST_F(TsdemuxApplet, VideoOfTwoProgramsGoesToOneFile) {
  REQUIRE_PEER("ffmpeg -version");
  const std::string two = sample("ts_two.ts");
  const std::size_t expected = ffmpeg_es(two, "0:v:0", "h264").size() + ffmpeg_es(two, "0:v:1", "mpeg2video").size();
  const harness::result res = harness::run({"tsdemux", two, "-v", path("v.es"), "-a", path("a.es")});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(read(path("v.es")).size(), expected);
  EXPECT_EQ(read(path("a.es")).size(),
            ffmpeg_es(two, "0:a:0", "adts").size() + ffmpeg_es(two, "0:a:1", "mp2").size());
  EXPECT_GE(count(res.out, "video es block "), 80U);
}

// Several names and passes append to the files of the run, which the run
// creates afresh; "-loop f.ts" keeps f.ts as a name.
TEST_F(TsdemuxApplet, OutputsAreCreatedOncePerRunThenAppended) {
  REQUIRE_PEER("ffmpeg -version");
  const std::string m2v = sample("ts_m2v.ts");
  const std::string video = ffmpeg_es(m2v, "0:v", "mpeg2video");
  harness::write_file(path("v.es"), "stale bytes of an earlier run");
  harness::result res = harness::run({"tsdemux", m2v, m2v, "-loop", "2", "-v", path("v.es"), "-t", path("t.ts"),
                                      "-debug_level", "0"});
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(count(res.out, "file: "), 4U);
  EXPECT_TRUE(read(path("v.es")) == video + video + video + video) << read(path("v.es")).size();
  const std::string input = read(m2v);
  EXPECT_TRUE(read(path("t.ts")) == input + input + input + input);

  harness::options o;
  o.args = {"tsdemux", "-loop", m2v, "-v", path("v.es"), "-debug_level", "0"};
  o.signal_after_ms = 2500;
  o.signal = SIGINT;
  o.timeout_ms = 15000;
  res = harness::run(o);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.status, 1) << res.out;  // a pass was cut short
  EXPECT_EQ(res.out.find("Usage: "), std::string::npos) << res.out;
  EXPECT_GE(count(res.out, "file: "), 2U) << res.out;
}

// Outputs are truncated at their first use: one that is an input (by any
// spelling or link, even a later name) or that another output also names is
// refused before anything is opened, and every file keeps its bytes.
TEST_F(TsdemuxApplet, OutputOnAnInputOrAnotherOutputIsRefused) {
  const std::string input = read(sample("ts_m2v.ts"));
  const std::string in = path("in.ts"), later = path("later.ts"), linked = path("linked.ts"), es = path("o.es");
  harness::write_file(in, input);
  harness::write_file(later, input);
  std::remove(linked.c_str());
  ASSERT_EQ(::symlink(in.c_str(), linked.c_str()), 0);
  struct row {
    std::vector<std::string> args;
  } rows[] = {
      {{in, "-v", in}},
      {{in, "-t", in}},
      {{in, later, "-a", later}},
      {{"file://" + in, "-f", linked}},
      {{in, "-v", es, "-a", es}},
      {{in, "-t", es, "-video", *dir_ + "/./o.es"}},
  };
  for (const auto &r : rows) {
    std::vector<std::string> args = {"tsdemux"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(r.args[1] + " " + r.args[2]);
    std::remove(es.c_str());
    const harness::result res = harness::run(args);
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_NE(res.out.find("tsdemux: [ERROR] "), std::string::npos) << res.out;
    EXPECT_EQ(res.out.find("file: "), std::string::npos) << res.out;
    EXPECT_TRUE(read(in) == input);
    EXPECT_TRUE(read(later) == input);
    EXPECT_NE(::access(es.c_str(), F_OK), 0);
  }
  // Devices take several outputs.
  const harness::result res = harness::run({"tsdemux", in, "-v", "/dev/null", "-a", "/dev/null", "-debug_level", "0"});
  EXPECT_EQ(res.status, 0) << res.out;
}

// An output that is a FIFO is waited for in slices: Ctrl-C ends a wait for a
// reader that never comes, and a reader that comes late gets every byte.
TEST_F(TsdemuxApplet, AnOutputFifoIsWaitedForAndASignalEndsTheWait) {
  const std::string fifo = path("video.fifo");
  std::remove(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  harness::options o;
  o.args = {"tsdemux", sample("ts_m2v.ts"), "-v", fifo, "-debug_level", "0"};
  o.signal_after_ms = 800;
  o.signal = SIGINT;
  o.timeout_ms = 8000;
  const auto started = std::chrono::steady_clock::now();
  harness::result res = harness::run(o);
  EXPECT_FALSE(res.timed_out) << res.out;
  EXPECT_EQ(res.status, 1) << res.out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

  res = harness::run({"tsdemux", sample("ts_m2v.ts"), "-v", path("v.es"), "-debug_level", "0"});
  ASSERT_EQ(res.status, 0) << res.out;
  std::string arrived;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ifstream in(fifo, std::ios::binary);
    arrived.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  o.signal_after_ms = -1;
  o.signal = 0;
  res = harness::run(o);
  reader.join();
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_TRUE(arrived == read(path("v.es"))) << arrived.size();
}

// The tables as ffprobe reads them: programs, PMT and PCR PIDs, stream types
// and PIDs; descriptors are dumped under their program or stream.
TEST_F(TsdemuxApplet, TablesMatchFfprobe) {
  REQUIRE_PEER("ffmpeg -version");
  REQUIRE_PEER("ffprobe -version");
  for (const std::string &input : {sample("ts_two.ts"), path("h264.ts")}) {
    SCOPED_TRACE(input);
    std::string theirs;
    const std::regex program_re("program_num=(\\d+)\\|pmt_pid=(\\d+)\\|pcr_pid=(\\d+)");
    const std::regex stream_re("codec_tag=0x00([0-9a-f]{2})\\|id=0x([0-9a-f]+)");
    std::istringstream probe(peer_tools::shell(
        "ffprobe -v error -show_entries program=program_num,pmt_pid,pcr_pid:program_stream=id,codec_tag -of compact " +
        input));
    std::smatch m;
    for (std::string line; std::getline(probe, line);) {
      if (std::regex_search(line, m, program_re)) theirs += "program " + m[1].str() + " pmt " + m[2].str() + " pcr " + m[3].str() + "\n";
      if (std::regex_search(line, m, stream_re)) {
        theirs += "  stream " + m[1].str() + " pid " + std::to_string(std::stoul(m[2].str(), nullptr, 16)) + "\n";
      }
    }
    ASSERT_FALSE(theirs.empty());
    const harness::result res = harness::run({"tsdemux", input, "-debug_level", "0"});
    EXPECT_EQ(res.status, 0);
    const std::string out = plain(res.out);
    // Each PMT program joined with its PAT entry.
    const std::regex pat_re("  - program_number=(\\d+)\\([0-9A-F]{2,}H\\), pmt_pid=(\\d+)\\([0-9A-F]{4}H\\)\n");
    const std::regex pmt_re("  - program_number=(\\d+)\\([0-9A-F]{2,}H\\), pcr_pid=(\\d+)\\([0-9A-F]{4}H\\), program_info_length=\\d+\n");
    const std::regex es_re("    > stream_type=([0-9A-F]{2})H\\((VIDEO|AUDIO)\\), elementary_pid=(\\d+)\\([0-9A-F]{4}H\\), "
                           "es_info_length=(\\d+), codec_type=0000000[12]H, codec_id=[0-9A-F]{6,}H\n");
    std::map<std::string, std::string> pmt_pid;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), pat_re); it != std::sregex_iterator(); ++it)
      pmt_pid[(*it)[1].str()] = (*it)[2].str();
    std::string ours;
    std::istringstream lines(out.substr(out.find("program map table information")));
    for (std::string line; std::getline(lines, line);) {
      line += "\n";
      if (std::regex_match(line, m, pmt_re)) ours += "program " + m[1].str() + " pmt " + pmt_pid[m[1].str()] + " pcr " + m[2].str() + "\n";
      if (std::regex_match(line, m, es_re)) {
        std::string type = m[1].str();
        for (char &c : type) c = static_cast<char>(std::tolower(c));
        ours += "  stream " + type + " pid " + m[3].str() + "\n";
      }
    }
    EXPECT_EQ(ours, theirs) << out;
  }
  // The language descriptor of the AAC stream, dumped 6 columns in.
  const harness::result res = harness::run({"tsdemux", path("h264.ts"), "-debug_level", "0"});
  const std::string out = plain(res.out);
  EXPECT_NE(out.find("es_info_length=6, codec_type=00000002H, codec_id=20000204H\n      0000: 0A 04 65 6E 67 00"),
            std::string::npos)
      << out;
}

// Sends datagrams (by default the sample, 1316 bytes at a time) to a loopback
// port, round after round (`pause` between them), until stopped.
class udp_sender {
 public:
  explicit udp_sender(int port, std::vector<std::string> datagrams = {},
                      std::chrono::milliseconds pause = std::chrono::milliseconds(50))
      : datagrams_(std::move(datagrams)), pause_(pause), thread_([this, port] { run(port); }) {}
  ~udp_sender() {
    stop_ = true;
    thread_.join();
  }
  static std::vector<std::string> cut(const std::string &data, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < data.size(); at += size) out.push_back(data.substr(at, size));
    return out;
  }

 private:
  void run(int port) {
    if (datagrams_.empty()) datagrams_ = cut(read(sample("ts_m2v.ts")), 1316);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int round = 0; round < 600 && !stop_; ++round) {
      for (std::size_t k = 0; k < datagrams_.size() && !stop_; ++k) {
        sendto(fd, datagrams_[k].data(), datagrams_[k].size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        if (k % 8 == 7) std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      for (auto slept = std::chrono::milliseconds(0); slept < pause_ && !stop_; slept += std::chrono::milliseconds(50)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    close(fd);
  }
  std::vector<std::string> datagrams_;
  std::chrono::milliseconds pause_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// openssl's SEED in ECB over the whole 16-byte blocks of every chunk; the
// tail of a chunk stays clear.  One openssl run for all the chunks.
std::string seal_chunks(const std::vector<std::string> &chunks, const std::string &key_hex, const std::string &dir) {
  std::string clear;
  for (const std::string &c : chunks) clear += c.substr(0, c.size() / 16 * 16);
  harness::write_file(dir + "/clear.bin", clear);
  if (std::system(("openssl enc -provider legacy -provider default -seed-ecb -K " + key_hex + " -nopad -in " + dir +
                   "/clear.bin -out " + dir + "/sealed.bin")
                      .c_str()) != 0) {
    return {};
  }
  const std::string sealed = read(dir + "/sealed.bin");
  std::string out;
  std::size_t at = 0;
  for (const std::string &c : chunks) {
    const std::size_t whole = c.size() / 16 * 16;
    out += sealed.substr(at, whole) + c.substr(whole);
    at += whole;
  }
  return out;
}

// -lk decrypts SEED in ECB over the whole blocks of every chunk the source
// gives (32 KiB reads of a file): openssl encrypts the same way.
TEST_F(TsdemuxApplet, LocalKeyAndReversedBits) {
  REQUIRE_PEER("openssl enc -provider legacy -provider default -seed-ecb -K 00000000000000000000000000000000 -nopad "
               "-in /dev/null");
  const std::string input = read(sample("ts_m2v.ts"));
  const unsigned char low = 0xAB;
  std::string key_hex;
  for (unsigned char b : g_corvex_seed_local_base_key) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(b ^ low));
    key_hex += hex;
  }
  // A file is read 32 KiB at a time.
  const std::string encrypted = seal_chunks(udp_sender::cut(input, 32768), key_hex, *dir_);
  ASSERT_EQ(encrypted.size(), input.size());
  harness::write_file(path("sealed.ts"), encrypted);
  std::string inverted = input;
  for (char &c : inverted) c = static_cast<char>(~c);
  harness::write_file(path("inverted.ts"), inverted);
  std::string both = encrypted;
  for (char &c : both) c = static_cast<char>(~c);
  harness::write_file(path("both.ts"), both);  // inverted after encryption: undone in the other order

  struct row {
    std::vector<std::string> options;
    std::string file;
    bool announced;
  } rows[] = {
      {{"-lk", "12345AB"}, "sealed.ts", true},
      {{"-local_key", "0xab"}, "sealed.ts", true},
      {{"-reverse_bits"}, "inverted.ts", false},
      {{"-lk", "ab", "-reverse_bits"}, "both.ts", true},
      {{"-lk", "0"}, "", false},  // a key of 0 is no key
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.options.front());
    std::vector<std::string> args = {"tsdemux", r.file.empty() ? sample("ts_m2v.ts") : path(r.file), "-t",
                                     path("t.ts"), "-debug_level", "0"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    const harness::result res = harness::run(args);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out.find("decrypt packet: enable\n") != std::string::npos, r.announced) << res.out;
    EXPECT_TRUE(read(path("t.ts")) == input);
  }

  // A datagram is a chunk: 1316 bytes, whose last 4 stay clear.  The run
  // may join mid-round, and on a loaded machine the kernel may drop a
  // datagram the receiver was too slow to take: what it writes is the
  // input's packets in order, from a datagram on, skipping only whole
  // datagrams, and never a packet the input does not hold.
  const std::vector<std::string> datagrams = udp_sender::cut(input, 1316);
  const std::string sealed = seal_chunks(datagrams, key_hex, *dir_);
  ASSERT_EQ(sealed.size(), input.size());
  const int port = loopback::free_port();
  udp_sender sender(port, udp_sender::cut(sealed, 1316));
  harness::options o;
  o.args = {"tsdemux", "udp://127.0.0.1:" + std::to_string(port), "-lk", "ab", "-t", path("live.ts"), "-debug_level",
            "0"};
  o.signal_after_ms = 3000;
  o.signal = SIGINT;
  o.timeout_ms = 15000;
  const harness::result res = harness::run(o);
  EXPECT_FALSE(res.timed_out);
  // Stopped by a signal, not at the stream's end.
  EXPECT_EQ(res.status, 1) << res.out;
  const std::string live = read(path("live.ts"));
  ASSERT_GT(live.size(), input.size());
  ASSERT_EQ(live.size() % 188, 0u);
  ASSERT_EQ(input.size() % 188, 0u);
  const std::size_t packets = input.size() / 188, per_datagram = 1316 / 188;
  auto input_packet = [&](std::size_t k) { return std::string_view(input).substr(k % packets * 188, 188); };
  auto resync = [&](std::string_view packet, std::size_t from) -> std::size_t {
    // The next datagram start, at or after `from` (within one round), that begins with `packet`.
    for (std::size_t step = 0; step <= packets; ++step) {
      const std::size_t k = (from + step) % packets;
      if (k % per_datagram == 0 && input_packet(k) == packet) return k;
    }
    return packets;
  };
  std::size_t at = resync(std::string_view(live).substr(0, 188), 0), skips = 0;
  ASSERT_LT(at, packets) << "the first packet written starts no datagram of the input";
  for (std::size_t off = 0; off < live.size(); off += 188) {
    const std::string_view packet = std::string_view(live).substr(off, 188);
    if (packet != input_packet(at)) {
      const std::size_t k = resync(packet, at);
      ASSERT_LT(k, packets) << "packet " << off / 188 << " written is not the input's";
      at = k;
      ++skips;
    }
    at = (at + 1) % packets;
  }
  // Losses are the exception: most of the run went through unbroken.
  EXPECT_LT(skips * 20, live.size() / 188) << skips << " gaps";
}

// The Verimatrix stand-in: set up in its fixed order, then every packet goes
// through its transform (applied once more, the bytes come back); a client
// that does not become ready leaves the stream as it is.
TEST_F(TsdemuxApplet, VerimatrixSetUpAndDecryption) {
  const std::string input = read(sample("ts_m2v.ts"));
  const std::string log = path("verimatrix.log");
  std::remove(log.c_str());
  harness::options o;
  o.args = {"tsdemux", sample("ts_m2v.ts"), "-use_verimatrix", "-t", path("t.ts"), "-debug_level", "0"};
  o.env = {"LD_LIBRARY_PATH=" + plugin_dir(), "ZQSTUB_VERIMATRIX_LOG=" + log};
  harness::result res = harness::run(o);
  EXPECT_EQ(res.status, 0) << res.out;
  std::vector<std::string> calls;
  std::string company, server;
  std::istringstream lines(read(log));
  const std::regex call_re("\"call\":\"([a-z_0-9]+)\"");
  const std::regex value_re("\"value\":\"([^\"]*)\"");
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, m, call_re)) continue;
    const std::string call = m[1].str();
    if (call == "transform") {
      if (calls.back() != "transform") calls.push_back(call);
      continue;
    }
    calls.push_back(call);
    if (std::regex_search(line, m, value_re)) {
      if (call == "set_company") company = m[1].str();
      if (call == "set_server") server = m[1].str();
    }
  }
  const std::vector<std::string> expected = {
      "plugin_open",  "open",          "set_use_ini",     "set_ini_path",   "set_company",
      "set_server",   "set_port",      "set_use_ipv6",    "set_use_logging", "set_timeout",
      "set_store_path", "set_root_cert", "set_error_level", "set_key_server", "apply",
      "transform",    "close",         "plugin_close"};
  EXPECT_EQ(calls, expected) << read(log);
  EXPECT_NE(read(log).find("\"value\":\"rootcert.pem\""), std::string::npos);
  EXPECT_NE(read(log).find("\"value\":12697"), std::string::npos);

  // The same client transforms the output back into the input.
  auto *plugin = static_cast<ts_zqapi_plugin_verimatrix *>(zqapi_open_plugin_ex(
      (std::string(ZAVEZ_PLUGIN_DIR) + "/zqapi_plugin_verimatrix.so").c_str(), 0, "p_zqapi_name_table_verimatrix",
      "p_zqapi_open_verimatrix", "p_zqapi_close_verimatrix", "p_zqapi_control_verimatrix"));
  ASSERT_NE(plugin, nullptr);
  ts_zqapi_verimatrix *client = plugin->open();
  ASSERT_NE(client, nullptr);
  client->set_company(client, company.c_str());
  client->set_server(client, server.c_str());
  std::string output = read(path("t.ts"));
  ASSERT_EQ(output.size(), input.size());
  EXPECT_FALSE(output == input);
  for (std::size_t at = 0; at + 188 <= output.size(); at += 188) client->transform(client, output.data() + at, 188);
  EXPECT_TRUE(output == input);
  plugin->close(client);
  zqapi_close_plugin(plugin);

  o.env.push_back("ZQSTUB_VERIMATRIX_FAIL_APPLY=1");
  res = harness::run(o);
  EXPECT_EQ(res.status, 0);
  EXPECT_NE(res.out.find("apply error - verimatrix"), std::string::npos) << res.out;
  EXPECT_TRUE(read(path("t.ts")) == input);
  // No plug-in at all: reported, and the stream is still read.
  o.env = {"LD_LIBRARY_PATH=" + path("none")};
  res = harness::run(o);
  EXPECT_EQ(res.status, 0);
  EXPECT_NE(res.out.find("s_option->plugin_verimatrix != ((struct ts_zqapi_plugin_verimatrix *)0)"), std::string::npos);
  EXPECT_TRUE(read(path("t.ts")) == input);
}

// On a live source "p" prints the tables as they stand and "q" ends the run.
TEST_F(TsdemuxApplet, KeysOnALiveSource) {
  const int port = loopback::free_port();
  ASSERT_NE(port, 0);
  udp_sender sender(port);
  harness::options o;
  o.pty = true;
  o.args = {"tsdemux", "udp://127.0.0.1:" + std::to_string(port), "-debug_level", "0"};
  o.keys = {{"file: ", 1500, "p"}, {"program map table information", 500, "q"}};
  o.timeout_ms = 20000;
  const harness::result res = harness::run(o);
  EXPECT_FALSE(res.timed_out) << res.out;
  EXPECT_EQ(res.status, 0) << res.out;
  const std::string out = plain(res.out);
  // Printed twice: on "p" while running, and at the end.
  EXPECT_EQ(count(out, "program association table information"), 2U) << out;
  const std::size_t first = out.find("program map table information");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("pmt_pid=4096(1000H)"), std::string::npos) << out;
  EXPECT_LT(out.find("pmt_pid=4096(1000H)"), first) << out;
}

// Output is gathered into large writes, but a slow live stream, whose
// gather would take minutes to fill, still reaches its files about a second
// after it arrives: here a round of the sample (a few KB of audio) every
// 1.5 s, looked at while the run goes on.
TEST_F(TsdemuxApplet, SlowLiveStreamReachesItsFilesWhileRunning) {
  const int port = loopback::free_port();
  ASSERT_NE(port, 0);
  std::remove(path("slow_a.es").c_str());
  std::remove(path("slow_v.es").c_str());
  harness::options o;
  o.args = {"tsdemux", "udp://127.0.0.1:" + std::to_string(port), "-a", path("slow_a.es"), "-v", path("slow_v.es"),
            "-debug_level", "0"};
  o.signal_after_ms = 6500;
  o.signal = SIGINT;
  o.timeout_ms = 20000;
  harness::result res;
  std::thread run([&] { res = harness::run(o); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // bound before the first round
  struct stat audio{}, video{};
  {
    udp_sender sender(port, {}, std::chrono::milliseconds(1500));
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));  // three rounds and more
    audio.st_size = stat(path("slow_a.es").c_str(), &audio) == 0 ? audio.st_size : -1;
    video.st_size = stat(path("slow_v.es").c_str(), &video) == 0 ? video.st_size : -1;
  }
  run.join();
  EXPECT_FALSE(res.timed_out);
  EXPECT_GT(audio.st_size, 0) << "nothing of the audio reached its file while the run went on";
  EXPECT_GT(video.st_size, 0) << "nothing of the video reached its file while the run went on";
  // And the close writes the rest.
  EXPECT_GE(static_cast<off_t>(read(path("slow_a.es")).size()), audio.st_size);
  EXPECT_GE(static_cast<off_t>(read(path("slow_v.es")).size()), video.st_size);
}

// A silent live source is waited on, not polled; a -loop over names that all
// fail pauses between passes.  A signal ends either, and the run fails: what
// it was asked to read was not read to its end.
TEST_F(TsdemuxApplet, NoSpinOnSilenceOrFailingNames) {
  const int port = loopback::free_port();
  struct row {
    std::vector<std::string> args;
    std::size_t most_names;  // names tried in the 2 s
    int signal;
  } rows[] = {
      {{"tsdemux", "udp://127.0.0.1:" + std::to_string(port)}, 1, SIGINT},
      {{"tsdemux", "udp://127.0.0.1:" + std::to_string(port)}, 1, SIGTERM},
      {{"tsdemux", path("missing.ts"), path("missing2.ts"), "-loop"}, 8, SIGINT},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.args[1]);
    const double before = harness::children_cpu_seconds();
    harness::options o;
    o.args = r.args;
    o.signal_after_ms = 2000;
    o.signal = r.signal;
    o.timeout_ms = 15000;
    const harness::result res = harness::run(o);
    const double cpu = harness::children_cpu_seconds() - before;
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.status, 1) << res.out;
    // Start-up under the sanitizers costs a few tenths; spinning costs 2 s.
    EXPECT_LT(cpu, 1.0);
    EXPECT_LE(count(res.out, "file: "), r.most_names) << res.out;
  }
}

// Damaged or odd input never crashes or hangs; the exit status says whether
// every name could be read; an output that cannot be created fails the run.
TEST_F(TsdemuxApplet, BadInputAndOutputs) {
  const std::string input = read(sample("ts_m2v.ts"));
  std::string flipped = input, cut, duplicated;
  for (std::size_t at = 1000; at < flipped.size(); at += 997) flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
  for (std::size_t at = 0; at + 188 <= input.size(); at += 188) {
    cut += input.substr(at, (at / 188) % 5 == 2 ? 100 : 188);
    duplicated += input.substr(at, 188);
    if ((at / 188) % 7 == 3) duplicated += input.substr(at, 188);
  }
  struct row {
    std::string name, content;
    int status;
  } rows[] = {
      {"empty.ts", "", 0},
      {"one.ts", "G", 0},
      {"garbage_in_front.ts", peer_tools::random_bytes(5000, 7) + input, 0},
      {"flipped.ts", flipped, 0},
      {"cut.ts", cut, 0},
      {"duplicated.ts", duplicated, 0},
      {"random.ts", peer_tools::random_bytes(300000, 11), 0},
      {"sync_bytes.ts", std::string(100000, 'G'), 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    harness::write_file(path(r.name), r.content);
    std::remove(path("t.ts").c_str());
    harness::options o;
    o.args = {"tsdemux", path(r.name), "-t", path("t.ts"), "-v", path("v.es"), "-debug_level", "0"};
    o.timeout_ms = 60000;
    const harness::result res = harness::run(o);
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.signal, 0);
    EXPECT_EQ(res.status, r.status) << res.out.substr(0, 2000);
    EXPECT_EQ(res.out.find("packet_fifo"), std::string::npos);
    // Whole packets of the size found, never more than came in.
    const std::size_t trans = read(path("t.ts")).size();
    EXPECT_TRUE(trans % 188 == 0 || trans % 192 == 0 || trans % 204 == 0) << trans;
    EXPECT_LE(trans, r.content.size());
  }
  // The clean packets behind garbage all reach the trans file.
  harness::run({"tsdemux", path("garbage_in_front.ts"), "-t", path("t.ts"), "-debug_level", "0"});
  EXPECT_TRUE(read(path("t.ts")) == input);

  // A name that cannot be opened or read fails the run; the others are read.
  harness::result res = harness::run({"tsdemux", path("missing.ts"), sample("ts_m2v.ts"), "-v", path("v.es")});
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.out.find("video es block"), std::string::npos);
  res = harness::run({"tsdemux", *dir_, "-debug_level", "0"});  // a directory: opens, cannot be read
  EXPECT_EQ(res.status, 1) << res.out;

  // Outputs that cannot be created: said, and the run ends with 1.
  for (const char *option : {"-v", "-t", "-a", "-f"}) {
    SCOPED_TRACE(option);
    res = harness::run({"tsdemux", sample("ts_m2v.ts"), sample("ts_m2v.ts"), option, path("no/such/dir/out")});
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_NE(res.out.find("tsdemux: [ERROR] can not create \"" + path("no/such/dir/out") + "\""), std::string::npos)
        << res.out;
    EXPECT_EQ(count(res.out, "can not create"), 1U);
    EXPECT_EQ(count(res.out, "file: "), 1U);  // the run stops there
  }
}

// Without -t nothing is held for a trans file; with it, at most 1 MiB is held
// when no payload comes to write it (here: packets of an unlisted PID), and
// the rest is written at the close.
TEST_F(TsdemuxApplet, PacketBufferIsBounded) {
  std::string unlisted;
  for (int k = 0; k < 8000; ++k) {
    std::string p(188, static_cast<char>(k));
    p[0] = 0x47;
    p[1] = 0x01;
    p[2] = 0x23;
    p[3] = static_cast<char>(0x10 | (k & 0xF));
    unlisted += p;
  }
  harness::write_file(path("unlisted.ts"), unlisted);
  harness::result res = harness::run({"tsdemux", path("unlisted.ts"), "-t", path("t.ts")});
  EXPECT_EQ(res.status, 0);
  EXPECT_TRUE(read(path("t.ts")) == unlisted);
  EXPECT_GE(count(res.out, "trans block "), 2U) << res.out.substr(0, 2000);
  EXPECT_EQ(res.out.find("packet_fifo"), std::string::npos);
  res = harness::run({"tsdemux", path("unlisted.ts"), sample("ts_m2v.ts")});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.out.find("trans block"), std::string::npos);
  EXPECT_EQ(res.out.find("packet_fifo"), std::string::npos);
}

}  // namespace
