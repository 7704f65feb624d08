/*
 * Runs the nscinfo applet on station files built with the nsc_encoder helpers and checks the
 * printed entries, the ASF parsing of format headers, -dump_header and the exit status. A fixture
 * gives each test a fresh temporary folder, removed afterwards, and file() and bytes_file() write
 * inputs there and return their paths. entry_lines() reduces the output to each entry's opening
 * line and closing byte count, so that whole listings can be compared in order. Further tests
 * cover hostile encoded values, unreadable files, FIFOs whose waits end on signals, and a station
 * file opened as descriptor 0.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/harness/harness.h"
#include "tests/support/nsc_encoder.h"
#include "tests/support/peer_tools.h"

namespace {

using support::nsc_bytes;

nsc_bytes counting(std::size_t size) {
  nsc_bytes out(size);
  // The bytes count up from 0 and wrap after 255. For example, size 20 gives 00 to 13 hex, which
  // is the hex-dump row checked in EveryLineForm.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i);
  return out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  // Splits on LF and drops the separators. A trailing LF adds no empty last line, but an inner
  // blank line is kept: "a\n\nb" gives a, an empty string, and b.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The lines an entry form begins (a letter, "[") and the closing lines.
std::vector<std::string> entry_lines(const std::string &out) {
  std::vector<std::string> kept;
  for (const std::string &line : lines_of(out)) {
    // Hex rows indented with spaces and asf: messages pass neither test and are dropped.
    if (line.size() > 1 && line[1] == '[') kept.push_back(line);
    if (line.rfind("} ", 0) == 0) kept.push_back(line);
  }
  return kept;
}

class NscinfoApplet : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = harness::temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string &name, const std::string &text) {
    const std::string path = dir_ + "/" + name;
    harness::write_file(path, text);
    return path;
  }
  std::string bytes_file(const std::string &name, const nsc_bytes &data) {
    // Copies the bytes into a string, zero bytes included, so binary data goes through the same
    // writer as text.
    return file(name, std::string(data.begin(), data.end()));
  }
  std::string dir_;
};

TEST_F(NscinfoApplet, UsageAndBadOptions) {
  const harness::result usage = harness::run({"nscinfo"});
  // With no file at all the status is 0, while -h prints the usage and exits with 1.
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out, "Usage: nscinfo <file> [<file>...] [-dump_header <filename>]\n");
  const harness::result help = harness::run({"nscinfo", "-h"});
  EXPECT_EQ(help.status, 1);
  EXPECT_NE(help.out.find("Usage: nscinfo "), std::string::npos) << help.out;
}

TEST_F(NscinfoApplet, EveryLineForm) {
  const nsc_bytes header = support::asf_minimal_header(counting(16));
  // The same listing is expected for CR LF and LF line ends; the trace shows 2 or 1 for the pass
  // that failed.
  for (const char *line_end : {"\r\n", "\n"}) {
    SCOPED_TRACE(std::strlen(line_end));
    // Covers a key before any section, a key with no =, encoded text, a hex number, a bare flag,
    // an encoded value of an unlisted type, plain text, and in [Formats] encoded headers and other
    // values.
    const std::string path = file("s.nsc", support::nsc_file({"loose=raw", "bare", "[Address]",
                                                              "IP Address=" + support::nsc_encode_text(1, "239.1.2.3"),
                                                              "IP Port=0x1F90", "Flag",
                                                              "Unknown=" + support::nsc_encode(0x33, counting(20)),
                                                              "Plain=some text", "[Description]",
                                                              "Contact Phone=" + support::nsc_encode_text(2, "12 34"),
                                                              "[Formats]", "Format1=" + support::nsc_encode(0x8101, header),
                                                              "Format2=" + support::nsc_encode(0x0202, counting(5)),
                                                              "Description1=" + support::nsc_encode_text(3, "ab"),
                                                              "Format3=" + support::nsc_encode(0x0303, {})},
                                                             line_end));
    const harness::result r = harness::run({"nscinfo", path});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("file: \"" + path + "\"\n", 0), 0u) << r.out;
    // The leading letter is the printed form: S for plain text, n for no value, s for decoded
    // text, v for a number in hex and decimal (0x1F90 is 8080), b for a byte dump, and h for a
    // value handed to the ASF parser. A dump opens with { and closes with its byte count, and for
    // h also its key.
    const std::vector<std::string> expected = {
        "S[] <loose>=<raw>",
        "n[] <bare>=none",
        "s[Address] <IP Address>=<239.1.2.3>",
        "v[Address] <IP Port>=<00001F90H(8080)>",
        "n[Address] <Flag>=none",
        "b[Address] <Unknown>={",
        "} 20 bytes",
        "S[Address] <Plain>=<some text>",
        "s[Description] <Contact Phone>=<12 34>",
        "h[Formats] <Format1>={",
        "} " + std::to_string(header.size()) + " bytes (key=8101H)",
        // Not an ASF header: read and failed, so dumped as well.
        "h[Formats] <Format2>={",
        "} 5 bytes (key=0202H)",
        "b[Formats] <Format2>={",
        "} 5 bytes",
        "b[Formats] <Description1>={",
        "} 6 bytes",
        "b[Formats] <Format3>={",
        "} 0 bytes",
    };
    // The whole vector is compared, so the order and count of entries must match, not just their
    // presence.
    EXPECT_EQ(entry_lines(r.out), expected) << r.out;
    // A format's header goes through the ASF parser, which prints its objects.
    EXPECT_NE(r.out.find("h[Formats] <Format1>={\nasf: [MESSAGE] reading object (size= 104 bytes, object_count=1/1, "
                         "name=\"File_Properties_Object\")\n"
                         "asf: [MESSAGE]   file_id = 03020100-0504-0706-08090A0B0C0D0E0F\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("asf: [MESSAGE]   maximum_data_packet_size = 3200\n"), std::string::npos) << r.out;
    // Hex dumps sit 10 columns in.
    EXPECT_NE(r.out.find("\n          00000000  00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F  |................|\n"
                         "          00000010  10 11 12 13"),
              std::string::npos)
        << r.out;
    // This failed check text must be printed, yet the run still exits 0, as checked above.
    EXPECT_NE(r.out.find("s_node->size > ((__t_zqapi_size__)0)"), std::string::npos) << r.out;
    // Each file ends with an empty line.
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
  }
}

TEST_F(NscinfoApplet, ColoursOnATerminal) {
  const std::string path = file("c.nsc", support::nsc_file({"[formats]", "format1=" + support::nsc_encode(
                                                                              0x1234, support::asf_minimal_header(
                                                                                          counting(16)))}));
  harness::options o;
  o.pty = true;
  o.args = {"nscinfo", path};
  const harness::result r = harness::run(o);
  EXPECT_EQ(r.status, 0);
  // On a pty the file name, the key label and its value are wrapped in colour escape sequences.
  EXPECT_NE(r.out.find("file: \"\33[1;32m" + path + "\33[0m\""), std::string::npos) << r.out;
  // The minimal header built from 16 counting bytes is fixed here at 134 bytes, unlike
  // EveryLineForm, which uses header.size().
  EXPECT_NE(r.out.find("} 134 bytes (\33[1;33mkey\33[0m=\33[1;37m1234\33[0mH)"), std::string::npos) << r.out;
}

// The header of a real ASF file, carried in a station file, comes back out
// of -dump_header (and its alias -f) byte for byte.
TEST_F(NscinfoApplet, DumpHeaderGivesTheEncodedHeaderBack) {
  REQUIRE_PEER("ffmpeg -version");
  const std::string wmv = dir_ + "/a.wmv";
  // A one-second WMV2 and WMA2 file gives real header objects for the parser to print.
  ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine -t 1 "
                         "-c:v wmv2 -c:a wmav2 -f asf '" + wmv + "'").c_str()),
            0);
  const std::string whole = harness::read_file(wmv);
  ASSERT_GT(whole.size(), 100u);
  std::uint64_t header_size = 0;
  // The ASF header object's 64-bit little-endian size follows its 16-byte GUID, so byte 16+7 is
  // the most significant and the loop starts at i=7. Bytes 01 02 00 00 00 00 00 00 would give
  // 0x0201, which is 513.
  for (int i = 7; i >= 0; --i) header_size = (header_size << 8) | static_cast<unsigned char>(whole[16 + i]);
  // A station's format is the header and the head of the Data Object.
  const nsc_bytes format(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(header_size + 50));
  // Upper-case FORMATS and FORMAT1 are still taken as the format entry, as the parsed objects
  // checked below show.
  const std::string path = file("st.nsc", support::nsc_file({"[Address]", "IP Port=0x1F90", "[FORMATS]",
                                                              "FORMAT1=" + support::nsc_encode(0x0101, format)},
                                                             "\n"));
  for (const char *option : {"-dump_header", "-f"}) {
    SCOPED_TRACE(option);
    // option + 1 skips the dash, giving header-dump_header.asf and header-f.asf.
    const std::string out_path = dir_ + "/header-" + std::string(option + 1) + ".asf";
    // The stale text makes the byte-for-byte check prove that the dump replaces the file, with no
    // old tail left behind.
    harness::write_file(out_path, "old contents that must go");
    const harness::result r = harness::run({"nscinfo", path, option, out_path});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(harness::read_file(out_path), std::string(format.begin(), format.end()));
    EXPECT_NE(r.out.find("nscinfo: [MESSAGE] dump header " + std::to_string(format.size()) + " bytes"),
              std::string::npos)
        << r.out;
    // With a dump requested, FORMAT1 is not also printed as a byte dump.
    EXPECT_EQ(r.out.find("b[FORMATS] <FORMAT1>"), std::string::npos) << r.out;
    // Every header object of the real file, as the ASF parser prints it.
    const std::vector<std::string> parsed = {
        "name=\"File_Properties_Object\")",
        "name=\"Header_Extension_Object\")",
        "stream_type = BC19EFC0-5B4D-11CF-A8FD00805F5C442B [\"Video_Media\"]",
        "compression_id = 32564D57H (\"WMV2\")",
        "codec_id = 0161H (WMA audio version 2)",
        "error_correction_type = BFC3CD50-618F-11CF-8BB200AA00B4E220 [\"Audio_Spread\"]",
        "codec[0] codec_name = \"wmv2\"",
        "asf header object passed (size=" + std::to_string(header_size) + " bytes",
        "asf data object (size=",
    };
    for (const std::string &line : parsed) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
  }
  // The dump path lies in a folder that does not exist, so the file cannot be created and the
  // status is 1.
  const harness::result failed = harness::run({"nscinfo", path, "-f", dir_ + "/missing/dir/h.asf"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("can not dump header"), std::string::npos) << failed.out;
}

// A dump file that is one of the station files (by name or through a link)
// would be truncated before it is read: refused before anything is written.
TEST_F(NscinfoApplet, DumpFileThatIsAStationFileIsRefused) {
  const std::string text = support::nsc_file({"[Address]", "IP Port=0x1F90"}, "\n");
  const std::string first = file("a.nsc", text);
  const std::string second = file("b.nsc", text);
  const std::string link = dir_ + "/link.nsc";
  // The hard link shares the second file's inode under another name, so a comparison of names
  // alone would not catch it.
  ASSERT_EQ(::link(second.c_str(), link.c_str()), 0);
  for (const std::string &dump : {second, link}) {
    SCOPED_TRACE(dump);
    const harness::result r = harness::run({"nscinfo", first, second, "-f", dump});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("is one of the station files"), std::string::npos) << r.out;
    // The second file keeps its exact text, so nothing was truncated before the refusal.
    EXPECT_EQ(harness::read_file(second), text);
  }
}

// Hostile values in a station file: a message each, no data, no crash (this
// build runs under ASan), and the file still counts as read.
TEST_F(NscinfoApplet, HostileValuesAreReportedAndSkipped) {
  // Builds a value from given counting bytes with stated as its declared length, so the two can
  // disagree on purpose.
  const auto raw = [](std::uint64_t stated, std::size_t given) {
    return support::nsc_encode_raw(support::nsc_value_bytes(1, counting(given), stated));
  };
  // Format1 and Format4 differ from their stated lengths, Format2 and Format3 state too large a
  // length, and Format5 is cut short. Format6 ends in a character outside the alphabet, Format7 is
  // a bare 0x, and Format8's line exceeds the line limit. Format9 is a well-formed value placed
  // after all of them.
  const std::string path =
      file("bad.nsc", support::nsc_file({"[Formats]", "Format1=" + raw(4, 150000), "Format2=" + raw(131072, 10),
                                         "Format3=" + raw(0xFFFFFFFF, 10), "Format4=" + raw(100, 10),
                                         "Format5=02ab", "Format6=" + raw(4, 4) + "*", "Format7=0x",
                                         "Format8=" + raw(4, 4) + std::string(300000, 'A'), "Format9=" + raw(4, 4)}));
  const harness::result r = harness::run({"nscinfo", path});
  // Every bad value only warns, so the file still counts as read and the status is 0.
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char *reason :
       {"<Format1>: more data than its stated length", "<Format2>: stated length too large",
        "<Format3>: stated length too large", "<Format4>: shorter than its stated length",
        "<Format5>: shorter than its stated length", "<Format6>: a character outside the alphabet"}) {
    EXPECT_NE(r.out.find(std::string("nsc: [WARNING] bad encoded value [Formats] ") + reason), std::string::npos)
        << reason << "\n"
        << r.out.substr(0, 4000);
  }
  // Format8's line is dropped whole, so its key never appears, while Format7 reads as the number 0
  // and Format9 still reaches the header parser.
  EXPECT_NE(r.out.find("nsc: [ERROR] line of more than 262144 bytes dropped"), std::string::npos);
  EXPECT_NE(r.out.find("v[Formats] <Format7>=<00000000H(0)>"), std::string::npos);
  EXPECT_NE(r.out.find("h[Formats] <Format9>={"), std::string::npos);
  EXPECT_EQ(r.out.find("<Format8>"), std::string::npos);
}

TEST_F(NscinfoApplet, UnreadableFileFailsTheRunAndTheRestIsPrinted) {
  const std::string good = file("g.nsc", "[address]\nip port=0x10\n");
  // The arguments are a missing file, the folder itself, then a good file. Opening fails for the
  // first and reading fails for the second, yet the good file is still listed. The status of 1
  // comes from those failures, as the good file alone gives 0.
  const harness::result r = harness::run({"nscinfo", dir_ + "/missing.nsc", dir_, good});
  EXPECT_EQ(r.status, 1);
  // A missing file also prints this failed handle check.
  EXPECT_NE(r.out.find("s_handle != ((__t_zqapi_int__)(-1))"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nsc: [ERROR] can not open \"" + dir_ + "/missing.nsc\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nsc: [ERROR] can not read \"" + dir_ + "\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("v[address] <ip port>=<00000010H(16)>"), std::string::npos) << r.out;
  EXPECT_EQ(harness::run({"nscinfo", good}).status, 0);
}

// A station file on a FIFO is waited for in slices: Ctrl-C or SIGTERM end a
// wait for a writer that never comes; what a writer sends later is read.
TEST_F(NscinfoApplet, AFifoIsWaitedForAndASignalEndsTheWait) {
  const std::string fifo = dir_ + "/station.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With no writer the applet waits on the FIFO. Each signal at 800 ms must end the wait with
  // status 1 in under 4 s, far below the 8 s limit.
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    harness::options o;
    o.args = {"nscinfo", fifo};
    o.signal_after_ms = 800;
    o.signal = signal;
    o.timeout_ms = 8000;
    const auto started = std::chrono::steady_clock::now();
    const harness::result r = harness::run(o);
    EXPECT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  }
  // The writer opens the FIFO 500 ms after the run starts, so the applet must still be waiting
  // then and must read what is sent.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string text = "[address]\nip port=0x10\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  });
  harness::options o;
  o.args = {"nscinfo", fifo};
  o.timeout_ms = 8000;
  const harness::result r = harness::run(o);
  // The lambda captures fifo by reference, and a std::thread destroyed while joinable ends the
  // program, so it is joined before the scope closes.
  writer.join();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("v[address] <ip port>=<00000010H(16)>"), std::string::npos) << r.out;

  // A dump file on a FIFO that nobody reads: the wait ends at Ctrl-C too.
  const std::string station = file("f.nsc", support::nsc_file({"[formats]", "format1=" + support::nsc_encode(
                                                                                1, support::asf_minimal_header(
                                                                                       counting(16)))}));
  harness::options d;
  // Here the station file is fine, but the dump target is the FIFO with no reader, so the dump
  // cannot be written. SIGINT must end that wait with status 1 as well.
  d.args = {"nscinfo", station, "-f", fifo};
  d.signal_after_ms = 800;
  d.signal = SIGINT;
  d.timeout_ms = 8000;
  const auto started = std::chrono::steady_clock::now();
  const harness::result dumped = harness::run(d);
  EXPECT_FALSE(dumped.timed_out) << dumped.out;
  EXPECT_EQ(dumped.status, 1) << dumped.out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

// With standard input closed the station file opens as descriptor 0.
TEST_F(NscinfoApplet, ReadsAFileOpenedAsDescriptorZero) {
  const std::string good = file("z.nsc", "[address]\nip port=0x10\n");
  const std::string out = dir_ + "/out.txt";
  // sh closes descriptor 0 with 0<&- before exec, so the lowest free descriptor, which open()
  // hands out, is 0. Inside the script $0, $1 and $2 are the applet path, the station file and the
  // output file.
  const std::string command = "sh -c 'exec \"$0\" nscinfo \"$1\" 0<&- >\"$2\" 2>&1' '" + harness::zavez_path() +
                              "' '" + good + "' '" + out + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::string text = harness::read_file(out);
  EXPECT_NE(text.find("v[address] <ip port>=<00000010H(16)>"), std::string::npos) << text;
  // The handle check text printed for a missing file in
  // UnreadableFileFailsTheRunAndTheRestIsPrinted must not appear when the handle is 0.
  EXPECT_EQ(text.find("s_handle"), std::string::npos) << text;
}

}  // namespace
