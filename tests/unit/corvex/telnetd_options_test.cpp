/*
 * Tests corvex_telnetd_parse_options. It fills a ts_corvex_telnetd_options from an argv and
 * returns 1 on success, -1 with an error text for a bad value, and 0 with no error text for -h, -?
 * or a word it does not accept. parse builds that argv with a program name in front and a
 * terminating null.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/telnetd.h"

namespace {

int parse(std::vector<std::string> words, ts_corvex_telnetd_options *o, std::string *error) {
  words.insert(words.begin(), "telnetd");
  std::vector<char *> argv;
  // Each w.data() points into words, which lives for the whole call.
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return corvex_telnetd_parse_options(static_cast<int>(words.size()), argv.data(), o, error);
}

TEST(TelnetdOptions, ReadAllForms) {
  ts_corvex_telnetd_options o;
  std::string error;
  ASSERT_EQ(parse({"-v", "--daemon", "-p", "2323", "--login=/bin/true", "-f", "", "--interface", "eth0", "-b=100",
                   "--session", "3", "-6", "--xinetd", "--disable-telnet-protocol", "--"},
                  &o, &error),
            1);
  EXPECT_EQ(o.verbose, 1);
  EXPECT_EQ(o.daemon, 1);
  EXPECT_EQ(o.port, 2323u);
  EXPECT_EQ(o.login, "/bin/true");
  EXPECT_EQ(o.issue, "");
  EXPECT_EQ(o.interface, "eth0");
  EXPECT_EQ(o.buffer, 256u);  // raised to the least useful size
  EXPECT_EQ(o.session_limit, 3u);
  EXPECT_EQ(o.inet6, 1);
  EXPECT_EQ(o.xinetd, 1);
  EXPECT_EQ(o.telnet, 0);

  // An empty line gives the defaults, even though o still holds the previous call's values.
  ASSERT_EQ(parse({}, &o, &error), 1);
  EXPECT_EQ(o.port, 23u);
  EXPECT_EQ(o.login, "/bin/sh");
  EXPECT_EQ(o.issue, "/etc/issue.net");
  EXPECT_EQ(o.buffer, 2048u);
  EXPECT_EQ(o.telnet, 1);

  // 1048576 and 65535 are accepted; one more buffer byte is refused below.
  ASSERT_EQ(parse({"--buffer", "1048576", "--port=65535", "--inet6"}, &o, &error), 1);
  EXPECT_EQ(o.buffer, 1048576u);
  EXPECT_EQ(o.port, 65535u);
  EXPECT_EQ(o.inet6, 1);
}

TEST(TelnetdOptions, RefusedValuesAndWords) {
  struct refused {
    std::vector<std::string> words;
    int result;
  };
  // A bad value after its option gives -1. A missing value, an unknown option, a bare word, or
  // anything after -- gives 0.
  const std::vector<refused> cases = {
      {{"-p", "70000"}, -1}, {{"-p", "23x"}, -1},       {{"-p", ""}, -1},         {{"-p", "-5"}, -1},
      {{"-b", "1048577"}, -1}, {{"-b", "4294967296"}, -1}, {{"-s", "x"}, -1},      {{"-h"}, 0},
      {{"-?"}, 0},           {{"-5"}, 0},               {{"word"}, 0},            {{"-"}, 0},
      {{"-p"}, 0},           {{"--", "-v"}, 0},         {{"-x=1"}, 0},            {{"--nope"}, 0},
  };
  for (const auto &c : cases) {
    ts_corvex_telnetd_options o;
    std::string error;
    EXPECT_EQ(parse(c.words, &o, &error), c.result) << c.words[0];
    EXPECT_EQ(error.empty(), c.result != -1) << c.words[0];
  }
}

}  // namespace
