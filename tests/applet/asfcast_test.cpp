// asfcast to a receiver on loopback: markers, every data packet of the file
// byte for byte in the station framing, the second caster's packet ids with
// bit 15 set, and the packets spread over the file's send time; and
// asfcapture recording such a cast with the header of a station file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/support/asf_builder.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/nsc_encoder.h"
#include "tests/support/peer_tools.h"

namespace {

struct arrival {
  std::string bytes;
  double at;  // seconds since the receiver started
};

TEST(AsfcastApplet, CastsEveryPacketPacedWithAlternatingIds) {
  REQUIRE_PEER("ffmpeg -version");
  support::scratch_dir dir;
  const std::string file = dir / "short.wmv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                         "sine=sample_rate=22050 -t 1 -c:v wmv2 -c:a wmav2 -packet_size 1000 -f asf '" +
                         file + "'")
                            .c_str()),
            0);
  const std::string bytes = support::read_file(file);
  const std::size_t data = bytes.find(asf_builder::guid(def_zqapi_asf_guid_Data_Object));
  ASSERT_NE(data, std::string::npos);
  std::uint64_t data_size = 0;
  for (int k = 7; k >= 0; --k) data_size = data_size << 8 | static_cast<std::uint8_t>(bytes[data + 16 + k]);
  const std::string packets = bytes.substr(data + 50, data_size - 50);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
  int size = 1 << 22;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  timeval t{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  std::atomic<bool> done{false};
  std::vector<arrival> got;
  const auto start = std::chrono::steady_clock::now();
  std::thread receive([&] {
    std::string buffer(70000, '\0');
    while (!done.load()) {
      const ssize_t r = recv(fd, buffer.data(), buffer.size(), 0);
      if (r < 0) continue;
      got.push_back({buffer.substr(0, static_cast<std::size_t>(r)),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()});
    }
  });
  const harness::result r = harness::run({"asfcast", file, file, "-target",
                                          "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "-debug_level", "0"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  receive.join();
  close(fd);
  EXPECT_EQ(r.status, 0) << r.out;

  // Two casts: four markers, the packets, four markers each.
  std::vector<std::string> casts[2];
  std::vector<double> times[2];
  int cast = 0, markers = 0;
  std::uint32_t expect_sequence = 1;
  for (const arrival &d : got) {
    if (d.bytes == "MSB ") {
      ++markers;
      if (markers == 8) {
        cast = 1;
        expect_sequence = 1;
      }
      continue;
    }
    ASSERT_GE(d.bytes.size(), 8U);
    const std::uint32_t sequence = static_cast<std::uint8_t>(d.bytes[0]) | static_cast<std::uint8_t>(d.bytes[1]) << 8 |
                                   static_cast<std::uint8_t>(d.bytes[2]) << 16;
    EXPECT_EQ(sequence, expect_sequence++);
    const unsigned id = static_cast<std::uint8_t>(d.bytes[4]) | static_cast<std::uint8_t>(d.bytes[5]) << 8;
    EXPECT_EQ(id, cast == 0 ? 0U : 0x8000U);
    const unsigned length = static_cast<std::uint8_t>(d.bytes[6]) | static_cast<std::uint8_t>(d.bytes[7]) << 8;
    EXPECT_EQ(length, d.bytes.size() - 8);
    casts[cast].push_back(d.bytes.substr(8));
    times[cast].push_back(d.at);
  }
  EXPECT_EQ(markers, 16);
  for (int k = 0; k < 2; ++k) {
    std::string joined;
    for (const std::string &p : casts[k]) joined += p;
    EXPECT_EQ(joined, packets) << k;
    ASSERT_FALSE(times[k].empty());
    // About one second of send times, not a burst.
    EXPECT_GT(times[k].back() - times[k].front(), 0.5) << k;
  }
}

// asfcapture keyed on the low 15 bits records both casts of one process
// behind the station file's header.
TEST(AsfcaptureApplet, RecordsACastBehindTheStationHeader) {
  REQUIRE_PEER("ffmpeg -version");
  support::scratch_dir dir;
  const std::string file = dir / "short.wmv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                         "sine=sample_rate=22050 -t 1 -c:v wmv2 -c:a wmav2 -packet_size 1000 -f asf '" +
                         file + "'")
                            .c_str()),
            0);
  const std::string bytes = support::read_file(file);
  const std::size_t data = bytes.find(asf_builder::guid(def_zqapi_asf_guid_Data_Object));
  ASSERT_NE(data, std::string::npos);
  std::uint64_t data_size = 0;
  for (int k = 7; k >= 0; --k) data_size = data_size << 8 | static_cast<std::uint8_t>(bytes[data + 16 + k]);
  const std::string head = bytes.substr(0, data + 50);
  const std::string packets = bytes.substr(data + 50, data_size - 50);
  support::write_file(dir / "st.nsc",
                      support::nsc_file({"[Formats]", "Format1=" + support::nsc_encode(0, support::nsc_bytes(
                                                                                          head.begin(), head.end()))}));
  // A free port for the capture to listen on.
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr *>(&a), &n);
  close(probe);
  const std::string port = std::to_string(ntohs(a.sin_port));
  harness::result captured;
  std::thread recorder([&] {
    harness::options o;
    o.args = {"asfcapture", "udp://127.0.0.1:" + port, "-nsc", dir / "st.nsc", "-f", dir / "out.wmv", "-debug_level",
              "0"};
    o.signal_after_ms = 6000;
    o.signal = SIGINT;
    o.timeout_ms = 15000;
    captured = harness::run(o);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const harness::result cast =
      harness::run({"asfcast", file, file, "-target", "127.0.0.1:" + port, "-debug_level", "0"});
  recorder.join();
  EXPECT_EQ(cast.status, 0);
  EXPECT_FALSE(captured.timed_out);
  EXPECT_EQ(captured.status, 0) << captured.out;
  const std::string out = support::read_file(dir / "out.wmv");
  EXPECT_EQ(out.size(), head.size() + 2 * packets.size());
  EXPECT_TRUE(out == head + packets + packets);
  harness::result r = harness::run(std::vector<std::string>{"asfcapture"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" [<source url>] [-nsc <nsc path>] [-format <index>] [-f <capture path>]"), std::string::npos);
  r = harness::run({"asfcapture", "-nsc", dir / "missing.nsc", "-debug_level", "0"});
  EXPECT_EQ(r.status, 1);
}

// The send time of an ASF data packet (milliseconds), read past its
// error-correction data and its length fields.
std::uint32_t packet_send_time(const std::string &packet) {
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(packet.at(at)); };
  std::size_t at = (byte(0) & 0x80) != 0 ? 1 + (byte(0) & 0x0F) : 0;
  const unsigned flags = byte(at);
  at += 2;
  const std::size_t width[4] = {0, 1, 2, 4};
  at += width[(flags >> 5) & 3] + width[(flags >> 1) & 3] + width[(flags >> 3) & 3];
  return static_cast<std::uint32_t>(byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16) |
         static_cast<std::uint32_t>(byte(at + 3)) << 24;
}

// In a private namespace: two casts of the default ffmpeg file (3200-byte
// packets, Audio_Spread) to the station of an NSC file (its multicast address
// and key), recorded by asfcapture from the same NSC file and watched by a
// receiver joined to the group: the capture holds the header, then both
// casts byte for byte; on the wire the packet ids are 5 and 0x8005, and each
// cast departs on its packets' send times.
TEST(AsfcaptureApplet, StationCastAndCaptureInANamespace) {
  const char *marker = "ZAVEZ_ASF_STATION_DIR";
  if (!support::inside_namespace(marker)) {
#ifdef ZAVEZ_TEST_EMULATED
    GTEST_SKIP() << "namespaces need the native build";
#endif
    REQUIRE_PEER("ffmpeg -version");
    REQUIRE_PEER("unshare -rn true");
    support::scratch_dir dir;
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                           "sine=sample_rate=44100 -t 2 -c:v wmv2 -b:v 500k -c:a wmav2 -b:a 64k -f asf '" +
                           dir / "a.wmv'")
                              .c_str()),
              0);
    const support::rerun_result r =
        support::rerun_in_namespace(support::k_multicast_loopback, std::string(marker) + "='" + dir.path + "'",
                                    "AsfcaptureApplet.StationCastAndCaptureInANamespace", 60);
    EXPECT_EQ(r.status, 0) << r.log;
    return;
  }
  const std::string dir = std::getenv(marker);
  const std::string file = dir + "/a.wmv";
  const std::string bytes = support::read_file(file);
  const std::size_t data = bytes.find(asf_builder::guid(def_zqapi_asf_guid_Data_Object));
  ASSERT_NE(data, std::string::npos);
  std::uint64_t data_size = 0;
  for (int k = 7; k >= 0; --k) data_size = data_size << 8 | static_cast<std::uint8_t>(bytes[data + 16 + k]);
  const std::string head = bytes.substr(0, data + 50);
  const std::string packets = bytes.substr(data + 50, data_size - 50);
  ASSERT_EQ(packets.size() % 3200, 0U);
  ASSERT_GE(packets.size() / 3200, 20U);
  support::write_file(dir + "/st.nsc",
                      support::nsc_file({"[Address]", "IP Address=" + support::nsc_encode_text(0, "239.1.1.1"),
                                         "IP Port=0x1388", "[Formats]",
                                         "Format1=" + support::nsc_encode(5, support::nsc_bytes(head.begin(), head.end()))}));

  // A receiver of its own on the group, beside the capture.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5000);
  a.sin_addr.s_addr = inet_addr("239.1.1.1");
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ip_mreq join{};
  join.imr_multiaddr.s_addr = inet_addr("239.1.1.1");
  join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
  int buffer_size = 1 << 22;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
  timeval t{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  std::atomic<bool> done{false};
  std::vector<arrival> got;
  const auto start = std::chrono::steady_clock::now();
  std::thread receive([&] {
    std::string buffer(70000, '\0');
    while (!done.load()) {
      const ssize_t r = recv(fd, buffer.data(), buffer.size(), 0);
      if (r < 0) continue;
      got.push_back({buffer.substr(0, static_cast<std::size_t>(r)),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()});
    }
  });

  harness::result captured;
  std::thread recorder([&] {
    harness::options o;
    o.args = {"asfcapture", "-nsc", dir + "/st.nsc", "-f", dir + "/out.wmv", "-debug_level", "0"};
    // Two casts of two seconds, each with eight markers 100 ms apart.
    o.signal_after_ms = 10000;
    o.signal = SIGINT;
    o.timeout_ms = 20000;
    captured = harness::run(o);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const harness::result cast = harness::run({"asfcast", file, file, "-nsc", dir + "/st.nsc", "-debug_level", "0"});
  recorder.join();
  done = true;
  receive.join();
  close(fd);
  EXPECT_EQ(cast.status, 0) << cast.out;
  EXPECT_EQ(captured.status, 0) << captured.out;
  const std::string out = support::read_file(dir + "/out.wmv");
  EXPECT_EQ(out.size(), head.size() + 2 * packets.size());
  EXPECT_TRUE(out == head + packets + packets);

  // On the wire: four markers around each cast, sequences from 1, the key
  // with bit 15 toggled for the second caster.
  std::string casts[2];
  std::vector<double> lateness[2];  // departure minus send time, from the first packet, in seconds
  int cast_index = 0, markers = 0;
  std::uint32_t expect_sequence = 1;
  double first_at = 0;
  std::uint32_t first_send = 0;
  for (const arrival &d : got) {
    if (d.bytes == "MSB ") {
      if (++markers == 8) {
        cast_index = 1;
        expect_sequence = 1;
      }
      continue;
    }
    ASSERT_GT(d.bytes.size(), 8U);
    const std::uint32_t sequence = static_cast<std::uint8_t>(d.bytes[0]) | static_cast<std::uint8_t>(d.bytes[1]) << 8 |
                                   static_cast<std::uint8_t>(d.bytes[2]) << 16;
    EXPECT_EQ(sequence, expect_sequence++);
    const unsigned id = static_cast<std::uint8_t>(d.bytes[4]) | static_cast<std::uint8_t>(d.bytes[5]) << 8;
    EXPECT_EQ(id, cast_index == 0 ? 0x0005U : 0x8005U);
    const std::string packet = d.bytes.substr(8);
    const std::uint32_t send = packet_send_time(packet);
    if (lateness[cast_index].empty()) {
      first_at = d.at;
      first_send = send;
    }
    lateness[cast_index].push_back((d.at - first_at) - (send - first_send) / 1000.0);
    casts[cast_index] += packet;
  }
  EXPECT_EQ(markers, 16);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(casts[k] == packets);
    ASSERT_FALSE(lateness[k].empty());
    // Paced on the send times: neither a burst (seconds early) nor a drift.
    // The bounds leave room for a loaded machine and the sanitizers; the
    // bench measures the real figures.
    std::vector<double> off = lateness[k];
    for (double &v : off) v = v < 0 ? -v : v;
    std::sort(off.begin(), off.end());
    EXPECT_LT(off[off.size() * 9 / 10], 0.05);
    EXPECT_LT(off.back(), 0.3);
  }
}

// A capture that cannot be written whole (a full file system) ends with
// exit status 1 and leaves no capture behind.
TEST(AsfcaptureApplet, AShortWriteFailsTheCapture) {
  REQUIRE_PEER("ffmpeg -version");
  REQUIRE_PEER("unshare -rm true");
  if (harness::emulated()) GTEST_SKIP() << "a mount namespace around the emulator";
  support::scratch_dir dir;
  const std::string file = dir / "a.wmv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                         "sine=sample_rate=22050 -t 1 -c:v wmv2 -b:v 2M -c:a wmav2 -f asf '" + file + "'")
                            .c_str()),
            0);
  ASSERT_GT(support::read_file(file).size(), 70000U);  // over the 32 KiB file system
  const std::string bytes = support::read_file(file);
  const std::size_t data = bytes.find(asf_builder::guid(def_zqapi_asf_guid_Data_Object));
  ASSERT_NE(data, std::string::npos);
  const std::string head = bytes.substr(0, data + 50);
  support::write_file(dir / "st.nsc",
                      support::nsc_file({"[Formats]", "Format1=" + support::nsc_encode(0, support::nsc_bytes(
                                                                                          head.begin(), head.end()))}));
  ASSERT_EQ(std::system(("mkdir '" + dir / "full" + "'").c_str()), 0);
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr *>(&a), &n);
  close(probe);
  const std::string port = std::to_string(ntohs(a.sin_port));
  int status = -1;
  std::thread recorder([&] {
    const std::string command = "timeout 20 unshare -rm sh -c \"mount -t tmpfs -o size=32k none '" + dir / "full" +
                                "' && exec '" + harness::zavez_path() + "' asfcapture udp://127.0.0.1:" + port +
                                " -nsc '" + dir / "st.nsc" + "' -f '" + dir / "full/out.wmv" +
                                "' -debug_level 0\" >/dev/null 2>&1";
    const int r = std::system(command.c_str());
    status = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  harness::run({"asfcast", file, "-target", "127.0.0.1:" + port, "-debug_level", "0"});
  recorder.join();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(support::read_file(dir / "full/out.wmv"), "");  // the mount was private: nothing here either way
}

TEST(AsfcastApplet, UsageAndBadNumbers) {
  harness::result r = harness::run(std::vector<std::string>{"asfcast"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" <asf file> [<asf file> [...]] [-target <address>[:<port>] [-port <port>]]"),
            std::string::npos);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"asfcast", "a.wmv", "-port", "70000"},
        std::vector<std::string>{"asfcast", "a.wmv", "-ttl", "256"},
        std::vector<std::string>{"asfcast", "a.wmv", "-bind", "127.0.0.1:99999"}}) {
    r = harness::run(args);
    EXPECT_EQ(r.status, 1) << args[2];
    EXPECT_NE(r.out.find("Usage: "), std::string::npos);
  }
  r = harness::run(std::vector<std::string>{"asfcast", "/nonexistent/a.wmv"});
  EXPECT_EQ(r.status, 1);
}

// An endless loop over a file that gives nothing (empty) pauses between
// passes instead of reopening it as fast as it can; Ctrl-C ends it.
TEST(AsfcastApplet, LoopOverAnEmptyFileDoesNotSpin) {
  support::scratch_dir dir;
  harness::write_file(dir / "empty.wmv", "");
  const harness::timed_result run = harness::run_until_signal(
      {"asfcast", dir / "empty.wmv", "-loop", "-target", "127.0.0.1", "-port", "9"}, 2000, SIGINT);
  EXPECT_FALSE(run.res.timed_out);
  std::size_t passes = 0;
  for (std::size_t at = run.res.out.find("cast \""); at != std::string::npos; at = run.res.out.find("cast \"", at + 1))
    ++passes;
  EXPECT_LE(passes, 3u) << run.res.out.substr(0, 2000);
  // Start-up under the sanitizers or an emulator included; a spinning loop
  // would take most of the 2 s.
  EXPECT_LT(run.cpu_seconds, 1.0);
}

}  // namespace
