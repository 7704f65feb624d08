#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "source.zqapi/plugin.h"
#include "source.zqapi/stream_plugin.h"
#include "tests/support/stream_test_util.h"

// The stand-in plug-ins answer their interfaces truthfully.  Standard
// plug-ins are found through the search path (see plugin_test.cpp).
namespace {

std::string temp_path(const char *name) {
  return std::string(::testing::TempDir()) + "/plg_" + std::to_string(getpid()) + "_" + name;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One transport packet carrying the start of a video PES with this PTS.
std::vector<unsigned char> ts_with_pts(std::uint64_t pts) {
  // Bytes after the copied header stay 0xFF, padding the packet out to 188.
  std::vector<unsigned char> p(188, 0xFF);
  const unsigned char head[] = {0x47, 0x41, 0x00, 0x10, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05,
                                static_cast<unsigned char>(0x21 | ((pts >> 29) & 0x0E)),
                                static_cast<unsigned char>(pts >> 22),
                                static_cast<unsigned char>(((pts >> 14) & 0xFE) | 1),
                                static_cast<unsigned char>(pts >> 7),
                                static_cast<unsigned char>(((pts << 1) & 0xFE) | 1)};
  std::copy(std::begin(head), std::end(head), p.begin());
  return p;
}

TEST(PluginStandIn, DecoderSinksLogsAndClocks) {
  const std::string sink = temp_path("sink"), log = temp_path("log");
  // Clearing the log first keeps a previous run's lines from satisfying the finds below.
  unlink(log.c_str());
  setenv("ZQSTUB_MRUA_SINK", sink.c_str(), 1);
  setenv("ZQSTUB_MRUA_LOG", log.c_str(), 1);
  // The third push fails: i == 2, PTS 96000, logged as n 3 with result 0.
  setenv("ZQSTUB_MRUA_FAIL_PUSH_AT", "3", 1);
  auto *plugin = zqapi_open_std_plugin<ts_zqapi_plugin_mrua>("lazy@global", "mrua", 0);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->initialize(), 1);
  ts_zqapi_mrua *m = plugin->open(0);
  ASSERT_NE(m, nullptr);
  m->debug_level = 100000;
  m->set_format(m, def_zqapi_mrua_container_ts);
  m->set_video(m, def_zqapi_mrua_video_mpeg2, 1);
  ASSERT_EQ(m->apply(m), 1);
  std::string pushed;
  for (int i = 0; i < 4; ++i) {
    const std::vector<unsigned char> packet = ts_with_pts(90000 + 3000 * static_cast<std::uint64_t>(i));
    const t_zqapi_int result = m->push(m, packet.data(), static_cast<t_zqapi_uint>(packet.size()));
    EXPECT_EQ(result, i == 2 ? 0 : 1) << i;
    // pushed gathers packets 0, 1 and 3, which are the exact bytes the sink file must hold.
    if (result == 1) pushed.append(packet.begin(), packet.end());
  }
  t_zqapi_uint64 stc = 0, lpts = 0;
  ASSERT_EQ(m->get_stc(m, &stc), 1);
  EXPECT_GE(stc, 90000u);
  EXPECT_LT(stc, 90000u + 90000u * 5);
  ASSERT_EQ(m->get_lpts(m, &lpts), 1);
  // 99000 is the PTS of packet 3, the last one accepted.
  EXPECT_EQ(lpts, 90000u + 9000u);
  // 3 × (188 − 4) = 552 bytes come from the three accepted packets.
  EXPECT_EQ(m->get_video_bytes(m), 3u * (188 - 4));
  // Paused, the clock holds still.
  m->pause(m);
  t_zqapi_uint64 a = 0, b = 0;
  m->get_stc(m, &a);
  // Sleeps 120 ms between the reads; a clock that kept running would differ.
  usleep(120 * 1000);
  m->get_stc(m, &b);
  EXPECT_EQ(a, b);
  // A 50 ms wait while paused reports no end of stream; after resume, up to 3000 ms is allowed.
  EXPECT_EQ(m->wait_eos(m, 50), 0) << "no end of stream while paused";
  m->resume(m);
  EXPECT_EQ(m->wait_eos(m, 3000), 1);
  EXPECT_EQ(m->set_volume(m, 1, -6), 1);
  // Volume channel 11 is refused, while channel 1 was accepted.
  EXPECT_EQ(m->set_volume(m, 11, -6), 0);
  EXPECT_STREQ(m->get_standard_name(m, 0), "HDMI_720p60");
  EXPECT_EQ(m->set_standard(m, "no such standard"), 0);
  EXPECT_EQ(plugin->close(m), nullptr);
  EXPECT_EQ(plugin->uninitialize(), 1);
  plugin = static_cast<ts_zqapi_plugin_mrua *>(zqapi_close_plugin(plugin));
  unsetenv("ZQSTUB_MRUA_SINK");
  unsetenv("ZQSTUB_MRUA_LOG");
  unsetenv("ZQSTUB_MRUA_FAIL_PUSH_AT");
  EXPECT_EQ(slurp(sink), pushed);
  const std::string lines = slurp(log);
  // Each logged call is one JSON object per line, so whole lines including the trailing newline
  // are searched.
  EXPECT_NE(lines.find("{\"call\":\"set_format\",\"container\":1610612740}\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("{\"call\":\"push\",\"n\":3,\"size\":188,\"result\":0}\n"), std::string::npos) << lines;
  EXPECT_LT(lines.find("\"initialize\""), lines.find("\"apply\""));
  unlink(sink.c_str());
  unlink(log.c_str());
}

TEST(PluginStandIn, FaultInjectionRefusesOpenAndApply) {
  setenv("ZQSTUB_MRUA_FAIL_OPEN", "1", 1);
  // Loading fails outright under FAIL_OPEN; the variable is cleared before the load that must
  // succeed.
  EXPECT_EQ(zqapi_open_std_plugin_ex("lazy@global", "mrua", 0), nullptr);
  unsetenv("ZQSTUB_MRUA_FAIL_OPEN");
  auto *plugin = zqapi_open_std_plugin<ts_zqapi_plugin_mrua>("lazy@global", "mrua", 0);
  ASSERT_NE(plugin, nullptr);
  // Set after the plug-in loads, so only the instance's apply is refused.
  setenv("ZQSTUB_MRUA_FAIL_APPLY", "1", 1);
  ts_zqapi_mrua *m = plugin->open(0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->apply(m), 0);
  unsetenv("ZQSTUB_MRUA_FAIL_APPLY");
  plugin->close(m);
  zqapi_close_plugin(plugin);
}

TEST(PluginStandIn, SurfaceReallyDraws) {
  auto *plugin = zqapi_open_std_plugin<ts_zqapi_plugin_directdraw>(nullptr, "directdraw", 0);
  ASSERT_NE(plugin, nullptr);
  std::vector<std::uint32_t> pixels(64 * 32, 0);
  // 8192 bytes for 64 × 32 four-byte pixels.
  ts_zqapi_directdraw *s = plugin->open(pixels.data(), static_cast<t_zqapi_uint>(pixels.size() * 4), 32,
                                        def_zqapi_pixel_argb8888, -1, 64, 32, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->width, 64);
  EXPECT_EQ(s->height, 32);
  // Converting into s->pixel_format makes red match the buffer's raw words.
  const t_zqapi_uint red = s->convert_color(s, static_cast<t_zqapi_uint>(s->pixel_format), def_zqapi_pixel_argb8888,
                                            0xFFFF0000u);
  s->clear(s, 0xFF000000u);
  // Covers x 2..5 and y 3..7: corner (5,7) is red, and (5,8) just below stays black.
  s->fill_box(s, red, 2, 3, 4, 5);
  EXPECT_EQ(pixels[3 * 64 + 2], red);
  EXPECT_EQ(pixels[7 * 64 + 5], red);
  EXPECT_EQ(pixels[8 * 64 + 5], 0xFF000000u);
  s->draw_text(s, 0xFFFFFFFFu, 0xFF0000FFu, 16, 0, "H");
  int lit = 0;
  // Scans an 8 × 16 cell at x 16; more than 10 white pixels shows the glyph was drawn, and the
  // cell's top-left pixel shows the blue background.
  for (int y = 0; y < 16; ++y) {
    for (int x = 16; x < 24; ++x) lit += pixels[static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x)] == 0xFFFFFFFFu;
  }
  EXPECT_GT(lit, 10);
  EXPECT_EQ(pixels[0 * 64 + 16], 0xFF0000FFu) << "cell filled with the background";
  // RGB565 red is 5 set bits at the top of 16, 0xF800.
  EXPECT_EQ(s->convert_color(s, def_zqapi_pixel_rgb565, def_zqapi_pixel_argb8888, 0xFFFF0000u), 0xF800u);
  const std::string picture = temp_path("surface.ppm");
  ASSERT_EQ(s->dump(s, picture.c_str()), 1);
  const std::string ppm = slurp(picture);
  EXPECT_EQ(ppm.substr(0, 13), "P6\n64 32\n255\n");
  // A P6 PPM is a 13-byte header followed by 64 × 32 × 3 RGB bytes.
  EXPECT_EQ(ppm.size(), 13u + 64 * 32 * 3);
  unlink(picture.c_str());
  EXPECT_EQ(plugin->close(s), nullptr);
  zqapi_close_plugin(plugin);
}

TEST(PluginStandIn, SmallPluginsAnswerTruthfully) {
  auto *vm = zqapi_open_std_plugin<ts_zqapi_plugin_verimatrix>(nullptr, "verimatrix", 0);
  ASSERT_NE(vm, nullptr);
  ts_zqapi_verimatrix *c = vm->open();
  ASSERT_NE(c, nullptr);
  // apply is refused until a server has been set.
  EXPECT_EQ(c->apply(c), 0) << "no server yet";
  c->set_company(c, "company");
  c->set_server(c, "10.0.0.1");
  c->set_port(c, 12697);
  EXPECT_EQ(c->apply(c), 1);
  std::string data = "a secret payload of some length";
  const std::string original = data;
  // A second transform undoes the first.
  c->transform(c, data.data(), static_cast<t_zqapi_uint>(data.size()));
  EXPECT_NE(data, original);
  c->transform(c, data.data(), static_cast<t_zqapi_uint>(data.size()));
  EXPECT_EQ(data, original);
  vm->close(c);
  zqapi_close_plugin(vm);

  const std::string state = temp_path("tcu_state");
  setenv("ZQSTUB_TCU_STATE", state.c_str(), 1);
  auto *tcu = zqapi_open_std_plugin<ts_zqapi_plugin_tcu>(nullptr, "tcu", 0);
  ASSERT_NE(tcu, nullptr);
  // Settings are written to the state file, so the reopened unit 4 reads volume 30 and power 1
  // back.
  ts_zqapi_tcu *u = tcu->open(4, "/dev/ttyS1");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->power_on(u), 1);
  EXPECT_EQ(u->set_volume(u, 1, 30), 1);
  EXPECT_EQ(u->set_volume_ex(u, 1, 30), 0) << "unit 4 has no unit-15 volume";
  tcu->close(u);
  u = tcu->open(4, "/dev/ttyS1");
  t_zqapi_int level = 0, power = 0;
  EXPECT_EQ(u->get_volume(u, 1, &level), 1);
  EXPECT_EQ(level, 30);
  EXPECT_EQ(u->get_power(u, &power), 1);
  EXPECT_EQ(power, 1);
  tcu->close(u);
  zqapi_close_plugin(tcu);
  unsetenv("ZQSTUB_TCU_STATE");
  EXPECT_NE(slurp(state).find("volume4=30"), std::string::npos);
  unlink(state.c_str());

  // Source size is 600, so the reads return 500, then 100, then 0.
  setenv("ZQSTUB_INBR_SIZE", "600", 1);
  auto *inbr = zqapi_open_std_plugin<ts_zqapi_plugin_inbr>(nullptr, "inbr", 0);
  ASSERT_NE(inbr, nullptr);
  ts_zqapi_inbr *src = inbr->open("inbr://x");
  std::vector<unsigned char> got(1000);
  EXPECT_EQ(inbr->read(src, got.data(), 500), 500);
  EXPECT_EQ(inbr->read(src, got.data() + 500, 500), 100);
  EXPECT_EQ(inbr->read(src, got.data(), 500), 0);
  // Every byte matches i % 251 across both reads.
  for (int i = 0; i < 600; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i % 251) << i;
  inbr->close(src);
  zqapi_close_plugin(inbr);
  unsetenv("ZQSTUB_INBR_SIZE");

  const std::string png = temp_path("picture.png");
  // A truncated PNG: the signature plus the opening IHDR fields that give 20 × 10.
  const unsigned char head[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                0, 0, 0, 20, 0, 0, 0, 10, 8, 6, 0, 0, 0, 0, 0, 0, 0};
  std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char *>(head), sizeof head);
  auto *image = zqapi_open_std_plugin<ts_zqapi_plugin_png>(nullptr, "png", 0);
  ASSERT_NE(image, nullptr);
  t_zqapi_int w = 0, h = 0;
  void *map = image->decode(0, png.c_str(), def_zqapi_pixel_argb8888, &w, &h);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(w, 20);
  EXPECT_EQ(h, 10);
  // The caller owns the map and releases it with std::free.
  std::free(map);
  zqapi_close_plugin(image);
  unlink(png.c_str());
}

// The "inbr" stand-in's stream service, reached the way the applets reach it:
// the real loader, the engine's entry points handed over, entry 2 added as a
// user service and run on the engine's service thread.
std::string inbr_pattern(std::uint64_t from, std::uint64_t to) {
  std::string bytes;
  for (std::uint64_t k = from; k < to; ++k) bytes += static_cast<char>(k % 251);
  return bytes;
}

class InbrStream : public stream_test::captured {
 protected:
  // Loads the inbr plug-in once per test; each stream opened below is bound to it.
  void SetUp() override {
    captured::SetUp();
    inbr_ = zqapi_open_std_plugin<ts_zqapi_plugin_inbr>(nullptr, "inbr", 0);
    ASSERT_NE(inbr_, nullptr);
  }
  void TearDown() override {
    // Fault variables are cleared here too, so a test that stops on a failed assertion does not
    // leave them set for the next one.
    if (inbr_ != nullptr) zqapi_close_plugin(inbr_);
    unsetenv("ZQSTUB_INBR_FAIL_SERVICE");
    unsetenv("ZQSTUB_INBR_FAIL_AT");
    captured::TearDown();
  }
  // A packet size or byte limit of 0 leaves the stream default, which gives the 32768-byte packets
  // of the first row below. Both are set before the service is added and before start.
  ts_zqapi_stream *open(const std::string &url, t_zqapi_int packet_size = 0, t_zqapi_uint byte_limit = 0) {
    ts_zqapi_stream *s = zqapi_open_stream(url.c_str());
    if (s == nullptr) return nullptr;
    s->packet_size = packet_size;
    s->byte_limit = byte_limit;
    s->debug_level = 100000;
    // Attaches inbr_ as the stream's user service; start later runs it.
    EXPECT_EQ(zqapi_add_inbr_user_service(s, inbr_), 1);
    return s;
  }
  ts_zqapi_plugin_inbr *inbr_ = nullptr;
};

TEST_F(InbrStream, DeliversThePatternInOrderFromTheStartOffset) {
  struct row {
    const char *url;
    t_zqapi_int packet_size;
    t_zqapi_uint byte_limit;  // a small queue makes the service wait for the consumer
    std::uint64_t offset, size;
    std::vector<t_zqapi_uint> sizes;
  };
  // Row one is 100000 bytes in default packets, 3 × 32768 + 1696. Row two starts at 400 of 1000
  // and gives one 600-byte packet. Row three gives 5 × 1000 + 20 through a 1000-byte queue. Rows
  // four and five expect no packets.
  const row rows[] = {
      {"inbr://pattern?size=100000", 0, 0, 0, 100000, {32768, 32768, 32768, 1696}},
      {"inbr@live://pattern?size=1000,dummy", 0, 0, 400, 1000, {600}},
      {"inbr://pattern?size=5020", 1000, 1000, 0, 5020, {1000, 1000, 1000, 1000, 1000, 20}},
      {"inbr://empty?size=0", 0, 0, 0, 0, {}},
      {"inbr://pattern?size=10", 0, 0, 50, 50, {}},  // starting past the end: nothing, and no wrap
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.url);
    ts_zqapi_stream *s = open(r.url, r.packet_size, r.byte_limit);
    ASSERT_NE(s, nullptr);
    // The offset is set only when nonzero and before start; the first packet must then report it.
    if (r.offset > 0) zqapi_set_stream_offset(s, r.offset);
    ASSERT_EQ(s->start(s), 1);
    const stream_test::collected c = stream_test::drain(s, 10000);
    EXPECT_TRUE(c.ended);
    EXPECT_EQ(zqapi_get_stream_error(s), 0);
    EXPECT_TRUE(c.bytes == inbr_pattern(r.offset, r.size)) << "bytes differ from the pattern";
    std::vector<t_zqapi_uint> sizes;
    std::uint64_t at = r.offset;
    // Packets must be contiguous: each offset equals the previous offset plus its size, starting
    // at the stream offset.
    for (const ts_zqapi_stream_packet &p : c.packets) {
      sizes.push_back(p.size);
      EXPECT_EQ(p.offset, at);
      at += p.size;
    }
    EXPECT_EQ(sizes, r.sizes);
    // The reported total size equals the row's size column, whatever the start offset.
    EXPECT_EQ(s->get_total_size(s), r.size);
    EXPECT_EQ(s->stop(s), 1);
    zqapi_close_stream(s);
  }
  // Console output gathered over all rows must show the service being added and selected.
  const std::string out = console();
  EXPECT_NE(out.find("add user service: inbr\n"), std::string::npos) << out;
  EXPECT_NE(out.find("select user service.\33[0m (type=\"inbr\", sub_type=\"\", service_name=\"stream_inbr\")"),
            std::string::npos)
      << out;
}

TEST_F(InbrStream, FailuresReachTheConsumer) {
  // A source that cannot open fails the start.
  setenv("ZQSTUB_INBR_FAIL_SERVICE", "1", 1);
  ts_zqapi_stream *s = open("inbr://pattern?size=1000");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->start(s), 0);
  // The failed start surfaces as the stream's service-pointer assertion.
  EXPECT_TRUE(asserted("s_stream->service != __zqapi_null__"));
  zqapi_close_stream(s);
  unsetenv("ZQSTUB_INBR_FAIL_SERVICE");

  // One that fails on the way keeps what came before and ends as failed.
  setenv("ZQSTUB_INBR_FAIL_AT", "1500", 1);
  // With FAIL_AT 1500 and 1000-byte packets, the 1500 bytes before the fault arrive, and then the
  // stream ends with error 1.
  s = open("inbr://pattern?size=4000", 1000);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->start(s), 1);
  const stream_test::collected c = stream_test::drain(s, 10000);
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(zqapi_get_stream_error(s), 1);
  EXPECT_TRUE(c.bytes == inbr_pattern(0, 1500));
  zqapi_close_stream(s);

  // A table older than the plug-in knows is refused, so no service runs on it.
  ts_zqapi_stream_plugin_calls old = *zqapi_get_stream_plugin_calls();
  // A copy of the engine's call table claiming size 8 is older than the plug-in accepts, so bind
  // returns 0.
  old.size = 8;
  EXPECT_EQ(zqapi_control_plugin(inbr_, def_zqapi_stream_plugin_control_bind, &old), 0);
  // With the bind refused, adding the service returns -1.
  EXPECT_EQ(zqapi_add_inbr_user_service(nullptr, inbr_), -1);
}

TEST_F(InbrStream, StopsPromptlyWhileWaitingForRoomOrPaused) {
  // With packet size and byte limit both 4096, there is room for one packet, so the service must
  // wait for the consumer after each one.
  ts_zqapi_stream *s = open("inbr://pattern", 4096, 4096);  // 1 MiB, one packet of room
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->start(s), 1);
  const stream_test::collected first = stream_test::drain(s, 5000, 8192);
  EXPECT_TRUE(first.bytes.substr(0, 8192) == inbr_pattern(0, 8192));
  EXPECT_EQ(s->pause(s, nullptr), 1);
  // Paused, the service queues nothing more than what it already had room for.
  const stream_test::collected more = stream_test::drain(s, 300);
  usleep(200 * 1000);
  EXPECT_EQ(s->get_packet_count(s), 0);
  EXPECT_EQ(s->resume(s), 1);
  const stream_test::collected rest = stream_test::drain(s, 5000, 4096);
  const std::string seen = first.bytes + more.bytes + rest.bytes;
  // Across the pause, the three drains join into an unbroken prefix of the pattern, with nothing
  // lost or repeated.
  EXPECT_TRUE(seen == inbr_pattern(0, seen.size()));
  const std::int64_t before = corvex_monotonic_ms();
  // stop must return within a second even though the service may be waiting for room.
  EXPECT_EQ(s->stop(s), 1);
  EXPECT_LT(corvex_monotonic_ms() - before, 1000);
  zqapi_close_stream(s);
}

}  // namespace
