// asfcast: re-sends ASF files (any stream URL) as a Windows Media multicast
// station would, paced by the packets' send times.
#include <climits>
#include <cstdint>
#include <string>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/asfcast.h"
#include "source.zqapi/consumer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/option.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream.h"
#include "source/break.h"

namespace {

constexpr const char *def_usage =
    "Usage: %s <asf file> [<asf file> [...]] [-target <address>[:<port>] [-port <port>]] [-nsc <nsc path>] "
    "[-format <index>] [-loop [<count>]] [-bind <bind address>[:<port>]] [-ttl <value>] [-debug_level <level>]\n";
// The number of empty pushes sent after a cast opens and before it closes. The loop stops early
// once the global break is set.
constexpr int def_markers = 4;

struct settings {
  t_zqapi_int debug_level = 100000;
  const char *bind = nullptr;
  const char *nsc = nullptr;
  t_zqapi_int format = 0;
  const char *target = nullptr;
  t_zqapi_int port = 0;
  // Also accepts a count from 1 to 2^31.
  t_zqapi_int64 loop = 1;  // passes; -1 = for ever
  t_zqapi_int ttl = -1;
};

struct session {
  const settings *s;
  // Created lazily by feed on the first packet, so a source that yields nothing never opens a
  // cast.
  ts_zqapi_asfcast *cast = nullptr;
  bool failed = false;
  t_zqapi_uint64 read = 0;  // bytes the stream gave
};

void markers(ts_zqapi_asfcast *cast) {
  for (int k = 0; k < def_markers && corvex_get_global_break() == 0; ++k) cast->push(cast, nullptr, 0);
}

// Returns false only when the cast cannot be opened. A bad NSC, format or target is reported but
// the cast is still used. The markers go out after state.cast is set and before any data.
bool setup(session &state) {
  const settings &s = *state.s;
  ts_zqapi_asfcast *cast = zqapi_open_asfcast();
  if (!ZQAPI_CHECK(cast != nullptr, "s_asfcast != ((struct ts_zqapi_asfcast *)0)")) return false;
  cast->debug_level = s.debug_level;
  if (s.bind != nullptr) {
    // "address[:port]"
    std::string address = s.bind;
    t_zqapi_int port = -1;
    const std::size_t colon = address.rfind(':');
    if (colon != std::string::npos && address.find(':') == colon) {
      // The digits were checked in zqasfcast_main, so this conversion gets a number no larger than
      // 65535.
      port = static_cast<t_zqapi_int>(std::stol(address.substr(colon + 1)));
      address.erase(colon);
    }
    cast->bind(cast, address.c_str(), port);
  }
  cast->ttl = s.ttl;
  if (s.nsc != nullptr && cast->set_nsc_path(cast, s.nsc, s.format) != 1) ZQAPI_FAIL("invalid nsc or format_index");
  if (s.target != nullptr && cast->set_target(cast, s.target, s.port) != 1) ZQAPI_FAIL("invalid target or port");
  state.cast = cast;
  markers(cast);
  return true;
}

// A push result of 1 continues and 0 stops quietly. A negative result stops and marks the file
// failed. Bytes are counted before setup, so read reflects the stream even when setup fails.
t_zqapi_int feed(void *context, ts_zqapi_stream *, const ts_zqapi_stream_packet *packet) {
  auto &state = *static_cast<session *>(context);
  state.read += packet->size;
  if (state.cast == nullptr && !setup(state)) {
    state.failed = true;
    return 0;
  }
  const t_zqapi_int result = state.cast->push(state.cast, packet->data, packet->size);
  if (result == 1) return 1;
  if (result < 0) {
    ZQAPI_FAIL("cast error");
    state.failed = true;
  }
  return 0;
}

// 1 when the file was cast whole.
t_zqapi_int cast_one(const char *url, const settings &s, t_zqapi_uint64 &read) {
  // Each file gets its own cast, closed after the closing markers.
  zqapi_printf("cast \"\33[1;32m%s\33[0m\"\n", url);
  ts_zqapi_stream *stream = zqapi_open_stream(url);
  if (stream == nullptr || stream->start(stream) != 1) {
    ZQAPI_FAIL("can not start stream");
    if (stream != nullptr) zqapi_close_stream(stream);
    return 0;
  }
  session state{&s};
  const t_zqapi_int end = zqapi_consume_stream(stream, ts_zqapi_consumer{&state, feed, nullptr, nullptr, 0});
  read += state.read;
  if (state.cast != nullptr) {
    markers(state.cast);
    zqapi_close_asfcast(state.cast);
  }
  // Whole only when the consumer reached its end, nothing failed and the stream reports no error.
  const bool ok = end == def_zqapi_consume_end && !state.failed && zqapi_get_stream_error(stream) == 0;
  stream->stop(stream);
  zqapi_close_stream(stream);
  return ok ? 1 : 0;
}

}  // namespace

int zqasfcast_main(int argc, char **argv) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (list == nullptr) return 1;
  settings s;
  const ts_zqapi_option options[] = {
      zqapi_option_number("debug_level|debug", s.debug_level, INT_MIN, INT_MAX),
      zqapi_option_text("bind", s.bind),
      zqapi_option_text("nsc|nsc_path", s.nsc),
      zqapi_option_number("format|format_index", s.format, 0, INT_MAX),
      zqapi_option_text("target|target_address", s.target),
      zqapi_option_number("port|target_port", s.port, 0, 65535),
      zqapi_option_optional_number("loop", s.loop, 1, 1LL << 31, -1),
      zqapi_option_number("ttl", s.ttl, -1, 255),
  };
  const t_zqapi_int read = zqapi_read_options(list, options, "asfcast");
  if (read == 1 && s.bind != nullptr) {
    // A bind port, when given, is a port.
    const std::string bind = s.bind;
    const std::size_t colon = bind.rfind(':');
    if (colon != std::string::npos && bind.find(':') == colon) {
      const std::string port = bind.substr(colon + 1);
      // At most five digits keeps stol in range before the comparison. "host:" (empty) and
      // "host:70000" are both rejected.
      if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
          std::stol(port) > 65535) {
        zqapi_printf("asfcast: [ERROR] invalid -bind \"%s\" (an address and a port from 0 to 65535)\n", s.bind);
        zqapi_printf(def_usage, zqapi_argument_program_name(list));
        zqapi_close_argument(list);
        return 1;
      }
    }
  }
  // At least one input URL is required; a bare invocation prints the usage with status 0.
  if (read != 1 || zqapi_notouch_argument(list, 0) == nullptr) {
    zqapi_printf(def_usage, zqapi_argument_program_name(list));
    zqapi_close_argument(list);
    return read == 1 ? 0 : 1;
  }
  // A file that fails ends the repetitions once its pass is done.
  const int status = zqapi_run_input_passes(zqapi_notouch_arguments(list), s.loop, true, [&](const char *url) {
    t_zqapi_uint64 read = 0;
    const bool ok = cast_one(url, s, read) == 1;
    // The first field is set when the file was not cast whole; the second records whether the
    // stream gave any bytes.
    return ts_zqapi_input_result{!ok, read != 0, false};
  });
  zqapi_close_argument(list);
  return status;
}
