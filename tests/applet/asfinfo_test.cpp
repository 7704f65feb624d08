// asfinfo and asfheader against ffprobe and exiftool on files ffmpeg makes:
// its default flavour (3200-byte packets, Audio_Spread, an index after the
// data), 1000-byte packets, and a 1 s file under its 3.1 s preroll; and on
// VLC's flavour (4096-byte packets, a padding field, a random file id).
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/support/asf_builder.h"
#include "tests/support/files.h"
#include "tests/support/peer_tools.h"

namespace {

// Commands passed to REQUIRE_PEER and peer_tools::have; VLC is probed by testing that its binary
// is executable rather than by running it.
const char *const k_ffmpeg = "ffmpeg -version";
const char *const k_exiftool = "exiftool -ver";
const char *const k_vlc = "test -x /usr/bin/cvlc";

// The fixtures, made once per run.
const std::string &fixtures() {
  // A function-local static is built on the first call only, so every test shares one set of
  // fixtures; the exit codes of std::system are not checked here, so a failed build shows up later
  // as a missing or unreadable file.
  static const std::string dir = [] {
    const std::string d = harness::temp_dir();
    const std::string inputs =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 ";
    // Same 4 s test pattern and tone for the first and second files; only a.wmv sets bitrates, and
    // p1000.wmv differs by its 1000-byte packet size.
    std::system((inputs + "-t 4 -c:v wmv2 -b:v 500k -c:a wmav2 -b:a 64k -f asf '" + d + "/a.wmv'").c_str());
    std::system((inputs + "-t 4 -c:v wmv2 -c:a wmav2 -packet_size 1000 -f asf '" + d + "/p1000.wmv'").c_str());
    std::system((inputs + "-t 1 -c:v wmv2 -c:a wmav2 -f asf '" + d + "/short.wmv'").c_str());
    if (peer_tools::have(k_vlc)) {
      // VLC refuses root: it runs as nobody in a folder of its own.
      const std::string home = d + "/vlc";
      std::system(("chmod 755 '" + d + "'; mkdir -m 777 '" + home + "'; cp '" + d + "/a.wmv' '" + home +
                   "/in.wmv'; chmod 644 '" + home + "/in.wmv'; cd '" + home +
                   "' && timeout 60 setpriv --reuid=65534 --regid=65534 --clear-groups env HOME='" + home +
                   "' cvlc -q in.wmv --sout '#std{access=file,mux=asf,dst=" + home + "/v.wmv}' vlc://quit "
                   ">/dev/null 2>&1; cp '" + home + "/v.wmv' '" + d + "/vlc.wmv'")
                      .c_str());
    }
    // The directory is returned even if some commands failed.
    return d;
  }();
  return dir;
}

// The first call of any test triggers the fixture build through fixtures().
std::string fixture(const char *name) { return fixtures() + "/" + name; }

// The fixtures a test compares: ffmpeg's always, VLC's when VLC is there
// (a must in CI).
std::vector<const char *> flavours() {
  // ffmpeg's three fixtures are always listed first, in this order.
  std::vector<const char *> names = {"a.wmv", "p1000.wmv", "short.wmv"};
  if (peer_tools::have(k_vlc)) names.push_back("vlc.wmv");
  else if (peer_tools::in_ci()) ADD_FAILURE() << "peer missing: " << k_vlc;
  return names;
}

// One packet line of asfinfo's output: its size, the two numbers in the payload field, and its
// padding.
struct packet_line {
  unsigned long size, payload, count, padding;
};

std::vector<packet_line> zavez_packets(const std::string &out) {
  std::vector<packet_line> lines;
  // The size may be wrapped in the ANSI bold-white and reset sequences, so coloured and plain
  // output both match; group 2 is the number before the parentheses, group 3 the one inside.
  const std::regex re(R"(packet (?:\x1b\[1;37m)? *(\d+)(?:\x1b\[0m)? \(payload= *(\d+)\( *(\d+)\), padding= *(\d+),)");
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
    lines.push_back({std::stoul((*it)[1]), std::stoul((*it)[2]), std::stoul((*it)[3]), std::stoul((*it)[4])});
  return lines;
}

// ffprobe's view: per packet size and padding, per payload key, stream,
// media object and length.
struct probe {
  // Each entry of packets holds ffprobe's size and padsize; each entry of payloads holds key,
  // stream, sequence number and length, the last left 0 until a READ PACKET line fills it.
  std::vector<std::pair<unsigned long, unsigned long>> packets;
  std::vector<std::tuple<int, int, unsigned long, unsigned long>> payloads;
};

probe ffprobe_trace(const std::string &file) {
  // The redirections are order-sensitive: stderr is first joined to the captured pipe and only
  // then is stdout sent to /dev/null, so only the trace is kept.
  const std::string text = peer_tools::shell("ffprobe -v trace -show_packets '" + file + "' 2>&1 >/dev/null");
  probe p;
  const std::regex packet(R"(packet: size=(\d+) padsize=(\d+))");
  const std::regex payload(R"(\] key:(\d+) stream:(\d+) seq:(\d+) )");
  const std::regex read(R"(READ PACKET .* l:(\d+) )");
  std::istringstream lines(text);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    // The else-if chain lets a line feed at most one of the three patterns.
    if (std::regex_search(line, m, packet)) p.packets.emplace_back(std::stoul(m[1]), std::stoul(m[2]));
    else if (std::regex_search(line, m, payload))
      p.payloads.emplace_back(std::stoi(m[1]), std::stoi(m[2]) + 1, std::stoul(m[3]), 0);
    else if (std::regex_search(line, m, read) && !p.payloads.empty())
      std::get<3>(p.payloads.back()) = std::stoul(m[1]);
  }
  return p;
}

// One payload line of asfinfo's -payload output, with SN split into stream and key flag.
struct payload_line {
  int key, stream;
  unsigned long object, pts, length;
};

std::vector<payload_line> zavez_payloads(const std::string &out) {
  std::vector<payload_line> lines;
  // ID is matched but not kept; SN and PTS are hexadecimal with a trailing H, and the key flag is
  // a single digit.
  const std::regex re(R"(ID=\d+, SN=([0-9A-F]+)H\(key=(\d)\), MON=(\d+), PTS=([0-9A-F]+)H, PS=(\d+))");
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
    lines.push_back({std::stoi((*it)[2]), std::stoi((*it)[1], nullptr, 16), std::stoul((*it)[3]),
                     std::stoul((*it)[4], nullptr, 16), std::stoul((*it)[5])});
  return lines;
}

TEST(AsfinfoApplet, PacketsAgreeWithFfprobe) {
  REQUIRE_PEER(k_ffmpeg);
  for (const char *name : flavours()) {
    SCOPED_TRACE(name);
    const harness::result r = harness::run({"asfinfo", fixture(name)});
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 3000);
    // VLC states one header object more than it writes: that is only noted.
    std::size_t reports = 0;
    // Each occurrence of ASSERT is counted; the search restarts one past the last hit so
    // overlapping text is not skipped.
    for (std::size_t at = r.out.find("ASSERT"); at != std::string::npos; at = r.out.find("ASSERT", at + 1)) ++reports;
    EXPECT_EQ(reports, std::string(name) == "vlc.wmv" ? 1U : 0U) << r.out.substr(0, 2000);
    if (reports != 0) {
      // The single report allowed for VLC must be the header-object count check.
      EXPECT_NE(r.out.find("number_of_header_objects == s_header_object_count"), std::string::npos);
    }
    const std::vector<packet_line> ours = zavez_packets(r.out);
    const probe theirs = ffprobe_trace(fixture(name));
    // ASSERT rather than EXPECT, because the loop below indexes both vectors by k.
    ASSERT_EQ(ours.size(), theirs.packets.size());
    // Guards against both sides parsing nothing and agreeing trivially.
    ASSERT_FALSE(ours.empty());
    for (std::size_t k = 0; k < ours.size(); ++k) {
      EXPECT_EQ(ours[k].size, theirs.packets[k].first) << k;
      EXPECT_EQ(ours[k].padding, theirs.packets[k].second) << k;
    }
  }
}

// Every payload, in order, with its key flag, stream, media object and
// length; the presentation time of each media object, less the preroll, is
// ffprobe's packet time.
TEST(AsfinfoApplet, PayloadsAgreeWithFfprobe) {
  REQUIRE_PEER(k_ffmpeg);
  for (const char *name : flavours()) {
    SCOPED_TRACE(name);
    const harness::result r = harness::run({"asfinfo", fixture(name), "-payload"});
    EXPECT_EQ(r.status, 0);
    const std::vector<payload_line> ours = zavez_payloads(r.out);
    const probe theirs = ffprobe_trace(fixture(name));
    ASSERT_EQ(ours.size(), theirs.payloads.size());
    ASSERT_FALSE(ours.empty());
    for (std::size_t k = 0; k < ours.size(); ++k) {
      // Unpacks ffprobe's tuple in the order ffprobe_trace fills it.
      const auto &[key, stream, object, length] = theirs.payloads[k];
      EXPECT_EQ(ours[k].key, key) << k;
      EXPECT_EQ(ours[k].stream, stream) << k;
      EXPECT_EQ(ours[k].object, object) << k;
      EXPECT_EQ(ours[k].length, length) << k;
    }
    // Presentation times per stream, one per media object.
    const std::size_t at = r.out.find("preroll = ");
    ASSERT_NE(at, std::string::npos);
    // Adding 10 skips the label "preroll = "; stoul stops at the first non-digit, e.g. "3100 ms"
    // gives 3100.
    const unsigned long preroll = std::stoul(r.out.substr(at + 10));
    std::map<int, std::vector<long>> ours_pts, theirs_pts;
    // Only the first payload of each stream and media object adds a time, since a media object
    // split over several payloads has one presentation time.
    std::map<std::pair<int, unsigned long>, bool> seen;
    for (const payload_line &p : ours)
      if (!seen[{p.stream, p.object}]) {
        seen[{p.stream, p.object}] = true;
        // asfinfo's stream number is lowered by one to key it like ffprobe's stream_index; e.g.
        // PTS 3140 with preroll 3100 gives 40.
        ours_pts[p.stream - 1].push_back(static_cast<long>(p.pts) - static_cast<long>(preroll));
      }
    std::istringstream csv(
        peer_tools::shell("ffprobe -v error -show_entries packet=stream_index,pts -of csv=p=0 '" + fixture(name) + "'"));
    std::string line;
    while (std::getline(csv, line)) {
      const std::size_t comma = line.find(',');
      // Lines without a comma are skipped.
      if (comma == std::string::npos) continue;
      theirs_pts[std::stoi(line.substr(0, comma))].push_back(std::stol(line.substr(comma + 1)));
    }
    // Map equality demands the same streams and, per stream, the same times in the same order.
    EXPECT_EQ(ours_pts, theirs_pts);
  }
}

TEST(AsfheaderApplet, FieldsAgreeWithExiftool) {
  REQUIRE_PEER(k_ffmpeg);
  REQUIRE_PEER(k_exiftool);
  for (const char *name : flavours()) {
    SCOPED_TRACE(name);
    const harness::result r = harness::run({"asfheader", fixture(name)});
    EXPECT_EQ(r.status, 0);
    const std::string exif = peer_tools::shell("exiftool -n -s -a '" + fixture(name) + "'");
    // Returns the nth match (from 0) of "Tag : value" at a line start, or "?" when the tag is
    // absent or has fewer matches.
    auto field = [&](const std::string &tag, std::size_t nth = 0) {
      const std::regex re("(^|\n)" + tag + " *: ([^\n]*)");
      std::sregex_iterator it(exif.begin(), exif.end(), re), end;
      for (std::size_t k = 0; k < nth && it != end; ++k) ++it;
      return it == end ? std::string("?") : std::string((*it)[2]);
    };
    // Plain substring search; the trailing "\n" or space after each value pins its end, so e.g.
    // file_size 1234 cannot match a printed 12345.
    auto ours = [&](const std::string &text) { return r.out.find(text) != std::string::npos; };
    EXPECT_TRUE(ours("preroll = " + field("Preroll") + " ms")) << field("Preroll");
    EXPECT_TRUE(ours("minimum_data_packet_size = " + field("MinPacketSize") + "\n"));
    EXPECT_TRUE(ours("maximum_data_packet_size = " + field("MaxPacketSize") + "\n"));
    EXPECT_TRUE(ours("maximum_bitrate = " + field("MaxBitrate") + " "));
    EXPECT_TRUE(ours("data_packets_count = " + field("DataPackets") + "\n"));
    EXPECT_TRUE(ours("file_size = " + field("FileLength") + "\n"));
    EXPECT_TRUE(ours("image_width = " + field("ImageWidth") + "\n"));
    EXPECT_TRUE(ours("image_height = " + field("ImageHeight") + "\n"));
    EXPECT_TRUE(ours("samples_per_second = " + field("AudioSampleRate") + "\n"));
    EXPECT_TRUE(ours("number_of_channels = " + field("AudioChannels") + " "));
    EXPECT_TRUE(ours("codec_name = \"" + field("VideoCodecName") + "\""));
    EXPECT_TRUE(ours("codec_name = \"" + field("AudioCodecName") + "\""));
    char codec_id[16];
    // exiftool's decimal codec ID becomes at least four upper-case hex digits with an H suffix,
    // e.g. 353 gives "0161H".
    std::snprintf(codec_id, sizeof codec_id, "%04lXH", std::stoul(field("AudioCodecID")));
    EXPECT_TRUE(ours(std::string("codec_id = ") + codec_id));
    // GUIDs: exiftool writes the last group with a dash, we without.
    for (std::size_t k = 0; k < 2; ++k) {
      std::string g = field("StreamType", k);
      // Index 23 is the last dash of an 8-4-4-4-12 GUID, so the length check keeps the erase in
      // range.
      ASSERT_GT(g.size(), 23U);
      g.erase(23, 1);
      EXPECT_TRUE(ours("stream_type = " + g)) << g;
      std::string e = field("ErrorCorrectionType", k);
      e.erase(23, 1);
      EXPECT_TRUE(ours("error_correction_type = " + e)) << e;
    }
  }
}

// The GUID rows against exiftool's own table where it lists them.  Two of
// its rows differ from the published ASF values: it gives the Header
// Object's GUID to the Compatibility Object and calls the Media Object Index
// Parameters Object "TimecodeIndexParms".
TEST(AsfheaderApplet, GuidRowsAgreeWithExiftoolsTable) {
  REQUIRE_PEER(k_exiftool);
  // Perl loads exiftool's ASF module and prints the path it was loaded from, so the table read is
  // the installed one.
  const std::string module = peer_tools::shell("perl -MImage::ExifTool::ASF -e 'print $INC{\"Image/ExifTool/ASF.pm\"}'");
  ASSERT_FALSE(module.empty());
  const std::string text = support::read_file(module);
  // Maps exiftool's labels to row names in g_zqapi_asf_guid_table; entries whose label is not here
  // are skipped.
  const std::map<std::string, std::string> names = {
      {"Data", "Data_Object"}, {"SimpleIndex", "Simple_Index_Object"}, {"Index", "Index_Object"},
      {"MediaIndex", "Media_Object_Index_Object"}, {"TimecodeIndex", "Timecode_Index_Object"},
      {"ScriptCommand", "Script_Command_Object"}, {"Marker", "Marker_Object"},
      {"BitrateMutualExclusion", "Bitrate_Mutual_Exclusion_Object"}, {"ErrorCorrection", "Error_Correction_Object"},
      {"StreamBitrateProps", "Stream_Bitrate_Properties_Object"}, {"ContentEncryption", "Content_Encryption_Object"},
      {"ExtendedContentEncryption", "Extended_Content_Encryption_Object"},
      {"DigitalSignature", "Digital_Signature_Object"}, {"Padding", "Padding_Object"},
      {"ExtendedStreamProps", "Extended_Stream_Properties_Object"},
      {"AdvancedMutualExcl", "Advanced_Mutual_Exclusion_Object"},
      {"GroupMutualExclusion", "Group_Mutual_Exclusion_Object"},
      {"StreamPrioritization", "Stream_Prioritization_Object"}, {"BandwidthSharing", "Bandwidth_Sharing_Object"},
      {"LanguageList", "Language_List_Object"}, {"IndexParameters", "Index_Parameters_Object"},
      {"AdvancedContentEncryption", "Advanced_Content_Encryption_Object"}, {"Reserved1", "Reserved_1"},
      {"No Error Correction", "No_Error_Correction"}, {"Audio Spread", "Audio_Spread"}, {"Audio", "Audio_Media"},
      {"Video", "Video_Media"}, {"Command", "Command_Media"}, {"JFIF", "JFIF_Media"},
      {"Degradable JPEG", "Degradable_JPEG_Media"}, {"File Transfer", "File_Transfer_Media"},
      {"Binary", "Binary_Media"}, {"MutexLanguage", "Mutex_Language"}, {"MutexBitrate", "Mutex_Bitrate"},
      {"MutexUnknown", "Mutex_Unknown"}, {"SharingExclusive", "Bandwidth_Sharing_Exclusive"},
      {"SharingPartial", "Bandwidth_Sharing_Partial"}, {"WebStreamMediaSubtype", "Web_Stream_Media_Subtype"},
      {"WebStreamFormat", "Web_Stream_Format"},
      {"DRMNetworkDevices", "Content_Encryption_System_Windows_Media_DRM_Network_Devices"}};
  // Matches Perl hash entries of the form 'GUID' => 'Name'.
  const std::regex re(R"('([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})' => '([^']+)')");
  std::size_t checked = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    const auto found = names.find((*it)[2]);
    if (found == names.end()) continue;
    std::string guid = (*it)[1];
    for (char &c : guid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-casing and dropping the last dash give the form the GUIDs are compared in.
    guid.erase(23, 1);
    bool matched = false;
    // Every row below def_zqapi_asf_guid_unknown is scanned, so each row with the same name is
    // compared.
    for (t_zqapi_int row = 0; row < def_zqapi_asf_guid_unknown; ++row) {
      if (found->second != g_zqapi_asf_guid_table[row].name) continue;
      char ours[40];
      zqapi_asf_format_guid(g_zqapi_asf_guid_table[row].guid, ours);
      EXPECT_EQ(guid, ours) << found->second;
      matched = true;
    }
    EXPECT_TRUE(matched) << found->second;
    ++checked;
  }
  // Each label in the map must occur at least once in exiftool's table.
  EXPECT_GE(checked, names.size());
}

// A 1 s file under its 3.1 s preroll still gives its payloads.
TEST(AsfinfoApplet, ShortFileGivesItsPayloads) {
  REQUIRE_PEER(k_ffmpeg);
  // The payload count must equal ffprobe's even though the whole file lies within its preroll.
  const harness::result r = harness::run({"asfdemux", fixture("short.wmv"), "-payload", "-debug_level", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(zavez_payloads(r.out).size(), ffprobe_trace(fixture("short.wmv")).payloads.size());
}

TEST(AsfinfoApplet, ExitStatusUsageAndLoop) {
  REQUIRE_PEER(k_ffmpeg);
  const std::string dir = harness::temp_dir();
  harness::result r = harness::run(std::vector<std::string>{"asfinfo"});
  // Running without arguments prints usage and still exits 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: "), std::string::npos);
  EXPECT_NE(r.out.find(" <url> [<url>...] [-loop] [-payload] [-debug_level <level>]"), std::string::npos);
  r = harness::run(std::vector<std::string>{"asfheader"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" <file> [<file>...]"), std::string::npos);
  // "12x" is not a whole number, so the level is rejected with usage and exit 1.
  r = harness::run({"asfinfo", fixture("short.wmv"), "-debug_level", "12x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Usage: "), std::string::npos);
  // Two passes over the list.
  r = harness::run({"asfinfo", fixture("short.wmv"), "-loop", "2", "-debug_level", "0"});
  EXPECT_EQ(r.status, 0);
  // Two passes list every packet twice.
  EXPECT_EQ(zavez_packets(r.out).size(), 2 * ffprobe_trace(fixture("short.wmv")).packets.size());
  // A flipped packet: reported, the others still listed, exit 1.
  std::string bytes = support::read_file(fixture("a.wmv"));
  // The Data Object is found by searching for the byte form of its GUID.
  const std::size_t data = bytes.find(asf_builder::guid(def_zqapi_asf_guid_Data_Object));
  ASSERT_NE(data, std::string::npos);
  // Skips 50 bytes from the GUID plus five 3200-byte packets, so the byte changed is the first of
  // the sixth packet.
  bytes[data + 50 + 3200 * 5] = '\x90';
  support::write_file(dir + "/flipped.wmv", bytes);
  r = harness::run({"asfinfo", dir + "/flipped.wmv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("drop data packet 3200 bytes"), std::string::npos);
  // Only the damaged packet is missing from the listing.
  EXPECT_EQ(zavez_packets(r.out).size(), ffprobe_trace(fixture("a.wmv")).packets.size() - 1);
  // No header at all, a missing file, a broken header: exit 1, the good file still read.
  support::write_file(dir + "/garbage.wmv", std::string(10000, 'g'));
  std::string broken = support::read_file(fixture("short.wmv"));
  const std::size_t stream = broken.find(asf_builder::guid(def_zqapi_asf_guid_Stream_Properties_Object));
  ASSERT_NE(stream, std::string::npos);
  // The length sits 40 bytes into the object's body after its 24-byte header; +3 is its high byte
  // when stored little-endian, so the length becomes at least 0x7F000000.
  broken[stream + 24 + 40 + 3] = '\x7F';  // type-specific data length far past its object
  support::write_file(dir + "/broken.wmv", broken);
  for (const char *name : {"garbage.wmv", "missing.wmv", "broken.wmv"}) {
    SCOPED_TRACE(name);
    // The bad file comes first; exit 1 is expected, yet short.wmv after it must still list all its
    // packets.
    r = harness::run({"asfinfo", dir + "/" + name, fixture("short.wmv"), "-debug_level", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(zavez_packets(r.out).size(), ffprobe_trace(fixture("short.wmv")).packets.size());
    r = harness::run({"asfheader", dir + "/" + name});
    EXPECT_EQ(r.status, 1);
  }
  // After the loop r holds asfheader's run on broken.wmv, the last name, so this checks that
  // file's message.
  EXPECT_NE(r.out.find("need more buffer - type specific data"), std::string::npos);
  support::remove_tree(dir);
}

// Ctrl-C ends an endless -loop at once.
TEST(AsfinfoApplet, BreakEndsAnEndlessLoop) {
  REQUIRE_PEER(k_ffmpeg);
  for (const char *applet : {"asfinfo", "asfheader"}) {
    harness::options o;
    o.args = {applet, fixture("short.wmv"), "-loop"};
    // SIGINT is sent 700 ms after start; the 10 s timeout is what an ignored signal would hit.
    o.signal_after_ms = 700;
    o.signal = SIGINT;
    o.timeout_ms = 10000;
    const harness::result r = harness::run(o);
    EXPECT_FALSE(r.timed_out) << applet;
    // Output before the signal shows the loop had started reading.
    EXPECT_GT(r.out.size(), 0U);
  }
}

}  // namespace
