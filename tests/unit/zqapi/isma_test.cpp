#include "source.zqapi/isma.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/base64.h"
#include "tests/support/asf_builder.h"
#include "tests/support/console.h"
#include "tests/support/pieces.h"

namespace {

// ---- set URI -------------------------------------------------------------------------

struct uri_case {
  const char *name;
  t_zqapi_int http_mode;
  const char *url;
  const char *base_url;
  const char *host;
  t_zqapi_int port;
  t_zqapi_int lower;
};

const uri_case g_uri_cases[] = {
    {"rtsp without port", 0, "rtsp://10.0.0.1/live/ch1", "rtsp://10.0.0.1/live/ch1", "10.0.0.1", 554, 1},
    {"rtsp with port", 0, "rtsp://srv:8554/s", "rtsp://srv:8554/s", "srv", 8554, 1},
    {"rtspu is UDP", 0, "rtspu://srv/s", "rtsp://srv/s", "srv", 554, 2},
    {"IPv6 host in brackets", 0, "rtsp://[::1]:8554/s", "rtsp://[::1]:8554/s", "[::1]", 8554, 1},
    {"IPv6 host without port", 0, "rtsp://[fe80::1]/a/b", "rtsp://[fe80::1]/a/b", "[fe80::1]", 554, 1},
    {"http mode keeps the path", 1, "http://srv/x.asf", "/x.asf", "srv", 80, 1},
    {"http mode empty path", 1, "http://srv:8080", "/", "srv", 8080, 1},
};

TEST(IsmaSetUri, BaseUrlHostPortAndTransport) {
  for (const auto &c : g_uri_cases) {
    SCOPED_TRACE(c.name);
    ts_zqapi_isma *isma = zqapi_open_isma();
    isma->config.http_mode = c.http_mode;
    ASSERT_EQ(isma->set_uri(isma, "%s", c.url), 1);
    EXPECT_EQ(isma->base.base_url, c.base_url);
    EXPECT_EQ(isma->base.host, c.host);
    EXPECT_EQ(isma->base.port, c.port);
    EXPECT_EQ(isma->base.transport.lower, c.lower);
    zqapi_close_isma(isma);
  }
}

TEST(IsmaSetUri, SecureHttpDefaultsTo443AndForcedTransportWins) {
  ts_zqapi_isma *isma = zqapi_open_isma();
  isma->config.http_mode = 1;
  isma->config.secure = 1;
  ASSERT_EQ(isma->set_uri(isma, "https://srv/a"), 1);
  EXPECT_EQ(isma->base.port, 443);
  isma->config.http_mode = 0;
  isma->config.lower_transport = 2;
  ASSERT_EQ(isma->set_uri(isma, "rtsp://srv/a"), 1);
  EXPECT_EQ(isma->base.transport.lower, 2);
  zqapi_close_isma(isma);
}

TEST(IsmaSetUri, RefusesLineBreaksNulAndMissingParts) {
  struct refusal {
    const char *name;
    std::string url;
    const char *report;
  };
  const refusal cases[] = {
      {"CR", "rtsp://srv/a\rInjected: 1", "invalid uri"},
      {"LF", "rtsp://srv/a\nInjected: 1", "invalid uri"},
      {"NUL", std::string("rtsp://srv/a\0b", 14), "invalid uri"},
      {"empty", "", "invalid uri - what happen ?"},
      {"no host", "rtsp:///path", "invalid uri - where is host ?"},
      {"port 0", "rtsp://srv:0/a", "invalid uri"},
      {"port too big", "rtsp://srv:70000/a", "invalid uri"},
      {"unclosed bracket", "rtsp://[::1/a", "invalid uri - where is host ?"},
      {"stray bracket", "rtsp://srv]:554/a", "invalid uri - where is host ?"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    support::report_recorder reports;
    ts_zqapi_isma *isma = zqapi_open_isma();
    ASSERT_EQ(isma->set_uri(isma, "rtsp://good/x"), 1);
    t_zqapi_int result = 0;
    if (c.url.empty()) {
      result = zqapi_isma_set_uri(isma, "%s", "");
    } else if (c.name == std::string("NUL")) {
      // "%s" would stop at the NUL: it comes through "%c".
      result = zqapi_isma_set_uri(isma, "rtsp://srv/a%cb", 0);
    } else {
      result = zqapi_isma_set_uri(isma, "%s", c.url.c_str());
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(reports.saw(c.report));
    // Nothing of the refused URL (nor of the previous one) is left to send.
    EXPECT_EQ(isma->base.base_url, "");
    EXPECT_EQ(zqapi_isma_push_method(isma, def_zqapi_isma_method_options), -1);
    zqapi_close_isma(isma);
  }
}

// ---- requests ---------------------------------------------------------------------------

t_zqapi_int64 fixed_clock() { return 1700000000; }

struct clock_fixture : ::testing::Test {
  void SetUp() override {
    saved_ = g_zqapi_isma_wall_clock;
    g_zqapi_isma_wall_clock = fixed_clock;
    saved_tz_ = getenv("TZ") != nullptr ? getenv("TZ") : "";
    had_tz_ = getenv("TZ") != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    g_zqapi_isma_wall_clock = saved_;
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  t_zqapi_int64 (*saved_)() = nullptr;
  std::string saved_tz_;
  bool had_tz_ = false;
};

std::string take_tx(ts_zqapi_isma *isma) {
  std::string out(zqapi_get_buffer_size(isma->base.rtsp_tx), '\0');
  zqapi_pop_buffer_ex(isma->base.rtsp_tx, out.data(), out.size(), 0);
  return out;
}

constexpr const char *k_guid = "0123ABCD-0123-4567-89AB-CDE012345678";
#define TAIL                                        \
  "Accept-Charset: UTF-8, *;q=0.1\r\n"              \
  "X-Accept-Authentication: Negotiate, NTLM, Digest, Basic\r\n" \
  "Accept-Language: ko-KR, *;q=0.1\r\n\r\n"

struct request_case {
  const char *name;
  t_zqapi_int server_type;
  t_zqapi_int http_mode;
  t_zqapi_int mms_mode;
  const char *url;
  t_zqapi_int method;
  const char *expected;
};

const request_case g_request_cases[] = {
    {"first RTSP request has no user agent", 0, 0, 0, "rtsp://srv/s", def_zqapi_isma_method_options,
     "OPTIONS rtsp://srv/s RTSP/1.0\r\nCSeq: 1\r\n" TAIL},
    {"DSS: DalmorPlayer", 2, 0, 0, "rtsp://srv:8554/s", def_zqapi_isma_method_describe,
     "DESCRIBE rtsp://srv:8554/s RTSP/1.0\r\nCSeq: 1\r\n"
     "User-Agent: DalmorPlayer/1.0.0.0 guid/0123ABCD-0123-4567-89AB-CDE012345678\r\n" TAIL},
    {"Wowza: Accept on DESCRIBE", 14, 0, 0, "rtsp://srv/s", def_zqapi_isma_method_describe,
     "DESCRIBE rtsp://srv/s RTSP/1.0\r\nCSeq: 1\r\n"
     "User-Agent: DalmorPlayer/1.0.0.0 guid/0123ABCD-0123-4567-89AB-CDE012345678\r\n"
     "Accept: application/sdp\r\n" TAIL},
    {"4Sight: first PLAY asks from 0", 6, 0, 0, "rtsp://srv/s", def_zqapi_isma_method_play,
     "PLAY rtsp://srv/s RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: EnvivioTV/2.1.188 (Windows)\r\n"
     "Range: npt=0-\r\nScale: 1.000\r\nSpeed: 1.000\r\n" TAIL},
    {"Kasenna", 3, 0, 0, "rtsp://srv/s", def_zqapi_isma_method_pause,
     "PAUSE rtsp://srv/s RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: MBASE_MPEG_PLAYER_KA\r\n" TAIL},
    {"Streaming21", 7, 0, 0, "rtsp://srv/s", def_zqapi_isma_method_teardown,
     "TEARDOWN rtsp://srv/s RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: Streaming21-Client/5.0.0\r\n" TAIL},
    {"curon", 8, 0, 0, "rtsp://srv/s", def_zqapi_isma_method_get_parameter,
     "GET_PARAMETER rtsp://srv/s RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: CURON Player\r\n" TAIL},
    {"WMServer: WMPlayer", 1, 0, 0, "rtsp://srv/s", def_zqapi_isma_method_options,
     "OPTIONS rtsp://srv/s RTSP/1.0\r\nCSeq: 1\r\n"
     "User-Agent: WMPlayer/9.0.0.2991 guid/0123ABCD-0123-4567-89AB-CDE012345678\r\n" TAIL},
    {"Cougar over RTSP: no user agent", 11, 0, 0, "rtsp://srv/s", def_zqapi_isma_method_options,
     "OPTIONS rtsp://srv/s RTSP/1.0\r\nCSeq: 1\r\n" TAIL},
    {"HTTP GET as a Windows Media player", 0, 1, 1, "http://[::1]:8080/live", def_zqapi_isma_method_http_get,
     "GET /live HTTP/1.0\r\nConnection: Keep-Alive\r\nUser-Agent: NSPlayer/4.1.0.3856\r\n"
     "Pragma: xClientGUID={0123ABCD-0123-4567-89AB-CDE012345678}\r\n"
     "Pragma: no-cache,rate=1.000000,stream-time=0,stream-offset=0:0,request-context=2,max-duration=0\r\n"
     "Pragma: xPlayStrm=1\r\nPragma: stream-switch-entry=ffff:1:0 ffff:2:0 \r\nPragma: stream-switch-count=2\r\n"
     "Host: [::1]:8080\r\n" TAIL},
    {"plain HTTP GET", 0, 1, 0, "http://srv/f.ts", def_zqapi_isma_method_http_get,
     "GET /f.ts HTTP/1.0\r\nConnection: Keep-Alive\r\n"
     "User-Agent: Mozilla/5.0 (compatible; zqbrowser/1.0; http://zavez.invalid/)\r\nHost: srv\r\n" TAIL},
};

using IsmaRequest = clock_fixture;

TEST_F(IsmaRequest, GoldenTextPerServerType) {
  for (const auto &c : g_request_cases) {
    SCOPED_TRACE(c.name);
    ts_zqapi_isma *isma = zqapi_open_isma();
    isma->config.http_mode = c.http_mode;
    isma->config.mms_mode = c.mms_mode;
    ASSERT_EQ(isma->set_uri(isma, "%s", c.url), 1);
    isma->server_type = c.server_type;
    isma->base.player_guid = k_guid;
    ASSERT_EQ(zqapi_isma_push_method(isma, c.method), 1);
    EXPECT_EQ(take_tx(isma), c.expected);
    zqapi_close_isma(isma);
  }
}

TEST_F(IsmaRequest, SetupTransportPerLowerTransportAndServer) {
  struct setup_case {
    const char *name;
    const char *url;
    t_zqapi_int server_type;
    t_zqapi_int protocol;
    t_zqapi_int profile;
    t_zqapi_int rtp_port;
    t_zqapi_int rtcp_port;
    const char *transport;
  };
  const setup_case cases[] = {
      {"TCP interleaved on media 1", "rtsp://srv/s", 2, 1, 1, 0, 0,
       "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=PLAY\r\n"},
      {"UDP with a port pair", "rtspu://srv/s", 2, 3, 1, 10240, 10241,
       "Transport: MP2T/AVP/UDP;unicast;client_port=10240-10241;mode=PLAY\r\n"},
      {"UDP with one port", "rtspu://srv/s", 0, 1, 1, 10240, 0,
       "Transport: RTP/AVP/UDP;unicast;client_port=10240;mode=PLAY\r\n"},
      {"unset template is RAW/RAW/TCP", "rtsp://srv/s", 0, 0, 0, 0, 0,
       "Transport: RAW/RAW/TCP;unicast;interleaved=2-3;mode=PLAY\r\n"},
      {"maxpayloadsize only to Windows Media", "rtsp://srv/s", 1, 1, 1, 0, 0,
       "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;maxpayloadsize=65536;mode=PLAY\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ts_zqapi_isma *isma = zqapi_open_isma();
    ASSERT_EQ(isma->set_uri(isma, "%s", c.url), 1);
    isma->server_type = c.server_type;
    isma->base.player_guid = k_guid;
    isma->base.transport.protocol = c.protocol;
    isma->base.transport.profile = c.profile;
    for (int i = 0; i < 2; ++i) {
      auto *m = new ts_zqapi_isma_media();
      m->index = i;
      m->rtp_channel = 2 * i;
      m->rtcp_channel = 2 * i + 1;
      m->control_url = "rtsp://srv/s/track" + std::to_string(i + 1);
      m->client_rtp_port = c.rtp_port;
      m->client_rtcp_port = c.rtcp_port;
      isma->session.media.push_back(m);
    }
    isma->session.media_index = 1;
    ASSERT_EQ(zqapi_isma_push_method(isma, def_zqapi_isma_method_setup), 1);
    const std::string text = take_tx(isma);
    EXPECT_EQ(text.rfind("SETUP rtsp://srv/s/track2 RTSP/1.0\r\n", 0), 0u) << text;
    EXPECT_NE(text.find(c.transport), std::string::npos) << text;
    zqapi_close_isma(isma);
  }
}

TEST_F(IsmaRequest, PlayRangeScaleSpeedSessionAuthAndExpires) {
  ts_zqapi_isma *isma = zqapi_open_isma();
  ASSERT_EQ(isma->set_uri(isma, "rtsp://user:pa:ss@srv/s"), 1);
  isma->base.player_guid = k_guid;
  isma->server_type = 2;
  isma->config.send_expires = 1;
  isma->session.id = "ABC123";
  isma->base.scale = -500;
  isma->base.speed = 2500;
  isma->base.range_start = 12345;
  ASSERT_EQ(zqapi_isma_push_method(isma, def_zqapi_isma_method_play), 1);
  EXPECT_EQ(take_tx(isma),
            "PLAY rtsp://srv/s RTSP/1.0\r\nCSeq: 1\r\n"
            "User-Agent: DalmorPlayer/1.0.0.0 guid/0123ABCD-0123-4567-89AB-CDE012345678\r\n"
            "Authorization: Basic dXNlcjpwYTpzcw==\r\n"
            "Range: npt=12.345-\r\nScale: -0.500\r\nSpeed: 2.500\r\nSession: ABC123\r\n"
            "Expires: Tue Nov 14 23:13:20 2023\r\n" TAIL);
  // The range is asked once; the next PLAY resumes without one.
  isma->base.scale = 0;
  isma->base.speed = 0;
  isma->config.send_expires = 0;
  ASSERT_EQ(zqapi_isma_push_method(isma, def_zqapi_isma_method_play), 1);
  EXPECT_EQ(take_tx(isma),
            "PLAY rtsp://srv/s RTSP/1.0\r\nCSeq: 2\r\n"
            "User-Agent: DalmorPlayer/1.0.0.0 guid/0123ABCD-0123-4567-89AB-CDE012345678\r\n"
            "Authorization: Basic dXNlcjpwYTpzcw==\r\nSession: ABC123\r\n" TAIL);
  // A range with both ends, and a user without a password.
  isma->base.authorization.clear();
  ASSERT_EQ(isma->set_uri(isma, "rtsp://only@srv/s"), 1);
  isma->base.range_start = 0;
  isma->base.range_end = 67800;
  ASSERT_EQ(zqapi_isma_push_method(isma, def_zqapi_isma_method_play), 1);
  const std::string third = take_tx(isma);
  EXPECT_NE(third.find("Authorization: Basic b25seTo=\r\nRange: npt=0.000-67.800\r\n"), std::string::npos) << third;
  zqapi_close_isma(isma);
}

TEST(IsmaRequestErrors, UnknownMethodAndSetupWithoutUrl) {
  support::report_recorder reports;
  ts_zqapi_isma *isma = zqapi_open_isma();
  EXPECT_EQ(zqapi_isma_push_method(isma, 77), -1);
  EXPECT_TRUE(reports.saw("unknown method"));
  EXPECT_EQ(zqapi_isma_push_method(isma, def_zqapi_isma_method_setup), -1);
  EXPECT_TRUE(reports.saw("not defined control_url"));
  zqapi_close_isma(isma);
}

TEST(IsmaPlayerGuid, ShapeAndDigits) {
  for (const t_zqapi_int64 seed : {t_zqapi_int64{0}, t_zqapi_int64{1700000000}, t_zqapi_int64{-5}}) {
    const std::string guid = zqapi_isma_make_player_guid(seed);
    ASSERT_EQ(guid.size(), 36u);
    for (std::size_t i = 0; i < guid.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(guid[i], '-');
      } else {
        EXPECT_NE(std::string("0123456789ABCDE").find(guid[i]), std::string::npos) << guid;
      }
    }
  }
  EXPECT_NE(zqapi_isma_make_player_guid(1), zqapi_isma_make_player_guid(2));
}

// ---- reader ------------------------------------------------------------------------

std::string dump_message(const ts_zqapi_isma_message &m) {
  std::string out;
  if (m.kind == def_zqapi_isma_message_response) {
    out += "msg " + m.protocol + " " + std::to_string(m.version_major) + "." + std::to_string(m.version_minor) + " " +
           std::to_string(m.status) + " m" + std::to_string(m.method) + " [" + m.reason + "]";
    for (const auto &h : m.headers) out += " {" + h.name + "=" + h.value + "}";
    out += " len=" + std::to_string(m.content_length) + " entity=[" + m.entity + "]\n";
  } else if (m.kind == def_zqapi_isma_message_frame) {
    out += "frame " + std::to_string(m.channel) + " [" + m.data + "]\n";
  }
  return out;
}

struct read_result {
  std::string records;
  std::string data;  // raw body bytes, joined: how they were cut depends on the pushes
  t_zqapi_int last = 0;
  std::string error;
};

read_result read_all(const std::string &input, support::cut how, t_zqapi_int http_method = 0, t_zqapi_int http_raw = 0,
                     t_zqapi_int wms = 0) {
  read_result result;
  ts_zqapi_isma_reader *r = zqapi_open_isma_reader();
  r->http_method = http_method;
  r->http_raw = http_raw;
  r->wms_frames = wms;
  support::push_in_pieces(input.data(), input.size(), how, [&](const char *data, std::size_t size) {
    if (zqapi_push_isma_reader(r, data, size) < 0) return false;
    ts_zqapi_isma_message m;
    while ((result.last = zqapi_pull_isma_reader(r, &m)) == 1) {
      if (m.kind == def_zqapi_isma_message_data) {
        EXPECT_LE(m.data.size(), def_zqapi_isma_raw_piece);
        result.data += m.data;
      } else {
        result.records += dump_message(m);
      }
    }
    return result.last >= 0;
  });
  result.error = r->error;
  zqapi_close_isma_reader(r);
  return result;
}

read_result read_every_cut(const std::string &input, t_zqapi_int http_method = 0, t_zqapi_int http_raw = 0,
                           t_zqapi_int wms = 0) {
  support::report_recorder quiet;
  const read_result whole = read_all(input, support::cut(), http_method, http_raw, wms);
  for (const std::size_t piece : support::k_piece_sizes) {
    const read_result other = read_all(input, support::cut(piece), http_method, http_raw, wms);
    EXPECT_EQ(other.records, whole.records) << piece;
    EXPECT_EQ(other.data, whole.data) << piece;
    EXPECT_EQ(other.error, whole.error) << piece;
  }
  const read_result random = read_all(input, support::cut(0, 11, 30), http_method, http_raw, wms);
  EXPECT_EQ(random.records, whole.records);
  EXPECT_EQ(random.error, whole.error);
  return whole;
}

struct reader_case {
  const char *name;
  std::string input;
  t_zqapi_int http_method;
  t_zqapi_int http_raw;
  t_zqapi_int wms;
  std::string records;
  std::string data;
};

std::string big_endian_frame(int channel, const std::string &payload) {
  std::string f = "$";
  f += static_cast<char>(channel);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size() & 0xFF);
  return f + payload;
}

std::string little_endian_frame(char type, const std::string &payload) {
  std::string f = "$";
  f += type;
  f += static_cast<char>(payload.size() & 0xFF);
  f += static_cast<char>(payload.size() >> 8);
  return f + payload;
}

// count transport packets whose 4th byte counts from first.
std::string ts_packets(int count, int first) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string p(188, static_cast<char>(0xFF));
    p[0] = 0x47;
    p[1] = 0x01;
    p[2] = 0x00;
    p[3] = static_cast<char>(0x10 | ((first + i) & 0x0F));
    out += p;
  }
  return out;
}

std::string rtp_packet(int payload_type, int sequence, const std::string &payload, int csrc = 0,
                       const std::string &extension = "", int padding = 0) {
  std::string p;
  p += static_cast<char>(0x80 | (extension.empty() ? 0 : 0x10) | (padding > 0 ? 0x20 : 0) | csrc);
  p += static_cast<char>(payload_type);
  p += static_cast<char>(sequence >> 8);
  p += static_cast<char>(sequence & 0xFF);
  p += std::string("\x00\x01\x5f\x90\x12\x34\x56\x78", 8);
  p += std::string(4u * static_cast<unsigned>(csrc), 'c');
  p += extension;
  p += payload;
  if (padding > 0) p += std::string(static_cast<std::size_t>(padding - 1), '\0') + static_cast<char>(padding);
  return p;
}

std::string rtcp_sr_sdes_bye() {
  std::string sr("\x80\xc8\x00\x06", 4);
  sr += std::string(24, 's');
  std::string sdes("\x81\xca\x00\x02", 4);
  sdes += std::string(8, 'd');
  std::string bye("\x81\xcb\x00\x01\x12\x34\x56\x78", 8);
  return sr + sdes + bye;
}

std::vector<reader_case> reader_cases() {
  const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 33\r\n";
  const std::string big(300, 'x');
  return {
      {"response with entity",
       "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp,
       0, 0, 0,
       "msg RTSP 1.0 200 m0 [OK] {CSeq=2} {Content-Type=application/sdp} {Content-Length=" +
           std::to_string(sdp.size()) + "} len=" + std::to_string(sdp.size()) + " entity=[" + sdp + "]\n",
       ""},
      {"LF line ends, lower case, blanks around values",
       "rtsp/1.0 461 Unsupported transport\nCSeq:   3  \nsession:ab;timeout=30\n\n", 0, 0, 0,
       "msg rtsp 1.0 461 m0 [Unsupported transport] {CSeq=3} {session=ab;timeout=30} len=-1 entity=[]\n", ""},
      {"server request between responses, then interleaved frames",
       "SET_PARAMETER rtsp://c/s RTSP/1.0\r\nCSeq: 9\r\nContent-Length: 10\r\n\r\nEOF: True\n" +
           big_endian_frame(0, "rtp") + big_endian_frame(1, big) + "\r\nRTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n",
       0, 0, 0,
       "msg RTSP 0.0 0 m11 [rtsp://c/s] {CSeq=9} {Content-Length=10} len=10 entity=[EOF: True\n]\n"
       "frame 0 [rtp]\nframe 1 [" + big + "]\nmsg RTSP 1.0 200 m0 [OK] {CSeq=4} len=-1 entity=[]\n",
       ""},
      {"a zero-length frame is skipped", big_endian_frame(3, "") + big_endian_frame(2, "ok"), 0, 0, 0,
       "frame 2 [ok]\n", ""},
      {"WMS frames carry little-endian lengths",
       "HTTP/1.0 200 OK\r\nContent-Type: application/x-mms-framed\r\nServer: Cougar/9.01\r\n\r\n" +
           little_endian_frame('H', "12345678asfhdr") + little_endian_frame('D', big) +
           little_endian_frame('E', "end"),
       1, 0, 1,
       "msg HTTP 1.0 200 m0 [OK] {Content-Type=application/x-mms-framed} {Server=Cougar/9.01} len=-1 entity=[]\n"
       "frame 72 [12345678asfhdr]\nframe 68 [" + big + "]\nframe 69 [end]\n",
       ""},
      {"plain HTTP body is raw data, a leading $ too",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n" + std::string("$\x01\x00\x01GH", 6), 1, 1, 0,
       "msg HTTP 1.1 200 m0 [OK] {Content-Length=6} len=6 entity=[]\n", std::string("$\x01\x00\x01GH", 6)},
  };
}

TEST(IsmaReader, RecordsDoNotDependOnThePieces) {
  for (const auto &c : reader_cases()) {
    SCOPED_TRACE(c.name);
    const read_result r = read_every_cut(c.input, c.http_method, c.http_raw, c.wms);
    EXPECT_EQ(r.records, c.records);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.last, 0);
  }
}

TEST(IsmaReader, RawBodyComesInBoundedPieces) {
  const std::string body(200000, 'z');
  const read_result r = read_all("HTTP/1.0 200 OK\r\n\r\n" + body, support::cut(), 1, 1, 0);
  EXPECT_EQ(r.data, body);
}

struct hostile_case {
  const char *name;
  std::string input;
  t_zqapi_int http_method;
  const char *error;
};

std::vector<hostile_case> hostile_cases() {
  return {
      {"Content-Length 10^11", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 100000000000\r\n\r\n", 0,
       "s_isma->get.entity_size < ((__t_zqapi_qword__)(8 << 20))"},
      {"Content-Length 8 MiB", "RTSP/1.0 200 OK\r\nContent-Length: 8388608\r\n\r\n", 0,
       "s_isma->get.entity_size < ((__t_zqapi_qword__)(8 << 20))"},
      {"Content-Length past 64 bits", "RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0,
       "header line error [Content-Length]"},
      {"negative Content-Length", "RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n", 0,
       "header line error [Content-Length]"},
      {"two Content-Length values", "RTSP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 0,
       "header line error [two Content-Length values]"},
      {"endless header line", "RTSP/1.0 200 OK\r\nX-Junk: " + std::string(70000, 'a'), 0,
       "header line error [line longer than 64 KiB]"},
      {"endless first line", std::string(70000, 'R'), 0, "header line error [line longer than 64 KiB]"},
      {"header block past 256 KiB",
       [] {
         std::string s = "RTSP/1.0 200 OK\r\n";
         for (int i = 0; i < 6000; ++i) s += "X-Filler: " + std::string(40, 'b') + "\r\n";
         return s;
       }(),
       0, "header line error [header block larger than 256 KiB]"},
      {"wrong protocol word", "SIP/2.0 200 OK\r\n\r\n", 0, "to be RTSP string [part1=SIP]"},
      {"HTTP while no HTTP method runs", "HTTP/1.0 200 OK\r\n\r\n", 0, "to be RTSP string [part1=HTTP]"},
      {"no protocol at all", "hello world\r\n\r\n", 0, "not found RTSP string"},
      {"no version", "RTSP/ 200 OK\r\n\r\n", 0, "not found RTSP version"},
      {"bad version", "RTSP/x.y 200 OK\r\n\r\n", 0, "unknown rtsp version - status line error"},
      {"no status code", "RTSP/1.0 OK\r\n\r\n", 0, "status line error"},
      {"header without colon", "RTSP/1.0 200 OK\r\nnonsense\r\n\r\n", 0, "header line error"},
      {"NUL in a header", std::string("RTSP/1.0 200 OK\r\nA: b\0c\r\n\r\n", 27), 0, "header line error [NUL]"},
  };
}

TEST(IsmaReader, HostileInputFailsWithItsMessageWhateverThePieces) {
  for (const auto &c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    const read_result r = read_every_cut(c.input, c.http_method);
    EXPECT_EQ(r.last, -1);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.records, "");
  }
}

TEST(IsmaReader, FailedReaderRefusesMoreAndHoldsNoMoreThanOneLine) {
  support::report_recorder reports;
  ts_zqapi_isma_reader *r = zqapi_open_isma_reader();
  const std::string chunk(65536, 'a');
  ts_zqapi_isma_message m;
  EXPECT_EQ(zqapi_push_isma_reader(r, chunk.data(), chunk.size()), 65536);
  EXPECT_EQ(zqapi_pull_isma_reader(r, &m), 0);
  EXPECT_EQ(zqapi_push_isma_reader(r, "bb", 2), 2);
  EXPECT_EQ(zqapi_pull_isma_reader(r, &m), -1);
  EXPECT_TRUE(reports.saw("line longer than 64 KiB"));
  EXPECT_EQ(zqapi_push_isma_reader(r, "x", 1), -1);
  EXPECT_EQ(zqapi_pull_isma_reader(r, &m), -1);
  zqapi_close_isma_reader(r);
}

// ---- taking responses -------------------------------------------------------------

ts_zqapi_isma_message parse_one(const std::string &text, t_zqapi_int http_method = 0) {
  ts_zqapi_isma_reader *r = zqapi_open_isma_reader();
  r->http_method = http_method;
  zqapi_push_isma_reader(r, text.data(), text.size());
  ts_zqapi_isma_message m;
  EXPECT_EQ(zqapi_pull_isma_reader(r, &m), 1) << text;
  zqapi_close_isma_reader(r);
  return m;
}

TEST(IsmaTakeMessage, CSeqAdvancesOnEveryRequestAndMatchesTheLastOne) {
  support::report_recorder reports;
  support::console_capture console;
  ts_zqapi_isma *isma = zqapi_open_isma();
  ASSERT_EQ(isma->set_uri(isma, "rtsp://srv/s"), 1);
  // Two requests, the first never answered: the second has CSeq 2.
  ASSERT_EQ(zqapi_isma_push_method(isma, def_zqapi_isma_method_options), 1);
  ASSERT_EQ(zqapi_isma_push_method(isma, def_zqapi_isma_method_options), 1);
  EXPECT_NE(take_tx(isma).find("CSeq: 2\r\n"), std::string::npos);
  const t_zqapi_int id = def_zqapi_isma_method_options;
  // A late answer to the first is skipped.
  EXPECT_EQ(zqapi_isma_take_message(isma, parse_one("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"), id),
            def_zqapi_isma_answer_other);
  EXPECT_TRUE(console.has("cseq more [method=4, set=2, get=1]"));
  // The answer to the second.
  EXPECT_EQ(zqapi_isma_take_message(
                isma, parse_one("RTSP/1.0 200 OK\r\nCSeq: 2\r\nServer: DSS/6.0\r\nSession: 77;timeout=30\r\n\r\n"), id),
            def_zqapi_isma_answer_ok);
  EXPECT_EQ(isma->server_type, 2);
  EXPECT_EQ(isma->session.id, "77");
  EXPECT_EQ(isma->session.timeout, 30);
  // Refused with a status.
  EXPECT_EQ(zqapi_isma_take_message(isma, parse_one("RTSP/1.0 454 Session Not Found\r\nCSeq: 2\r\n\r\n"), id),
            def_zqapi_isma_answer_refused);
  EXPECT_TRUE(console.has("reason_phrase 454 - [Session Not Found]"));
  // From the future.
  EXPECT_EQ(zqapi_isma_take_message(isma, parse_one("RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n"), id),
            def_zqapi_isma_answer_error);
  EXPECT_TRUE(reports.saw("cseq over - crazy server !"));
  // A CSeq that is no number breaks the exchange.
  EXPECT_EQ(zqapi_isma_take_message(isma, parse_one("RTSP/1.0 200 OK\r\nCSeq: 99999999999\r\n\r\n"), id),
            def_zqapi_isma_answer_error);
  zqapi_close_isma(isma);
}

TEST(IsmaTakeMessage, ServerRequestIsAnsweredAndEofEndsTheStream) {
  support::console_capture console;
  ts_zqapi_isma *isma = zqapi_open_isma();
  ASSERT_EQ(isma->set_uri(isma, "rtsp://srv/s"), 1);
  isma->session.id = "S1";
  isma->session.state = 0;
  ASSERT_EQ(zqapi_isma_push_method(isma, def_zqapi_isma_method_play), 1);
  take_tx(isma);
  EXPECT_EQ(zqapi_isma_take_message(isma, parse_one("OPTIONS * RTSP/1.0\r\nCSeq: 41\r\n\r\n"),
                                    def_zqapi_isma_method_play),
            def_zqapi_isma_answer_other);
  EXPECT_EQ(take_tx(isma), "RTSP/1.0 200 OK\r\nCSeq: 41\r\nSession: S1\r\n\r\n");
  EXPECT_EQ(isma->session.state, 0);
  EXPECT_EQ(zqapi_isma_take_message(
                isma,
                parse_one("SET_PARAMETER rtsp://srv/s RTSP/1.0\r\nCSeq: 42\r\nContent-Length: 11\r\n\r\nEOF: True\r\n"),
                def_zqapi_isma_method_play),
            def_zqapi_isma_answer_other);
  EXPECT_EQ(take_tx(isma), "RTSP/1.0 200 OK\r\nCSeq: 42\r\nSession: S1\r\n\r\n");
  EXPECT_EQ(isma->session.state, 1);
  EXPECT_TRUE(console.has("end of stream."));
  zqapi_close_isma(isma);
}

TEST(IsmaTakeMessage, SetupAnswerFillsTheCurrentMedia) {
  ts_zqapi_isma *isma = zqapi_open_isma();
  ASSERT_EQ(isma->set_uri(isma, "rtspu://srv/s"), 1);
  auto *m = new ts_zqapi_isma_media();
  isma->session.media.push_back(m);
  ASSERT_EQ(zqapi_isma_push_method(isma, def_zqapi_isma_method_setup), 1);
  const char *answers[] = {
      "Transport: RTP/AVP;unicast;client_port=10240-10241;server_port=6970-6971;source=10.0.0.9;ssrc=1",
      "Transport: RTP/AVP;multicast;server_port=6970-6970",
  };
  EXPECT_EQ(zqapi_isma_take_message(isma, parse_one(std::string("RTSP/1.0 200 OK\r\nCSeq: 1\r\n") + answers[0] +
                                                    "\r\nConnection: close\r\n\r\n"),
                                    def_zqapi_isma_method_setup),
            def_zqapi_isma_answer_ok);
  EXPECT_EQ(m->server_rtp_port, 6970);
  EXPECT_EQ(m->server_rtcp_port, 6971);
  EXPECT_EQ(m->source, "10.0.0.9");
  EXPECT_EQ(isma->base.cast_mode, 0);
  EXPECT_EQ(isma->base.close_after_reply, 1);
  EXPECT_EQ(isma->base.dropped, 0);
  ASSERT_EQ(zqapi_isma_push_method(isma, def_zqapi_isma_method_setup), 1);
  EXPECT_EQ(zqapi_isma_take_message(isma, parse_one(std::string("RTSP/1.0 200 OK\r\nCSeq: 2\r\n") + answers[1] +
                                                    "\r\n\r\n"),
                                    def_zqapi_isma_method_setup),
            def_zqapi_isma_answer_ok);
  EXPECT_EQ(m->server_rtcp_port, 0);  // not above the RTP port
  EXPECT_EQ(isma->base.cast_mode, 1);
  zqapi_close_isma(isma);
}

TEST(IsmaTakeMessage, RtpInfoGoesToTheMediaItsUrlNames) {
  ts_zqapi_isma *isma = zqapi_open_isma();
  ASSERT_EQ(isma->set_uri(isma, "rtsp://srv/s"), 1);
  ASSERT_EQ(zqapi_isma_parse_sdp(isma,
                                 "v=0\r\nm=video 0 RTP/AVP 96\r\na=control:trackID=0\r\n"
                                 "m=audio 0 RTP/AVP 97\r\na=control:rtsp://srv/s/trackID=1\r\n",
                                 "rtsp://srv/s/"),
            1);
  ASSERT_EQ(zqapi_isma_push_method(isma, def_zqapi_isma_method_play), 1);
  // GStreamer names each media by its whole URL, others by the control
  // attribute; a bad number or an unknown URL changes nothing.
  EXPECT_EQ(zqapi_isma_take_message(
                isma,
                parse_one("RTSP/1.0 200 OK\r\nCSeq: 1\r\nRTP-Info: url=rtsp://srv/s/trackID=0;seq=7;rtptime=4000000000, "
                          "url=trackID=1;seq=70000;rtptime=5 ,url=rtsp://other/x;seq=1;rtptime=1\r\n\r\n"),
                def_zqapi_isma_method_play),
            def_zqapi_isma_answer_ok);
  EXPECT_EQ(isma->session.media[0]->rtp_info_seq, 7u);
  EXPECT_EQ(isma->session.media[0]->rtp_info_rtptime, 4000000000u);
  EXPECT_EQ(isma->session.media[1]->rtp_info_seq, 0u);
  EXPECT_EQ(isma->session.media[1]->rtp_info_rtptime, 5u);
  zqapi_close_isma(isma);
}

TEST(IsmaTakeMessage, EmptySessionIdIsAnError) {
  support::report_recorder reports;
  ts_zqapi_isma *isma = zqapi_open_isma();
  ASSERT_EQ(isma->set_uri(isma, "rtsp://srv/s"), 1);
  ASSERT_EQ(zqapi_isma_push_method(isma, def_zqapi_isma_method_options), 1);
  EXPECT_EQ(zqapi_isma_take_message(isma, parse_one("RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: ;timeout=5\r\n\r\n"),
                                    def_zqapi_isma_method_options),
            def_zqapi_isma_answer_error);
  EXPECT_TRUE(reports.saw("please bug report - not found session id"));
  zqapi_close_isma(isma);
}

TEST(IsmaKeepAlive, IntervalFromTheSessionTimeout) {
  const std::pair<t_zqapi_int, t_zqapi_int> cases[] = {{60, 52}, {0, 52}, {10, 8}, {16, 8}, {17, 9}, {3600, 3592}};
  for (const auto &[timeout, interval] : cases) EXPECT_EQ(zqapi_isma_keep_alive_interval(timeout), interval) << timeout;
}

TEST(IsmaTables, MethodAndServerLookups) {
  EXPECT_STREQ(zqapi_find_isma_method(def_zqapi_isma_method_setup)->name, "SETUP");
  EXPECT_STREQ(zqapi_find_isma_method(0x1001)->protocol, "HTTP");
  EXPECT_EQ(zqapi_find_isma_method(13), nullptr);
  EXPECT_EQ(zqapi_find_isma_method_name("SETUP"), 9);
  EXPECT_EQ(zqapi_find_isma_method_name("NONE"), -1);
  EXPECT_EQ(zqapi_find_isma_method_name("options"), -1);
  EXPECT_EQ(zqapi_isma_server_type("WMServer/9.6", 0), 1);
  EXPECT_EQ(zqapi_isma_server_type("GStreamer RTSP server", 5), 5);
  EXPECT_EQ(zqapi_isma_server_type("DSS/5.5 (Build/489.16; Platform/Linux; Release/Darwin; state/beta; )", 0), 2);
  EXPECT_EQ(zqapi_isma_server_type("Wowza Streaming Engine", 0), 14);
  EXPECT_EQ(zqapi_isma_server_type("4Caster", 0), 6);
  // Earlier words win: "STARBAK" comes before "Kasenna" in the table.
  EXPECT_EQ(zqapi_isma_server_type("Kasenna STARBAK", 0), 4);
}

}  // namespace

namespace {

// ---- session description to media ---------------------------------------------------

struct media_fixture : ::testing::Test {
  void SetUp() override {
    isma = zqapi_open_isma();
    ASSERT_EQ(isma->set_uri(isma, "rtsp://127.0.0.1:8554/test"), 1);
  }
  void TearDown() override { zqapi_close_isma(isma); }
  ts_zqapi_isma_media *media(std::size_t i) { return isma->session.media.at(i); }
  ts_zqapi_isma *isma = nullptr;
};

using IsmaSdpMedia = media_fixture;

TEST_F(IsmaSdpMedia, TwoPayloadType96MediaTakeTheirKindFromTheMediaWord) {
  // Two media both on PT 96 (H.264 and AAC), absolute control URLs, an fmtp
  // with blanks and mixed case.
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=s\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=tool:x\r\n"
      "m=video 0 RTP/AVP 96\r\nb=RR:0\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;sprop-parameter-sets=Z0LgH9oBQBbpUgAAAwACAAADAGQeMGVA,aM48gA==;\r\n"
      "a=control:rtsp://127.0.0.1:8554/test/trackID=0\r\n"
      "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 MPEG4-GENERIC/44100/2\r\n"
      "a=fmtp:96 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1210; SizeLength=13; IndexLength=3; "
      "IndexDeltaLength=3\r\n"
      "a=control:rtsp://127.0.0.1:8554/test/trackID=1\r\n";
  ASSERT_EQ(zqapi_isma_parse_sdp(isma, sdp, ""), 1);
  ASSERT_EQ(isma->session.media.size(), 2u);
  EXPECT_EQ(media(0)->kind, 1);
  EXPECT_EQ(media(0)->codec_id, 0x1000040Au);
  EXPECT_EQ(media(0)->clock_rate, 90000);
  EXPECT_EQ(media(0)->fmtp.packetization_mode, 1);
  EXPECT_EQ(media(0)->fmtp.profile_level_id, 0x42E01Fu);
  EXPECT_EQ(media(0)->fmtp.sprop_parameter_sets, "Z0LgH9oBQBbpUgAAAwACAAADAGQeMGVA,aM48gA==");
  EXPECT_EQ(media(0)->control_url, "rtsp://127.0.0.1:8554/test/trackID=0");
  EXPECT_EQ(media(1)->kind, 2);
  EXPECT_EQ(media(1)->codec_id, 0x20000400u);
  EXPECT_EQ(media(1)->clock_rate, 44100);
  EXPECT_EQ(media(1)->encoding_parameter, 2);
  EXPECT_EQ(media(1)->fmtp.sizelength, 13);
  EXPECT_EQ(media(1)->fmtp.indexlength, 3);
  EXPECT_EQ(media(1)->fmtp.indexdeltalength, 3);
  EXPECT_EQ(media(1)->fmtp.config, "1210");
  EXPECT_EQ(media(1)->fmtp.mode, "AAC-hbr");
  EXPECT_EQ(media(1)->rtp_channel, 2);
  EXPECT_EQ(media(1)->rtcp_channel, 3);
  EXPECT_EQ(isma->base.transport.protocol, def_zqapi_isma_protocol_rtp);
  EXPECT_EQ(isma->base.transport.profile, def_zqapi_isma_profile_avp);
}

TEST_F(IsmaSdpMedia, TransportStreamOnPayloadType33SelectsTheTsFormatAndATemplate) {
  struct ts_case {
    const char *name;
    const char *sdp;
    const char *content_base;
    const char *control_url;
  };
  const ts_case cases[] = {
      {"rtpmap MP2T, relative control against Content-Base with a slash",
       "v=0\r\na=control:*\r\nm=video 0 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\na=control:stream=0\r\n",
       "rtsp://127.0.0.1:8554/test/", "rtsp://127.0.0.1:8554/test/stream=0"},
      {"static PT 33 without rtpmap, relative control against the request URL",
       "v=0\r\nm=data 0 RTP/AVP 33\r\na=control:/trackID=1\r\n", "", "rtsp://127.0.0.1:8554/test/trackID=1"},
      {"control * is the aggregate", "v=0\r\nm=video 0 RTP/AVP 33\r\na=control:*\r\n", "rtsp://h/x",
       "rtsp://h/x"},
      {"absolute session control is the base", "v=0\r\na=control:rtsp://h/agg/\r\nm=video 0 RTP/AVP 33\r\na=control:t1\r\n",
       "rtsp://other/", "rtsp://h/agg/t1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    isma->base.transport = {};
    isma->session.payload_format = 0;
    ASSERT_EQ(zqapi_isma_parse_sdp(isma, c.sdp, c.content_base), 1);
    ASSERT_EQ(isma->session.media.size(), 1u);
    EXPECT_EQ(isma->session.payload_format, def_zqapi_isma_payload_ts);
    EXPECT_EQ(isma->base.transport.protocol, def_zqapi_isma_protocol_rtp);
    EXPECT_EQ(isma->base.transport.profile, def_zqapi_isma_profile_avp);
    EXPECT_EQ(media(0)->payload_type, 33);
    EXPECT_EQ(media(0)->control_url, c.control_url);
  }
}

TEST_F(IsmaSdpMedia, SessionAttributesStayWithTheSessionAndUnknownMediaAreSkipped) {
  const std::string sdp =
      "v=0\r\na=range:npt=0-67.8\r\na=rtpmap:14 MPA/90000\r\na=control:rtsp://127.0.0.1:8554/test\r\n"
      "m=text 0 RTP/AVP 98\r\na=control:t0\r\n"
      "m=audio 0 RTP/AVP 14\r\na=control:t1\r\n"
      "m=video 0 MP2T/H2221/UDP 33\r\na=control:t2\r\n";
  ASSERT_EQ(zqapi_isma_parse_sdp(isma, sdp, ""), 1);
  ASSERT_EQ(isma->session.media.size(), 2u);
  EXPECT_EQ(isma->session.range_start, 0);
  EXPECT_EQ(isma->session.range_end, 67800);
  // The session's rtpmap gives the audio media nothing; PT 14 is MPEG audio.
  EXPECT_EQ(media(0)->clock_rate, 0);
  EXPECT_EQ(media(0)->codec_id, 0x20000200u);
  EXPECT_EQ(media(0)->control_url, "rtsp://127.0.0.1:8554/test/t1");
  EXPECT_EQ(media(0)->rtp_channel, 0);
  EXPECT_EQ(media(1)->rtp_channel, 2);
  EXPECT_EQ(isma->base.transport.protocol, def_zqapi_isma_protocol_mp2t);
  EXPECT_EQ(isma->base.transport.profile, def_zqapi_isma_profile_h2221);
}

TEST_F(IsmaSdpMedia, CodecNamesIgnoreCase) {
  struct codec_case {
    const char *m;
    const char *rtpmap;
    t_zqapi_uint codec;
  };
  const codec_case cases[] = {
      {"video", "H264/90000", 0x1000040A}, {"audio", "h264/90000", 0x20000400},
      {"video", "mp4v-es/90000", 0x10000400}, {"audio", "mpeg4-generic/48000", 0x20000400},
      {"video", "MPEG4-GENERIC/90000", 0x10000400}, {"audio", "MPA/90000", 0x20000200},
      {"video", "mpa/90000", 0x10000200}, {"audio", "X-ASF-PF/1000", 0x20001000},
      {"video", "x-wms-rtx/1000", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rtpmap);
    const std::string sdp = std::string("v=0\r\nm=") + c.m + " 0 RTP/AVP 97\r\na=rtpmap:97 " + c.rtpmap + "\r\n";
    ASSERT_EQ(zqapi_isma_parse_sdp(isma, sdp, ""), 1);
    EXPECT_EQ(media(0)->codec_id, c.codec);
  }
}

TEST_F(IsmaSdpMedia, TooManyMediaOrEmptyIsRefused) {
  support::report_recorder reports;
  support::console_capture console;
  for (const int count : {33, 3000}) {
    SCOPED_TRACE(count);
    std::string sdp = "v=0\r\n";
    for (int i = 0; i < count; ++i) sdp += "m=video 0 RTP/AVP 96\r\n";
    EXPECT_EQ(zqapi_isma_parse_sdp(isma, sdp, ""), 0);
    EXPECT_TRUE(isma->session.media.empty());
    EXPECT_TRUE(reports.saw("sdp parser error"));
  }
  std::string most = "v=0\r\n";
  for (int i = 0; i < 32; ++i) most += "m=audio 0 RTP/AVP 0\r\n";
  ASSERT_EQ(zqapi_isma_parse_sdp(isma, most, ""), 1);
  EXPECT_EQ(isma->session.media.size(), 32u);
  EXPECT_EQ(media(31)->rtcp_channel, 63);
  EXPECT_EQ(zqapi_isma_parse_sdp(isma, "", ""), 0);
  EXPECT_TRUE(reports.saw("empty entity - application/sdp"));
}

TEST_F(IsmaSdpMedia, EntityStepByContentType) {
  struct entity_case {
    const char *name;
    t_zqapi_int http_mode;
    t_zqapi_int mms_mode;
    const char *type;
    const char *entity;
    t_zqapi_int result;
    std::size_t media;
    t_zqapi_uint format;
    t_zqapi_int state;
  };
  const entity_case cases[] = {
      {"sdp with parameters", 0, 0, "application/sdp; charset=utf-8", "v=0\r\nm=video 0 RTP/AVP 33\r\n", 1, 1,
       def_zqapi_isma_payload_ts, 1},
      {"x-rtsp-mh", 0, 0, "application/x-rtsp-mh", "", 1, 1, def_zqapi_isma_payload_ts, 1},
      {"octet-stream over RTSP", 0, 0, "application/octet-stream", "", 1, 1, def_zqapi_isma_payload_ts, 1},
      {"mms framed", 1, 1, "application/x-mms-framed", "", 1, 1, def_zqapi_isma_payload_asf, 0},
      {"octet-stream to a Windows Media player is framed", 1, 1, "application/octet-stream", "", 1, 1,
       def_zqapi_isma_payload_asf, 0},
      {"mms framed without the player flag", 0, 0, "application/x-mms-framed", "", -1, 0, 0, 1},
      {"plain HTTP takes any type", 1, 0, "video/mp2t", "", 1, 1, def_zqapi_isma_payload_raw, 0},
      {"unknown type", 0, 0, "text/html", "<html>", -1, 0, 0, 1},
      {"no type", 0, 0, "", "", -1, 0, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    support::report_recorder reports;
    support::console_capture console;
    zqapi_isma_disconnect(isma);
    isma->config.http_mode = c.http_mode;
    isma->config.mms_mode = c.mms_mode;
    isma->get.content_type = c.type;
    isma->get.entity = c.entity;
    EXPECT_EQ(zqapi_isma_take_entity(isma), c.result);
    EXPECT_EQ(isma->session.media.size(), c.media);
    EXPECT_EQ(isma->session.payload_format, c.format);
    EXPECT_EQ(isma->session.state, c.state);
  }
}

TEST(IsmaTakeMessage, ContentBaseIsKeptForRelativeControls) {
  ts_zqapi_isma *isma = zqapi_open_isma();
  ASSERT_EQ(isma->set_uri(isma, "rtsp://127.0.0.1:8554/test"), 1);
  ASSERT_EQ(zqapi_isma_push_method(isma, def_zqapi_isma_method_describe), 1);
  const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 33\r\na=control:stream=0\r\n";
  const ts_zqapi_isma_message m =
      parse_one("RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Base: "
                "rtsp://127.0.0.1:8554/test/\r\nContent-Length: " +
                std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
  ASSERT_EQ(zqapi_isma_take_message(isma, m, def_zqapi_isma_method_describe), def_zqapi_isma_answer_ok);
  ASSERT_EQ(zqapi_isma_take_entity(isma), 1);
  EXPECT_EQ(isma->session.media.at(0)->control_url, "rtsp://127.0.0.1:8554/test/stream=0");
  zqapi_close_isma(isma);
}

}  // namespace

// ---- over loopback ---------------------------------------------------------------------

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/loopback.h"

namespace {

// A scripted server: for each step it reads one request (up to the empty
// line; an answer of ours to its own request counts too) and writes the
// step's reply.  After the last step it closes, or stays until the test ends.
class scripted_server {
 public:
  explicit scripted_server(std::vector<std::string> replies, bool close_at_end = true)
      : replies_(std::move(replies)), close_at_end_(close_at_end) {
    listener_ = loopback::bound_socket(SOCK_STREAM, &port_);
    thread_ = std::thread([this] { run(); });
  }
  ~scripted_server() {
    stop_ = 1;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  bool wait_readable(int fd) {
    for (int i = 0; i < 100 && stop_ == 0; ++i) {  // 10 s at most
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }
  void run() {
    if (!wait_readable(listener_)) return;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string pending;
    for (const std::string &reply : replies_) {
      std::size_t end = 0;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_readable(fd)) {
          close(fd);
          return;
        }
        char buffer[4096];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          close(fd);
          return;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(pending.substr(0, end + 4));
      }
      pending.erase(0, end + 4);
      if (!reply.empty()) send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    if (!close_at_end_) {
      while (stop_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
  }

  std::vector<std::string> replies_;
  bool close_at_end_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> stop_{0};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> requests_;
};

std::string frame(int channel, const std::string &payload) { return big_endian_frame(channel, payload); }

TEST(IsmaLoopback, SessionOverTcpWithServerRequestsLateAnswersAndFrames) {
  support::console_capture console;
  support::report_recorder reports;
  const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\na=control:stream=0\r\n";
  scripted_server server({
      // OPTIONS: the server asks something first, then answers.
      "OPTIONS * RTSP/1.0\r\nCSeq: 41\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: GStreamer RTSP server\r\n\r\n",
      // Our answer to its OPTIONS.
      "",
      "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Base: rtsp://127.0.0.1/test/\r\n"
      "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp,
      "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: gst1;timeout=60\r\n\r\n",
      // A late answer to an old request, then the PLAY answer and data.
      "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 4\r\nRange: npt=0-\r\n\r\n" + frame(0, rtp_packet(33, 1, ts_packets(2, 0))) +
          frame(9, "nobody's") + frame(1, rtcp_sr_sdes_bye()),
      // An interim answer first: the final one still follows.
      "RTSP/1.0 100 Continue\r\nCSeq: 5\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: gst1\r\n\r\n",
  });
  ts_zqapi_isma *isma = zqapi_open_isma();
  isma->timeout.receive = 5000;
  ASSERT_EQ(isma->set_uri(isma, "rtsp://127.0.0.1:%d/test", server.port()), 1);
  ASSERT_EQ(isma->connect(isma), 1);
  EXPECT_EQ(isma->method(isma, def_zqapi_isma_method_options), 1);
  EXPECT_EQ(isma->method(isma, def_zqapi_isma_method_describe), 1);
  ASSERT_EQ(isma->session.media.size(), 1u);
  EXPECT_EQ(isma->session.media[0]->control_url, "rtsp://127.0.0.1/test/stream=0");
  EXPECT_EQ(isma->method(isma, def_zqapi_isma_method_setup_ex), 1);
  EXPECT_EQ(isma->session.id, "gst1");
  EXPECT_EQ(isma->session.state, 0);
  EXPECT_EQ(isma->method(isma, def_zqapi_isma_method_play), 1);
  EXPECT_TRUE(console.has("cseq more [method=6, set=4, get=2]"));
  // Frames that came with the PLAY answer (the one on channel 9 is nobody's):
  // the RTP payload is queued, the RTCP BYE ends the play state.
  EXPECT_EQ(isma->method(isma, def_zqapi_isma_method_none), 1);
  ASSERT_EQ(isma->session.queue_count, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(isma->session.queue->data), isma->session.queue->size),
            ts_packets(2, 0));
  EXPECT_EQ(isma->session.state, 1);
  EXPECT_EQ(isma->method(isma, def_zqapi_isma_method_teardown), 1);
  EXPECT_TRUE(console.has("reason_phrase 100 - [Continue]"));
  // Nothing of the final answer is left behind for the next request.
  EXPECT_EQ(zqapi_get_buffer_size(isma->base.rtsp_rx), 0u);
  EXPECT_EQ(isma->session.id, "");
  EXPECT_EQ(isma->session.queue_count, 0u);
  const std::vector<std::string> seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].rfind("OPTIONS rtsp://127.0.0.1:" + std::to_string(server.port()) + "/test RTSP/1.0\r\nCSeq: 1\r\n", 0),
            0u);
  EXPECT_EQ(seen[1], "RTSP/1.0 200 OK\r\nCSeq: 41\r\n\r\n");
  EXPECT_NE(seen[3].find("SETUP rtsp://127.0.0.1/test/stream=0 RTSP/1.0\r\nCSeq: 3\r\n"), std::string::npos);
  EXPECT_NE(seen[3].find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=PLAY\r\n"), std::string::npos);
  EXPECT_NE(seen[4].find("Session: gst1\r\n"), std::string::npos);
  EXPECT_NE(seen[5].find("TEARDOWN rtsp://127.0.0.1:"), std::string::npos);
  zqapi_close_isma(isma);
}

TEST(IsmaLoopback, FutureCSeqCloseAndSilenceFailWithinTheTimeOut) {
  support::console_capture console;
  {
    support::report_recorder reports;
    scripted_server server({"RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n"}, false);
    ts_zqapi_isma *isma = zqapi_open_isma();
    ASSERT_EQ(isma->set_uri(isma, "rtsp://127.0.0.1:%d/s", server.port()), 1);
    ASSERT_EQ(isma->connect(isma), 1);
    EXPECT_EQ(isma->method(isma, def_zqapi_isma_method_options), -1);
    EXPECT_TRUE(reports.saw("cseq over - crazy server !"));
    EXPECT_EQ(isma->session.error, 1);
    zqapi_close_isma(isma);
  }
  {
    support::report_recorder reports;
    scripted_server server({"RTSP/1.0 200 OK\r\nCSe"});  // cut, then closed
    ts_zqapi_isma *isma = zqapi_open_isma();
    ASSERT_EQ(isma->set_uri(isma, "rtsp://127.0.0.1:%d/s", server.port()), 1);
    ASSERT_EQ(isma->connect(isma), 1);
    EXPECT_EQ(isma->method(isma, def_zqapi_isma_method_options), -1);
    EXPECT_TRUE(reports.saw("disconnect by server [recv]"));
    EXPECT_EQ(isma->base.dropped, 1);
    // Every later exchange fails at once.
    reports.clear();
    EXPECT_EQ(isma->method(isma, def_zqapi_isma_method_options), -1);
    EXPECT_TRUE(reports.saw("connection drop"));
    zqapi_close_isma(isma);
  }
  {
    support::report_recorder reports;
    scripted_server server({""}, false);  // reads the request, never answers
    ts_zqapi_isma *isma = zqapi_open_isma();
    isma->timeout.receive = 300;
    ASSERT_EQ(isma->set_uri(isma, "rtsp://127.0.0.1:%d/s", server.port()), 1);
    ASSERT_EQ(isma->connect(isma), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(isma->method(isma, def_zqapi_isma_method_options), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(reports.saw("recv timeout"));
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    zqapi_close_isma(isma);
  }
}

TEST(IsmaLoopback, PlainHttpBodyIsQueuedAsDataUpToTheClose) {
  support::console_capture console;
  support::report_recorder reports;
  // HTTP/1.0 with "Connection: close": the body is read to the end.
  scripted_server server({"HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n$\x01\x02GHIJ"});
  ts_zqapi_isma *isma = zqapi_open_isma();
  isma->config.http_mode = 1;
  ASSERT_EQ(isma->set_uri(isma, "http://127.0.0.1:%d/f.ts", server.port()), 1);
  ASSERT_EQ(isma->connect(isma), 1);
  ASSERT_EQ(isma->method(isma, def_zqapi_isma_method_http_get), 1);
  EXPECT_EQ(isma->session.payload_format, def_zqapi_isma_payload_raw);
  std::string body;
  for (int i = 0; i < 20 && body.size() < 7; ++i) {
    while (isma->session.queue != nullptr) {
      ts_zqapi_isma_packet *p = isma->session.queue;
      isma->session.queue = p->next;
      if (isma->session.queue == nullptr) isma->session.queue_tail = nullptr;
      --isma->session.queue_count;
      isma->session.queue_bytes -= p->size;
      body.append(reinterpret_cast<char *>(p->data), p->size);
      isma->free_packet(isma, p);
    }
    if (body.size() < 7) isma->method(isma, def_zqapi_isma_method_none);
  }
  EXPECT_EQ(body, "$\x01\x02GHIJ");
  // No request goes out on a connection the server is closing.
  EXPECT_EQ(isma->method(isma, def_zqapi_isma_method_http_get), -1);
  EXPECT_TRUE(reports.saw("connection drop"));
  const std::vector<std::string> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("GET /f.ts HTTP/1.0\r\nConnection: Keep-Alive\r\n", 0), 0u);
  zqapi_close_isma(isma);
}

}  // namespace

namespace {

t_zqapi_int64 g_fake_uptime = 0;
t_zqapi_int64 fake_uptime() { return g_fake_uptime; }

TEST(IsmaLoopback, GetPacketWaitsOneSliceAndSendsTheKeepAliveWhenDue) {
  support::console_capture console;
  scripted_server server({
                             "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: k;timeout=30\r\n\r\n",
                             "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n" + frame(0, "after"),
                         },
                         false);
  t_zqapi_int64 (*saved)() = g_zqapi_isma_uptime;
  g_zqapi_isma_uptime = fake_uptime;
  g_fake_uptime = 1000;
  ts_zqapi_isma *isma = zqapi_open_isma();
  ASSERT_EQ(isma->set_uri(isma, "rtsp://127.0.0.1:%d/s", server.port()), 1);
  ASSERT_EQ(isma->connect(isma), 1);
  auto *m = new ts_zqapi_isma_media();
  m->rtp_channel = 0;
  m->rtcp_channel = 1;
  isma->session.media.push_back(m);
  isma->session.state = 0;
  ASSERT_EQ(isma->method(isma, def_zqapi_isma_method_play), 1);
  EXPECT_EQ(isma->session.timeout, 30);
  // Not due yet (interval 22 s): nothing comes, and the call waits about
  // one slice instead of returning at once.
  g_fake_uptime = 1021;
  t_zqapi_int state = -1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(isma->get_packet(isma, &state), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
  EXPECT_EQ(state, 0);
  EXPECT_EQ(server.requests().size(), 1u);
  // Due: OPTIONS goes out with the session, and the frame that came with its
  // answer is delivered.
  g_fake_uptime = 1022;
  ts_zqapi_isma_packet *p = isma->get_packet(isma, &state);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p->data), p->size), "after");
  EXPECT_EQ(p->media, m);
  isma->free_packet(isma, p);
  const std::vector<std::string> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].rfind("OPTIONS rtsp://127.0.0.1:", 0), 0u);
  EXPECT_NE(seen[1].find("CSeq: 2\r\n"), std::string::npos);
  EXPECT_NE(seen[1].find("Session: k\r\n"), std::string::npos);
  zqapi_close_isma(isma);
  g_zqapi_isma_uptime = saved;
}

}  // namespace

namespace {

// ---- RTP, RTCP and the transport stream filter ---------------------------------------------

TEST(IsmaRtp, HeaderLengthsAreBoundedByThePacket) {
  struct rtp_case {
    const char *name;
    std::string packet;
    t_zqapi_int ok;
    std::size_t offset;
    std::size_t size;
  };
  const std::string ext_ok = std::string("\xbe\xde\x00\x01", 4) + "eeee";
  const std::string ext_long = std::string("\xbe\xde\x00\x09", 4) + "eeee";
  const rtp_case cases[] = {
      {"plain", rtp_packet(33, 5, "abcd"), 1, 12, 4},
      {"two CSRC", rtp_packet(33, 5, "abcd", 2), 1, 20, 4},
      {"extension", rtp_packet(33, 5, "abcd", 0, ext_ok), 1, 20, 4},
      {"padding", rtp_packet(33, 5, "abcd", 0, "", 3), 1, 12, 4},
      {"padding of everything", rtp_packet(33, 5, "", 0, "", 4), 1, 12, 0},
      {"short", std::string("\x80\x21\x00", 3), 0, 0, 0},
      {"version 1", std::string("\x40") + rtp_packet(33, 5, "abcd").substr(1), 0, 0, 0},
      {"CSRC past the end", [] {
         std::string p = rtp_packet(33, 5, "abcd");
         p[0] = static_cast<char>(p[0] | 0x0F);
         return p;
       }(), 0, 0, 0},
      {"extension past the end", rtp_packet(33, 5, "abcd", 0, ext_long), 0, 0, 0},
      {"padding past the payload", rtp_packet(33, 5, "") + std::string(2, '\0') + "\x40", 0, 0, 0},
      {"padding 0", [] {
         std::string p = rtp_packet(33, 5, "abcd");
         p[0] = static_cast<char>(p[0] | 0x20);
         p.back() = 0;
         return p;
       }(), 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ts_zqapi_isma_rtp rtp{};
    std::string packet = c.packet;
    if (std::string(c.name) == "padding past the payload") packet[0] = static_cast<char>(packet[0] | 0x20);
    EXPECT_EQ(zqapi_isma_parse_rtp(reinterpret_cast<const unsigned char *>(packet.data()), packet.size(), &rtp), c.ok);
    if (c.ok == 1) {
      EXPECT_EQ(rtp.payload_offset, c.offset);
      EXPECT_EQ(rtp.payload_size, c.size);
      EXPECT_EQ(rtp.payload_type, 33);
      EXPECT_EQ(rtp.sequence, 5u);
      EXPECT_EQ(rtp.timestamp, 90000u);
      EXPECT_EQ(rtp.ssrc, 0x12345678u);
    }
  }
}

TEST(IsmaRtp, CompoundRtcpIsWalkedAndLengthsChecked) {
  const std::string compound = rtcp_sr_sdes_bye();
  t_zqapi_int bye = 0;
  const auto *data = reinterpret_cast<const unsigned char *>(compound.data());
  EXPECT_EQ(zqapi_isma_walk_rtcp(data, compound.size(), &bye), 3);
  EXPECT_EQ(bye, 1);
  bye = 0;
  // Cut inside the BYE: the first two are walked, the BYE is not seen.
  EXPECT_EQ(zqapi_isma_walk_rtcp(data, compound.size() - 2, &bye), -1);
  EXPECT_EQ(bye, 0);
  std::string huge("\x80\xc8\xff\xff", 4);
  EXPECT_EQ(zqapi_isma_walk_rtcp(reinterpret_cast<const unsigned char *>(huge.data()), huge.size(), &bye), -1);
}

TEST(IsmaRtp, TransportStreamIsRealignedToWholePacketsWhateverTheCut) {
  const std::string stream = "junk" + ts_packets(10, 0) + ts_packets(1, 10).substr(0, 100);
  for (const std::size_t piece : {std::size_t{1316}, std::size_t{188}, std::size_t{100}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    ts_zqapi_isma *isma = zqapi_open_isma();
    ASSERT_EQ(isma->set_uri(isma, "rtsp://h/s"), 1);
    auto *m = new ts_zqapi_isma_media();
    m->rtp_channel = 0;
    m->rtcp_channel = 1;
    isma->session.media.push_back(m);
    isma->session.payload_format = def_zqapi_isma_payload_ts;
    isma->base.transport.protocol = def_zqapi_isma_protocol_rtp;
    int sequence = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const std::string packet = rtp_packet(33, sequence++, stream.substr(at, piece));
      zqapi_isma_push_packet(isma, 0, reinterpret_cast<const unsigned char *>(packet.data()), packet.size());
    }
    std::string out;
    for (ts_zqapi_isma_packet *p = isma->session.queue; p != nullptr; p = p->next) {
      EXPECT_EQ(p->size % 188, 0u);
      out.append(reinterpret_cast<char *>(p->data), p->size);
    }
    EXPECT_EQ(out, ts_packets(10, 0));
    // A frame on a channel of no media, and a short RTP packet, are skipped.
    EXPECT_EQ(zqapi_isma_push_packet(isma, 7, reinterpret_cast<const unsigned char *>("\x80\x21"), 2), 0);
    EXPECT_EQ(zqapi_isma_push_packet(isma, 0, reinterpret_cast<const unsigned char *>("\x80\x21"), 2), 0);
    zqapi_close_isma(isma);
  }
}

// Wowza's packets name their media by payload type, whatever the channel
// they come on; other servers' by channel.
TEST(IsmaRtp, WowzaPacketsGoToTheMediaOfTheirPayloadType) {
  struct route_case {
    t_zqapi_int server_type;
    int channel;
    int payload_type;
    int want_media;
  } cases[] = {
      {14, 0, 97, 1},
      {14, 2, 96, 0},
      {14, 2, 99, 1},  // no media of that type: the channel's
      {2, 0, 97, 0},
  };
  for (const route_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.server_type) + " " + std::to_string(c.payload_type));
    ts_zqapi_isma *isma = zqapi_open_isma();
    ASSERT_EQ(isma->set_uri(isma, "rtsp://h/s"), 1);
    ASSERT_EQ(zqapi_isma_parse_sdp(isma, "v=0\r\nm=video 0 RTP/AVP 96\r\nm=audio 0 RTP/AVP 97\r\n", ""), 1);
    isma->server_type = c.server_type;
    const std::string packet = rtp_packet(c.payload_type, 1, "payload");
    EXPECT_EQ(zqapi_isma_push_packet(isma, c.channel, reinterpret_cast<const unsigned char *>(packet.data()), packet.size()), 1);
    ASSERT_NE(isma->session.queue, nullptr);
    EXPECT_EQ(isma->session.queue->media, isma->session.media[static_cast<std::size_t>(c.want_media)]);
    EXPECT_EQ(isma->session.queue->channel, 2 * c.want_media);
    zqapi_close_isma(isma);
  }
}

}  // namespace

namespace {

std::string asf_header() {
  return asf_builder::header({asf_builder::file_properties(0, 1000, 1000), asf_builder::audio_stream()});
}

TEST_F(IsmaSdpMedia, PgmpuAsfHeaderSelectsTheAsfFormatBeforeSetup) {
  support::report_recorder reports;
  const std::string head = asf_header();
  const std::string sdp = "v=0\r\na=pgmpu:data:application/vnd.ms.wms-hdr.asf;base64," +
                          corvex_base64_encode(head.data(), head.size()) +
                          "\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 x-asf-pf/1000\r\na=control:audio\r\n";
  ASSERT_EQ(zqapi_isma_parse_sdp(isma, sdp, ""), 1);
  EXPECT_EQ(isma->session.payload_format, def_zqapi_isma_payload_asf);
  EXPECT_EQ(isma->session.specific_header, head);
  EXPECT_EQ(media(0)->codec_id, 0x20001000u);
  // A header that is not ASF is reported and selects nothing.
  isma->session.payload_format = 0;
  const std::string junk = "v=0\r\na=pgmpu:data:application/vnd.ms.wms-hdr.asf;base64,AAAAAAAA\r\nm=audio 0 RTP/AVP 96\r\n";
  ASSERT_EQ(zqapi_isma_parse_sdp(isma, junk, ""), 1);
  EXPECT_EQ(isma->session.payload_format, 0u);
  EXPECT_TRUE(reports.saw("asf header - demux error"));
}

TEST(IsmaLoopback, WindowsMediaFramesGiveTheHeaderAndTheDataPackets) {
  support::console_capture console;
  const std::string head = asf_header();
  scripted_server server({"HTTP/1.0 200 OK\r\nServer: Cougar/9.01\r\nContent-Type: application/x-mms-framed\r\n\r\n" +
                          little_endian_frame('H', "12345678" + head) + little_endian_frame('C', "ignored") +
                          little_endian_frame('D', "packet-one") + little_endian_frame('E', "end")},
                         false);
  ts_zqapi_isma *isma = zqapi_open_isma();
  isma->config.http_mode = 1;
  isma->config.mms_mode = 1;
  ASSERT_EQ(isma->set_uri(isma, "http://127.0.0.1:%d/live", server.port()), 1);
  ASSERT_EQ(isma->connect(isma), 1);
  ASSERT_EQ(isma->method(isma, def_zqapi_isma_method_http_get), 1);
  EXPECT_EQ(isma->server_type, 11);
  t_zqapi_int state = -1;
  ts_zqapi_isma_packet *p = nullptr;
  for (int i = 0; i < 20 && p == nullptr; ++i) p = isma->get_packet(isma, &state);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p->data), p->size), "packet-one");
  EXPECT_EQ(p->channel, 68);
  isma->free_packet(isma, p);
  EXPECT_EQ(isma->session.specific_header, head);
  EXPECT_EQ(isma->session.payload_format, def_zqapi_isma_payload_asf);
  EXPECT_EQ(state, 0);
  zqapi_close_isma(isma);
}

}  // namespace

#include <fstream>

namespace {

// Client port pairs: even/odd, one pair per media, on the connection's
// local address, each socket with a receive buffer of at least 1 MiB (what
// the system allows without the right to exceed its limit otherwise).
TEST(IsmaPorts, EachMediaBindsItsOwnPairWithLargeBuffers) {
  int port = 0;
  const int listener = loopback::bound_socket(SOCK_STREAM, &port);
  ASSERT_GE(listener, 0);
  ts_zqapi_isma *isma = zqapi_open_isma();
  ASSERT_EQ(isma->set_uri(isma, "rtspu://127.0.0.1:%d/s", port), 1);
  ASSERT_EQ(isma->connect(isma), 1);
  ASSERT_EQ(zqapi_isma_parse_sdp(isma, "v=0\r\nm=video 0 RTP/AVP 96\r\nm=audio 0 RTP/AVP 97\r\n", ""), 1);
  int limit = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
  const int want = geteuid() == 0 ? def_zqapi_isma_udp_buffer : std::min(def_zqapi_isma_udp_buffer, limit);
  std::vector<int> ports;
  for (ts_zqapi_isma_media *m : isma->session.media) {
    ASSERT_EQ(zqapi_isma_bind_media_ports(isma, m), 1);
    EXPECT_EQ(m->client_rtp_port % 2, 0);
    EXPECT_EQ(m->client_rtcp_port, m->client_rtp_port + 1);
    ports.push_back(m->client_rtp_port);
    for (int fd : {m->rtp_socket, m->rtcp_socket}) {
      int size = 0;
      socklen_t length = sizeof size;
      ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
      EXPECT_GE(size, want);  // the kernel reports twice what was set
      sockaddr_in local{};
      socklen_t local_size = sizeof local;
      ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_size), 0);
      EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
    }
  }
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
  zqapi_close_isma(isma);
  close(listener);
}

}  // namespace

namespace {

// Kasenna over TCP: SETUP offers a TCP pair of ours besides the interleaved
// channels; after PLAY the client connects the pair to the server's ports
// (an RTCP socket without a server port is closed) and the media come on
// that connection: RTP behind 16-bit lengths, a transport stream as plain
// bytes.  However the server cuts its writes, the payload arrives whole, and
// the close ends the stream after it.
TEST(IsmaLoopback, KasennaOverTcpConnectsThePairAfterPlayAndReadsTheMediaFromIt) {
  struct kasenna_case {
    const char *name;
    const char *transport;  // of the m= line
    bool framed;            // RTP behind lengths
    std::size_t cut;        // the server's write size
  } cases[] = {
      {"rtp", "RTP/AVP", true, 1},
      {"rtp", "RTP/AVP", true, 1316},
      {"ts", "MP2T/H2221", false, 7},
  };
  for (const kasenna_case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " cut " + std::to_string(c.cut));
    support::console_capture console;
    int data_port = 0;
    const int data_listener = loopback::bound_socket(SOCK_STREAM, &data_port);
    ASSERT_GE(data_listener, 0);
    const std::string sdp = std::string("v=0\r\nm=video 0 ") + c.transport + " 33\r\na=rtpmap:33 MP2T/90000\r\n";
    scripted_server server(
        {
            "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: Kasenna MediaBase 7\r\n\r\n",
            "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: " +
                std::to_string(sdp.size()) + "\r\n\r\n" + sdp,
            "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: ka\r\nTransport: RTP/AVP/TCP;unicast;server_port=" +
                std::to_string(data_port) + "\r\n\r\n",
            "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: ka\r\n\r\n",
            "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: ka\r\n\r\n",
        },
        false);
    ts_zqapi_isma *isma = zqapi_open_isma();
    isma->timeout.receive = 5000;
    isma->debug_level = 1;
    ASSERT_EQ(isma->set_uri(isma, "rtsp://127.0.0.1:%d/k", server.port()), 1);
    ASSERT_EQ(isma->connect(isma), 1);
    ASSERT_EQ(isma->method(isma, def_zqapi_isma_method_options), 1);
    EXPECT_EQ(isma->server_type, 3);
    ASSERT_EQ(isma->method(isma, def_zqapi_isma_method_describe), 1);
    ASSERT_EQ(isma->method(isma, def_zqapi_isma_method_setup_ex), 1);
    ASSERT_EQ(isma->session.media.size(), 1u);
    ts_zqapi_isma_media *m = isma->session.media[0];
    const int client_port = m->client_rtp_port;
    ASSERT_GT(client_port, 0);
    ASSERT_EQ(isma->method(isma, def_zqapi_isma_method_play), 1);
    EXPECT_TRUE(console.has("RTP CONNECTION : OK"));
    EXPECT_EQ(m->rtcp_socket, -1);  // no server RTCP port
    const std::vector<std::string> seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_NE(seen[2].find("Transport: " + std::string(c.transport) + "/TCP;unicast;interleaved=0-1;client_port=" +
                           std::to_string(client_port) + "-" + std::to_string(client_port + 1) + ";mode=PLAY\r\n"),
              std::string::npos)
        << seen[2];

    // The connection comes from our RTP port.
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const int data = accept(data_listener, reinterpret_cast<sockaddr *>(&from), &from_size);
    ASSERT_GE(data, 0);
    EXPECT_EQ(ntohs(from.sin_port), client_port);
    // A resume or a new scale is another PLAY: the pair stays connected.
    EXPECT_EQ(isma->method(isma, def_zqapi_isma_method_play), 1);
    const std::string payload = ts_packets(40, 3);
    std::string wire;
    if (c.framed) {
      for (std::size_t at = 0, seq = 0; at < payload.size(); at += 7 * 188, ++seq) {
        const std::string packet = rtp_packet(33, static_cast<int>(seq), payload.substr(at, 7 * 188));
        wire += static_cast<char>(packet.size() >> 8);
        wire += static_cast<char>(packet.size() & 0xFF);
        wire += packet;
      }
    } else {
      wire = payload;
    }
    std::thread writer([&] {
      for (std::size_t at = 0; at < wire.size(); at += c.cut) {
        send(data, wire.data() + at, std::min(c.cut, wire.size() - at), MSG_NOSIGNAL);
        if (c.cut > 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      close(data);
    });
    std::string got;
    t_zqapi_int state = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      ts_zqapi_isma_packet *p = isma->get_packet(isma, &state);
      if (p != nullptr) {
        got.append(reinterpret_cast<char *>(p->data), p->size);
        isma->free_packet(isma, p);
        continue;
      }
      if (state != 0) break;
    }
    writer.join();
    EXPECT_EQ(state, 1);
    EXPECT_EQ(isma->session.error, 0);
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    zqapi_close_isma(isma);
    close(data_listener);
  }
}

}  // namespace
