// asfcapture: records a Windows Media multicast station into an ASF file:
// the header of the chosen format from the station's NSC file, then the data
// packets of every datagram carrying that format's key.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/consumer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/nsc.h"
#include "source.zqapi/option.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream.h"
#include "source/break.h"

namespace {

constexpr const char *def_usage =
    "Usage: %s [<source url>] [-nsc <nsc path>] [-format <index>] [-f <capture path>] [-debug_level <level>]\n";
// Each datagram starts with an 8-byte head, with the stream id in bytes 4 and 5; only the bytes
// after the head go to the file.
constexpr t_zqapi_size def_head_size = 8;

struct settings {
  // The per-packet messages in take need at least 100000, so by default every packet is reported.
  t_zqapi_int debug_level = 100000;
  const char *nsc = nullptr;
  const char *capture = "capture.wmv";
  t_zqapi_int format = 0;
};

// Shared by take and idle through the consumer context. failed records a short write, and spin
// counts the spinner frames.
struct session {
  const settings *s;
  int fd;
  t_zqapi_uint key;
  bool failed = false;
  unsigned spin = 0;
};

// Returns 1 to keep consuming and 0 to stop. A packet of 8 bytes or fewer is reported but does not
// stop the capture.
t_zqapi_int take(void *context, ts_zqapi_stream *, const ts_zqapi_stream_packet *packet) {
  auto &state = *static_cast<session *>(context);
  if (packet->size < def_head_size + 1) {
    ZQAPI_FAIL("drop few size packet");
    return 1;
  }
  // The id is little-endian, and its top bit is ignored: bytes 0x05 and 0x80 give 0x8005, which
  // masks to 0x0005 and matches key 5.
  const t_zqapi_uint id = static_cast<t_zqapi_uint>(packet->data[4] | packet->data[5] << 8);
  if ((id & 0x7FFF) != state.key) {
    if (state.s->debug_level >= 100000) zqapi_printf("other stream\n");
    return 1;
  }
  const t_zqapi_size size = packet->size - def_head_size;
  const t_zqapi_ssize written = zqapi_write_all(state.fd, packet->data + def_head_size, size);
  if (!ZQAPI_CHECK(written == static_cast<t_zqapi_ssize>(size),
                   "s_write_bytes == ((__t_zqapi_ssize__)(s_packet->size - ((__t_zqapi_size__)8)))")) {
    // A capture with a hole is no capture.
    state.failed = true;
    // Returning 0 ends zqapi_consume_stream; capture then sees failed and removes the partial
    // file.
    return 0;
  }
  if (state.s->debug_level >= 100000) zqapi_printf("packet wrote %d bytes\n", static_cast<int>(written));
  return 1;
}

// Between waits on the stream: a one-character spinner.
t_zqapi_int idle(void *context, ts_zqapi_stream *) {
  auto &state = *static_cast<session *>(context);
  static const char spinner[] = "|/-\\";
  if (state.s->debug_level > 0) {
    // spin modulo 4 picks the frame, and the carriage return puts the next frame over this one.
    // 2^32 is a multiple of 4, so the sequence stays in order when spin wraps.
    const char text[3] = {spinner[state.spin++ % 4], '\r', 0};
    zqapi_puts(text);
  }
  return 1;
}

// Starts the stream before creating the file, writes the NSC header and then the matching packets,
// and returns 0 only if both were whole and renamed into place.
int capture(const char *source, const settings &s, const void *header, t_zqapi_size header_size, t_zqapi_uint key) {
  ts_zqapi_stream *stream = zqapi_open_stream(source);
  if (stream == nullptr || stream->start(stream) != 1) {
    ZQAPI_FAIL("can not start stream");
    if (stream != nullptr) zqapi_close_stream(stream);
    return 1;
  }
  // Written under a temporary name, renamed over the capture path at the end.
  const std::string path = s.capture;
  const std::string temporary = path + ".part";
  // O_EXCL and O_NOFOLLOW make an existing .part file or link under that name an error instead of
  // something written through.
  const int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0644);
  if (!ZQAPI_CHECK(fd != -1, "s_capture_handle != ((__t_zqapi_int__)(-1))")) {
    zqapi_printf("asfcapture: [ERROR] can not create \"%s\" (%s)\n", temporary.c_str(), std::strerror(errno));
    stream->stop(stream);
    zqapi_close_stream(stream);
    return 1;
  }
  int status = 0;
  const t_zqapi_ssize written = zqapi_write_all(fd, header, header_size);
  if (written != static_cast<t_zqapi_ssize>(header_size)) {
    ZQAPI_FAIL("header write error");
    status = 1;
  } else {
    if (s.debug_level > 1) zqapi_printf("header wrote %d bytes\n", static_cast<int>(written));
    session state{&s, fd, key};
    zqapi_consume_stream(stream, ts_zqapi_consumer{&state, take, idle, nullptr, 0});
    // A short write or a stream error fails the capture even though the consumer loop ended
    // normally.
    if (state.failed || zqapi_get_stream_error(stream) != 0) status = 1;
    if (s.debug_level > 99999) zqapi_printf("eos capture\n");
  }
  if (close(fd) != 0) status = 1;
  if (status == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
    zqapi_printf("asfcapture: [ERROR] can not rename \"%s\" to \"%s\" (%s)\n", temporary.c_str(), path.c_str(),
                 std::strerror(errno));
    status = 1;
  }
  // Every failure after the file exists, including a failed rename, removes the temporary.
  if (status != 0) unlink(temporary.c_str());
  stream->stop(stream);
  zqapi_close_stream(stream);
  return status;
}

}  // namespace

int zqasfcapture_main(int argc, char **argv) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (list == nullptr) return 1;
  settings s;
  const ts_zqapi_option options[] = {
      zqapi_option_number("debug_level|debug", s.debug_level, INT_MIN, INT_MAX),
      zqapi_option_text("nsc|nsc_path", s.nsc),
      zqapi_option_text("capture|f", s.capture),
      zqapi_option_number("format|format_index", s.format, 0, INT_MAX),
  };
  const t_zqapi_int read = zqapi_read_options(list, options, "asfcapture");
  // Without -nsc the usage is printed; the exit status is 0 when the options themselves were read
  // and 1 otherwise.
  if (read != 1 || s.nsc == nullptr) {
    zqapi_printf(def_usage, zqapi_argument_program_name(list));
    zqapi_close_argument(list);
    return read == 1 ? 0 : 1;
  }
  int status = 1;
  char *from_nsc = nullptr;
  const char *source = zqapi_notouch_argument(list, 0);
  // Without a bare source argument the address comes from the NSC file. from_nsc owns that string
  // and is freed at the end; it is still null when a source was given.
  if (source == nullptr) source = from_nsc = zqapi_nsc_get_ip(s.nsc);
  if (ZQAPI_CHECK(source != nullptr, "s_source != ((char *)0)")) {
    if (s.debug_level > 0) zqapi_printf("stream source from %s\n", source);
    t_zqapi_size size = 0;
    t_zqapi_uint key = 0;
    void *header = zqapi_nsc_get_format_ex(s.nsc, s.format, &size, &key, 0);
    if (ZQAPI_CHECK(header != nullptr, "s_format != ((void *)0)")) {
      // The key is masked to 15 bits, the same width take compares.
      status = capture(source, s, header, size, key & 0x7FFF);
      std::free(header);
    }
  }
  std::free(from_nsc);
  zqapi_close_argument(list);
  return status;
}
