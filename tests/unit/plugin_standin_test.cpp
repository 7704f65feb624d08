#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "source.zqapi/plugin.h"

// The stand-in plug-ins answer their interfaces truthfully.  Standard
// plug-ins are found through the search path (see plugin_test.cpp).
namespace {

std::string temp_path(const char *name) {
  return std::string(::testing::TempDir()) + "/plg_" + std::to_string(getpid()) + "_" + name;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a missing file gives an empty string, which the comparisons
  // below then fail on.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One transport packet carrying the start of a video PES with this PTS.
std::vector<unsigned char> ts_with_pts(std::uint64_t pts) {
  // Filled with 0xFF so everything past the header bytes copied in below is padding out to 188
  // bytes.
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
  // Removed first so the finds below can only match lines written by this run.
  unlink(log.c_str());
  setenv("ZQSTUB_MRUA_SINK", sink.c_str(), 1);
  setenv("ZQSTUB_MRUA_LOG", log.c_str(), 1);
  // Makes the third push fail: in the loop that is i == 2 (PTS 96000), which the log records as n
  // 3 with result 0.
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
    // PTS values run 90000, 93000, 96000, 99000.
    const std::vector<unsigned char> packet = ts_with_pts(90000 + 3000 * static_cast<std::uint64_t>(i));
    const t_zqapi_int result = m->push(m, packet.data(), static_cast<t_zqapi_uint>(packet.size()));
    EXPECT_EQ(result, i == 2 ? 0 : 1) << i;
    // Only accepted packets are kept, so pushed ends as packets 0, 1 and 3 in order, which is the
    // expected sink content.
    if (result == 1) pushed.append(packet.begin(), packet.end());
  }
  t_zqapi_uint64 stc = 0, lpts = 0;
  ASSERT_EQ(m->get_stc(m, &stc), 1);
  EXPECT_GE(stc, 90000u);
  EXPECT_LT(stc, 90000u + 90000u * 5);
  ASSERT_EQ(m->get_lpts(m, &lpts), 1);
  // The latest PTS is that of the last accepted packet, i == 3: 90000 + 3 × 3000 = 99000.
  EXPECT_EQ(lpts, 90000u + 9000u);
  // Three accepted packets counted at 188 − 4 = 184 bytes each, 552 in all; the refused packet
  // adds nothing.
  EXPECT_EQ(m->get_video_bytes(m), 3u * (188 - 4));
  // Paused, the clock holds still.
  m->pause(m);
  t_zqapi_uint64 a = 0, b = 0;
  m->get_stc(m, &a);
  // The 120 ms sleep is long enough that a running clock would move between the two reads.
  usleep(120 * 1000);
  m->get_stc(m, &b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(m->wait_eos(m, 50), 0) << "no end of stream while paused";
  m->resume(m);
  EXPECT_EQ(m->wait_eos(m, 3000), 1);
  EXPECT_EQ(m->set_volume(m, 1, -6), 1);
  // Channel 1 is accepted; channel 11 is refused with 0.
  EXPECT_EQ(m->set_volume(m, 11, -6), 0);
  EXPECT_STREQ(m->get_standard_name(m, 0), "HDMI_720p60");
  EXPECT_EQ(m->set_standard(m, "no such standard"), 0);
  EXPECT_EQ(plugin->close(m), nullptr);
  EXPECT_EQ(plugin->uninitialize(), 1);
  plugin = static_cast<ts_zqapi_plugin_mrua *>(zqapi_close_plugin(plugin));
  unsetenv("ZQSTUB_MRUA_SINK");
  unsetenv("ZQSTUB_MRUA_LOG");
  unsetenv("ZQSTUB_MRUA_FAIL_PUSH_AT");
  // The sink holds exactly the accepted packets; the failed push wrote nothing.
  EXPECT_EQ(slurp(sink), pushed);
  const std::string lines = slurp(log);
  EXPECT_NE(lines.find("{\"call\":\"set_format\",\"container\":1610612740}\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("{\"call\":\"push\",\"n\":3,\"size\":188,\"result\":0}\n"), std::string::npos) << lines;
  // Call order is checked through the log: initialize must appear before apply.
  EXPECT_LT(lines.find("\"initialize\""), lines.find("\"apply\""));
  unlink(sink.c_str());
  unlink(log.c_str());
}

TEST(PluginStandIn, FaultInjectionRefusesOpenAndApply) {
  setenv("ZQSTUB_MRUA_FAIL_OPEN", "1", 1);
  // With FAIL_OPEN set, loading the plug-in itself fails; the variable is cleared before the
  // second load so that one succeeds.
  EXPECT_EQ(zqapi_open_std_plugin_ex("lazy@global", "mrua", 0), nullptr);
  unsetenv("ZQSTUB_MRUA_FAIL_OPEN");
  auto *plugin = zqapi_open_std_plugin<ts_zqapi_plugin_mrua>("lazy@global", "mrua", 0);
  ASSERT_NE(plugin, nullptr);
  // Set between loading the plug-in and opening an instance; that instance's apply then returns 0.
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
  // The buffer is 64 × 32 four-byte pixels, 8192 bytes, and the surface reports back width 64 and
  // height 32.
  ts_zqapi_directdraw *s = plugin->open(pixels.data(), static_cast<t_zqapi_uint>(pixels.size() * 4), 32,
                                        def_zqapi_pixel_argb8888, -1, 64, 32, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->width, 64);
  EXPECT_EQ(s->height, 32);
  // red is ARGB 0xFFFF0000 converted into the surface's own pixel format, so comparing it against
  // raw buffer words holds whatever that format is.
  const t_zqapi_uint red = s->convert_color(s, static_cast<t_zqapi_uint>(s->pixel_format), def_zqapi_pixel_argb8888,
                                            0xFFFF0000u);
  s->clear(s, 0xFF000000u);
  // A box at x 2, y 3, 4 wide and 5 high covers x 2..5 and y 3..7; the checks probe corners (2,3)
  // and (5,7) and the pixel just below, (5,8), which stays cleared black.
  s->fill_box(s, red, 2, 3, 4, 5);
  EXPECT_EQ(pixels[3 * 64 + 2], red);
  EXPECT_EQ(pixels[7 * 64 + 5], red);
  EXPECT_EQ(pixels[8 * 64 + 5], 0xFF000000u);
  s->draw_text(s, 0xFFFFFFFFu, 0xFF0000FFu, 16, 0, "H");
  int lit = 0;
  // The glyph cell starting at x 16 is scanned as 8 × 16 pixels; more than 10 foreground pixels
  // shows the H was drawn.
  for (int y = 0; y < 16; ++y) {
    for (int x = 16; x < 24; ++x) lit += pixels[static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x)] == 0xFFFFFFFFu;
  }
  EXPECT_GT(lit, 10);
  EXPECT_EQ(pixels[0 * 64 + 16], 0xFF0000FFu) << "cell filled with the background";
  // RGB565 red keeps only the top five red bits: 0xF800.
  EXPECT_EQ(s->convert_color(s, def_zqapi_pixel_rgb565, def_zqapi_pixel_argb8888, 0xFFFF0000u), 0xF800u);
  const std::string picture = temp_path("surface.ppm");
  ASSERT_EQ(s->dump(s, picture.c_str()), 1);
  const std::string ppm = slurp(picture);
  EXPECT_EQ(ppm.substr(0, 13), "P6\n64 32\n255\n");
  // 13 header bytes plus 3 bytes per pixel: 13 + 64 × 32 × 3 = 6157.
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
  EXPECT_EQ(c->apply(c), 0) << "no server yet";
  c->set_company(c, "company");
  c->set_server(c, "10.0.0.1");
  c->set_port(c, 12697);
  EXPECT_EQ(c->apply(c), 1);
  std::string data = "a secret payload of some length";
  const std::string original = data;
  // transform is its own inverse here: applied once it changes the bytes, and applied again it
  // restores them.
  c->transform(c, data.data(), static_cast<t_zqapi_uint>(data.size()));
  EXPECT_NE(data, original);
  c->transform(c, data.data(), static_cast<t_zqapi_uint>(data.size()));
  EXPECT_EQ(data, original);
  vm->close(c);
  zqapi_close_plugin(vm);

  const std::string state = temp_path("tcu_state");
  // The state file lets settings outlive close, so reopening unit 4 below reads back volume 30 and
  // power 1.
  setenv("ZQSTUB_TCU_STATE", state.c_str(), 1);
  auto *tcu = zqapi_open_std_plugin<ts_zqapi_plugin_tcu>(nullptr, "tcu", 0);
  ASSERT_NE(tcu, nullptr);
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
  // The state file keys the volume by unit number, volume4 for unit 4.
  EXPECT_NE(slurp(state).find("volume4=30"), std::string::npos);
  unlink(state.c_str());

  // A 600-byte source read in 500-byte pieces yields 500, then the short remainder of 100, then 0
  // at the end.
  setenv("ZQSTUB_INBR_SIZE", "600", 1);
  auto *inbr = zqapi_open_std_plugin<ts_zqapi_plugin_inbr>(nullptr, "inbr", 0);
  ASSERT_NE(inbr, nullptr);
  ts_zqapi_inbr *src = inbr->open("inbr://x");
  std::vector<unsigned char> got(1000);
  EXPECT_EQ(inbr->read(src, got.data(), 500), 500);
  EXPECT_EQ(inbr->read(src, got.data() + 500, 500), 100);
  EXPECT_EQ(inbr->read(src, got.data(), 500), 0);
  // Byte i of the source is i % 251, so the pattern repeats every 251 bytes.
  for (int i = 0; i < 600; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i % 251) << i;
  inbr->close(src);
  zqapi_close_plugin(inbr);
  unsetenv("ZQSTUB_INBR_SIZE");

  const std::string png = temp_path("picture.png");
  // Only the PNG signature and the start of the IHDR chunk are written; the decoder is expected to
  // take the 20 × 10 size from them.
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
  // The caller owns the returned map and releases it with std::free.
  std::free(map);
  zqapi_close_plugin(image);
  unlink(png.c_str());
}

}  // namespace
