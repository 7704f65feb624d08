/*
 * Runs the plugin and stream applets through the test harness, with the plugin and fixture
 * directories chosen at run time. The plugin tests check the report for each shared object, for a
 * missing or rejected one and for bad options. The stream tests load the inbr plugin with -ext and
 * reduce each output line of packet size, offset and total to a packet_line. Each table row's list
 * of packets is then compared whole, so a missing, extra or reordered packet fails.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "source.zqapi/puts.h"
#include "tests/harness/harness.h"

namespace {

// Removes ANSI escape sequences so matches see only visible text.
std::string plain(const std::string &text) {
  std::string out;
  zqapi_ansi_strip(text, out);
  return out;
}

// The stand-ins of the build under test: the box's build names its own.
std::string plugin_dir() {
  // A set, non-empty variable replaces the build-time directory. An empty value counts as unset.
  const char *named = std::getenv("ZAVEZ_TEST_PLUGIN_DIR");
  return named != nullptr && *named != '\0' ? std::string(named) : std::string(ZAVEZ_PLUGIN_DIR);
}
std::string fixture_dir() {
  const char *named = std::getenv("ZAVEZ_TEST_PLUGIN_DIR");
  // The fixtures are expected in a "fixtures" subdirectory of the named directory. Without the
  // variable the build-time fixture directory is used.
  return named != nullptr && *named != '\0' ? std::string(named) + "/fixtures" : std::string(ZAVEZ_PLUGIN_FIXTURE_DIR);
}

// Put into a run's environment so bare library names and the inbr plugin resolve from these two
// directories.
std::string search_path() { return "LD_LIBRARY_PATH=" + plugin_dir() + ":" + fixture_dir(); }

TEST(PluginApplet, ShowsEveryStandInWithItsVersion) {
  for (const char *name : {"mrua", "directdraw", "verimatrix", "tcu", "inbr", "jpeg", "png"}) {
    const std::string path = plugin_dir() + "/zqapi_plugin_" + name + ".so";
    const harness::result r = harness::run({"plugin", path});
    // Status 1 even on success. The full-text comparison also fixes the field order and the
    // trailing blank line.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(plain(r.out), "plugin file name : \"" + path + "\"\n  - file name : \"" + path +
                                "\"\n  - name      : \"" + path + "\" (" + name +
                                ")\n  - use count : 1\n  - version   : 5.0.2 build 0\n\n")
        << name;
  }
}

TEST(PluginApplet, OtherVersionAndPlainNamesWithDefaultSymbols) {
  const std::string path = fixture_dir() + "/fixture_version.so";
  const harness::result r = harness::run({"plugin", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  - name      : \"" + path + "\"\n"), std::string::npos) << r.out;
  EXPECT_NE(plain(r.out).find("  - version   : 5.1.0 build 3\n"), std::string::npos) << r.out;
}

TEST(PluginApplet, ReportsWhatCannotBeOpenedAndGoesOn) {
  const std::string missing = fixture_dir() + "/nothing_here.so";
  const std::string no_table = fixture_dir() + "/fixture_no_table.so";
  harness::options o;
  o.args = {"plugin", missing, no_table, "zqplugin_fixture.so"};
  // Needed here because "zqplugin_fixture.so" has no slash and is found only through the library
  // search path.
  o.env = {search_path()};
  const harness::result r = harness::run(o);
  EXPECT_EQ(r.status, 1);
  const std::string out = plain(r.out);
  EXPECT_NE(out.find("nothing_here.so: cannot open shared object file"), std::string::npos) << out;
  EXPECT_NE(out.find("can not open plugin \"" + no_table + "\""), std::string::npos) << out;
  // Found through the search path, under its own symbol names.
  EXPECT_NE(out.find("  - name      : \"zqplugin_fixture.so\" (fixture)\n"), std::string::npos) << out;
}

TEST(PluginApplet, WaitsTheGivenSecondsAndPrintsUsage) {
  const std::string path = plugin_dir() + "/zqapi_plugin_tcu.so";
  const harness::result r = harness::run({"plugin", path, "-sleep", "2"});
  EXPECT_NE(plain(r.out).find("wait 1/2\nwait 2/2\n"), std::string::npos) << r.out;
  // "1x" is not a whole number. The applet must fail with status 1 and print no plugin report, so
  // the option is rejected before any plugin is opened.
  const harness::result bad = harness::run({"plugin", path, "-wait", "1x"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("plugin: [ERROR] invalid -wait \"1x\""), std::string::npos) << bad.out;
  EXPECT_EQ(bad.out.find("plugin file name"), std::string::npos) << bad.out;
  const harness::result usage = harness::run({"plugin"});
  EXPECT_EQ(usage.status, 0);
  EXPECT_NE(usage.out.find("Usage: "), std::string::npos);
  EXPECT_NE(usage.out.find(" <plugin> [<plugin>...] [-sleep <sec>]\n"), std::string::npos) << usage.out;
}

// `stream -ext` loads the "inbr" stand-in and reads its pattern source through
// the engine: one line per packet with its size, offset and the total size.
struct packet_line {
  // Packet size in bytes. offset is where the packet starts in the source, and total is the
  // source's full size.
  unsigned long size = 0;
  unsigned long long offset = 0, total = 0;
  // Defaulted comparison lets whole vectors be checked with EXPECT_EQ.
  bool operator==(const packet_line &) const = default;
};

// Keeps only lines where sscanf fills all five fields. Other output, such as "EOS" or debug lines,
// is skipped. The rp value and the middle offset are read but not compared.
std::vector<packet_line> packet_lines(const std::string &out) {
  std::vector<packet_line> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    packet_line p;
    unsigned long queued = 0;
    unsigned long long now = 0;
    if (std::sscanf(line.c_str(), "s=%lu, rp=%lu, off=%llu/%llu/%llu,", &p.size, &queued, &p.offset, &now,
                    &p.total) == 5)
      lines.push_back(p);
  }
  return lines;
}

TEST(PluginApplet, StreamExtensionReadsThePatternSource) {
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::vector<packet_line> packets;
  };
  // 70000 bytes in 32768-byte packets: 32768 + 32768 + 4464. Starting at offset 1000 leaves 69000,
  // so the last packet is 3464 at 66536. With a size of 40000 and failure at 33000, the second
  // packet is 33000 - 32768 = 232 bytes, then the run fails.
  const row rows[] = {
      {{"stream", "-ext", "inbr://pattern?size=70000", "-debug_level", "100000"},
       {},
       0,
       {{32768, 0, 70000}, {32768, 32768, 70000}, {4464, 65536, 70000}}},
      {{"stream", "inbr://pattern?size=70000", "-extension", "-offset", "1000"},
       {},
       0,
       {{32768, 1000, 70000}, {32768, 33768, 70000}, {3464, 66536, 70000}}},
      // The size from the plug-in's own setting; a source failing on the way
      // keeps what came before and fails the run.
      {{"stream", "-ext", "inbr://pattern"}, {"ZQSTUB_INBR_SIZE=40000", "ZQSTUB_INBR_FAIL_AT=33000"}, 1,
       {{32768, 0, 40000}, {232, 32768, 40000}}},
  };
  for (const row &r : rows) {
    harness::options o;
    o.args = r.args;
    o.env = r.env;
    // Added to each row's own variables so the inbr plugin can always be found.
    o.env.push_back(search_path());
    const harness::result result = harness::run(o);
    const std::string out = plain(result.out);
    // Attaches both output streams to any failure in this iteration.
    SCOPED_TRACE(out + result.err);
    EXPECT_EQ(result.status, r.status);
    EXPECT_EQ(packet_lines(out), r.packets);
    // EOS is expected even for the row that fails part-way, and the stream must have started in
    // every row.
    EXPECT_NE(out.find("EOS\n"), std::string::npos);
    EXPECT_EQ(out.find("can not start stream"), std::string::npos);
  }
  harness::options o;
  // With -ext and a high debug level, the log must show the plugin registered as a user service
  // and then chosen for the inbr URL.
  o.args = {"stream", "-ext", "inbr://pattern?size=10", "-debug_level", "100000"};
  o.env = {search_path()};
  const std::string out = plain(harness::run(o).out);
  EXPECT_NE(out.find("add user service: inbr\n"), std::string::npos) << out;
  EXPECT_NE(out.find("select user service. (type=\"inbr\", sub_type=\"\", service_name=\"stream_inbr\")"),
            std::string::npos)
      << out;
}

TEST(PluginApplet, StreamExtensionLeavesOtherSourcesAndCopesWithoutThePlugin) {
  const std::string dir = harness::temp_dir();
  const std::string file = dir + "/data";
  harness::write_file(file, std::string(1000, 'x'));
  // Other schemes keep their own sources when the plug-in is loaded.
  harness::options o;
  o.args = {"stream", "-ext", file};
  o.env = {search_path()};
  harness::result r = harness::run(o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A plain file path still reads through its own source: one 1000-byte packet.
  EXPECT_EQ(packet_lines(plain(r.out)), (std::vector<packet_line>{{1000, 0, 1000}})) << r.out;

  // Not installed: reported, and the inbr URL has no source left to read it.
  o.env = {"LD_LIBRARY_PATH=" + dir};
  o.args = {"stream", "-ext", "inbr://pattern?size=10", file};
  r = harness::run(o);
  EXPECT_EQ(r.status, 1);
  const std::string all = plain(r.out + r.err);
  // The failed load is expected to show as this assertion text in the combined output.
  EXPECT_NE(all.find("s_plugin_inbr != ((struct ts_zqapi_plugin_inbr *)0)"), std::string::npos) << all;
  EXPECT_NE(all.find("can not start stream"), std::string::npos) << all;
  // The inbr URL fails to start, but the file after it is still streamed in full.
  EXPECT_EQ(packet_lines(plain(r.out)), (std::vector<packet_line>{{1000, 0, 1000}})) << all;
  std::remove(file.c_str());
  std::remove(dir.c_str());
}

}  // namespace
