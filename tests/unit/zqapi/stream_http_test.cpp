// HTTP sources of the stream engine against scripted servers on loopback:
// where a body ends, redirects, and the failures a consumer must see.
#include <chrono>
#include <string>
#include <thread>

#include "source.zqapi/stream_isma.h"
#include "tests/support/asf_builder.h"
#include "tests/support/request_peer.h"
#include "tests/support/isma_fixture.h"
#include "tests/support/stream_test_util.h"

namespace {

using stream_test::captured;
using stream_test::drain;

// Each test here counts on a short idle timeout: the silent cases must end with "timeout" inside
// the 3000 ms bound, and the MMS pause outlasts it with a 600 ms sleep.
class StreamHttp : public stream_test::short_idle {};

// Builds a 200 reply with an MPEG-TS content type. Each of head_lines must end in CRLF; the added
// CRLF closes the header and the body follows as is. So ok("Content-Length: 5\r\n", "abcdefgh")
// sends eight body bytes behind a length of five.
std::string ok(const std::string &head_lines, const std::string &body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n" + head_lines + "\r\n" + body;
}

// One scripted reply and what draining the stream must yield: the bytes kept, whether the stream
// error is set, and the report expected.
struct body_case {
  const char *name;
  std::string reply;
  bool close;    // the server closes after the reply (else it goes silent)
  std::string want;
  bool failed;
  const char *report;  // "" when none is expected
};

// Every case must end the stream: by the length, by the close when there is no length, or by the
// idle timeout when the server holds the connection open but silent. A close or silence before the
// length is reached is a failure with a report.
TEST_F(StreamHttp, BodyEndsAtItsLengthOrAtTheCloseAndCutsFail) {
  // 300000 bytes, enough that the source may hand them over in more than one packet, which the
  // offset check below then chains.
  const std::string big = stream_test::pattern(300000, 3);
  const body_case cases[] = {
      {"length", ok("Content-Length: 300000\r\n", big), false, big, false, ""},
      {"bytes past the length", ok("Content-Length: 5\r\n", "abcdefgh"), false, "abcde", false, ""},
      {"no length, close", ok("", big), true, big, false, ""},
      // A leading "$" is data in plain HTTP, not a frame.
      {"dollar", ok("Connection: close\r\n", "$\x01\x02GHIJ"), true, "$\x01\x02GHIJ", false, ""},
      {"empty", ok("Content-Length: 0\r\n", ""), false, "", false, ""},
      {"cut short", ok("Content-Length: 10\r\n", "12345"), true, "12345", true, "http body cut short [offset=5/10]"},
      // A length far past any entity cap: the body is streamed, not kept.
      {"huge length", ok("Content-Length: 100000000000\r\n", "xyz"), true, "xyz", true,
       "http body cut short [offset=3/100000000000]"},
      {"silence", ok("Content-Length: 10\r\n", "12"), false, "12", true, "timeout"},
      {"no length, silence", ok("", "12"), false, "12", true, "timeout"},
  };
  for (const body_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so asserted() sees only this case's reports.
    stream_test::g_asserts.clear();
    // close and silent are set as opposites: the server either closes after the reply or keeps the
    // connection open and sends nothing more.
    request_peer::server server([&](int, const std::string &) {
      request_peer::reply r;
      r.bytes = c.reply;
      r.close = c.close;
      r.silent = !c.close;
      return r;
    });
    ts_zqapi_stream *s = zqapi_open_stream(("http://127.0.0.1:" + std::to_string(server.port()) + "/f.ts").c_str());
    ASSERT_EQ(s->start(s), 1);
    // drain may wait up to 5000 ms, but each case must end within 3000 ms. So the end has to come
    // from the length, the close or the idle timeout, not from the drain's own limit.
    const auto started = std::chrono::steady_clock::now();
    const stream_test::collected got = drain(s, 5000);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.bytes, c.want);
    EXPECT_EQ(zqapi_get_stream_error(s), c.failed ? 1 : 0);
    // An empty report means only the error flag is checked.
    if (c.report[0] != '\0') {
      EXPECT_TRUE(asserted(c.report)) << c.report;
    }
    // Offsets must run on without gaps: each packet starts where the ones before it end, e.g.
    // packets of 1000 and 500 bytes sit at offsets 0 and 1000.
    for (std::size_t i = 0, at = 0; i < got.packets.size(); at += got.packets[i].size, ++i)
      EXPECT_EQ(got.packets[i].offset, at);
    zqapi_close_stream(s);
    const std::vector<std::string> seen = server.requests();
    // Exactly one request per case: neither a cut body nor a timeout makes the source ask again.
    ASSERT_EQ(seen.size(), 1u);
    // rfind with position 0 is a prefix test: the request line is an HTTP/1.0 GET of the path, and
    // the Host header carries the port.
    EXPECT_EQ(seen[0].rfind("GET /f.ts HTTP/1.0\r\n", 0), 0u);
    EXPECT_NE(seen[0].find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
  }
}

struct redirect_case {
  const char *name;
  int hops;          // redirects before the body
  int status;
  const char *form;  // "absolute", "root" ("/p"), "relative" ("p")
  // Whether start must succeed; with nine hops it must fail.
  bool started;
};

TEST_F(StreamHttp, RedirectsAreFollowedEightTimesAtMost) {
  const redirect_case cases[] = {
      {"eight absolute 302", 8, 302, "absolute", true}, {"root 301", 2, 301, "root", true},
      {"relative 303", 2, 303, "relative", true},       {"307", 1, 307, "relative", true},
      {"308", 1, 308, "root", true},                    {"nine", 9, 302, "root", false},
  };
  for (const redirect_case &c : cases) {
    SCOPED_TRACE(c.name);
    stream_test::g_asserts.clear();
    // Read by the handler for absolute Locations; set right after the server is made and before
    // the open sends the first request.
    int port = 0;
    request_peer::server server([&](int, const std::string &request) {
      const std::string path = request_peer::target(request);
      // The hop number follows "/h" in the last path segment, so "/d/h3" gives 3. A relative
      // Location "h3" sent from "/d/h2" resolves to "/d/h3", so all three forms keep this parse
      // working.
      const int hop = std::atoi(path.substr(path.rfind('/') + 2).c_str());  // ".../hN"
      request_peer::reply r;
      r.close = true;
      // Hop c.hops serves the body, so exactly c.hops redirects come before it.
      if (hop >= c.hops) {
        r.bytes = ok("Content-Length: 4\r\n", "body");
        return r;
      }
      const std::string next = "h" + std::to_string(hop + 1);
      const std::string location = std::string(c.form) == "absolute"
                                       ? "http://127.0.0.1:" + std::to_string(port) + "/d/" + next
                                   : std::string(c.form) == "root" ? "/d/" + next
                                                                   : next;
      // Redirect replies carry no body, and r.close ends each connection after its reply.
      r.bytes = "HTTP/1.0 " + std::to_string(c.status) + " Moved\r\nLocation: " + location + "\r\n\r\n";
      return r;
    });
    port = server.port();
    ts_zqapi_stream *s = zqapi_open_stream(("http://127.0.0.1:" + std::to_string(port) + "/d/h0").c_str());
    EXPECT_EQ(s->start(s), c.started ? 1 : 0);
    if (c.started) {
      EXPECT_EQ(drain(s).bytes, "body");
      EXPECT_EQ(zqapi_get_stream_error(s), 0);
      // Each redirect is followed on a new connection: eight redirects plus the body make nine
      // connections.
      EXPECT_EQ(server.connections(), c.hops + 1);
      for (const std::string &request : server.requests()) EXPECT_EQ(request.rfind("GET /d/h", 0), 0u) << request;
    } else {
      // The ninth Location, to /d/h9, is refused without being fetched, and the stream is at its
      // end.
      EXPECT_TRUE(asserted("too many redirect count [count=9, redirect=\"/d/h9\"]"));
      EXPECT_EQ(s->check_eos(s), 1);
      // Only /d/h0 to /d/h8 are requested, each answered with a redirect.
      EXPECT_EQ(server.connections(), 9);
    }
    zqapi_close_stream(s);
  }
}

// Each block checks a reply that makes start return 0: a redirect to https, an error status, and a
// redirect with no Location.
TEST_F(StreamHttp, RefusalsNeverReachTheServerOrFailWithTheReply) {
  {
    // A redirect to https is refused: nothing is sent in plain text there.
    request_peer::server server([](int, const std::string &) {
      return request_peer::reply{"HTTP/1.0 302 Found\r\nLocation: https://127.0.0.1:1/x\r\n\r\n", true, false};
    });
    ts_zqapi_stream *s = zqapi_open_stream(("http://127.0.0.1:" + std::to_string(server.port()) + "/").c_str());
    EXPECT_EQ(s->start(s), 0);
    EXPECT_TRUE(asserted("https is not supported (no TLS in this build) [redirect=\"https://127.0.0.1:1/x\"]"));
    zqapi_close_stream(s);
  }
  {
    request_peer::server server([](int, const std::string &) {
      // A 404 over HTTP/1.1: the report carries the version, status, reason and an empty location,
      // and the stream error is set.
      return request_peer::reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true, false};
    });
    ts_zqapi_stream *s = zqapi_open_stream(("http://127.0.0.1:" + std::to_string(server.port()) + "/x").c_str());
    EXPECT_EQ(s->start(s), 0);
    EXPECT_TRUE(asserted(
        "can not method - get [v=1.1, status_code=404, reason_phrase=\"Not Found\", location=\"\"]"));
    EXPECT_EQ(zqapi_get_stream_error(s), 1);
    zqapi_close_stream(s);
  }
  {
    // A redirect without a Location is a refusal like any other.
    request_peer::server server([](int, const std::string &) {
      // With no Location the 302 is reported like any other refused status, matched here by its
      // status code alone.
      return request_peer::reply{"HTTP/1.0 302 Found\r\n\r\n", true, false};
    });
    ts_zqapi_stream *s = zqapi_open_stream(("http://127.0.0.1:" + std::to_string(server.port()) + "/x").c_str());
    EXPECT_EQ(s->start(s), 0);
    EXPECT_TRUE(asserted("status_code=302"));
    zqapi_close_stream(s);
  }
}

// MMS over HTTP (VLC: "Cougar", octet-stream, Connection: close): the
// connection carries no request after the GET, so a pause holds the reading
// instead of sending PAUSE, and the resume takes up where it stopped.
TEST_F(StreamHttp, MmsPauseAndResumeHoldTheReadingWithoutARequest) {
  // MMS framing: "$", a type letter, then the payload length in two bytes, low byte first, unlike
  // the big-endian RTSP frames. A 10-byte payload gives "$D\x0a\x00".
  auto frame = [](char type, const std::string &payload) {
    std::string f = "$";
    f += type;
    f += static_cast<char>(payload.size() & 0xFF);
    f += static_cast<char>(payload.size() >> 8);
    return f + payload;
  };
  // An ASF header with file properties and one audio stream; the consumer must receive it
  // unchanged as the first bytes.
  const std::string head = asf_builder::header({asf_builder::file_properties(0, 1000, 1000), asf_builder::audio_stream()});
  request_peer::server server([&](int, const std::string &) {
    request_peer::reply r;
    // The header frame puts 8 bytes ahead of the ASF header. The expected output starts with the
    // header itself, so those bytes must not reach the consumer.
    r.bytes = "HTTP/1.0 200 OK\r\nServer: Cougar/9.01\r\nContent-Type: application/octet-stream\r\n"
              "Connection: close\r\n\r\n" +
              frame('H', "12345678" + head) + frame('D', "packet-one") + frame('D', "packet-two");
    // After the three frames the server keeps the connection open and sends nothing.
    r.silent = true;
    return r;
  });
  ts_zqapi_stream *s = zqapi_open_stream(("mmshttp://127.0.0.1:" + std::to_string(server.port()) + "/").c_str());
  ASSERT_EQ(s->start(s), 1);
  // Stops after head.size() + 10 bytes, the header and the 10 bytes of "packet-one", leaving
  // "packet-two" for after the resume.
  const stream_test::collected first = drain(s, 3000, head.size() + 10);
  EXPECT_EQ(first.bytes, head + "packet-one");
  ASSERT_EQ(s->pause(s, nullptr), 1);
  // While paused nothing is delivered, and a second pause fails with its report.
  EXPECT_EQ(s->get_packet(s), nullptr);
  EXPECT_EQ(s->pause(s, nullptr), 0);
  EXPECT_TRUE(asserted("already pause"));
  // Longer than the idle time: a pause is no silence.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // 600 ms paused with no data must not end the stream.
  EXPECT_EQ(s->check_eos(s), 0);
  ASSERT_EQ(s->resume(s), 1);
  // The rest comes from the same connection, so the resume sends nothing.
  const stream_test::collected rest = drain(s, 3000, 10);
  EXPECT_EQ(rest.bytes, "packet-two");
  EXPECT_EQ(zqapi_get_stream_error(s), 0);
  zqapi_close_stream(s);
  const std::vector<std::string> seen = server.requests();
  // One request in all, the GET; the pause and resume added none.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("GET / HTTP/1.0\r\n", 0), 0u) << seen[0];
}

// A full URL replaces the current one, and a root path keeps scheme, host and port. A relative
// path replaces the last segment, with a '/' in the query not counting as one. A URL with no path
// gets "/", "//host" keeps only the scheme, and a '/' in the new query is kept as is.
TEST(StreamHttpResolve, LocationsResolveAgainstTheRequestUrl) {
  struct {
    const char *current, *location, *want;
  } cases[] = {
      {"http://h:8/a/b.ts", "http://o/x", "http://o/x"},
      {"http://h:8/a/b.ts", "/x/y", "http://h:8/x/y"},
      {"http://h:8/a/b.ts?q=1/2", "c.ts", "http://h:8/a/c.ts"},
      {"http://h:8", "c.ts", "http://h:8/c.ts"},
      {"http://[::1]:8/a/", "//o:9/z", "http://o:9/z"},
      {"http://h/a/b", "c/d?e=/f", "http://h/a/c/d?e=/f"},
  };
  for (const auto &c : cases) EXPECT_EQ(zqapi_stream_http_resolve(c.current, c.location), c.want) << c.location;
}

}  // namespace
