/*
 * Tests that zqapi_open_uri splits a text into scheme, type and sub_type, user, password, host,
 * port, three path forms and a linked list of options. A table of cases is parsed one by one, and
 * every field is compared with its expected value. Each parsed uri is released with
 * zqapi_close_uri. Further tests cover null input, option lookup and the 64-bit port getter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source.zqapi/uri.h"

namespace {

// One expected parse result, where nullptr marks a field the parser must leave absent.
struct uri_case {
  const char *text;
  const char *scheme, *type, *sub_type, *user, *password, *host, *port_text;
  // Expected integer port: "-5" gives 0, and "99999999999" saturates at 0x7fffffff.
  int port;
  const char *path, *plain_path, *alt_path;
  // Options are listed in parse order. Blank items are dropped, spaces are trimmed, and empty keys
  // or values become null.
  std::vector<std::vector<const char *>> options;  // {item, key, value}
};

// Quoting keeps null and empty apart, so nullptr shows as (null) while "" shows as two quote
// marks.
std::string show(const char *p) { return p == nullptr ? "(null)" : std::string("\"") + p + "\""; }

// The cases "a.ts" and "h:5000?x=1" show that text without a slash after the authority is taken
// wholly as host, with no options.
const uri_case g_cases[] = {
    {"ftp@passive://user:pw@host:2121/dir/file.ts", "ftp@passive", "ftp", "passive", "user", "pw", "host", "2121",
     2121, "/dir/file.ts", "/dir/file.ts", "user:pw@host:2121/dir/file.ts", {}},
    {"udp://239.1.1.1:5000/x?buffer_size=32768,action=test,dummy,=,", "udp", "udp", nullptr, nullptr, nullptr,
     "239.1.1.1", "5000", 5000, "/x?buffer_size=32768,action=test,dummy,=,", "/x",
     "239.1.1.1:5000/x?buffer_size=32768,action=test,dummy,=,",
     {{"buffer_size=32768", "buffer_size", "32768"}, {"action=test", "action", "test"}, {"dummy", "dummy", nullptr},
      {"=", nullptr, nullptr}}},
    {"rtsp://[ff02::1]:5004/s", "rtsp", "rtsp", nullptr, nullptr, nullptr, "ff02::1", "5004", 5004, "/s", "/s",
     "[ff02::1]:5004/s", {}},
    {"udp://[::1]", "udp", "udp", nullptr, nullptr, nullptr, "::1", nullptr, 0, nullptr, nullptr, "[::1]", {}},
    {"udp://[]:1", "udp", "udp", nullptr, nullptr, nullptr, "", "1", 1, nullptr, nullptr, "[]:1", {}},
    {"/tmp/a.ts", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, "/tmp/a.ts", "/tmp/a.ts",
     "/tmp/a.ts", {}},
    {"a.ts", nullptr, nullptr, nullptr, nullptr, nullptr, "a.ts", nullptr, 0, nullptr, nullptr, "a.ts", {}},
    {"file@seek:///tmp/a b.ts", "file@seek", "file", "seek", nullptr, nullptr, nullptr, nullptr, 0, "/tmp/a b.ts",
     "/tmp/a b.ts", "/tmp/a b.ts", {}},
    {"tcp://h:-5/", "tcp", "tcp", nullptr, nullptr, nullptr, "h", "-5", 0, "/", "/", "h:-5/", {}},
    {"tcp://h:99999999999/", "tcp", "tcp", nullptr, nullptr, nullptr, "h", "99999999999", 0x7fffffff, "/", "/",
     "h:99999999999/", {}},
    {"ftp://a@b@host:x/p", "ftp", "ftp", nullptr, "a@b", nullptr, "host:x", nullptr, 0, "/p", "/p", "a@b@host:x/p", {}},
    {"ftp://:pw@h/", "ftp", "ftp", nullptr, nullptr, "pw", "h", nullptr, 0, "/", "/", ":pw@h/", {}},
    {"wmls://10.0.0.1/7? ch = 9 , ,channel=", "wmls", "wmls", nullptr, nullptr, nullptr, "10.0.0.1", nullptr, 0,
     "/7? ch = 9 , ,channel=", "/7", "10.0.0.1/7? ch = 9 , ,channel=",
     {{"ch = 9", "ch", "9"}, {"channel=", "channel", nullptr}}},
    {"x@y@z://h", "x@y@z", "x", "y@z", nullptr, nullptr, "h", nullptr, 0, nullptr, nullptr, "h", {}},
    {"udp://h:5000?x=1", "udp", "udp", nullptr, nullptr, nullptr, "h:5000?x=1", nullptr, 0, nullptr, nullptr,
     "h:5000?x=1", {}},
    {"", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, "", {}},
};

}  // namespace

TEST(Uri, TableOfCases) {
  for (const uri_case &c : g_cases) {
    // The loop covers every case, so each failure is labelled with the input text.
    SCOPED_TRACE(c.text);
    ts_zqapi_uri *u = zqapi_open_uri(c.text);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(show(u->uri), show(c.text));
    EXPECT_EQ(show(u->scheme), show(c.scheme));
    EXPECT_EQ(show(u->type), show(c.type));
    EXPECT_EQ(show(u->sub_type), show(c.sub_type));
    EXPECT_EQ(show(u->user), show(c.user));
    EXPECT_EQ(show(u->password), show(c.password));
    EXPECT_EQ(show(u->host), show(c.host));
    EXPECT_EQ(show(u->port_text), show(c.port_text));
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(show(u->path), show(c.path));
    EXPECT_EQ(show(u->plain_path), show(c.plain_path));
    EXPECT_EQ(show(u->alt_path), show(c.alt_path));
    std::size_t n = 0;
    for (ts_zqapi_uri_option *o = u->option_head; o != nullptr; o = o->next, ++n) {
      // Stops before indexing past the expected options when the parser yields extra ones.
      ASSERT_LT(n, c.options.size());
      EXPECT_EQ(show(o->item), show(c.options[n][0]));
      EXPECT_EQ(show(o->key), show(c.options[n][1]));
      EXPECT_EQ(show(o->value), show(c.options[n][2]));
    }
    // Catches a parser that yields fewer options than expected.
    EXPECT_EQ(n, c.options.size());
    // Closing is expected to return null.
    EXPECT_EQ(zqapi_close_uri(u), nullptr);
  }
}

TEST(Uri, NullTextAndOptionLookup) {
  EXPECT_EQ(zqapi_open_uri(nullptr), nullptr);
  ts_zqapi_uri *u = zqapi_open_uri("wmls://h/1?CH=3,x,ch=5");
  ASSERT_NE(u, nullptr);
  t_zqapi_int found = 0;
  EXPECT_STREQ(zqapi_get_uri_option(u, "ch", &found), "5");  // the last one wins
  // found reports whether the key matched, since a null return alone cannot tell a missing key
  // from a key with no value.
  EXPECT_EQ(found, 1);
  EXPECT_EQ(zqapi_get_uri_option(u, "y", &found), nullptr);
  EXPECT_EQ(found, 0);
  // Without a port, the 64-bit getter gives -1, while the int port field stays 0.
  EXPECT_EQ(zqapi_get_uri_port64(u), -1);
  zqapi_close_uri(u);
}

TEST(Uri, PortAboveRangeIsFlagged) {
  for (auto [text, port] : std::vector<std::pair<const char *, long long>>{
           {"udp://h:65535", 65535}, {"udp://h:65536", 65536}, {"udp://h:4294972296", 65536}, {"udp://h:0", 0}}) {
    ts_zqapi_uri *u = zqapi_open_uri(text);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(zqapi_get_uri_port64(u), port) << text;
    zqapi_close_uri(u);
  }
}
