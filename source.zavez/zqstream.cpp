// stream: reads URLs through the stream engine and prints one line per packet.
#include <climits>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/consumer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/option.h"
#include "source.zqapi/plugin.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream.h"
#include "source.zqapi/stream_plugin.h"
#include "source.zqapi/vt.h"
#include "source/break.h"

namespace {

constexpr const char *def_usage =
    "Usage: %s <uri> [<uri>...] [-offset <offset>] [-loop] [-ext] [-debug_level <level>]\n";

struct stream_settings {
  t_zqapi_int debug_level = 10000;
  t_zqapi_uint64 offset = 0;
  std::vector<const char *> source;  // the stream's four source parameters
  bool extension = false;
  bool loop = false;
  // Play speed for sources that can change it (an index plays fast forward
  // or backward); 0 leaves the source at its own pace.
  t_zqapi_int scale = 0;
};

t_zqapi_int print_packet(void *context, ts_zqapi_stream *stream, const ts_zqapi_stream_packet *packet) {
  ++*static_cast<t_zqapi_uint64 *>(context);
  zqapi_printf("s=%5lu, rp=%4lu, off=%llu/%llu/%llu, ct=%08lXH, ci=%08lXH, seq=%lu, ts=%08lXH(%lu.%03lu sec)\n",
               static_cast<unsigned long>(packet->size), static_cast<unsigned long>(stream->get_packet_count(stream)),
               static_cast<unsigned long long>(packet->offset),
               static_cast<unsigned long long>(stream->get_offset(stream)),
               static_cast<unsigned long long>(stream->get_total_size(stream)),
               static_cast<unsigned long>(packet->content_type), static_cast<unsigned long>(packet->content_index),
               static_cast<unsigned long>(packet->sequence),
               static_cast<unsigned long>(packet->time_stamp & 0xffffffffU),
               static_cast<unsigned long>(packet->time_stamp / 90000),
               static_cast<unsigned long>((packet->time_stamp / 90) % 1000));
  return 1;
}

// Returns 1 when the URL was read to its end, 0 when it failed; counts the
// packets printed in packets.
t_zqapi_int play(const char *url, const stream_settings &options, t_zqapi_uint64 &packets) {
  // Without the plug-in the URL is still read, by the engine's own sources.
  ts_zqapi_plugin_inbr *inbr = nullptr;
  if (options.extension) {
    inbr = zqapi_open_std_plugin<ts_zqapi_plugin_inbr>(nullptr, "inbr", 0);
    if (inbr == nullptr) ZQAPI_FAIL("s_plugin_inbr != ((struct ts_zqapi_plugin_inbr *)0)");
  }
  ts_zqapi_stream *stream = zqapi_open_stream(url);
  if (!ZQAPI_CHECK(stream != nullptr, "s_stream != ((struct ts_zqapi_stream *)0)")) {
    if (inbr != nullptr) zqapi_close_plugin(inbr);
    return 0;
  }
  stream->debug_level = options.debug_level;
  for (std::size_t i = 0; i < options.source.size(); ++i) stream->source[i] = options.source[i];
  if (inbr != nullptr) zqapi_add_inbr_user_service(stream, inbr);
  if (options.offset > 0) zqapi_set_stream_offset(stream, options.offset);
  t_zqapi_int ok = 1;
  if (stream->start(stream) != 1) {
    ZQAPI_FAIL("can not start stream");
    ok = 0;
  } else if (options.scale != 0 && stream->scale(stream, options.scale, nullptr) != 1) {
    ZQAPI_FAIL("can not scale stream");
    ok = 0;
    stream->stop(stream);
  } else {
    ts_zqapi_vt *keys = zqapi_open_vt(0);
    const ts_zqapi_consumer consumer{&packets, print_packet, nullptr, keys,
                                     def_zqapi_consume_quit_key | def_zqapi_consume_pause_key};
    zqapi_consume_stream(stream, consumer);
    if (keys != nullptr) zqapi_close_vt(keys);
    if (zqapi_get_stream_error(stream) != 0) ok = 0;
    stream->stop(stream);
  }
  // The plug-in's service thread ends with the stream, before its code goes.
  zqapi_close_stream(stream);
  zqapi_puts("EOS\n");
  if (inbr != nullptr) zqapi_close_plugin(inbr);
  return ok;
}

}  // namespace

int zqstream_main(int argc, char **argv) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (list == nullptr) return 1;
  stream_settings options;
  const ts_zqapi_option rows[] = {
      zqapi_option_number("debug_level", options.debug_level, INT_MIN, INT_MAX),
      zqapi_option_number("offset", options.offset, 0, INT64_MAX),
      zqapi_option_flag("extension|ext", options.extension),
      zqapi_option_flag("loop", options.loop),
      zqapi_option_texts("source|src|s", options.source, 4),
      zqapi_option_number("scale", options.scale, -64, 64),
  };
  if (zqapi_read_options(list, rows, "stream") != 1) {
    zqapi_printf(def_usage, zqapi_argument_program_name(list));
    zqapi_close_argument(list);
    return 1;
  }

  int status = 0;
  t_zqapi_int processed = 0;
  do {
    t_zqapi_int pass = 0;
    t_zqapi_uint64 packets = 0;
    for (t_zqapi_int index = 0; corvex_get_global_break() == 0; ++index) {
      const char *url = zqapi_notouch_argument(list, index);
      if (url == nullptr) break;
      ++processed;
      ++pass;
      if (play(url, options, packets) != 1) status = 1;
    }
    if (pass == 0) break;
    // A pass that delivered nothing (every URL failed, or all are empty)
    // must not turn into a busy loop.
    if (options.loop && packets == 0) corvex_sleep_ms(1000);
  } while (options.loop && corvex_get_global_break() == 0);
  if (processed == 0) zqapi_printf(def_usage, zqapi_argument_program_name(list));
  zqapi_close_argument(list);
  return status;
}
