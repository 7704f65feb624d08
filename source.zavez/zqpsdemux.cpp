// psdemux: runs the program stream demultiplexer over whole files (or any
// URL); the analysis output is the demultiplexer's own messages.
#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/consumer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/option.h"
#include "source.zqapi/ps.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream.h"
#include "source.zqapi/vt.h"
#include "source/break.h"

namespace {

constexpr const char *def_usage = "Usage: %s <file> [<file>...]\n";

// Frees every packet the demultiplexer has ready. Only its printed messages matter here, so the
// packets themselves are dropped.
void drain(ts_zqapi_ps *ps) {
  while (ts_zqapi_ps_packet *packet = ps->get_packet(ps)) ps->free_packet(packet);
}

struct psdemux_run {
  ts_zqapi_ps *ps;
  t_zqapi_uint64 read;  // bytes the stream gave
};

// Called for each chunk the stream delivers. It counts the bytes, feeds them to the demultiplexer
// and drains it at once so packets do not pile up. A rejected push goes to ZQAPI_FAIL while the
// callback still returns 1.
t_zqapi_int push_chunk(void *context, ts_zqapi_stream *, const ts_zqapi_stream_packet *packet) {
  auto *run = static_cast<psdemux_run *>(context);
  run->read += packet->size;
  if (run->ps->push(run->ps, packet->data, packet->size) != 1) ZQAPI_FAIL("ps demux error");
  drain(run->ps);
  return 1;
}

// 1 when the input was opened and read to its end.
t_zqapi_int demux_one(const char *name, ts_zqapi_vt *keys, t_zqapi_uint64 &read) {
  ts_zqapi_stream *stream = zqapi_open_input_stream("file", name);
  if (stream == nullptr) return 0;
  t_zqapi_int ok = 1;
  ts_zqapi_ps *ps = zqapi_open_ps();
  if (ZQAPI_CHECK(ps != nullptr, "s_ps != ((struct ts_zqapi_ps *)0)")) {
    // A high verbosity makes the demultiplexer print its analysis, which is this command's whole
    // output.
    ps->verbosity = 100000;
    psdemux_run run{ps, 0};
    zqapi_consume_stream(stream, ts_zqapi_consumer{&run, push_chunk, nullptr, keys, def_zqapi_consume_quit_key});
    read += run.read;
    // After the stream ends, any packets still held are drained before the demultiplexer closes.
    drain(ps);
    zqapi_close_ps(ps);
  } else {
    ok = 0;
  }
  // A stream error makes the result 0 even when the demultiplexer ran.
  if (zqapi_get_stream_error(stream) != 0) ok = 0;
  stream->stop(stream);
  zqapi_close_stream(stream);
  zqapi_puts("\n");
  return ok;
}

}  // namespace

int zqpsdemux_main(int argc, char **argv) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (list == nullptr) return 1;
  bool loop = false;
  const ts_zqapi_option options[] = {zqapi_option_flag("loop", loop)};
  if (zqapi_read_options(list, options, "psdemux") != 1 || zqapi_notouch_argument(list, 0) == nullptr) {
    zqapi_printf(def_usage, zqapi_argument_program_name(list));
    zqapi_close_argument(list);
    return 1;
  }
  ts_zqapi_vt *keys = zqapi_open_vt(0);
  // With -loop the pass count is -1, otherwise one pass. Each input reports whether it failed and
  // whether it gave any byte.
  const int status = zqapi_run_input_passes(zqapi_notouch_arguments(list), loop ? -1 : 1, false, [&](const char *name) {
    t_zqapi_uint64 read = 0;
    const bool ok = demux_one(name, keys, read) == 1;
    return ts_zqapi_input_result{!ok, read != 0, false};
  });
  if (keys != nullptr) zqapi_close_vt(keys);
  zqapi_close_argument(list);
  return status;
}
