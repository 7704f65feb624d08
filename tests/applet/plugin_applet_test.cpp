/*
 * Runs the plugin applet through the test harness and compares its output, with colour codes
 * removed, against each shared object in the build's plugin directory and fixture directory. Every
 * test starts its own process. The last test also checks the per-second counting of -sleep and the
 * usage text of a bare call.
 */
#include <gtest/gtest.h>

#include <string>

#include "source.zqapi/puts.h"
#include "tests/harness/harness.h"

namespace {

// Drops ANSI escape sequences so expectations compare only the visible text. The raw-output check
// on the name line relies on that line carrying no colour codes.
std::string plain(const std::string &text) {
  std::string out;
  zqapi_ansi_strip(text, out);
  return out;
}

// Plugin directory first, then fixtures. A bare file name given to the applet can then be found by
// the dynamic loader's library search.
std::string search_path() { return std::string("LD_LIBRARY_PATH=") + ZAVEZ_PLUGIN_DIR + ":" + ZAVEZ_PLUGIN_FIXTURE_DIR; }

TEST(PluginApplet, ShowsEveryStandInWithItsVersion) {
  for (const char *name : {"mrua", "directdraw", "verimatrix", "tcu", "inbr", "jpeg", "png"}) {
    const std::string path = std::string(ZAVEZ_PLUGIN_DIR) + "/zqapi_plugin_" + name + ".so";
    const harness::result r = harness::run({"plugin", path});
    // A run that reports a plugin still exits with status 1. The expectation below is the whole
    // output, so any extra line fails the check.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(plain(r.out), "plugin file name : \"" + path + "\"\n  - file name : \"" + path +
                                "\"\n  - name      : \"" + path + "\" (" + name +
                                ")\n  - use count : 1\n  - version   : 5.0.2 build 0\n\n")
        << name;
  }
}

TEST(PluginApplet, OtherVersionAndPlainNamesWithDefaultSymbols) {
  const std::string path = std::string(ZAVEZ_PLUGIN_FIXTURE_DIR) + "/fixture_version.so";
  const harness::result r = harness::run({"plugin", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  - name      : \"" + path + "\"\n"), std::string::npos) << r.out;
  EXPECT_NE(plain(r.out).find("  - version   : 5.1.0 build 3\n"), std::string::npos) << r.out;
}

TEST(PluginApplet, ReportsWhatCannotBeOpenedAndGoesOn) {
  const std::string missing = std::string(ZAVEZ_PLUGIN_FIXTURE_DIR) + "/nothing_here.so";
  const std::string no_table = std::string(ZAVEZ_PLUGIN_FIXTURE_DIR) + "/fixture_no_table.so";
  harness::options o;
  // A missing file, a library that opens but is rejected by the applet, and a bare name in one
  // run. The first two must be reported and the third still described.
  o.args = {"plugin", missing, no_table, "zqplugin_fixture.so"};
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
  const std::string path = std::string(ZAVEZ_PLUGIN_DIR) + "/zqapi_plugin_tcu.so";
  const harness::result r = harness::run({"plugin", path, "-sleep", "2"});
  // With -sleep 2 one count line is expected per second: 1/2, then 2/2.
  EXPECT_NE(plain(r.out).find("wait 1/2\nwait 2/2\n"), std::string::npos) << r.out;
  const harness::result usage = harness::run({"plugin"});
  // With no plugin named, only usage is printed and the status is 0, unlike a run that reports
  // plugins.
  EXPECT_EQ(usage.status, 0);
  EXPECT_NE(usage.out.find("Usage: "), std::string::npos);
  EXPECT_NE(usage.out.find(" <plugin> [<plugin>...] [-sleep <sec>]\n"), std::string::npos) << usage.out;
}

}  // namespace
