/*
 * Tests the incremental SDP reader. Pushed text is cut into lines, and each kept line becomes a
 * record holding its type, its media index (-1 before the first m= line) and fields parsed per
 * letter; a closing empty push ends the last line. Line tables compare a text dump of the records,
 * which must be the same however the text is cut into pushes. Later tests use descriptions as
 * servers send them and captured DESCRIBE replies. Then come hostile input against the bounds on
 * line size, line count, media, entries and memory, and allocation failures injected through
 * g_zqapi_sdp_malloc.
 */
#include "source.zqapi/sdp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "source.zqapi/npt.h"
#include "tests/support/console.h"
#include "tests/support/files.h"
#include "tests/support/pieces.h"
#include "tests/support/sdp_dump.h"

namespace {

// Pushes text cut as asked, then the closing empty push.
ts_zqapi_sdp *parse(const std::string &text, support::cut how = {}) {
  ts_zqapi_sdp *sdp = zqapi_open_sdp();
  support::push_in_pieces(text, how, [&](const char *data, std::size_t size) {
    // Each push must take every byte offered, even when it ends mid-line.
    EXPECT_EQ(sdp->push(sdp, data, size), static_cast<t_zqapi_ssize>(size));
  });
  // The closing push of null and 0 returns 0 and turns an unterminated last line into a record.
  EXPECT_EQ(sdp->push(sdp, nullptr, 0), 0);
  return sdp;
}

std::string dump(const std::string &text, support::cut how = {}) {
  ts_zqapi_sdp *sdp = parse(text, how);
  const std::string out = support::sdp_dump(sdp);
  zqapi_close_sdp(sdp);
  return out;
}

// The records must not depend on how the text was cut.
std::string dump_every_cut(const std::string &text) {
  // The one-push dump is the reference. Every size in k_piece_sizes and a mixed cut must match it,
  // and the reference is returned for callers that check more.
  const std::string whole = dump(text);
  for (const std::size_t piece : support::k_piece_sizes) EXPECT_EQ(dump(text, support::cut(piece)), whole) << piece;
  EXPECT_EQ(dump(text, support::cut(0, 7, 40)), whole) << "random pieces";
  return whole;
}

// Only the record lines of a dump (without the counters line).
std::string records(const std::string &text) {
  const std::string out = dump_every_cut(text);
  // rfind takes the last "lines=", so a record whose text holds that word is not cut short.
  return out.substr(0, out.rfind("lines="));
}

// records is the expected record part of the dump, one line per record. Each gives the type number
// (v is 1, a is 14, m is 15, an unknown letter 0), the media index, the raw line, then the parsed
// fields.
struct line_case {
  const char *name;
  const char *text;
  const char *records;
};

// Worked rows: "7d 1h 0 25h" gives 7*86400 = 604800, 3600, then the offsets 0 and 25*3600 = 90000.
// In z=, "-1h" is -3600, and a time with no offset after it reads 0. Saturating numbers stop at
// 2147483647 for v= and at ±9223372036854775807 for t=. Formats and payload types that are no
// numbers stay in the text but not in the parsed lists, where such a payload type reads -1. Even
// an empty m= starts a new media, so the lines after it belong to the next index.
const line_case g_line_cases[] = {
    {"rtpmap H264", "a=rtpmap:96 H264/90000\r\n",
     "14 -1 a=rtpmap:96 H264/90000 a=rtpmap|96 H264/90000 rtpmap=96|H264|90000|0|(null)\n"},
    {"fmtp keeps order and a second =",
     "a=fmtp:96 packetization-mode=1;profile-level-id=42E01E;config=AB=CD\r\n",
     "14 -1 a=fmtp:96 packetization-mode=1;profile-level-id=42E01E;config=AB=CD "
     "a=fmtp|96 packetization-mode=1;profile-level-id=42E01E;config=AB=CD "
     "fmtp=96|packetization-mode=1;profile-level-id=42E01E;config=AB=CD|"
     "<packetization-mode=1><profile-level-id=42E01E><config=AB=CD>\n"},
    {"m= without port count", "m=video 0 RTP/AVP 96 97\r\n",
     "15 0 m=video 0 RTP/AVP 96 97 m=video|0|0|RTP/AVP|96 97|96,97\n"},
    {"m= with port count", "m=audio 49170/2 RTP/AVP 0 8\n",
     "15 0 m=audio 49170/2 RTP/AVP 0 8 m=audio|49170|2|RTP/AVP|0 8|0,8\n"},
    {"m= formats that are no numbers stay in the text", "m=application 9 TCP/BFCP * 5x 7\n",
     "15 0 m=application 9 TCP/BFCP * 5x 7 m=application|9|0|TCP/BFCP|* 5x 7|7\n"},
    {"r= with units", "r=7d 1h 0 25h\n", "11 -1 r=7d 1h 0 25h r=604800|3600|0,90000\n"},
    {"r= minutes and plain seconds", "r=604800 90m 30\n", "11 -1 r=604800 90m 30 r=604800|5400|30\n"},
    {"z= with a negative offset and a missing one", "z=2882844526 -1h 2898848070\n",
     "12 -1 z=2882844526 -1h 2898848070 z=2882844526:-3600,2898848070:0\n"},
    {"t= beyond 32 bits", "t=3900000000 3900003600\n", "10 -1 t=3900000000 3900003600 t=3900000000|3900003600\n"},
    {"v=, s= and an empty i=", "v=0\ns=Session streamed with GStreamer\ni=\n",
     "1 -1 v=0 version=0\n3 -1 s=Session streamed with GStreamer text=Session streamed with GStreamer\n"
     "4 -1 i= text=\n"},
    {"u=, e=, p=", "u=http://h/x\ne=a@b\np=+1 617 555-6011\n",
     "5 -1 u=http://h/x text=http://h/x\n6 -1 e=a@b text=a@b\n7 -1 p=+1 617 555-6011 text=+1 617 555-6011\n"},
    {"o= five words and the address", "o=- 1188340656180883 1 IN IP4 127.0.0.1\n",
     "2 -1 o=- 1188340656180883 1 IN IP4 127.0.0.1 o=-|1188340656180883|1|IN|IP4|127.0.0.1\n"},
    {"c= multicast IP4 with TTL and count", "c=IN IP4 224.2.36.42/127/3\n",
     "8 -1 c=IN IP4 224.2.36.42/127/3 c=IN|IP4|224.2.36.42/127/3|224.2.36.42|127|3\n"},
    {"c= IP6 has a count and no TTL", "c=IN IP6 FF15::101/3\n",
     "8 -1 c=IN IP6 FF15::101/3 c=IN|IP6|FF15::101/3|FF15::101|0|3\n"},
    {"c= unicast", "c=IN IP4 0.0.0.0\n", "8 -1 c=IN IP4 0.0.0.0 c=IN|IP4|0.0.0.0|0.0.0.0|0|0\n"},
    {"b=", "b=AS:1200\nb=RR:0\n", "9 -1 b=AS:1200 b=AS|1200\n9 -1 b=RR:0 b=RR|0\n"},
    {"k= with and without a key", "k=clear:abc:def\nk=prompt\n",
     "13 -1 k=clear:abc:def k=clear|abc:def\n13 -1 k=prompt k=prompt|(null)\n"},
    {"attribute without a value", "a=recvonly\n", "14 -1 a=recvonly a=recvonly|(null)\n"},
    {"letters and attribute names in any case", "V=0\nA=RTPMAP:96 h264/90000\n",
     "1 -1 V=0 version=0\n14 -1 A=RTPMAP:96 h264/90000 a=RTPMAP|96 h264/90000 rtpmap=96|h264|90000|0|(null)\n"},
    {"fmtp names and values trimmed, empty pieces skipped",
     "a=fmtp:96 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1210; SizeLength=13; IndexLength=3; "
     "IndexDeltaLength=3; Profile=1;\n",
     "14 -1 a=fmtp:96 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1210; SizeLength=13; "
     "IndexLength=3; IndexDeltaLength=3; Profile=1; a=fmtp|96 streamtype=5; profile-level-id=15; mode=AAC-hbr; "
     "config=1210; SizeLength=13; IndexLength=3; IndexDeltaLength=3; Profile=1; fmtp=96|streamtype=5; "
     "profile-level-id=15; mode=AAC-hbr; config=1210; SizeLength=13; IndexLength=3; IndexDeltaLength=3; "
     "Profile=1;|<streamtype=5><profile-level-id=15><mode=AAC-hbr><config=1210><SizeLength=13><IndexLength=3>"
     "<IndexDeltaLength=3><Profile=1>\n"},
    {"fmtp piece without =", "a=fmtp:97 flag ; x = 1\n",
     "14 -1 a=fmtp:97 flag ; x = 1 a=fmtp|97 flag ; x = 1 fmtp=97|flag ; x = 1|<flag=(null)><x=1>\n"},
    {"encoding name trimmed, with parameters and a word after",
     "a=rtpmap: 96   MPEG4-GENERIC/44100/2 extra  \n",
     "14 -1 a=rtpmap: 96   MPEG4-GENERIC/44100/2 extra   a=rtpmap|96   MPEG4-GENERIC/44100/2 extra "
     "rtpmap=96|MPEG4-GENERIC|44100|2|extra\n"},
    {"payload types that are no numbers never read as 0", "a=rtpmap:x PCMU/8000\na=fmtp:y a=1\n",
     "14 -1 a=rtpmap:x PCMU/8000 a=rtpmap|x PCMU/8000 rtpmap=-1|PCMU|8000|0|(null)\n"
     "14 -1 a=fmtp:y a=1 a=fmtp|y a=1 fmtp=-1|a=1|<a=1>\n"},
    {"unknown letters and lines without = are kept raw", "x=foo\nnoequals\n=\n",
     "0 -1 x=foo\n0 -1 noequals=\n0 -1 =\n"},
    {"every line end, blank lines skipped", "v=0\r\rs=a\n\ni=b\r\n\r\nu=c\n\ru=d",
     "1 -1 v=0 version=0\n3 -1 s=a text=a\n4 -1 i=b text=b\n5 -1 u=c text=c\n5 -1 u=d text=d\n"},
    {"numbers saturate", "v=99999999999999999999\nt=99999999999999999999999 -99999999999999999999999\n",
     "1 -1 v=99999999999999999999 version=2147483647\n"
     "10 -1 t=99999999999999999999999 -99999999999999999999999 t=9223372036854775807|-9223372036854775807\n"},
    {"r= units saturate", "r=9999999999999999999d 99999999999999999h\n",
     "11 -1 r=9999999999999999999d 99999999999999999h r=9223372036854775807|9223372036854775807|\n"},
    {"session lines belong to no media, later lines to theirs",
     "a=control:*\nm=video 0 RTP/AVP 96\na=control:trackID=0\nm=audio 0 RTP/AVP 97\na=control:trackID=1\n",
     "14 -1 a=control:* a=control|*\n15 0 m=video 0 RTP/AVP 96 m=video|0|0|RTP/AVP|96|96\n"
     "14 0 a=control:trackID=0 a=control|trackID=0\n15 1 m=audio 0 RTP/AVP 97 m=audio|0|0|RTP/AVP|97|97\n"
     "14 1 a=control:trackID=1 a=control|trackID=1\n"},
    {"short and empty fields", "m=\nm=video\nc=\nr=\nz=\na=rtpmap:\na=fmtp:\nb=AS\nk=\no=\n",
     "15 0 m= m=|0|0|||\n15 1 m=video m=video|0|0|||\n8 1 c= c=||||0|0\n11 1 r= r=0|0|\n"
     "12 1 z= z=\n14 1 a=rtpmap: a=rtpmap| rtpmap=-1||0|0|(null)\n14 1 a=fmtp: a=fmtp| fmtp=-1||\n"
     "9 1 b=AS b=AS|0\n13 1 k= k=|(null)\n2 1 o= o=|||||\n"},
};

// records() also compares every cut, so one expected string per case covers them all, including
// CR, LF and CR LF endings split across pushes.
TEST(SdpLines, EveryCaseGivesItsRecordsWhateverTheCut) {
  for (const line_case &c : g_line_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(records(c.text), c.records);
  }
}

// The second line has no line end, so after the first push only one record exists although push
// reported every byte. The closing push adds it, and the tail record's text holds just "x",
// without the letter.
TEST(SdpLines, LastLineWithoutLineEndWaitsForTheClosingPush) {
  ts_zqapi_sdp *sdp = zqapi_open_sdp();
  const std::string text = "v=0\r\ns=x";
  EXPECT_EQ(sdp->push(sdp, text.data(), text.size()), static_cast<t_zqapi_ssize>(text.size()));
  EXPECT_EQ(sdp->line_count, 1u);
  EXPECT_EQ(sdp->push(sdp, nullptr, 0), 0);
  ASSERT_EQ(sdp->line_count, 2u);
  EXPECT_STREQ(sdp->tail->text, "x");
  // A second closing push finds nothing more.
  EXPECT_EQ(sdp->push(sdp, "", 0), 0);
  EXPECT_EQ(sdp->line_count, 2u);
  zqapi_close_sdp(sdp);
}

// A null reader is refused with -1 and a report naming the failed check; closing null returns
// null.
TEST(SdpLines, NullReaderIsRefused) {
  support::report_recorder reports;
  EXPECT_EQ(zqapi_push_sdp(nullptr, "v=0\n", 4), -1);
  EXPECT_TRUE(reports.saw("s_sdp != ((struct ts_zqapi_sdp *)0)"));
  EXPECT_EQ(zqapi_close_sdp(nullptr), nullptr);
}

// Descriptions as the servers the box meets send them.
const char *const g_vlc_mp2t =
    "v=0\r\n"
    "o=- 15241298263617359168 15241298263617359168 IN IP4 box\r\n"
    "s=Unnamed\r\n"
    "i=N/A\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "a=tool:vlc 3.0.18\r\n"
    "a=recvonly\r\n"
    "a=type:broadcast\r\n"
    "a=charset:UTF-8\r\n"
    "a=control:rtsp://127.0.0.1:8554/s\r\n"
    "m=video 0 RTP/AVP 33\r\n"
    "b=RR:0\r\n"
    "a=rtpmap:33 MP2T/90000\r\n"
    "a=control:rtsp://127.0.0.1:8554/s/trackID=0\r\n";

// Both media use payload type 96, so rtpmap and fmtp lookups must be keyed by media too.
const char *const g_vlc_h264_aac =
    "v=0\r\n"
    "o=- 15241298263617359168 15241298263617359168 IN IP4 box\r\n"
    "s=Unnamed\r\n"
    "i=N/A\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "a=tool:vlc 3.0.18\r\n"
    "a=recvonly\r\n"
    "a=type:broadcast\r\n"
    "a=charset:UTF-8\r\n"
    "a=control:rtsp://127.0.0.1:8554/s\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "b=RR:0\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=64001f;"
    "sprop-parameter-sets=Z2QAH6zZQFAFuwEQAAADABAAAAMDAPGDGWA=,aOvjyyLA;\r\n"
    "a=control:rtsp://127.0.0.1:8554/s/trackID=0\r\n"
    "m=audio 0 RTP/AVP 96\r\n"
    "b=RR:0\r\n"
    "a=rtpmap:96 mpeg4-generic/44100/2\r\n"
    "a=fmtp:96 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1210; SizeLength=13; IndexLength=3; "
    "IndexDeltaLength=3; Profile=1;\r\n"
    "a=control:rtsp://127.0.0.1:8554/s/trackID=1\r\n";

// a=range and a=control come before the m= line and so belong to the session; c= sits inside the
// media.
const char *const g_gstreamer_mp2t =
    "v=0\r\n"
    "o=- 1188340656180883 1 IN IP4 127.0.0.1\r\n"
    "s=Session streamed with GStreamer\r\n"
    "i=rtsp-server\r\n"
    "t=0 0\r\n"
    "a=tool:GStreamer\r\n"
    "a=type:broadcast\r\n"
    "a=control:*\r\n"
    "a=range:npt=0-60.021333333\r\n"
    "m=video 0 RTP/AVP 33\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtpmap:33 MP2T/90000\r\n"
    "a=ts-refclk:local\r\n"
    "a=mediaclk:sender\r\n"
    "a=control:stream=0\r\n";

// Upper-case encoding and fmtp names, and two audio media on different payload types.
const char *const g_gstreamer_aac_mpa =
    "v=0\r\n"
    "o=- 8102418826467231271 1 IN IP4 127.0.0.1\r\n"
    "s=Session streamed with GStreamer\r\n"
    "i=rtsp-server\r\n"
    "t=0 0\r\n"
    "a=tool:GStreamer\r\n"
    "a=type:broadcast\r\n"
    "a=control:*\r\n"
    "a=range:npt=0-\r\n"
    "m=audio 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtpmap:96 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:96 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1190;sizelength=13;indexlength=3;"
    "indexdeltalength=3\r\n"
    "a=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 14\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtpmap:14 MPA/90000\r\n"
    "a=control:stream=1\r\n";

// Gives "none" when a lookup found nothing, so a missing attribute fails the compare with a
// readable value.
std::string value_of(const ts_zqapi_sdp_list *line) { return line != nullptr ? support::sdp_text(line->a.value) : "none"; }

// Media index -1 asks for session attributes and 0 for the first media; attribute names match in
// any case, as CONTROL shows. cut(1) pushes byte by byte, and all 15 lines become records.
TEST(SdpServers, VlcTransportStreamSession) {
  dump_every_cut(g_vlc_mp2t);
  ts_zqapi_sdp *sdp = parse(g_vlc_mp2t, support::cut(1));
  EXPECT_EQ(sdp->line_count, 15u);
  EXPECT_EQ(sdp->media_count, 1);
  EXPECT_EQ(value_of(zqapi_find_sdp_attribute(sdp, -1, "control")), "rtsp://127.0.0.1:8554/s");
  EXPECT_EQ(value_of(zqapi_find_sdp_attribute(sdp, 0, "CONTROL")), "rtsp://127.0.0.1:8554/s/trackID=0");
  const ts_zqapi_sdp_list *m = zqapi_find_sdp_media(sdp, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->m.media, "video");
  EXPECT_STREQ(m->m.protocol, "RTP/AVP");
  ASSERT_NE(m->m.fmt, nullptr);
  EXPECT_EQ(m->m.fmt->format, 33);
  const ts_zqapi_sdp_list *rtpmap = zqapi_find_sdp_rtpmap(sdp, 0, 33);
  ASSERT_NE(rtpmap, nullptr);
  EXPECT_TRUE(zqapi_sdp_name_equal(rtpmap->a.rtpmap.encoding_name, "mp2t"));
  EXPECT_EQ(rtpmap->a.rtpmap.clock_rate, 90000);
  // With one media, index 1 finds nothing.
  EXPECT_EQ(zqapi_find_sdp_media(sdp, 1), nullptr);
  zqapi_close_sdp(sdp);
}

TEST(SdpServers, VlcVideoAndAudioBothOnPayloadType96) {
  dump_every_cut(g_vlc_h264_aac);
  ts_zqapi_sdp *sdp = parse(g_vlc_h264_aac, support::cut(1316));
  EXPECT_EQ(sdp->media_count, 2);
  // The same payload type means a different codec in each media.
  const ts_zqapi_sdp_list *video = zqapi_find_sdp_rtpmap(sdp, 0, 96);
  const ts_zqapi_sdp_list *audio = zqapi_find_sdp_rtpmap(sdp, 1, 96);
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  EXPECT_STREQ(video->a.rtpmap.encoding_name, "H264");
  EXPECT_TRUE(zqapi_sdp_name_equal(audio->a.rtpmap.encoding_name, "MPEG4-GENERIC"));
  EXPECT_EQ(audio->a.rtpmap.clock_rate, 44100);
  EXPECT_EQ(audio->a.rtpmap.encoding_parameters, 2);
  const ts_zqapi_sdp_list *h264 = zqapi_find_sdp_fmtp(sdp, 0, 96);
  EXPECT_STREQ(zqapi_get_sdp_fmtp_value(h264, "packetization-mode"), "1");
  EXPECT_STREQ(zqapi_get_sdp_fmtp_value(h264, "sprop-parameter-sets"),
               "Z2QAH6zZQFAFuwEQAAADABAAAAMDAPGDGWA=,aOvjyyLA");
  // VLC writes "; SizeLength=13": the name is found without its blank.
  const ts_zqapi_sdp_list *aac = zqapi_find_sdp_fmtp(sdp, 1, 96);
  EXPECT_STREQ(zqapi_get_sdp_fmtp_value(aac, "sizelength"), "13");
  EXPECT_STREQ(zqapi_get_sdp_fmtp_value(aac, "indexdeltalength"), "3");
  EXPECT_STREQ(zqapi_get_sdp_fmtp_value(aac, "config"), "1210");
  // A name with no entry gives null, not an empty string.
  EXPECT_EQ(zqapi_get_sdp_fmtp_value(aac, "absent"), nullptr);
  EXPECT_EQ(value_of(zqapi_find_sdp_attribute(sdp, 1, "control")), "rtsp://127.0.0.1:8554/s/trackID=1");
  zqapi_close_sdp(sdp);
}

TEST(SdpServers, GStreamerTransportStreamSession) {
  dump_every_cut(g_gstreamer_mp2t);
  ts_zqapi_sdp *sdp = parse(g_gstreamer_mp2t, support::cut(7));
  EXPECT_EQ(sdp->media_count, 1);
  // Session attributes before the m= line are the session's.
  const ts_zqapi_sdp_list *range = zqapi_find_sdp_attribute(sdp, -1, "range");
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->media, -1);
  t_zqapi_int64 start = -1;
  t_zqapi_int64 end = -1;
  // npt=0-60.021333333 gives start 0 and end 60021, times in milliseconds.
  EXPECT_EQ(zqapi_npt_range_string_to_time(std::string_view(range->a.value), &start, &end), 1);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 60021);
  EXPECT_EQ(value_of(zqapi_find_sdp_attribute(sdp, -1, "control")), "*");
  EXPECT_EQ(value_of(zqapi_find_sdp_attribute(sdp, 0, "control")), "stream=0");
  // A session attribute is not found under media 0: lookups do not fall back to the session.
  EXPECT_EQ(zqapi_find_sdp_attribute(sdp, 0, "range"), nullptr);
  const ts_zqapi_sdp_list *c = nullptr;
  // Keeps the last c= record; it follows the m= line, so it belongs to media 0.
  for (const ts_zqapi_sdp_list *l = sdp->list; l != nullptr; l = l->next)
    if (l->type == def_zqapi_sdp_type_c) c = l;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->media, 0);
  EXPECT_STREQ(c->c.address, "0.0.0.0");
  zqapi_close_sdp(sdp);
}

TEST(SdpServers, GStreamerUpperCaseEncodingNames) {
  dump_every_cut(g_gstreamer_aac_mpa);
  ts_zqapi_sdp *sdp = parse(g_gstreamer_aac_mpa);
  EXPECT_TRUE(zqapi_sdp_name_equal(zqapi_find_sdp_rtpmap(sdp, 0, 96)->a.rtpmap.encoding_name, "mpeg4-generic"));
  EXPECT_TRUE(zqapi_sdp_name_equal(zqapi_find_sdp_rtpmap(sdp, 1, 14)->a.rtpmap.encoding_name, "mpa"));
  EXPECT_STREQ(zqapi_get_sdp_fmtp_value(zqapi_find_sdp_fmtp(sdp, 0, 96), "SizeLength"), "13");
  EXPECT_EQ(zqapi_find_sdp_rtpmap(sdp, 0, 14), nullptr);
  // A null name, or even two empty ones, never compares equal.
  EXPECT_FALSE(zqapi_sdp_name_equal(nullptr, "mpa"));
  EXPECT_FALSE(zqapi_sdp_name_equal("", ""));
  zqapi_close_sdp(sdp);
}

// The description of a DESCRIBE reply captured from a real server.
std::string captured_description(const char *name) {
  const std::string reply = support::read_file(support::source_dir() + "/tests/fixtures/sdp/" + name);
  // The body starts after the blank line that ends the headers.
  const std::size_t body = reply.find("\r\n\r\n");
  const std::size_t length_at = reply.find("Content-Length: ");
  // Missing headers give an empty string, which the caller asserts against.
  if (body == std::string::npos || length_at == std::string::npos) return {};
  // 16 is the length of "Content-Length: ". The stated length must equal the bytes after the body
  // start, so a cut fixture shows up.
  const std::size_t length = std::stoul(reply.substr(length_at + 16));
  EXPECT_EQ(reply.size() - body - 4, length) << name;
  return reply.substr(body + 4, length);
}

TEST(SdpServers, CapturedDescriptions) {
  // Per capture: the media count and, for up to two media, payload type, encoding, clock rate and
  // channels, with -1 and null filling an unused second slot.
  struct captured {
    const char *name;
    t_zqapi_int media;
    t_zqapi_int payload_type[2];
    const char *encoding[2];
    t_zqapi_int clock_rate[2];
    t_zqapi_int channels[2];
    const char *session_control;
    const char *control_prefix;  // then the media index
    bool live_range;             // GStreamer's a=range:npt=now-
  };
  const char *const vlc = "rtsp://127.0.0.1:18560/s";
  const char *const vlc_track = "rtsp://127.0.0.1:18560/s/trackID=";
  const captured cases[] = {
      {"gstreamer_mp2t.describe", 1, {33, -1}, {"mp2t", nullptr}, {90000, 0}, {0, 0}, "*", "stream=", true},
      {"gstreamer_mpa_l16.describe", 2, {14, 96}, {"mpa", "l16"}, {90000, 44100}, {0, 2}, "*", "stream=", true},
      {"gstreamer_h264_aac.describe", 2, {96, 97}, {"h264", "mpeg4-generic"}, {90000, 44100}, {0, 2}, "*", "stream=",
       true},
      {"vlc_mp2t.describe", 1, {33, -1}, {"mp2t", nullptr}, {90000, 0}, {0, 0}, vlc, vlc_track, false},
      {"vlc_h264_aac.describe", 2, {96, 96}, {"h264", "mpeg4-generic"}, {90000, 44100}, {0, 2}, vlc, vlc_track,
       false},
  };
  for (const captured &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = captured_description(c.name);
    ASSERT_FALSE(text.empty());
    dump_every_cut(text);
    ts_zqapi_sdp *sdp = parse(text, support::cut(1));
    EXPECT_EQ(sdp->media_count, c.media);
    // Every line of a captured description must be kept.
    EXPECT_EQ(sdp->dropped_lines, 0u);
    EXPECT_EQ(value_of(zqapi_find_sdp_attribute(sdp, -1, "control")), c.session_control);
    const ts_zqapi_sdp_list *range = zqapi_find_sdp_attribute(sdp, -1, "range");
    // npt=now- must give a start read from the wall clock and an end of 0, while the VLC captures
    // carry no session range.
    if (c.live_range) {
      ASSERT_NE(range, nullptr);
      t_zqapi_int64 start = 0;
      t_zqapi_int64 end = -1;
      EXPECT_EQ(zqapi_npt_range_string_to_time(std::string_view(range->a.value), &start, &end), 1);
      EXPECT_GT(start, 0) << "npt=now- starts at the wall clock";
      EXPECT_EQ(end, 0);
    } else {
      EXPECT_EQ(range, nullptr);
    }
    // Each media's first format must have an rtpmap matching the capture, and its control is the
    // prefix plus the media index, e.g. stream=1.
    for (t_zqapi_int media = 0; media < c.media; ++media) {
      SCOPED_TRACE(media);
      const ts_zqapi_sdp_list *m = zqapi_find_sdp_media(sdp, media);
      ASSERT_NE(m, nullptr);
      ASSERT_NE(m->m.fmt, nullptr);
      EXPECT_EQ(m->m.fmt->format, c.payload_type[media]);
      const ts_zqapi_sdp_list *rtpmap = zqapi_find_sdp_rtpmap(sdp, media, c.payload_type[media]);
      ASSERT_NE(rtpmap, nullptr);
      EXPECT_TRUE(zqapi_sdp_name_equal(rtpmap->a.rtpmap.encoding_name, c.encoding[media]));
      EXPECT_EQ(rtpmap->a.rtpmap.clock_rate, c.clock_rate[media]);
      EXPECT_EQ(rtpmap->a.rtpmap.encoding_parameters, c.channels[media]);
      EXPECT_EQ(value_of(zqapi_find_sdp_attribute(sdp, media, "control")),
                c.control_prefix + std::to_string(media));
    }
    // Only the H.264 plus AAC captures, whose video uses 96, carry the fmtp lines checked here.
    if (c.media == 2 && c.payload_type[0] == 96) {
      EXPECT_NE(zqapi_get_sdp_fmtp_value(zqapi_find_sdp_fmtp(sdp, 0, 96), "sprop-parameter-sets"), nullptr);
      EXPECT_STREQ(zqapi_get_sdp_fmtp_value(zqapi_find_sdp_fmtp(sdp, 0, 96), "packetization-mode"), "1");
      const ts_zqapi_sdp_list *aac = zqapi_find_sdp_fmtp(sdp, 1, c.payload_type[1]);
      EXPECT_STREQ(zqapi_get_sdp_fmtp_value(aac, "SizeLength"), "13");
      EXPECT_STREQ(zqapi_get_sdp_fmtp_value(aac, "indexdeltalength"), "3");
      EXPECT_STREQ(zqapi_get_sdp_fmtp_value(aac, "config"), "1210");
    }
    zqapi_close_sdp(sdp);
  }
}

// ---- hostile input -----------------------------------------------------------

std::string repeat(const std::string &piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// lines, media and the two dropped counts are the expected reader totals; report is a text that
// must be reported, or null when no report may appear.
struct hostile_case {
  const char *name;
  std::string text;
  t_zqapi_uint lines;
  t_zqapi_int media;
  t_zqapi_uint dropped;
  t_zqapi_uint dropped_media;
  const char *report;
};

std::vector<hostile_case> hostile_cases() {
  // One byte over the line bound.
  const std::string long_line(def_zqapi_sdp_max_line_size + 1, 'x');
  // "a=" plus this is exactly the bound, and the CR LF row keeps it, so the line ending does not
  // count.
  const std::string longest_line(def_zqapi_sdp_max_line_size - 2, 'y');
  // Worked totals: of 3000 m= sections the first 32 are kept with their a= lines, 1 + 2*32 = 65
  // lines, and the other 2968 media drop 2*2968 lines. An over-long m= line counts as a dropped
  // media, takes no index and drops the lines up to the next m=. A run of long_line with no line
  // end counts as one dropped line. With lines at the bound, 31 fit in memory and 69 are dropped.
  // The NUL case yields five records; the bare "m" has no = and starts no media.
  return {
      {"3000 m= lines keep the first 32 media and drop the rest with their attributes",
       "v=0\n" + repeat("m=video 0 RTP/AVP 96\na=control:x\n", 3000), 1 + 64, 32, 2 * 2968, 2968,
       "too many media"},
      {"a line over the bound is dropped, the next one kept", "a=" + long_line + "\nv=0\n", 1, 0, 1, 0,
       "sdp line too long"},
      {"a line at the bound is kept", "a=" + longest_line + "\r\nv=0\r\n", 2, 0, 0, 0, nullptr},
      {"an endless line without line end", "v=0\n" + repeat(long_line, 16), 1, 0, 1, 0, "sdp line too long"},
      {"an over-long m= line drops its attributes instead of lending them to the media before",
       "m=audio 0 RTP/AVP 0\nm=video 0 RTP/AVP " + long_line + "\na=control:lost\nm=video 0 RTP/AVP 33\na=x\n", 3, 2,
       2, 1, "sdp line too long"},
      {"an over-long m= line ending in CR LF drops its section up to the next m= line",
       "v=0\r\nm=" + long_line + "\r\na=y\r\nm=audio 0 RTP/AVP 0\r\na=z\r\n", 3, 1, 2, 1, "sdp line too long"},
      {"lines past the line bound", repeat("a=x\n", def_zqapi_sdp_max_lines + 100), def_zqapi_sdp_max_lines, 0, 100, 0,
       "too many lines"},
      {"records past the memory bound", repeat("a=" + longest_line + "\n", 100), 31, 0, 69, 0, "too much memory"},
      {"fmtp and m= lists are bounded", "a=fmtp:96 " + repeat("a;", 5000) + "\nm=video 0 RTP/AVP " + repeat("1 ", 5000) + "\n",
       2, 1, 0, 0, nullptr},
      {"NUL bytes and stray bytes", std::string("v=\0\xff\n\0\n=\n\xfe=\x01\nm\n", 15), 5, 0, 0, 0, nullptr},
  };
}

TEST(SdpHostile, BoundedWhateverTheInputAndTheCut) {
  for (const hostile_case &c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    // Three cuts, and the same totals must come out of each.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{1316}}) {
      SCOPED_TRACE(piece);
      // Byte by byte only where it stays quick under the sanitizers.
      if (piece == 1 && c.text.size() > (1u << 20) + 4096) continue;
      support::report_recorder reports;
      ts_zqapi_sdp *sdp = zqapi_open_sdp();
      std::size_t largest_reader = 0;
      support::push_in_pieces(c.text, support::cut(piece), [&](const char *data, std::size_t size) {
        sdp->push(sdp, data, size);
        // The line reader's buffer is sampled after every push and must never pass the line bound,
        // so an over-long line is dropped as it arrives rather than buffered whole.
        largest_reader = std::max<std::size_t>(largest_reader, zqapi_get_buffer_size(sdp->readline));
      });
      sdp->push(sdp, nullptr, 0);
      EXPECT_EQ(sdp->line_count, c.lines);
      EXPECT_EQ(sdp->media_count, c.media);
      EXPECT_EQ(sdp->dropped_lines, c.dropped);
      EXPECT_EQ(sdp->dropped_media, c.dropped_media);
      EXPECT_LE(largest_reader, def_zqapi_sdp_max_line_size);
      // Either the named report appears, or none at all.
      if (c.report != nullptr) {
        EXPECT_TRUE(reports.saw(c.report));
      } else {
        EXPECT_EQ(reports.count(), 0u);
      }
      // Every kept record has a media index below the bound and at most the entry bound in its
      // fmtp and m= lists.
      for (const ts_zqapi_sdp_list *l = sdp->list; l != nullptr; l = l->next) {
        EXPECT_LT(l->media, def_zqapi_sdp_max_media);
        t_zqapi_uint entries = 0;
        for (auto *f = l->a.fmtp.list; f != nullptr; f = f->next) ++entries;
        for (auto *f = l->m.fmt; f != nullptr; f = f->next) ++entries;
        EXPECT_LE(entries, def_zqapi_sdp_max_entries);
      }
      zqapi_close_sdp(sdp);
    }
  }
}

// 40 m= lines: 32 are kept, the last with index 31, and the overflow is reported once, not for
// each of the 8 dropped.
TEST(SdpHostile, TooManyMediaIsReportedOnce) {
  support::report_recorder reports;
  ts_zqapi_sdp *sdp = parse(repeat("m=video 0 RTP/AVP 96\n", 40));
  EXPECT_EQ(reports.count(), 1u);
  EXPECT_EQ(sdp->media_count, 32);
  EXPECT_EQ(zqapi_find_sdp_media(sdp, 31)->media, 31);
  zqapi_close_sdp(sdp);
}

// ---- allocation failures -----------------------------------------------------

int g_allocations_left = 0;
// Lets g_allocations_left calls through, then fails every later one. E.g. with 2, the first two
// calls take it to 1 and 0, and the third sees 0 and fails.
void *failing_malloc(t_zqapi_size size) {
  if (g_allocations_left-- <= 0) return nullptr;
  return std::malloc(size);
}

class SdpAllocation : public ::testing::Test {
 protected:
  // Puts std::malloc back so a failing test does not leave later tests on failing_malloc.
  void TearDown() override { g_zqapi_sdp_malloc = std::malloc; }
};

// With no allocations allowed the record itself fails, so the line is dropped and counted, and
// both the new record and the list report.
TEST_F(SdpAllocation, AFailedRecordDropsTheLineAndAFailedEntryOnlyItself) {
  support::report_recorder reports;
  g_zqapi_sdp_malloc = failing_malloc;
  g_allocations_left = 0;
  ts_zqapi_sdp *sdp = parse("v=0\n");
  EXPECT_EQ(sdp->line_count, 0u);
  EXPECT_EQ(sdp->dropped_lines, 1u);
  EXPECT_TRUE(reports.saw("s_new != ((struct ts_zqapi_sdp_list *)0)"));
  EXPECT_TRUE(reports.saw("s_list != ((struct ts_zqapi_sdp_list *)0)"));
  zqapi_close_sdp(sdp);

  // Record, letter, value, name, value, parameters, then the first entry.
  reports.clear();
  // Six succeed, covering everything before the first entry, so that entry fails alone and the
  // line stays with an empty list.
  g_allocations_left = 6;
  sdp = parse("a=fmtp:96 a=1;b=2\n");
  ASSERT_EQ(sdp->line_count, 1u);
  EXPECT_TRUE(reports.saw("s_fmtp != ((struct ts_zqapi_sdp_context_a_fmtp_list *)0)"));
  EXPECT_EQ(sdp->list->a.fmtp.list, nullptr);
  zqapi_close_sdp(sdp);
}

// Budgets 0 to 399 move the failure through every allocation point. Each time the list must walk
// to exactly line_count records, and kept plus dropped must be 24: the 21 lines of the VLC
// description plus r=, z= and c=.
TEST_F(SdpAllocation, EveryFailurePointLeavesASoundList) {
  const std::string text = std::string(g_vlc_h264_aac) + "r=7d 1h 0 25h\nz=1 -1h 2 0\nc=IN IP4 1.2.3.4/5/6\n";
  std::size_t complete = 0;
  for (int budget = 0; budget < 400; ++budget) {
    support::report_recorder reports;
    g_zqapi_sdp_malloc = failing_malloc;
    g_allocations_left = budget;
    // Every third budget pushes byte by byte.
    ts_zqapi_sdp *sdp = parse(text, support::cut(budget % 3 == 0 ? 1 : 0));
    // Restored right after parsing so only the parse sees failures.
    g_zqapi_sdp_malloc = std::malloc;
    t_zqapi_uint walked = 0;
    for (const ts_zqapi_sdp_list *l = sdp->list; l != nullptr; l = l->next) ++walked;
    EXPECT_EQ(walked, sdp->line_count);
    EXPECT_EQ(sdp->line_count + sdp->dropped_lines, 24u);
    if (reports.count() == 0) ++complete;
    zqapi_close_sdp(sdp);
  }
  // A budget with no report means a whole parse succeeded, showing that 400 goes past the last
  // allocation.
  EXPECT_GT(complete, 0u) << "the budget never sufficed for the whole description";
}

}  // namespace
