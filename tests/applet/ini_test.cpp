#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/harness/harness.h"

namespace {

class IniApplet : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = harness::temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Joins the name onto dir_ with a slash, so SetUp must have set dir_ first and the name should
  // be a plain file name.
  std::string file(const std::string &name, const std::string &text) {
    const std::string path = dir_ + "/" + name;
    harness::write_file(path, text);
    return path;
  }
  std::string dir_;
};

TEST_F(IniApplet, UsageWithoutFiles) {
  // An option alone is not a file, so only the usage line is printed and the status is 1.
  const harness::result r = harness::run({"ini", "-linear"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Usage: ini <file> [<file>...] [-max_buffer_size <size>] [-alias | -use_alias] [-use_keyword] "
            "[-no_line] [-linear] [-use_load_env | -env] [-debug_level <level>]\n");
}

TEST_F(IniApplet, PrintsSectionsAndEntriesInEachForm) {
  const std::string path = file("a.ini",
                                "top=1\n"
                                "[video:hd]\n"
                                "a=1, b = \"x, y\" ; comment\n"
                                "!kw, $alias=/srv\n"
                                "p=$alias/x\n");
  // The options go between the applet name and the file path; out is the whole expected output.
  struct form {
    std::vector<std::string> options;
    std::string out;
  };
  const std::vector<form> forms = {
      {{},
       "  0: []\n"
       "  1: \"top\"=\"1\"\n"
       "  2: [\"video\":\"hd\"]\n"
       "  3: \"a\"=\"1\", \"b\"=\"x, y\"\n"
       "  4: \"kw\", \"alias\"=\"/srv\"\n"
       "  5: \"p\"=\"$alias/x\"\n"},
      {{"-no_line", "-alias"},
       "[]\n"
       "\"top\"=\"1\"\n"
       "[\"video\":\"hd\"]\n"
       "\"a\"=\"1\", \"b\"=\"x, y\"\n"
       "\"kw\", \"alias\"=\"/srv\"\n"
       "\"p\"=\"/srv/x\"\n"},
      {{"-linear", "-use_alias"},
       "  0: []\n"
       "  1: \"top\"=\"1\"\n"
       "  2: [\"video\":\"hd\"]\n"
       "  3: \"a\"=\"1\"\n"
       "     \"b\"=\"x, y\"\n"
       "  4: \"kw\"\n"
       "     \"alias\"=\"/srv\"\n"
       "  5: \"p\"=\"/srv/x\"\n"},
  };
  for (const form &f : forms) {
    std::vector<std::string> args = {"ini"};
    // The arguments are built as ini, then the form's options, then the file last.
    args.insert(args.end(), f.options.begin(), f.options.end());
    args.push_back(path);
    const harness::result r = harness::run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, f.out);
  }
}

TEST_F(IniApplet, ColoursOnATerminal) {
  const std::string path = file("c.ini", "[s]\n$e=1, !k=${HOME}\n");
  harness::options o;
  o.pty = true;
  // -env loads HOME=/h, so ${HOME} expands to /h. The section name, the $ entry, the ! entry and
  // the expanded value each get their own colour escape sequence.
  o.env = {"HOME=/h"};
  o.args = {"ini", "-env", "-no_line", path};
  const harness::result r = harness::run(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[\"\33[1;33ms\33[0m\"]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"\33[1;32me\33[0m\"=\"1\", \"\33[1;36mk\33[0m\"=\"\33[1;35m/h\33[0m\""), std::string::npos)
      << r.out;
}

TEST_F(IniApplet, EnvironmentEntriesComeFirst) {
  const std::string path = file("e.ini", "x=${ZQ_INI}/${__this__}\n");
  harness::options o;
  o.env = {"ZQ_INI=from-env"};
  o.args = {"ini", "-use_load_env", path};
  const harness::result r = harness::run(o);
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 only matches at the start, so the output must begin with the
  // __zqapi_version__ entry.
  EXPECT_EQ(r.out.rfind("ENV: \"__zqapi_version__\"=\"", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("ENV: \"__this__\"=\"" + path + "\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ENV: \"ZQ_INI\"=\"from-env\"\n"), std::string::npos) << r.out;
  // x expands from both sources, giving from-env/ followed by the file's own path.
  EXPECT_NE(r.out.find("  1: \"x\"=\"from-env/" + path + "\"\n"), std::string::npos) << r.out;
  EXPECT_LT(r.out.find("ENV: "), r.out.find("  0: []"));
}

TEST_F(IniApplet, ExitStatusFollowsEveryFile) {
  const std::string good = file("good.ini", "[g]\n");
  const std::string bad = file("bad.ini", "[b]\nk=\"open\n");
  const std::string long_line = file("long.ini", "[l]\nk=" + std::string(100, 'x') + "\n");
  struct run_case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> wanted;
  };
  const std::vector<run_case> cases = {
      {{"ini", good, good}, 0, {"  1: [\"g\"]\n  1: [\"g\"]\n"}},
      {{"ini", bad, good}, 1, {"quote not close ! [line=2]", "  1: [\"b\"]\n", "  1: [\"g\"]\n"}},
      {{"ini", dir_ + "/missing.ini"}, 1, {"ini: [ERROR] can not open"}},
      {{"ini", "http://127.0.0.1:9/x"}, 1, {"can not start stream"}},
      {{"ini", "-max_buffer_size", "50", long_line}, 1, {"too long size push"}},
      {{"ini", "-max_buffer_size", "50x", good}, 1, {"ini: [ERROR] invalid -max_buffer_size \"50x\"", "Usage: "}},
      {{"ini", "-debug_level", "0", dir_ + "/missing.ini"}, 1, {}},
  };
  for (const run_case &c : cases) {
    // The last argument names the case in failure reports.
    SCOPED_TRACE(c.args.back());
    const harness::result r = harness::run(c.args);
    EXPECT_EQ(r.status, c.status);
    for (const std::string &text : c.wanted) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
    if (c.wanted.empty()) {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(IniApplet, ReadsStandardInputAsAPipe) {
  harness::options o;
  o.args = {"ini", "-no_line", "pipe://"};
  // A CR LF line end and a last line with no newline are both accepted. The output uses plain LF.
  o.input = "[in]\r\nk=v";
  const harness::result r = harness::run(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[\"in\"]\n\"k\"=\"v\"\n");
}

TEST_F(IniApplet, StopsOnInterrupt) {
  harness::options o;
  o.args = {"ini", "pipe://"};
  // Without an end of input the applet never finishes by itself. SIGINT at 300 ms must make it
  // exit on its own with status 1, not die of the signal, well within 5 s.
  o.keep_input_open = true;  // a source that never ends
  o.signal_after_ms = 300;
  o.signal = SIGINT;
  o.timeout_ms = 5000;
  const harness::result r = harness::run(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
}

}  // namespace
