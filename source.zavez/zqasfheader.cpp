// asfheader: feeds each file to the ASF parser until its Header Object is
// parsed; the parser prints every header field on the way.
#include <cstdint>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/asf.h"
#include "source.zqapi/consumer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/option.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream.h"
#include "source.zqapi/vt.h"
#include "source/break.h"

namespace {

constexpr const char *def_usage = "Usage: %s <file> [<file>...]\n";
// The parser prints the header fields at this debug level.
constexpr t_zqapi_int def_debug_level = 10000;

struct session {
  ts_zqapi_asf *asf;
  bool failed = false;
};

// Returns 0 once header_object exists, which ends consumption after the first packets. A demux
// result other than 0 or 1 is an error only while no header has been parsed.
t_zqapi_int feed(void *context, ts_zqapi_stream *, const ts_zqapi_stream_packet *packet) {
  auto &s = *static_cast<session *>(context);
  ts_zqapi_asf *asf = s.asf;
  if (asf->push(asf, packet->data, packet->size) != 1) {
    ZQAPI_FAIL("push error");
    s.failed = true;
    return 0;
  }
  const t_zqapi_int result = asf->demux(asf);
  if (result != 0 && result != 1 && asf->header_object == nullptr) {
    ZQAPI_FAIL("demux error");
    s.failed = true;
    return 0;
  }
  // Packets are not this applet's business.
  while (ts_zqapi_asf_data_packet *p = asf->get_data_packet(asf)) asf->free_data_packet(p);
  return asf->header_object == nullptr ? 1 : 0;
}

// 1 when the file's header was parsed.
t_zqapi_int header_one(const char *name, ts_zqapi_vt *keys) {
  // Opened as a file input, so only local paths are read. Pressing the quit key through keys ends
  // the wait early.
  ts_zqapi_stream *stream = zqapi_open_input_stream("file", name);
  if (stream == nullptr) return 0;
  t_zqapi_int ok = 0;
  session state{zqapi_open_asf()};
  if (ZQAPI_CHECK(state.asf != nullptr, "s_asf != ((struct ts_zqapi_asf *)0)")) {
    state.asf->config.debug_level = def_debug_level;
    zqapi_consume_stream(stream, ts_zqapi_consumer{&state, feed, nullptr, keys, def_zqapi_consume_quit_key});
    if (state.asf->header_object == nullptr && !state.failed) ZQAPI_FAIL("no asf header");
    // ok needs both a parsed header and no push or demux failure.
    ok = state.asf->header_object != nullptr && !state.failed ? 1 : 0;
    zqapi_close_asf(state.asf);
  }
  stream->stop(stream);
  zqapi_close_stream(stream);
  return ok;
}

}  // namespace

int zqasfheader_main(int argc, char **argv) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (list == nullptr) return 1;
  t_zqapi_int64 loop = 1;  // passes over the list; -1 = until interrupted
  const ts_zqapi_option options[] = {zqapi_option_optional_number("loop", loop, 1, 1LL << 31, -1)};
  const t_zqapi_int read = zqapi_read_options(list, options, "asfheader");
  if (read != 1 || zqapi_notouch_argument(list, 0) == nullptr) {
    zqapi_printf(def_usage, zqapi_argument_program_name(list));
    zqapi_close_argument(list);
    return read == 1 ? 0 : 1;
  }
  ts_zqapi_vt *keys = zqapi_open_vt(0);
  const int status = zqapi_run_input_passes(zqapi_notouch_arguments(list), loop, false, [&](const char *name) {
    const bool ok = header_one(name, keys) == 1;
    // The first field is set when no header was parsed, and the second when one was.
    return ts_zqapi_input_result{!ok, ok, false};
  });
  if (keys != nullptr) zqapi_close_vt(keys);
  zqapi_close_argument(list);
  return status;
}
