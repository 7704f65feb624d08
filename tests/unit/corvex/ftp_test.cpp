// The device library's FTP client: the reply reader and reply-text parsers
// on their own, the client against a scripted server with odd replies and
// against vsftpd on loopback, md5sum as the oracle for downloads.
#include "source/ftp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "source.zqapi/buffer.h"
#include "source.zqapi/ini.h"
#include "source/break.h"
#include "source/md5.h"
#include "source/puts.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/peer_tools.h"
#include "tests/support/pieces.h"

namespace {

// ---- reply reader ----------------------------------------------------------

using reply = std::pair<int, std::string>;

// Feeds the input to one reader in the pieces chosen by the cut and pushes each piece until it is
// used up. A result of 1 marks a finished reply, which is recorded, and negative marks an error.
// The loop stops for a piece on 0, so it relies on the reader taking every byte it is given
// whenever no reply is complete.
std::vector<reply> read_replies(const std::string &input, support::cut how, int *error = nullptr) {
  ts_corvex_ftp_reply_reader reader;
  std::vector<reply> out;
  // Cleared first so the caller sees 1 only when this run failed.
  if (error != nullptr) *error = 0;
  support::push_in_pieces(input.data(), input.size(), how, [&](const char *data, std::size_t size) {
    while (size > 0) {
      std::size_t used = 0;
      const int r = corvex_ftp_reply_push(&reader, data, size, &used);
      // A negative result sets the error flag and returns false to the piece feeder instead of
      // pushing more bytes.
      if (r < 0) {
        if (error != nullptr) *error = 1;
        return false;
      }
      // The code and text are copied right away, before a later push can change the reader's
      // fields.
      if (r == 1) out.emplace_back(reader.code, reader.text);
      data += used;
      size -= used;
      // Any bytes not yet used after a 0 are not pushed again.
      if (r == 0) break;
    }
    return true;
  });
  return out;
}

// One input and the final replies it must give, in order; the name labels failures.
struct reply_case {
  const char *name;
  std::string input;
  std::vector<reply> replies;
};

// Every case is checked at each size in k_piece_sizes and with one more cut, so the replies must
// not depend on where reads split the bytes. The cases show that LF or CR alone also ends a line,
// that lines without a code are skipped, and that a multi-line reply ends only at its own code
// followed by a space, taking that line's text.
TEST(CorvexFtpReplyReader, FinalRepliesWhateverTheCut) {
  const std::vector<reply_case> cases = {
      {"plain", "220 ready\r\n331 pass\r\n", {{220, "ready"}, {331, "pass"}}},
      {"bare code ends a reply", "226\r\n200 next\r\n", {{226, ""}, {200, "next"}}},
      {"bare LF and LF CR", "220 a\n331 b\n\r230 c\r", {{220, "a"}, {331, "b"}, {230, "c"}}},
      {"UTF-8 byte before CR LF", "150 \xc3\xa9\r\n226 \xed\x95\x9c\r\n", {{150, "\xc3\xa9"}, {226, "\xed\x95\x9c"}}},
      {"non-ASCII right before a bare LF", "257 \"/\xc3\xa9\xff\"\n200 ok\n", {{257, "\"/\xc3\xa9\xff\""}, {200, "ok"}}},
      {"multi-line ends at its own code", "220-hello\r\n230 not this\r\n 220 nor this\r\n220-nor this\r\n220 end\r\n",
       {{220, "end"}}},
      {"text lines before a reply", "hello\r\nworld\r\n220 x\r\n", {{220, "x"}}},
      {"multi-line, then a bare code of another code", "211-features\r\n UTF8\r\n211 End\r\n226\r\n",
       {{211, "End"}, {226, ""}}},
  };
  for (const auto &c : cases) {
    for (std::size_t piece : support::k_piece_sizes) {
      EXPECT_EQ(read_replies(c.input, support::cut(piece)), c.replies) << c.name << " piece " << piece;
    }
    // The same case once more under a cut labelled random in the failure text.
    EXPECT_EQ(read_replies(c.input, support::cut(0, 17, 5)), c.replies) << c.name << " random";
  }
}

// A line longer than the reader's limit must give no reply and an error, even when it arrives 1316
// bytes at a time.
TEST(CorvexFtpReplyReader, OverlongLineFailsWithBoundedMemory) {
  // Ten bytes past def_corvex_ftp_max_line, so the line is too long once the code is in front of
  // it.
  std::string input(def_corvex_ftp_max_line + 10, 'x');
  // With the code in front, the line would be a normal final reply if it were short enough.
  input.insert(0, "220 ");
  int error = 0;
  EXPECT_TRUE(read_replies(input + "\r\n", support::cut(1316), &error).empty());
  EXPECT_EQ(error, 1);
  // An endless multi-line reply keeps no more than its current line.
  ts_corvex_ftp_reply_reader reader;
  // 24 bytes per push; 20000 pushes make 480000 bytes, far more than the 4096-byte bound checked
  // below.
  const std::string line = "220-more and more text\r\n";
  for (int i = 0; i < 20000; ++i) {
    std::size_t used = 0;
    // "220-" opens or continues a multi-line reply that never gets its final "220 " line, so each
    // push must return 0.
    ASSERT_EQ(corvex_ftp_reply_push(&reader, line.data(), line.size(), &used), 0);
  }
  // Capacity, not size, is checked, so memory held for earlier lines counts too.
  EXPECT_LT(reader.line.capacity(), 4096u);
}

// The PASV cases give the port as the fifth number times 256 plus the sixth: 4*256+1 = 1025 and
// 255*256+255 = 65535. Text before the parenthesis and spaces after the commas are accepted. A
// number above 255, port 0, five or seven numbers, missing parentheses and a four-digit number are
// refused.
TEST(CorvexFtpParsers, PassiveExtendedPassiveAndSize) {
  struct pasv_case {
    const char *text;
    int ok;
    int port;
  } pasv[] = {
      {"Entering Passive Mode (127,0,0,1,4,1).", 1, 1025},
      {"=(10, 9, 8, 7, 255, 255)", 1, 65535},
      {"(256,0,0,1,4,1)", 0, 0},
      {"(1,2,3,4,0,0)", 0, 0},
      {"(1,2,3,4,5)", 0, 0},
      {"(1,2,3,4,5,6,7)", 0, 0},
      {"1,2,3,4,5,6", 0, 0},
      {"(1,2,3,4,0005,6)", 0, 0},
  };
  for (const auto &c : pasv) {
    // Only the port is compared; the address is zeroed so nothing unset is read.
    unsigned char address[4] = {};
    int port = 0;
    EXPECT_EQ(corvex_ftp_parse_pasv(c.text, address, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
  // In the EPSV cases any delimiter works as long as three come before the port and one after, as
  // "(!!!1!)" shows. A port of 0, one above 65535, one that overflows, a missing delimiter or a
  // missing port are refused.
  struct epsv_case {
    const char *text;
    int ok;
    int port;
  } epsv[] = {
      {"Entering Extended Passive Mode (|||6446|)", 1, 6446},
      {"(!!!1!)", 1, 1},
      {"(|||65536|)", 0, 0},
      {"(|||0|)", 0, 0},
      {"(||6446|)", 0, 0},
      {"(|||6446)", 0, 0},
      {"no port", 0, 0},
      {"(|||999999999999|)", 0, 0},
  };
  for (const auto &c : epsv) {
    int port = 0;
    EXPECT_EQ(corvex_ftp_parse_epsv(c.text, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
  // SIZE text takes only plain decimal digits up to 9223372036854775807, which is 2^63-1. One
  // more, a sign, trailing letters, empty text and a 23-digit number are all refused.
  struct size_case {
    const char *text;
    int ok;
    t_zqapi_uint64 size;
  } sizes[] = {
      {"12345", 1, 12345}, {"0", 1, 0}, {"9223372036854775807", 1, 9223372036854775807ull},
      {"9223372036854775808", 0, 0}, {"-1", 0, 0}, {"12x", 0, 0}, {"", 0, 0}, {"99999999999999999999999", 0, 0},
  };
  for (const auto &c : sizes) {
    t_zqapi_uint64 size = 0;
    EXPECT_EQ(corvex_ftp_parse_size(c.text, &size), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(size, c.size) << c.text;
    }
  }
}

TEST(CorvexFtpProgress, NoDivisionByZero) {
  struct progress_case {
    t_zqapi_uint64 bytes;
    t_zqapi_int64 elapsed;
    t_zqapi_uint64 size;
    const char *text;
  } cases[] = {
      {0, 0, 0, "         0,   0.00 bps, ETA 00:00"},          // nothing yet, no time
      {5000, 0, 10000, "      5000,   0.00 bps, ETA 00:00"},    // data in 0 ms: rate 0, no ETA
      {1000000, 1000, 0, "   1000000,   8.00Mbps, ETA 00:00"},  // unknown size
      {1000000, 1000, 3000000, "   1000000,   8.00Mbps, ETA 00:02"},
      {125, 1000, 0, "       125,   1.00Kbps, ETA 00:00"},
      {0, 5000, 1000, "         0,   0.00 bps, ETA 00:00"},  // rate 0
      {1ull << 40, 1000, 1ull << 41, "1099511627776, 8796.09Gbps, ETA 00:01"},
      {~0ull >> 1, 1, ~0ull >> 1, "9223372036854775807, 18446744073.70Gbps, ETA 00:00"},  // saturated
  };
  for (const auto &c : cases) {
    // 96 bytes hold the longest expected line; the returned pointer is compared as text.
    char text[96];
    EXPECT_STREQ(corvex_ftp_format_progress(c.bytes, c.elapsed, c.size, text, sizeof text), c.text);
  }
}

// ---- scripted server -------------------------------------------------------

std::string md5_text(const unsigned char digest[16]) {
  // 32 hex digits and the terminating NUL.
  char text[33];
  return corvex_md5_hex(digest, text, 1);
}

std::string md5_of(const std::string &data) {
  unsigned char digest[16];
  // The digest of the whole string, for comparison with the digest the download reports.
  corvex_md5(data.data(), data.size(), digest);
  return md5_text(digest);
}

std::string script_data(std::size_t size) {
  std::string s(size, '\0');
  // Byte i is (i*7+3) mod 256, so the first bytes are 3, 10, 17; scripted downloads are compared
  // against this pattern.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

// One run of the scripted server; the destructor waits for it to end (it
// ends by itself within its own time-outs).
struct scripted {
  // Reads the server script's standard output; the script must print its port there first.
  FILE *pipe = nullptr;
  int port = 0;
  explicit scripted(const char *scenario) {
    const std::string command =
        std::string("/usr/bin/python3 ") + ZAVEZ_SOURCE_DIR "/tests/peer/ftp_scripted_server.py " + scenario;
    pipe = popen(command.c_str(), "r");
    // The first integer printed is taken as the port; port stays 0 when the script fails to start
    // or prints no number, which each test's port check catches.
    if (pipe != nullptr && std::fscanf(pipe, "%d", &port) != 1) port = 0;
  }
  // pclose waits for the script to exit, so one server never overlaps the next case's server.
  ~scripted() {
    if (pipe != nullptr) pclose(pipe);
  }
  // Builds a URL that carries the port, so the default port passed to connect is not used.
  std::string url(const char *path = "/dir/file.bin") const {
    return "ftp://127.0.0.1:" + std::to_string(port) + path;
  }
};

// Gives each test a fresh handle with 10-s command and data time-outs; tests about time-outs lower
// them after construction.
struct client {
  ts_corvex_ftp *ftp = corvex_open_ftp();
  client() {
    ftp->command_timeout_ms = 10000;
    ftp->data_timeout_ms = 10000;
  }
  // The handle is closed even when an ASSERT leaves the test early.
  ~client() { corvex_close_ftp(ftp); }
};

// Uses the monotonic clock, so wall-clock changes cannot affect the timing checks.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(CorvexFtpScripted, OddServers) {
  REQUIRE_PEER("/usr/bin/python3 -c 'import socket'");
  struct odd_case {
    const char *scenario;
    int ok;
    std::size_t bytes;  // what a good download holds
    int passive;
  } cases[] = {
      {"bare226", 1, 1500, 1},     // must not wait for the command time-out
      {"utf8", 1, 1500, 1},        // CR LF after a byte with bit 7 set still ends the reply
      {"multiline", 1, 1500, 1},   // other codes inside a multi-line reply do not end it
      {"foreign227", 1, 1500, 1},  // data comes from the command connection's peer
      {"abort426", 0, 0, 1},       // 426 is a failure
      {"short", 0, 0, 1},          // fewer bytes than SIZE is a failure
      {"empty", 1, 0, 1},          // an empty file is a good download
      {"active", 1, 1500, 0},      // PORT names our address; a stranger's connection is refused
      {"welcome120", 1, 1500, 1},  // 120 waits for the 220
  };
  for (const auto &c : cases) {
    scripted server(c.scenario);
    ASSERT_NE(server.port, 0) << c.scenario;
    client cl;
    cl.ftp->passive = c.passive;
    ts_zqapi_buffer *buffer = zqapi_open_buffer();
    unsigned char digest[16] = {};
    const auto start = now_ms();
    int result = -1;
    // Null user and password log in anonymously; login runs only when connect succeeded.
    if (corvex_ftp_connect(cl.ftp, server.url().c_str(), 21) == 0 && corvex_ftp_login(cl.ftp, nullptr, nullptr, "I") == 0)
      result = corvex_ftp_download_to_buffer_with_md5(cl.ftp, "dir/file.bin", buffer, 0, 0, digest);
    EXPECT_LT(now_ms() - start, 5000) << c.scenario;
    // Only success or failure is compared, not the exact negative code.
    EXPECT_EQ(result == 0, c.ok == 1) << c.scenario;
    // On success the bytes must match the pattern, the reported digest must match the bytes, and
    // the command channel must still answer.
    if (c.ok) {
      std::string got(zqapi_get_buffer_size(buffer), '\0');
      // Pops every byte the buffer holds into the string.
      zqapi_pop_buffer_ex(buffer, got.data(), got.size(), 0);
      EXPECT_EQ(got, script_data(c.bytes)) << c.scenario;
      EXPECT_EQ(md5_text(digest), md5_of(got)) << c.scenario;
      EXPECT_EQ(corvex_ftp_noop(cl.ftp), 200) << c.scenario;  // replies still in step
    }
    zqapi_close_buffer(buffer);
  }
}

// A 421 welcome must fail connect well under the 10-s command time-out and leave the command
// socket reset to -1.
TEST(CorvexFtpScripted, RefusedWelcomeFailsAtOnce) {
  REQUIRE_PEER("/usr/bin/python3 -c 'import socket'");
  scripted server("welcome421");
  client cl;
  const auto start = now_ms();
  EXPECT_EQ(corvex_ftp_connect(cl.ftp, server.url().c_str(), 21), -1);
  EXPECT_LT(now_ms() - start, 3000);
  EXPECT_EQ(cl.ftp->command_socket, -1);
}

// The target already holds 9 bytes; a download that fails must leave them as they were and leave
// no other entry in the folder.
TEST(CorvexFtpScripted, FailedFileDownloadKeepsTheGoodCopy) {
  REQUIRE_PEER("/usr/bin/python3 -c 'import socket'");
  for (const char *scenario : {"abort426", "short"}) {
    support::scratch_dir dir;
    const std::string target = dir / "file.bin";
    ASSERT_TRUE(support::write_file(target, "good copy", 9));
    scripted server(scenario);
    // Mode 0644, no flags and no digest requested.
    EXPECT_EQ(corvex_ftp_simple_download_to_file_with_md5(server.url().c_str(), target.c_str(), 0644, 0, nullptr), -1);
    EXPECT_EQ(support::read_file(target), "good copy") << scenario;
    EXPECT_EQ(peer_tools::shell("ls -A '" + dir.path + "'"), "file.bin\n") << scenario;  // no temporary left
  }
  // An empty remote file still makes the (empty) local file.
  support::scratch_dir dir;
  scripted server("empty");
  // Neither sub nor sub/deeper exists yet, so this download also needs
  // def_corvex_ftp_flag_make_dirs.
  const std::string target = dir / "sub/deeper/empty.bin";
  EXPECT_EQ(corvex_ftp_simple_download_to_file_with_md5(server.url().c_str(), target.c_str(), 0600,
                                                        def_corvex_ftp_flag_make_dirs, nullptr),
            0);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // The file must get the 0600 mode passed in, not a default mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The "large" scenario sends 4000 bytes and refuses SIZE, so a cap can only be enforced while the
// data arrives.
TEST(CorvexFtpScripted, MemoryDownloadsAreCapped) {
  REQUIRE_PEER("/usr/bin/python3 -c 'import socket'");
  {
    scripted server("large");  // 4000 bytes, no SIZE
    ts_zqapi_buffer *buffer = zqapi_open_buffer();
    EXPECT_EQ(corvex_ftp_simple_download_to_buffer_with_md5(server.url().c_str(), buffer, 1000, 0, nullptr), -1);
    // At most 1000 bytes kept shows the cap is applied during the transfer, not after.
    EXPECT_LE(zqapi_get_buffer_size(buffer), 1000u);
    zqapi_close_buffer(buffer);
  }
  {
    scripted server("large");
    ts_zqapi_ini *ini = zqapi_open_ini();
    // A cap of 3999, one byte below the file's 4000, still fails, so the cap is strict.
    EXPECT_EQ(corvex_ftp_simple_download_to_ini_with_md5(server.url().c_str(), ini, 3999, 0, nullptr), -1);
    zqapi_close_ini(ini);
  }
  {
    scripted server("large");  // flag 0x80: a refused SIZE fails the download
    ts_zqapi_buffer *buffer = zqapi_open_buffer();
    EXPECT_EQ(corvex_ftp_simple_download_to_buffer_with_md5(server.url().c_str(), buffer, 0,
                                                            def_corvex_ftp_flag_need_size, nullptr),
              -1);
    zqapi_close_buffer(buffer);
  }
  {
    scripted server("large");  // without the flag an unknown size is fine
    ts_zqapi_buffer *buffer = zqapi_open_buffer();
    // Here a cap of 0 lets all 4000 bytes through, so 0 means no cap.
    EXPECT_EQ(corvex_ftp_simple_download_to_buffer_with_md5(server.url().c_str(), buffer, 0, 0, nullptr), 0);
    EXPECT_EQ(zqapi_get_buffer_size(buffer), 4000u);
    zqapi_close_buffer(buffer);
  }
}

// Both broken welcomes must end connect within the 1-s command time-out plus margin instead of
// hanging.
TEST(CorvexFtpScripted, BrokenWelcomesEndWithinTheTimeOut) {
  REQUIRE_PEER("/usr/bin/python3 -c 'import socket'");
  for (const char *scenario : {"midreply", "endless"}) {
    scripted server(scenario);
    client cl;
    cl.ftp->command_timeout_ms = 1000;
    const auto start = now_ms();
    EXPECT_EQ(corvex_ftp_connect(cl.ftp, server.url().c_str(), 21), -1) << scenario;
    EXPECT_LT(now_ms() - start, 2500) << scenario;
  }
}

// CPU time used by this thread alone, in ms: seconds times 1000 plus nanoseconds divided by 1e6.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The "stall" server keeps the data connection silent, so these reads test the data time-out, the
// global break and the wait-forever flag.
TEST(CorvexFtpScripted, SilentDataTimesOutOrBreaksWithoutSpinning) {
  REQUIRE_PEER("/usr/bin/python3 -c 'import socket'");
  {
    scripted server("stall");
    client cl;
    cl.ftp->data_timeout_ms = 1200;
    ASSERT_EQ(corvex_ftp_connect(cl.ftp, server.url().c_str(), 21), 0);
    ASSERT_EQ(corvex_ftp_login(cl.ftp, nullptr, nullptr, "I"), 0);
    // Opens a read stream on "f" from offset 0 before the timing starts, so only the silent read
    // is measured.
    ASSERT_EQ(corvex_ftp_open_stream(cl.ftp, 0, "f", "r"), 0);
    const auto start = now_ms();
    const double cpu = thread_cpu_ms();
    char piece[64];
    EXPECT_EQ(corvex_ftp_recv_stream(cl.ftp, piece, sizeof piece), -1);
    EXPECT_GE(now_ms() - start, 1100);
    EXPECT_LT(now_ms() - start, 2500);
    // Less than 100 ms of CPU over a wait of more than a second means the read blocked rather than
    // polled.
    EXPECT_LT(thread_cpu_ms() - cpu, 100.0);  // a wait, not a spin
  }
  {
    scripted server("stall");
    client cl;
    // Under -1 the read is expected to end through the break, set from another thread after 300
    // ms, well before the server's silence ends.
    cl.ftp->data_timeout_ms = -1;
    ASSERT_EQ(corvex_ftp_connect(cl.ftp, server.url().c_str(), 21), 0);
    ASSERT_EQ(corvex_ftp_login(cl.ftp, nullptr, nullptr, "I"), 0);
    ASSERT_EQ(corvex_ftp_open_stream(cl.ftp, 0, "f", "r"), 0);
    std::thread interrupt([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      corvex_set_global_break(1);
    });
    const auto start = now_ms();
    char piece[64];
    EXPECT_EQ(corvex_ftp_recv_stream(cl.ftp, piece, sizeof piece), -1);
    EXPECT_LT(now_ms() - start, 1000);
    interrupt.join();
    // Clears the global break after the thread is joined, so later calls in this test and in other
    // tests are not interrupted.
    corvex_set_global_break(0);
  }
  // The same 500-ms data time-out fails the plain download but not the one with
  // def_corvex_ftp_flag_wait_forever, because the server stays silent for longer than that.
  for (t_zqapi_uint flags : {0u, def_corvex_ftp_flag_wait_forever}) {
    scripted server("stall");  // silent for 3 s, then an empty file
    client cl;
    cl.ftp->data_timeout_ms = 500;
    ts_zqapi_buffer *buffer = zqapi_open_buffer();
    ASSERT_EQ(corvex_ftp_connect(cl.ftp, server.url().c_str(), 21), 0);
    ASSERT_EQ(corvex_ftp_login(cl.ftp, nullptr, nullptr, "I"), 0);
    EXPECT_EQ(corvex_ftp_download_to_buffer_with_md5(cl.ftp, "f", buffer, 0, flags, nullptr), flags != 0 ? 0 : -1);
    EXPECT_EQ(cl.ftp->data_timeout_ms, 500);  // the flag lasts one download
    zqapi_close_buffer(buffer);
  }
}

// Collects everything printed through the puts handler while a test has it installed.
std::string g_printed;
// Appends the text and ignores null.
t_zqapi_int keep_puts(const char *text) {
  if (text != nullptr) g_printed += text;
  return 0;
}

// With the print and progress flags, control lines and progress are printed. The welcome ends in
// LF, the password is masked, and the progress line starts with CR and shows the byte count in ten
// columns, as in the format test.
TEST(CorvexFtpScripted, ProgressAndControlLinesWhenAsked) {
  REQUIRE_PEER("/usr/bin/python3 -c 'import socket'");
  scripted server("plain");
  ts_zqapi_buffer *buffer = zqapi_open_buffer();
  g_printed.clear();
  // Saves the previous handler so it can be put back once the download has returned.
  const t_corvex_puts_handler saved = corvex_set_puts_handler(keep_puts);
  const t_zqapi_int result = corvex_ftp_simple_download_to_buffer_with_md5(
      server.url().c_str(), buffer, 0, def_corvex_ftp_flag_print | def_corvex_ftp_flag_progress, nullptr);
  // Restored before any check, so later output goes to the previous handler again.
  corvex_set_puts_handler(saved);
  zqapi_close_buffer(buffer);
  EXPECT_EQ(result, 0);
  EXPECT_NE(g_printed.find("220 ready\n"), std::string::npos) << g_printed;
  EXPECT_NE(g_printed.find("PASS ****\r\n"), std::string::npos) << g_printed;  // never the password itself
  EXPECT_NE(g_printed.find("\r      1500, "), std::string::npos) << g_printed;
  EXPECT_NE(g_printed.find(", ETA 00:00\n"), std::string::npos) << g_printed;
}

// Answers the prompt hands out, front first; each prompt's text is recorded in g_prompts.
std::vector<std::string> g_answers;
std::vector<std::string> g_prompts;
// Returns 0 when no answer is left, otherwise moves the next answer into answer and returns 1.
t_zqapi_int scripted_prompt(ts_corvex_ftp *, const char *prompt, t_zqapi_int, std::string &answer) {
  g_prompts.emplace_back(prompt);
  if (g_answers.empty()) return 0;
  answer = g_answers.front();
  g_answers.erase(g_answers.begin());
  return 1;
}

// The "login" scenario accepts the password "right". With retry 1, one wrong password is followed
// by one more prompt and success after 3 prompts. With retry 0, the first wrong password fails
// after 2 prompts. With -1, three wrong passwords are followed by a fourth password prompt, 5
// prompts in all.
TEST(CorvexFtpScripted, LoginPromptsAndRetries) {
  REQUIRE_PEER("/usr/bin/python3 -c 'import socket'");
  struct login_case {
    int retry;
    std::vector<std::string> answers;
    int ok;
    std::size_t prompts;
  } cases[] = {
      {1, {"bob", "wrong", "right"}, 0, 3},
      {0, {"bob", "wrong", "right"}, -1, 2},
      {-1, {"bob", "wrong", "wrong", "wrong", "right"}, 0, 5},
  };
  for (const auto &c : cases) {
    scripted server("login");
    client cl;
    cl.ftp->prompt = scripted_prompt;
    // Both prompts are on, so the user name also comes from the prompt and no call passes
    // credentials.
    cl.ftp->prompt_user = cl.ftp->prompt_password = 1;
    cl.ftp->password_retry = c.retry;
    g_answers = c.answers;
    g_prompts.clear();
    ASSERT_EQ(corvex_ftp_connect(cl.ftp, server.url().c_str(), 21), 0);
    EXPECT_EQ(corvex_ftp_login(cl.ftp, nullptr, nullptr, "I"), c.ok) << c.retry;
    ASSERT_EQ(g_prompts.size(), c.prompts) << c.retry;
    // Every case prompts at least twice: first the user name, then the password.
    EXPECT_EQ(g_prompts[0], "Username: ");
    EXPECT_EQ(g_prompts[1], "Password: ");
  }
}

// Any CR or LF inside a user name, password, path, option value or formatted command makes the
// call return -1; a bare CR in a path counts too.
TEST(CorvexFtpScripted, LineBreaksInArgumentsAreRefused) {
  REQUIRE_PEER("/usr/bin/python3 -c 'import socket'");
  scripted server("plain");
  client cl;
  ASSERT_EQ(corvex_ftp_connect(cl.ftp, server.url().c_str(), 21), 0);
  EXPECT_EQ(corvex_ftp_login(cl.ftp, "ann\r\nDELE x", "p", nullptr), -1);
  EXPECT_EQ(corvex_ftp_login(cl.ftp, "ann", "p\nDELE x", nullptr), -1);
  EXPECT_EQ(corvex_ftp_cwd(cl.ftp, "a\r\nDELE x"), -1);
  EXPECT_EQ(corvex_ftp_open_stream(cl.ftp, 0, "a\rb", "r"), -1);
  EXPECT_EQ(corvex_ftp_set_option(cl.ftp, "UTF8", "ON\r\nDELE x"), -1);
  // The format string itself holds the line breaks, so the check covers the whole formatted
  // command, even a break at its end.
  EXPECT_EQ(corvex_ftp_command_printf(cl.ftp, "NOOP\r\nDELE %s\r\n", "x"), -1);
  // A 200 for this NOOP shows that no refused call left a command or reply behind.
  EXPECT_EQ(corvex_ftp_noop(cl.ftp), 200);  // nothing was sent
}

// ---- vsftpd ------------------------------------------------------------------

struct vsftpd_server {
  // Each server gets its own scratch folder; root is the anonymous root inside it.
  support::scratch_dir dir;
  std::string root = dir / "root";
  // Stays -1 until fork, so the destructor only signals a process it started.
  pid_t pid = -1;
  int port = 0;
  // 300000 bytes from seed 7, kept here so tests can compare a download with what was written.
  std::string data = peer_tools::random_bytes(300000, 7);
  // Must be set before start, which writes it into the configuration and the ready check.
  bool ipv6 = false;

  // Builds the file tree and configuration, starts vsftpd in the foreground and waits until its
  // port accepts a connection. Returns false if any step fails.
  bool start() {
    const std::string empty = dir / "empty";
    // mkdir's mode is cut by the umask, so "up" is also given 0777 with chmod, letting anonymous
    // users write there; the scratch folder gets 0755 so others can enter it.
    if (mkdir(root.c_str(), 0755) != 0 || mkdir(empty.c_str(), 0755) != 0 ||
        mkdir((root + "/up").c_str(), 0777) != 0 || chmod((root + "/up").c_str(), 0777) != 0 ||
        chmod(dir.path.c_str(), 0755) != 0)
      return false;
    support::write_file(root + "/file.bin", data.data(), data.size());
    support::write_file(root + "/empty.bin", "", 0);
    // 8 << 20 is 8388608 bytes, enough that a read of one piece cannot reach the end before the
    // abort test aborts.
    const std::string big = peer_tools::random_bytes(8 << 20, 9);
    support::write_file(root + "/big.bin", big.data(), big.size());
    port = loopback::free_port(SOCK_STREAM);
    const std::string conf = dir / "vsftpd.conf";
    std::ofstream out(conf);
    // background=NO keeps the forked pid as the server itself, so SIGTERM and waitpid reach it.
    // port_enable allows active mode and pasv_address points passive replies at loopback. The
    // write and upload options let anonymous users write, append and make folders.
    out << (ipv6 ? "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1\n" : "listen=YES\nlisten_address=127.0.0.1\n")
        << "listen_port=" << port
        << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nanon_root=" << root
        << "\nsecure_chroot_dir=" << empty
        << "\nseccomp_sandbox=NO\nport_enable=YES\nconnect_from_port_20=NO\npasv_address=127.0.0.1\n"
           "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
           "anon_umask=022\nrun_as_launching_user=NO\nxferlog_enable=NO\nsyslog_enable=NO\n";
    out.close();
    // In the child, vsftpd replaces the process; if exec fails, _exit ends the child without
    // running the test process's exit handlers.
    pid = fork();
    if (pid == 0) {
      execlp("vsftpd", "vsftpd", conf.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    // Each try lets bash open a TCP connection through /dev/tcp; the first one that succeeds shows
    // the listener is up.
    for (int i = 0; i < 100; ++i) {  // up to 5 s for the listener
      if (peer_tools::have("bash -c 'exec 3<>/dev/tcp/" + std::string(ipv6 ? "::1" : "127.0.0.1") + "/" +
                           std::to_string(port) + "'"))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Runs on every test end, including an ASSERT failure after start, and reaps the server so no
  // process is left behind.
  ~vsftpd_server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string url(const std::string &path, const char *sub = "") const {
    return std::string("ftp") + sub + (ipv6 ? "://[::1]:" : "://127.0.0.1:") + std::to_string(port) + path;
  }
};

// Skips unless the test runs as root with vsftpd installed; because it holds ASSERT_TRUE, it must
// be used directly in a test body.
#define START_VSFTPD(server)                                  \
  REQUIRE_PEER("test \"$(id -u)\" = 0 && command -v vsftpd"); \
  vsftpd_server server;                                       \
  ASSERT_TRUE(server.start())

TEST(CorvexFtpVsftpd, DownloadsMatchMd5sumInBothModes) {
  START_VSFTPD(server);
  // md5sum's 32 hex digits as an independent oracle; the shell output keeps cut's newline.
  const std::string oracle = peer_tools::shell("md5sum < '" + server.root + "/file.bin' | cut -c1-32");
  for (const char *sub : {"@passive", "@active", "@ACTIVE"}) {
    support::scratch_dir out;
    unsigned char digest[16] = {};
    const std::string target = out / "copy.bin";
    ASSERT_EQ(corvex_ftp_simple_download_to_file_with_md5(server.url("/file.bin", sub).c_str(), target.c_str(), 0644,
                                                          0, digest),
              0)
        << sub;
    // The newline is added because the oracle text ends with one.
    EXPECT_EQ(md5_text(digest) + "\n", oracle) << sub;
    EXPECT_EQ(peer_tools::shell("md5sum < '" + target + "' | cut -c1-32"), oracle) << sub;
  }
  // Default name: the remote base name in the working folder.
  support::scratch_dir out;
  // 4096 bytes for the saved working folder; getcwd fails rather than cut a longer path short.
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(out.path.c_str()), 0);
  const int result =
      corvex_ftp_simple_download_to_file_with_md5(server.url("/empty.bin").c_str(), nullptr, 0644, 0, nullptr);
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(support::read_file(out / "empty.bin"), "");
  // A missing file fails and leaves what was there.
  const std::string target = out / "keep.bin";
  support::write_file(target, "old", 3);
  // A missing remote file must return -1 without touching the 3 bytes already in the target.
  EXPECT_EQ(corvex_ftp_simple_download_to_file_with_md5(server.url("/missing.bin").c_str(), target.c_str(), 0644, 0,
                                                        nullptr),
            -1);
  EXPECT_EQ(support::read_file(target), "old");
}

// Requires ::1 on the loopback device as well as root and vsftpd.
TEST(CorvexFtpVsftpd, Ipv6UsesEpsvAndEprt) {
  REQUIRE_PEER("test \"$(id -u)\" = 0 && command -v vsftpd >/dev/null && ip -6 addr show dev lo | grep -q ::1");
  vsftpd_server server;
  server.ipv6 = true;
  ASSERT_TRUE(server.start());
  for (const char *sub : {"@passive", "@active"}) {
    ts_zqapi_buffer *buffer = zqapi_open_buffer();
    unsigned char digest[16];
    g_printed.clear();
    const t_corvex_puts_handler saved = corvex_set_puts_handler(keep_puts);
    const t_zqapi_int result = corvex_ftp_simple_download_to_buffer_with_md5(
        server.url("/file.bin", sub).c_str(), buffer, 0, def_corvex_ftp_flag_print, digest);
    corvex_set_puts_handler(saved);
    EXPECT_EQ(result, 0) << sub;
    EXPECT_EQ(zqapi_get_buffer_size(buffer), server.data.size()) << sub;
    EXPECT_EQ(md5_text(digest), md5_of(server.data)) << sub;
    // Printed commands show which form was used: "EPSV 2" for passive and "EPRT |2|::1|" for
    // active, 2 being the IPv6 family number in these commands.
    EXPECT_NE(g_printed.find(sub[1] == 'p' ? "EPSV 2\r\n" : "EPRT |2|::1|"), std::string::npos) << g_printed;
    zqapi_close_buffer(buffer);
  }
}

// Per mode: "w" writes, "A" appends, a read from offset 6 returns the tail, modes "n" and "l" list
// the folder, and an unknown mode "q" is refused.
TEST(CorvexFtpVsftpd, StreamsWriteAppendRestartAndList) {
  START_VSFTPD(server);
  for (int passive : {1, 0}) {
    client cl;
    cl.ftp->passive = passive;
    ASSERT_EQ(corvex_ftp_connect(cl.ftp, server.url("/").c_str(), 21), 0);
    ASSERT_EQ(corvex_ftp_login(cl.ftp, nullptr, nullptr, "I"), 0);
    // Each mode gets its own file name, so each listing check finds the file its own pass wrote.
    const std::string name = "up/t" + std::to_string(passive) + ".bin";
    ASSERT_EQ(corvex_ftp_open_stream(cl.ftp, 0, name.c_str(), "w"), 0);
    EXPECT_EQ(corvex_ftp_send_stream(cl.ftp, "hello ", 6), 6);
    EXPECT_EQ(corvex_ftp_close_stream(cl.ftp), 0);
    ASSERT_EQ(corvex_ftp_open_stream(cl.ftp, 0, name.c_str(), "A"), 0);
    EXPECT_EQ(corvex_ftp_send_stream(cl.ftp, "world", 5), 5);
    EXPECT_EQ(corvex_ftp_close_stream(cl.ftp), 0);
    EXPECT_EQ(support::read_file(server.root + "/" + name), "hello world");
    // REST: the rest of the file from offset 6.
    ASSERT_EQ(corvex_ftp_open_stream(cl.ftp, 6, name.c_str(), "r"), 0);
    std::string got;
    char piece[64];
    t_zqapi_ssize n;
    while ((n = corvex_ftp_recv_stream(cl.ftp, piece, sizeof piece)) > 0) got.append(piece, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(corvex_ftp_close_stream(cl.ftp), 0);
    EXPECT_EQ(got, "world");
    for (const char *mode : {"n", "l"}) {
      ASSERT_EQ(corvex_ftp_open_stream(cl.ftp, 0, "up", mode), 0) << mode;
      std::string listing;
      while ((n = corvex_ftp_recv_stream(cl.ftp, piece, sizeof piece)) > 0)
        listing.append(piece, static_cast<std::size_t>(n));
      EXPECT_EQ(corvex_ftp_close_stream(cl.ftp), 0);
      EXPECT_NE(listing.find("t" + std::to_string(passive) + ".bin"), std::string::npos) << mode << listing;
    }
    EXPECT_EQ(corvex_ftp_open_stream(cl.ftp, 0, "x", "q"), -1);
  }
}

// After one piece of the 8388608-byte file the transfer is aborted. NOOP and SIZE must then get
// their own replies, so the abort consumed every reply it caused.
TEST(CorvexFtpVsftpd, AbortMidTransferKeepsTheConnection) {
  START_VSFTPD(server);
  client cl;
  ASSERT_EQ(corvex_ftp_connect(cl.ftp, server.url("/").c_str(), 21), 0);
  ASSERT_EQ(corvex_ftp_login(cl.ftp, nullptr, nullptr, "I"), 0);
  ASSERT_EQ(corvex_ftp_open_stream(cl.ftp, 0, "big.bin", "r"), 0);
  char piece[4096];
  EXPECT_GT(corvex_ftp_recv_stream(cl.ftp, piece, sizeof piece), 0);
  EXPECT_EQ(corvex_ftp_abort_stream(cl.ftp), 0);
  EXPECT_EQ(corvex_ftp_noop(cl.ftp), 200);
  t_zqapi_uint64 size = 0;
  EXPECT_EQ(corvex_ftp_get_size(cl.ftp, "big.bin", &size), 0);
  EXPECT_EQ(size, 8u << 20);
  // Aborting a transfer that already ended: its 226 and ABOR's reply are
  // both read, so the next command gets its own reply.
  ASSERT_EQ(corvex_ftp_open_stream(cl.ftp, 0, "file.bin", "r"), 0);
  t_zqapi_ssize n;
  while ((n = corvex_ftp_recv_stream(cl.ftp, piece, sizeof piece)) > 0) {
  }
  EXPECT_EQ(n, 0);
  // The pause gives the server time to send the transfer's end reply before the abort.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(corvex_ftp_abort_stream(cl.ftp), 0);
  EXPECT_EQ(corvex_ftp_pwd(cl.ftp), 257);
}

// Command functions return the server's reply code; set_option returns 0 or -1 instead. After QUIT
// the server closes the connection, so the next command returns -1.
TEST(CorvexFtpVsftpd, CommandFunctions) {
  START_VSFTPD(server);
  client cl;
  ASSERT_EQ(corvex_ftp_connect(cl.ftp, server.url("/").c_str(), 21), 0);
  ASSERT_EQ(corvex_ftp_login(cl.ftp, nullptr, nullptr, "I"), 0);
  EXPECT_EQ(corvex_ftp_pwd(cl.ftp), 257);
  // text holds the last reply's text without its code.
  EXPECT_STREQ(cl.ftp->text, "\"/\" is the current directory");
  EXPECT_EQ(corvex_ftp_syst(cl.ftp), 215);
  EXPECT_EQ(corvex_ftp_cwd(cl.ftp, "up"), 250);
  EXPECT_EQ(corvex_ftp_mkd(cl.ftp, "d"), 257);
  EXPECT_EQ(corvex_ftp_cwd(cl.ftp, "nowhere"), 550);
  EXPECT_EQ(corvex_ftp_cdup(cl.ftp), 250);
  EXPECT_EQ(corvex_ftp_mdtm(cl.ftp, "file.bin"), 213);
  EXPECT_EQ(corvex_ftp_stat(cl.ftp, nullptr), 211);
  EXPECT_EQ(corvex_ftp_help(cl.ftp, nullptr), 214);
  EXPECT_EQ(corvex_ftp_set_option(cl.ftp, "UTF8", "ON"), 0);
  EXPECT_EQ(corvex_ftp_set_option(cl.ftp, "NOSUCH", nullptr), -1);
  EXPECT_EQ(corvex_ftp_mode(cl.ftp, "S"), 200);
  EXPECT_EQ(corvex_ftp_stru(cl.ftp, "F"), 200);
  EXPECT_EQ(corvex_ftp_type(cl.ftp, "A"), 200);
  EXPECT_EQ(corvex_ftp_rest(cl.ftp, 5), 350);
  // A restart offset of 0 is sent too and gets 350 like any other offset.
  EXPECT_EQ(corvex_ftp_rest(cl.ftp, 0), 350);
  EXPECT_EQ(corvex_ftp_epsv(cl.ftp, 1), 229);
  // ABOR with no transfer running gets 225 here.
  EXPECT_EQ(corvex_ftp_abor(cl.ftp), 225);
  EXPECT_EQ(corvex_ftp_noop(cl.ftp), 200);
  EXPECT_EQ(corvex_ftp_quit(cl.ftp), 221);
  EXPECT_EQ(corvex_ftp_noop(cl.ftp), -1);  // the server hung up
}

TEST(CorvexFtpVsftpd, DownloadToIniAndAdoptedSocket) {
  START_VSFTPD(server);
  const char text[] = "[box]\nname=zavez\n";
  // sizeof text - 1 leaves out the terminating NUL, so the file holds 17 bytes.
  support::write_file(server.root + "/box.ini", text, sizeof text - 1);
  // Connects a socket by hand to the server's loopback port, to be handed to the client.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  client cl;
  // The client takes over the connected socket along with the URL, instead of connecting itself.
  ASSERT_EQ(corvex_ftp_set_connect_socket(cl.ftp, server.url("/box.ini").c_str(), fd, 21), 0);
  ASSERT_EQ(corvex_ftp_login(cl.ftp, nullptr, nullptr, "I"), 0);
  ts_zqapi_ini *ini = zqapi_open_ini();
  unsigned char digest[16];
  // A null path downloads the file named in the URL given at adoption.
  EXPECT_EQ(corvex_ftp_download_to_ini_with_md5(cl.ftp, nullptr, ini, 0, 0, digest), 0);
  // The char array converts to a string up to its NUL, so both digests cover the same 17 bytes.
  EXPECT_EQ(md5_text(digest), md5_of(text));
  // The first node parsed is the key under [box], with its name and value.
  ASSERT_NE(ini->info->node_head, nullptr);
  EXPECT_STREQ(ini->info->node_head->name, "name");
  EXPECT_STREQ(ini->info->node_head->value, "zavez");
  zqapi_close_ini(ini);
}

}  // namespace
