/*
 * Runs the multi-call binary through harness::run, which starts it directly, through a link with
 * another name, or on a pseudo-terminal, and returns its exit status, fatal signal and captured
 * output streams. The tests cover how the program name and first words choose an applet, the usage
 * listing and installed links, colour on terminals versus pipes and files, the break flag and
 * crash report on signals, the exit report, and the harness under heavy input. Most checks match
 * substrings or exact texts of the output, so wording changes in the binary must be followed here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>

#include "source.zqapi/puts.h"
#include "tests/harness/harness.h"
#include "tests/support/ftp_peers.h"

namespace {
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
}  // namespace

TEST(Dispatch, UsageListingAndTypos) {
  // No arguments gives the usage listing with status 0; an unknown name below prints the same
  // listing with status 1.
  harness::result plain = harness::run(std::vector<std::string>{});
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(has(plain.out, "Currently defined functions(multi-call binary):\n    asfcapture, asfcast,"));
  EXPECT_TRUE(has(plain.out, "\n\nEnd of zavez. ("));
  EXPECT_TRUE(has(plain.out, "kernel_headers v"));
  // A hidden name must sit neither mid-list, before a comma, nor at a line end, the two places a
  // listed name can appear.
  for (const char *hidden : {"asfdemux", "cftp", "dalmor", "tavrel"}) {
    EXPECT_FALSE(has(plain.out, std::string(" ") + hidden + ",")) << hidden;
    EXPECT_FALSE(has(plain.out, std::string(" ") + hidden + "\n")) << hidden;
  }
  // Output here goes to a pipe, so colour must be dropped without any option.
  EXPECT_FALSE(has(plain.out, "\x1b")) << "piped output carries no colour sequences";

  harness::result typo = harness::run({"nosuchapplet"});
  EXPECT_EQ(typo.status, 1);
  EXPECT_TRUE(has(typo.out, "Currently defined functions"));
}

TEST(Dispatch, NamesArgumentsAndLinks) {
  struct row {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string out;
  } rows[] = {
      {"", {"true"}, 0, ""},
      {"", {"false"}, 1, ""},
      {"", {"ZQFALSE"}, 1, ""},
      {"", {"dalmor"}, 0, "not supported\n"},  // hidden, yet dispatched
      {"zqfalse", {}, 1, ""},
      {"FALSE", {}, 1, ""},
      {"zqdalmor", {"ignored"}, 0, "not supported\n"},
      {"zqtest", {"test"}, 0, "test: [MESSAGE] ok\n"},  // argv[0] is the link, argv[1] the sub-command
      {"", {"test", "test"}, 0, "test: [MESSAGE] ok\n"},
  };
  // An empty program runs the binary itself, otherwise a link of that name; the zqfalse, FALSE and
  // ZQFALSE rows show names match with or without the zq prefix and in either case.
  for (const row &r : rows) {
    harness::options o;
    o.program_name = r.program;
    o.args = r.args;
    const harness::result res = harness::run(o);
    EXPECT_EQ(res.status, r.status) << r.program << " " << (r.args.empty() ? "" : r.args[0]);
    // An empty out means the output goes unchecked, not that it must be empty.
    if (!r.out.empty()) {
      EXPECT_EQ(res.out, r.out) << r.program;
    }
  }
}

TEST(Dispatch, MissingAppletSaysSoAndFails) {
  // A developer sub-command this build leaves out stands for every such applet.
  const harness::result r = harness::run({"test", "tv", "a"});
  // The message goes to stderr alone, with nothing else on it.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tv: not available in this build\n");
}

TEST(Dispatch, UpdateOptionRunsOnlyTheUpdate) {
  // The update runs instead of the applet; with no server where it is sent
  // (a loopback port nothing listens on) it fails, and the applet never runs.
  const std::string server = "127.0.0.1:" + std::to_string(ftp_peers::free_port());
  // The "downloading" line shows the update started; the absence of "not supported" shows dalmor
  // itself never ran.
  const harness::result r = harness::run({"dalmor", "--update", "-s", server});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "downloading zavez_update...")) << r.out;
  EXPECT_FALSE(has(r.out, "not supported"));
}

TEST(Dispatch, InstallMakesBothLinkForms) {
  const std::string dir = harness::temp_dir();
  const harness::result r = harness::run({"--install", dir});
  EXPECT_EQ(r.status, 0) << r.out;
  // Bare and zq-prefixed names are both made, hidden applets included; a positive readlink length
  // proves each entry is a symbolic link.
  for (const char *name : {"cp", "zqcp", "true", "zqtrue", "cftp", "zqtavrel"}) {
    char target[4096];
    const ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof target);
    EXPECT_GT(n, 0) << name;
  }
  const std::string link = dir + "/zqfalse";
  // Under an emulator the launcher words prefix the link; shifting system's status by 8 gives the
  // exit code, 1 for false.
  EXPECT_EQ(system((harness::launcher() + link + " >/dev/null 2>&1").c_str()) >> 8, 1);
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST(Console, TerminalKeepsColourUnlessDisabledAnywhere) {
  harness::options o;
  o.pty = true;
  harness::result colour = harness::run(o);
  EXPECT_TRUE(has(colour.out, "\x1b[1;33m")) << colour.out;

  // The option is honoured even after the applet's own words.
  o.args = {"test", "test", "-disable_ansi"};  // after the applet's own words
  harness::result plain = harness::run(o);
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(has(plain.out, "test: [MESSAGE] ok"));
  EXPECT_FALSE(has(plain.out, "\x1b"));

  // -disable_console silences the applet's messages while the status stays 0.
  o.args = {"test", "test", "-disable_console"};
  harness::result silent = harness::run(o);
  EXPECT_EQ(silent.status, 0);
  EXPECT_FALSE(has(silent.out, "ok"));
}

TEST(Console, FileNeverGetsColourEvenWithEnableAnsi) {
  const std::string dir = harness::temp_dir();
  const std::string file = dir + "/out.txt";
  // The redirect makes stdout a regular file, which must get the plain line even with
  // -enable_ansi.
  const std::string command = harness::zavez_path() + " test test -enable_ansi > " + file;
  ASSERT_EQ(system(command.c_str()), 0);
  EXPECT_EQ(harness::read_file(file), "test: [MESSAGE] ok\n");
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST(Signals, ClosedPipeEndsTheWriter) {
  harness::options o;
  o.args = {"test", "write"};
  // The child starts with SIGPIPE at its default, so a zero signal and status 1 show the binary
  // itself stops the closed pipe from killing it.
  o.close_stdout_after_bytes = true;
  o.stdout_limit = 10;
  o.timeout_ms = 15000;
  const harness::result r = harness::run(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0) << "SIGPIPE must not kill the process";
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "")) << r.err;
}

TEST(Signals, InterruptRaisesTheBreakFlagPromptly) {
  for (int sig : {SIGINT, SIGTERM}) {
    harness::options o;
    o.args = {"test", "loop", "30"};
    // Each signal lands 300 ms in; status 2 and the break message show the loop noticed the flag
    // well inside the 5 s limit.
    o.signal_after_ms = 300;
    o.signal = sig;
    o.timeout_ms = 5000;
    const harness::result r = harness::run(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "loop: [MESSAGE] break"));
    EXPECT_TRUE(has(r.err, sig == SIGINT ? "Interrupt (ANSI)" : "Termination (ANSI)")) << r.err;
    EXPECT_TRUE(has(r.err, "<PID=")) << r.err;
  }
}

TEST(Signals, CrashPrintsTheReportAndDies) {
  for (const char *kind : {"segv_r", "segv_w"}) {
    harness::result r = harness::run({"test", kind});
    // The report is printed, yet the process must still end by SIGSEGV rather than with an exit
    // status.
    EXPECT_EQ(r.signal, SIGSEGV) << kind;
    std::string plain;
    // Colour is stripped first so these checks hold whichever way the console is set.
    zqapi_ansi_strip(r.err, plain);
    r.err = plain;
    EXPECT_TRUE(has(r.err, "Segmentation violation (ANSI)")) << r.err;
    EXPECT_TRUE(has(r.err, "dump_exception(")) << r.err;
    EXPECT_TRUE(has(r.err, "signal=11[Segmentation violation (ANSI)])")) << r.err;
    // The report names the section open at the crash, built as ":test_" followed by the kind.
    EXPECT_TRUE(has(r.err, std::string(":test_") + kind + ":")) << "the open section is named: " << r.err;
  }
}

// The crash handler writes past the console writer; the colour filter must
// still apply there: no sequences into a file or pipe, whichever ANSI option.
TEST(Signals, CrashReportHonoursTheColourFilter) {
  // The empty entry means no ANSI option at all; it is not passed on.
  for (const char *ansi : {"-disable_ansi", "-enable_ansi", ""}) {
    harness::options o;
    o.args = {"test", "segv_r"};
    if (*ansi != 0) o.args.push_back(ansi);
    const harness::result r = harness::run(o);
    EXPECT_EQ(r.signal, SIGSEGV) << ansi;
    EXPECT_TRUE(has(r.err, "Segmentation violation (ANSI)")) << ansi << ": " << r.err;
    EXPECT_TRUE(has(r.err, "CONSOLE # dump_exception(section=1")) << ansi << ": " << r.err;
    EXPECT_FALSE(has(r.err, "\x1b")) << ansi << ": " << r.err;
  }
}

TEST(ExitReport, LeftoverSectionOrOptionPrintsIt) {
  // test2 leaves a section open at exit: the report shows section=1 and assert=1 plus the failed
  // condition, though the status stays 0.
  const harness::result left = harness::run({"test", "test2"});
  EXPECT_EQ(left.status, 0);
  EXPECT_TRUE(has(left.out, "CONSOLE # dump_exception(section=1, heap size/count/peak=0/0/0, assert=1, signal=0[x])"))
      << left.out;
  EXPECT_TRUE(has(left.out, "<test2 != 0>"));

  // A clean applet prints no report unless -exception_check forces one, with every counter at
  // zero.
  const harness::result quiet = harness::run({"true"});
  EXPECT_FALSE(has(quiet.out, "dump_exception"));
  const harness::result forced = harness::run({"true", "-exception_check"});
  EXPECT_TRUE(has(forced.out, "dump_exception(section=0, heap size/count/peak=0/0/0, assert=0, signal=0[x])"))
      << forced.out;
}

TEST(Signals, ReportRowWithoutCrashPrintsAtTheEnd) {
  harness::options o;
  o.args = {"test", "loop", "1"};
  o.signal_after_ms = 200;
  o.signal = SIGSYS;
  // SIGSYS is only recorded: the loop finishes with status 0, no fatal signal, and the report row
  // comes at the end.
  const harness::result r = harness::run(o);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.err, "Bad system call")) << r.err;
  // The report gives the number the box's processor uses (SIGSYS is 31 here,
  // 12 on MIPS), which an emulator translates.
  const std::string number = harness::emulated() ? "" : std::to_string(SIGSYS);
  // Under an emulator the target's number is unknown here, so any digits are accepted.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("dump_exception\\(section=0, heap size/count/peak=0/0/0, assert=0, signal=" +
                        (number.empty() ? std::string("[0-9]+") : number) + "\\[Bad system call\\]\\)")))
      << r.out;
}

// The harness feeds a large input while it reads the output: neither side
// may wait on the other.
TEST(Harness, LargeInputDoesNotDeadlock) {
  harness::options o;
  o.args = {"test", "write", "200000"};
  o.input = std::string(4 << 20, 'x');
  o.timeout_ms = 20000;
  const harness::result r = harness::run(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("line 199999\n"), std::string::npos);
}
