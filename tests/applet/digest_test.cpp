// crc, md5, base64 and dump through the built binary: printed values against
// md5sum, zlib/crcmod, coreutils base64/basenc and xxd, marks and exit
// statuses, binary-safe output, and progress only on a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/support/peer_tools.h"
#include "tests/support/files.h"

namespace {

// Substring test, used where only part of a message or an output is fixed.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

using peer_tools::random_bytes;
using peer_tools::shell;

struct fixture_dir : support::scratch_dir {
  // Returns the full path, so a caller can pass it as an absolute argument; the relative name
  // works too when the applet runs inside this directory.
  std::string put(const std::string &name, const std::string &data) const {
    harness::write_file(path + "/" + name, data);
    return path + "/" + name;
  }
};

// Runs the built binary in cwd with input fed as standard input; relative file names in args
// resolve against cwd, so callers pass the fixture directory.
harness::result run_in(const std::string &cwd, std::vector<std::string> args, const std::string &input = "") {
  harness::options o;
  o.args = std::move(args);
  o.cwd = cwd;
  o.input = input;
  return harness::run(o);
}

// Sizes around the 64 KiB read block and the 3/4-byte Base64 groups.
const std::size_t k_sizes[] = {0, 1, 2, 3, 4, 5, 65535, 65536, 65537, 131074};

}  // namespace

// Each row gives the arguments, standard input, expected status and exact standard output. The
// rows show that marks are [-] with nothing to compare, [O] on a match and [X] on a mismatch.
// Hashes after --crc pair with files in order, and a file with no hash left gets [-]. Comparison
// ignores case and accepts 0x. Of two width options the first one given wins. A missing file sets
// status 1 but the later files are still printed.
TEST(DigestApplets, CrcValuesMarksAndStatuses) {
  fixture_dir dir;
  dir.put("nine", "123456789");
  struct row {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  } rows[] = {
      {{"crc", "nine"}, "", 0, "CBF43926 nine [-]\n"},
      {{"crc", "--16", "nine"}, "", 0, "BB3D nine [-]\n"},
      {{"crc", "--64", "nine"}, "", 0, "B90956C775A41001 nine [-]\n"},
      {{"crc", "--crc64", "--lower", "nine"}, "", 0, "b90956c775a41001 nine [-]\n"},
      {{"crc", "--16", "--64", "nine"}, "", 0, "BB3D nine [-]\n"},  // 16 wins
      {{"crc", "--32", "--64", "nine"}, "", 0, "CBF43926 nine [-]\n"},
      {{"crc"}, "123456789", 0, "CBF43926 stdin [-]\n"},
      {{"crc", "-"}, "", 0, "00000000 stdin [-]\n"},
      {{"crc", "nine", "nine", "--crc", "0", "CBF43926"}, "", 1, "CBF43926 nine [X]\nCBF43926 nine [O]\n"},
      {{"crc", "nine", "nine", "--crc", "cbf43926", "0xCBF43926"}, "", 0, "CBF43926 nine [O]\nCBF43926 nine [O]\n"},
      {{"crc", "--16", "nine", "--crc", "bb3d"}, "", 0, "BB3D nine [O]\n"},
      {{"crc", "missing", "nine"}, "", 1, "CBF43926 nine [-]\n"},
      {{"crc", "http://127.0.0.1:9/x"}, "", 1, ""},
      {{"crc", "nine", "--crc", "nothex"}, "", 1, ""},
      {{"md5"}, "", 0, "D41D8CD98F00B204E9800998ECF8427E stdin [-]\n"},
      {{"md5", "--lower", "-"}, "", 0, "d41d8cd98f00b204e9800998ecf8427e stdin [-]\n"},
      {{"md5", "nine", "--md5", "25F9E794323B453885F5181F1B624D0B"}, "", 0,
       "25F9E794323B453885F5181F1B624D0B nine [O]\n"},
      {{"md5", "nine", "--md5", "25f9e794323b453885f5181f1b624d0b"}, "", 0,
       "25F9E794323B453885F5181F1B624D0B nine [O]\n"},
      {{"md5", "nine", "nine", "--md5", "00"}, "", 1,
       "25F9E794323B453885F5181F1B624D0B nine [X]\n25F9E794323B453885F5181F1B624D0B nine [-]\n"},
  };
  // The label joins the arguments so a failing row can be told apart in the report.
  for (const row &r : rows) {
    const harness::result res = run_in(dir.path, r.args, r.input);
    std::string label;
    for (const auto &a : r.args) label += a + " ";
    // Standard error goes into the status message, so a wrong status shows the applet's own
    // reason.
    EXPECT_EQ(res.status, r.status) << label << res.err;
    EXPECT_EQ(res.out, r.out) << label;
  }
  // Failures say which input.
  EXPECT_TRUE(has(run_in(dir.path, {"crc", "missing"}).err, "Can not open \"missing\" !"));
  // A bad number names the option and the value, then the usage.
  const harness::result bad = run_in(dir.path, {"crc", "nine", "--crc", "nothex"});
  // The error names the option with one dash, quotes the value, states the expected kind, then
  // prints the usage on the next line.
  EXPECT_TRUE(has(bad.err, "crc: [ERROR] invalid -crc \"nothex\" (a hexadecimal number)\nusage: crc")) << bad.err;
  // An unreachable URL fails, and standard error names the URL itself.
  EXPECT_TRUE(has(run_in(dir.path, {"md5", "ftp://127.0.0.1/x"}).err, "ftp://127.0.0.1/x"));
}

// For four applets, --help and -h both exit with status 1. The usage text must start with the
// applet's name and contain one known option line, with a leading tab and the colon in a fixed
// column.
TEST(DigestApplets, UsageTextsAndHelpStatus) {
  struct {
    const char *applet;
    const char *line;
  } rows[] = {
      {"crc", "\t--crc <hash> [...]               : compare with hash\n"},
      {"md5", "\t--md5 <digest> [...]             : compare with digest\n"},
      {"base64", "\t-e, --wrap-extension             : wrap extension\n"},
      {"dump", "\t-s, --size                       : size\n"},
  };
  for (const auto &r : rows) {
    const harness::result res = harness::run({r.applet, "--help"});
    EXPECT_EQ(res.status, 1) << r.applet;
    // rfind with position 0 can only match at the start, so a result of 0 is a starts-with check.
    EXPECT_EQ(res.out.rfind(std::string("usage: ") + r.applet + " [<options>] [<", 0), 0u) << res.out;
    EXPECT_TRUE(has(res.out, r.line)) << r.applet;
    EXPECT_EQ(harness::run({r.applet, "-h"}).status, 1);
  }
}

// Needs md5sum and python3 with zlib and crcmod on the host. One file per size in k_sizes, named
// f<size>, is checked against those references for all three CRC widths and for MD5.
TEST(DigestApplets, CrcAndMd5AgreeWithPeersAcrossBlocks) {
  REQUIRE_PEER("command -v md5sum");
  REQUIRE_PEER("/usr/bin/python3 -c 'import zlib, crcmod.predefined'");
  fixture_dir dir;
  std::vector<std::string> names;
  for (std::size_t size : k_sizes) {
    names.push_back("f" + std::to_string(size));
    dir.put(names.back(), random_bytes(size, 101 + size));
  }
  // --lower makes the digests comparable with md5sum's lowercase hex.
  std::vector<std::string> args{"md5", "--lower"};
  args.insert(args.end(), names.begin(), names.end());
  std::string joined;
  for (const auto &n : names) joined += " " + n;
  // md5sum prints "digest  name": the applet "digest name [-]".
  std::istringstream want(shell("cd '" + dir.path + "' && md5sum" + joined));
  std::istringstream got(run_in(dir.path, args).out);
  for (const auto &n : names) {
    std::string wd, wn, gd, gn, mark;
    // md5sum lines have two fields and the applet's three, so reading by whitespace keeps both
    // streams aligned file by file.
    want >> wd >> wn;
    got >> gd >> gn >> mark;
    EXPECT_EQ(gd, wd) << n;
    EXPECT_EQ(gn, n);
  }

  // Prints, per file, CRC-16, CRC-32 and CRC-64 as uppercase hex zero-padded to 4, 8 and 16
  // digits, the same form the applet prints.
  const std::string script =
      "import sys, zlib, crcmod.predefined\n"
      "c16 = crcmod.predefined.mkPredefinedCrcFun('crc-16')\n"
      "c64 = crcmod.mkCrcFun(0x1000000000000001B, initCrc=0, rev=True, xorOut=0xFFFFFFFFFFFFFFFF)\n"
      "for f in sys.argv[1:]:\n"
      "    d = open(f, 'rb').read()\n"
      "    print('%04X %08X %016X' % (c16(d), zlib.crc32(d), c64(d)))\n";
  dir.put("crc.py", script);
  std::istringstream ref(shell("cd '" + dir.path + "' && /usr/bin/python3 crc.py" + joined));
  std::vector<std::string> expect16, expect32, expect64;
  // The script prints one line of three values per file, in the order of names.
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string a, b, c;
    ref >> a >> b >> c;
    expect16.push_back(a);
    expect32.push_back(b);
    expect64.push_back(c);
  }
  const struct {
    const char *option;
    const std::vector<std::string> *values;
  } widths[] = {{"--16", &expect16}, {"--32", &expect32}, {"--64", &expect64}};
  // Every file is given along with its expected value after --crc, so a single run checks both the
  // printed value and the comparison: each line must be [O] and the status 0.
  for (const auto &w : widths) {
    std::vector<std::string> a{"crc", w.option};
    a.insert(a.end(), names.begin(), names.end());
    a.push_back("--crc");
    a.insert(a.end(), w.values->begin(), w.values->end());
    const harness::result res = run_in(dir.path, a);
    EXPECT_EQ(res.status, 0) << w.option << "\n" << res.out;
    std::istringstream lines(res.out);
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string v, n, mark;
      lines >> v >> n >> mark;
      EXPECT_EQ(v, (*w.values)[i]) << w.option << " " << names[i];
      EXPECT_EQ(mark, "[O]");
    }
  }
}

TEST(DigestApplets, Base64AgreesWithCoreutilsAndIsBinarySafe) {
  REQUIRE_PEER("command -v base64");
  REQUIRE_PEER("command -v basenc");
  fixture_dir dir;
  // All sizes in one run: each input is encoded on its own, and its padding
  // ends it, so the texts one after another decode to the inputs one after another.
  std::vector<std::string> names;
  // The inputs joined in k_sizes order; decoding the joined peer text must give back exactly this.
  std::string all;
  for (std::size_t size : k_sizes) {
    names.push_back("f" + std::to_string(size));
    const std::string data = random_bytes(size, 201 + size);
    dir.put(names.back(), data);
    all += data;
  }
  std::string each;
  for (const auto &n : names) each += " " + n;
  // No -w matches a peer width of 74, and -u matches the URL-safe alphabet of basenc.
  const struct {
    std::vector<std::string> ours;
    std::string theirs;
  } rows[] = {
      {{"base64"}, "base64 -w 74"},
      {{"base64", "-w", "76"}, "base64 -w 76"},
      {{"base64", "--wrap=0"}, "base64 -w 0"},
      {{"base64", "-u", "-w", "74"}, "basenc --base64url -w 74"},
  };
  for (const auto &r : rows) {
    // The peer runs once per file in the same order, so its joined output is what the applet's
    // single run must print.
    const std::string want = shell("cd '" + dir.path + "' && for f in" + each + "; do " + r.theirs + " $f; done");
    std::vector<std::string> args = r.ours;
    args.insert(args.end(), names.begin(), names.end());
    const harness::result res = run_in(dir.path, args);
    EXPECT_EQ(res.status, 0) << r.theirs;
    // ASSERT here because the decode check below writes this text to a file and decodes it.
    ASSERT_EQ(res.out, want) << r.theirs;
    // Without -e, wrapping adds only newlines, never the backslash that -e puts before each one.
    EXPECT_FALSE(has(res.out, "\\")) << "-w sets the width only";
    // Decoding gives the bytes back exactly, NULs and all.
    // (From a file: the harness writes all of standard input before reading.)
    dir.put("text", want);
    std::vector<std::string> back{"base64", "-d", "text"};
    // Only the URL-safe row has -u in second place, and its text must be decoded with the same
    // alphabet.
    if (r.ours.size() > 1 && r.ours[1] == "-u") back.push_back("-u");
    const harness::result dec = run_in(dir.path, back);
    EXPECT_EQ(dec.status, 0) << r.theirs;
    ASSERT_EQ(dec.out, all) << r.theirs;
  }
}

// The rows show several rules: -w 0 leaves out the final newline, and -e puts a backslash before
// each newline. Decoding accepts an unpadded last group. A bad character fails the run, but the
// groups before it are still written ("abc"). -i skips characters outside the alphabet, and the
// URL-safe alphabet is taken only with -u.
TEST(DigestApplets, Base64DecodeErrorsOptionsAndOutputFile) {
  fixture_dir dir;
  struct row {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string err;
  } rows[] = {
      {{"base64"}, "abc", 0, "YWJj\n", ""},
      {{"base64", "-w", "0"}, "abc", 0, "YWJj", ""},
      {{"base64", "-e", "-w", "4"}, "abcdef", 0, "YWJj\\\nZGVm\\\n", ""},
      {{"base64", "--wrap-extension", "--wrap", "4"}, "abcd", 0, "YWJj\\\nZA==\\\n", ""},
      {{"base64", "-d"}, "YWJj\nZGVm\n", 0, "abcdef", ""},
      {{"base64", "-d"}, "YWJjZA", 0, "abcd", ""},  // unpadded last group
      {{"base64", "-d"}, "YWJj!ZGVm", 1, "abc", "Base64 decode failed \"stdin\" !\n"},
      {{"base64", "-d"}, "Y=", 1, "", "Base64 decode failed \"stdin\" !\n"},
      {{"base64", "-d"}, "Y===", 1, "", "Base64 decode failed \"stdin\" !\n"},
      {{"base64", "-d", "-i"}, "YW*Jj\n", 0, "abc", ""},
      {{"base64", "-d"}, "-_8=", 1, "", "Base64 decode failed \"stdin\" !\n"},
      {{"base64", "-d", "-u"}, "-_8=", 0, "\xfb\xff", ""},
      {{"base64", "-u"}, "\xfb\xff", 0, "-_8=\n", ""},
      {{"base64", "-w", "x"}, "", 1, "", ""},
      {{"base64", "missing"}, "", 1, "", "Can not open \"missing\" ! (read)\n"},
  };
  for (const row &r : rows) {
    const harness::result res = run_in(dir.path, r.args, r.input);
    std::string label;
    for (const auto &a : r.args) label += a + " ";
    EXPECT_EQ(res.status, r.status) << label;
    EXPECT_EQ(res.out, r.out) << label;
    // An empty err means standard error is not checked for that row.
    if (!r.err.empty()) {
      EXPECT_TRUE(has(res.err, r.err)) << label << res.err;
    }
  }

  // The output file: written whole, and never one of the inputs under another name.
  dir.put("a", "hello");
  harness::result res = run_in(dir.path, {"base64", "-o", "out.b64", "a"});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(harness::read_file(dir.path + "/out.b64"), "aGVsbG8=\n");
  // ./a and a name the same file although the strings differ. The run must refuse it and leave the
  // input as it was.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"base64", "-o", "./a", "a"}, {"base64", "--output=a", "./a"}}) {
    res = run_in(dir.path, args);
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(has(res.err, "Same input/output pathname")) << res.err;
    EXPECT_EQ(harness::read_file(dir.path + "/a"), "hello") << "input kept";
  }
  // A symlink to the input counts as the same file too.
  ASSERT_EQ(::symlink((dir.path + "/a").c_str(), (dir.path + "/link").c_str()), 0);
  EXPECT_EQ(run_in(dir.path, {"base64", "-o", "link", "a"}).status, 1);
  EXPECT_EQ(harness::read_file(dir.path + "/a"), "hello");
  // A missing parent directory fails the open, and the message is tagged (write).
  res = run_in(dir.path, {"base64", "-o", "nodir/x", "a"});
  EXPECT_EQ(res.status, 1);
  EXPECT_TRUE(has(res.err, "Can not open \"nodir/x\" ! (write)"));
}

TEST(DigestApplets, DumpLayoutOffsetsAndPeers) {
  fixture_dir dir;
  std::string bytes;
  // Byte i is i*8, so offset 8 holds 0x40 and offset 16 holds 0x80.
  for (int i = 0; i < 32; ++i) bytes += static_cast<char>(i * 8);
  dir.put("b", bytes);
  // Four bytes from offset 8: 0x40 0x48 0x50 0x58, which print as @HPX.
  harness::result res = run_in(dir.path, {"dump", "-o", "8", "-s", "4", "b"});
  EXPECT_EQ(res.status, 0);
  // Four bytes, then the blanks of the twelve missing ones (the ninth wider).
  const std::string first = "b\n  00000008 40 48 50 58" + std::string(4 * 3 + 5 + 7 * 3, ' ') + " [@HPX            ]\n";
  EXPECT_EQ(res.out.substr(0, first.size()), first);
  // The digest is of exactly the four bytes shown.
  const std::string digest = shell("printf '\\100\\110\\120\\130' | md5sum | cut -c1-32 | tr a-f A-F");
  // The digest line follows the rows and ends with a blank line.
  EXPECT_EQ(res.out.substr(first.size()), "  MD5SUM: " + digest.substr(0, 32) + "\n\n");

  // The offset is accepted in hex with 0x. Bytes 0x80 to 0xF8 are all outside printable ASCII and
  // show as dots.
  res = run_in(dir.path, {"dump", "--offset=0x10", "b"});
  EXPECT_TRUE(has(res.out, "b\n  00000010 80 88 90 98 A0 A8 B0 B8 | C0 C8 D0 D8 E0 E8 F0 F8 [................]\n"));
  // Nine bytes fill one full half and one byte of the second. Control bytes show as dots, 0x20 as
  // a space.
  res = run_in(dir.path, {"dump", "-s", "9", "b"});
  EXPECT_TRUE(has(res.out, "  00000000 00 08 10 18 20 28 30 38 | 40" + std::string(7 * 3, ' ') + " [.... (08@       ]\n"))
      << res.out;

  // Numbers are checked before anything is read.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"dump", "-o", "12k", "b"}, {"dump", "--size=0x", "b"}, {"dump", "-s", "-4", "b"}, {"dump", "b", "-o"}}) {
    // A size suffix, 0x with no digits, a negative number and a missing value all fail before any
    // output. Each says dump: [ERROR] and then prints the usage.
    res = run_in(dir.path, args);
    EXPECT_EQ(res.status, 1) << args[2];
    EXPECT_EQ(res.out, "") << args[2];
    EXPECT_TRUE(has(res.err, "dump: [ERROR] ")) << res.err;
    EXPECT_TRUE(has(res.err, "usage: dump")) << res.err;
  }

  // A pipe cannot seek: the dump starts at 0 and the run fails.
  res = run_in(dir.path, {"dump", "-o", "4"}, "ABCD");
  EXPECT_EQ(res.status, 1);
  EXPECT_TRUE(has(res.out, "  00000000 41 42 43 44")) << res.out;
  // A missing first file fails the run, yet the next file is still dumped.
  res = run_in(dir.path, {"dump", "missing", "b"});
  EXPECT_EQ(res.status, 1);
  EXPECT_TRUE(has(res.err, "Can not open \"missing\" !"));
  EXPECT_TRUE(has(res.out, "b\n  00000000 00 08"));

  REQUIRE_PEER("command -v xxd");
  REQUIRE_PEER("command -v md5sum");
  // Sizes below one row, just over one row, and just over the 64 KiB read block.
  for (std::size_t size : {std::size_t{1}, std::size_t{17}, std::size_t{65537}}) {
    dir.put("r", random_bytes(size, 301 + size));
    // With -o 3 the size-1 file has nothing left. The dump must then hold no hex rows, only the
    // MD5 of nothing, and still exit with status 0.
    for (const std::vector<std::string> &opts : {std::vector<std::string>{}, {"-o", "3", "-s", "70000"}}) {
      std::vector<std::string> args{"dump"};
      args.insert(args.end(), opts.begin(), opts.end());
      args.push_back("r");
      res = run_in(dir.path, args);
      EXPECT_EQ(res.status, 0);
      // xxd -s 3 -l 70000 selects the same bytes as dump -o 3 -s 70000; for 65537 bytes that is
      // 65534.
      const std::string range = opts.empty() ? "" : " -s 3 -l 70000";
      std::string want = shell("cd '" + dir.path + "' && xxd -p -u" + range + " r | tr -d '\\n'");
      std::string got;
      std::istringstream lines(res.out);
      std::string line;
      std::getline(lines, line);  // the name
      // Reads hex rows until the MD5SUM line, which stays in line for the check below.
      while (std::getline(lines, line) && line.rfind("  MD5SUM: ", 0) != 0) {
        // Skips two spaces, the eight-digit offset and one space (11 characters). It then takes
        // 16*3 hex columns plus 2 for " |", leaving the ASCII column out.
        const std::string hexpart = line.substr(11, 3 * 16 + 2);
        for (char c : hexpart)
          if (c != ' ' && c != '|') got += c;
      }
      EXPECT_EQ(got, want) << size;
      // tail -c +4 starts at the fourth byte, which is offset 3, matching -o 3.
      const std::string digest =
          shell("cd '" + dir.path + "' && " + (opts.empty() ? "cat r" : "tail -c +4 r | head -c 70000") +
                " | md5sum | cut -c1-32 | tr a-f A-F");
      EXPECT_EQ(line, "  MD5SUM: " + digest.substr(0, 32)) << size;
    }
  }
}

// With a pseudo-terminal as output, a file of three 64 KiB blocks and 5 bytes shows progress
// reaching 100.00%. The progress is then wiped with 20 spaces between carriage returns.
TEST(DigestApplets, ProgressOnlyOnATerminal) {
  fixture_dir dir;
  dir.put("big", random_bytes(3 * 65536 + 5, 7));
  harness::options o;
  o.args = {"crc", "big"};
  o.cwd = dir.path;
  o.pty = true;
  harness::result res = harness::run(o);
  EXPECT_EQ(res.status, 0);
  EXPECT_TRUE(has(res.out, "\r[")) << "progress on a terminal";
  EXPECT_TRUE(has(res.out, "100.00%"));
  EXPECT_TRUE(has(res.out, "\r                    \r"));
  // Files under /proc say size 0: the count of bytes, no division.
  o.args = {"md5", "/proc/self/status"};
  res = harness::run(o);
  EXPECT_EQ(res.status, 0);
  EXPECT_TRUE(has(res.out, " bytes")) << res.out;
  o.args = {"crc", "-n", "big"};
  res = harness::run(o);
  EXPECT_FALSE(has(res.out, "\r[")) << "-n: no progress";
  // Piped: the result lines alone.
  res = run_in(dir.path, {"md5", "big", "/proc/self/status"});
  EXPECT_EQ(res.status, 0);
  EXPECT_FALSE(has(res.out, "\r"));
  EXPECT_FALSE(has(res.out, "\x1b"));
}

// Standard input stays open with no data, and SIGINT comes after 300 ms. Each applet must end on
// its own with status 1 well before the 5 s timeout.
TEST(DigestApplets, InterruptEndsAWaitOnAnIdlePipe) {
  for (const char *applet : {"md5", "base64"}) {
    harness::options o;
    o.args = {applet};
    o.keep_input_open = true;  // no data, no end: only Ctrl-C ends the wait
    o.signal_after_ms = 300;
    o.signal = SIGINT;
    o.timeout_ms = 5000;
    const harness::result res = harness::run(o);
    EXPECT_FALSE(res.timed_out) << applet;
    EXPECT_EQ(res.status, 1) << applet;
  }
}

// URLs are read through the stream engine: a file URL, a seekable file URL and
// standard input as a pipe give the same digests as the plain file.
TEST(DigestApplets, UrlInputsMatchThePlainFile) {
  REQUIRE_PEER("md5sum --version");
  fixture_dir dir;
  const std::string data = random_bytes(200000, 7);
  const std::string path = dir.put("data.bin", data);
  // md5sum gives lowercase hex; the applet's plain output may carry either case, so both forms are
  // accepted.
  const std::string expected = shell("md5sum < '" + path + "'").substr(0, 32);
  const std::string plain = run_in(dir.path, {"md5", path}).out;
  ASSERT_TRUE(has(plain, expected) || has(plain, shell("echo " + expected + " | tr a-f A-F").substr(0, 32)))
      << plain;
  // Only the first field, the digest, is compared, since the name printed for a URL is not the
  // plain path.
  for (const std::string &url : {"file://" + path, "file@seek://" + path}) {
    const harness::result r = run_in(dir.path, {"md5", url});
    EXPECT_EQ(r.status, 0) << url << r.err;
    const std::string digest_line = r.out.substr(0, r.out.find(' '));
    EXPECT_EQ(digest_line, plain.substr(0, plain.find(' '))) << url << "\n" << r.out << "\n" << plain;
  }
  const harness::result crc_plain = run_in(dir.path, {"crc", path});
  const harness::result crc_url = run_in(dir.path, {"crc", "file://" + path});
  EXPECT_EQ(crc_url.status, 0) << crc_url.err;
  EXPECT_EQ(crc_url.out.substr(0, crc_url.out.find(' ')), crc_plain.out.substr(0, crc_plain.out.find(' ')));
  // A URL that names nothing is a failed input, and says which.
  const harness::result missing = run_in(dir.path, {"md5", "file://" + dir.path + "/none"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(has(missing.err, dir.path + "/none")) << missing.err;
}
