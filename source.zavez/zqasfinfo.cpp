// asfinfo (also asfdemux): runs the ASF parser over each URL and lists its
// data packets, or with -payload every payload once the preroll is buffered.
#include <climits>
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

constexpr const char *def_usage = "Usage: %s <url> [<url>...] [-loop] [-payload] [-debug_level <level>]\n";

struct settings {
  t_zqapi_int debug_level = 10000;
  t_zqapi_int64 loop = 1;  // passes over the list; -1 = until interrupted
  // -payload switches drain from listing packets to listing payloads.
  bool payload = false;
};

// failed stays set once any push or demux goes wrong, even when feed keeps consuming.
struct session {
  ts_zqapi_asf *asf;
  const settings *s;
  bool failed = false;
};

void print_packet(ts_zqapi_asf *asf, const ts_zqapi_asf_data_packet *p, bool payload_form) {
  // Bit 0x01 of the length type flags selects the multiple-payload label.
  const bool multiple = (p->length_type_flags & 0x01) != 0;
  const unsigned long passed =
      asf->data_object != nullptr ? static_cast<unsigned long>(asf->data_object->packets_passed) : 0;
  // The two forms differ only in layout: the payload count is padded to two digits, and
  // "MultiPayload " has a space so that it lines up with "SinglePayload".
  if (payload_form) {
    zqapi_printf("asf: [MESSAGE] packet \33[1;37m%4lu\33[0m (payload=%4lu(%lu), padding=%4lu, remain packet=%d, "
                 "\33[1;32m%s\33[0m, %lu, sendtime=%lums)\n",
                 static_cast<unsigned long>(p->packet_length), static_cast<unsigned long>(p->payload_data_size),
                 static_cast<unsigned long>(p->number_of_payloads), static_cast<unsigned long>(p->padding_length),
                 asf->data_packet_count, multiple ? "MultiPayload" : "SinglePayload", passed,
                 static_cast<unsigned long>(p->send_time));
  } else {
    zqapi_printf("asf: [MESSAGE] packet \33[1;37m%4lu\33[0m (payload=%4lu(%2lu), padding=%4lu, remain packet=%d, "
                 "\33[1;32m%s\33[0m, %lu, sendtime=%lums)\n",
                 static_cast<unsigned long>(p->packet_length), static_cast<unsigned long>(p->payload_data_size),
                 static_cast<unsigned long>(p->number_of_payloads), static_cast<unsigned long>(p->padding_length),
                 asf->data_packet_count, multiple ? "MultiPayload " : "SinglePayload", passed,
                 static_cast<unsigned long>(p->send_time));
  }
}

void drain(session &s) {
  ts_zqapi_asf *asf = s.asf;
  // Packet form: each ready data packet is printed and freed at once.
  if (!s.s->payload) {
    while (ts_zqapi_asf_data_packet *p = asf->get_data_packet(asf)) {
      print_packet(asf, p, false);
      asf->free_data_packet(p);
    }
    return;
  }
  while (ts_zqapi_asf_payload *pl = asf->get_payload(asf)) {
    // In payload form the packet line is printed once, above its first payload (index 0).
    if (pl->index == 0) print_packet(asf, pl->data_packet, true);
    // SN is shown as two hex digits and PTS as eight.
    zqapi_printf("\tID=%lu, SN=%02lXH(key=%d), MON=%lu, PTS=%08lXH, PS=%lu\n", static_cast<unsigned long>(pl->index),
                 static_cast<unsigned long>(pl->stream_number), pl->key_frame,
                 static_cast<unsigned long>(pl->media_object_number), static_cast<unsigned long>(pl->presentation_time),
                 static_cast<unsigned long>(pl->payload_data_length));
  }
}

t_zqapi_int feed(void *context, ts_zqapi_stream *, const ts_zqapi_stream_packet *packet) {
  auto &s = *static_cast<session *>(context);
  ts_zqapi_asf *asf = s.asf;
  if (asf->push(asf, packet->data, packet->size) != 1) {
    ZQAPI_FAIL("push error");
    s.failed = true;
    return 0;
  }
  const t_zqapi_int result = asf->demux(asf);
  // A demux error marks the input failed. Reading goes on only if the Data Object was reached, so
  // the packets after a dropped one are still listed.
  if (result != 0 && result != 1) {
    ZQAPI_FAIL("demux error");
    s.failed = true;
    // A dropped packet leaves the parser ready for the next one; a broken
    // header, or something else where the Data Object belongs, does not.
    if (asf->data_object == nullptr) return 0;
  }
  drain(s);
  return 1;
}

// 1 when the input was read whole without a broken header or dropped packet.
t_zqapi_int info_one(const char *url, const settings &s, ts_zqapi_vt *keys) {
  // Opened as a "url" input, so any stream URL is accepted, unlike asfheader.
  ts_zqapi_stream *stream = zqapi_open_input_stream("url", url);
  if (stream == nullptr) return 0;
  t_zqapi_int ok = 0;
  session state{zqapi_open_asf(), &s};
  if (ZQAPI_CHECK(state.asf != nullptr, "s_asf != ((struct ts_zqapi_asf *)0)")) {
    state.asf->config.debug_level = s.debug_level;
    const t_zqapi_int end =
        zqapi_consume_stream(stream, ts_zqapi_consumer{&state, feed, nullptr, keys, def_zqapi_consume_quit_key});
    // The input is over: what the preroll still holds back comes out now.
    zqapi_asf_end_of_input(state.asf);
    drain(state);
    if (state.asf->header_object == nullptr && !state.failed) ZQAPI_FAIL("no asf header");
    // Every condition must hold: consumption reached its end, no push or demux failure, a header
    // was parsed, and neither the parser nor the stream reports an error.
    ok = end == def_zqapi_consume_end && !state.failed && state.asf->header_object != nullptr &&
                 state.asf->error == 0 && zqapi_get_stream_error(stream) == 0
             ? 1
             : 0;
    zqapi_close_asf(state.asf);
  }
  stream->stop(stream);
  zqapi_close_stream(stream);
  return ok;
}

}  // namespace

int zqasfinfo_main(int argc, char **argv) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (list == nullptr) return 1;
  settings s;
  const ts_zqapi_option options[] = {
      zqapi_option_number("debug_level", s.debug_level, INT_MIN, INT_MAX),
      zqapi_option_optional_number("loop", s.loop, 1, 1LL << 31, -1),
      zqapi_option_flag("payload", s.payload),
  };
  const t_zqapi_int read = zqapi_read_options(list, options, "asfinfo");
  if (read != 1 || zqapi_notouch_argument(list, 0) == nullptr) {
    zqapi_printf(def_usage, zqapi_argument_program_name(list));
    zqapi_close_argument(list);
    return read == 1 ? 0 : 1;
  }
  // A single key reader serves every input and pass, and is closed only after all of them.
  ts_zqapi_vt *keys = zqapi_open_vt(0);
  const int status = zqapi_run_input_passes(zqapi_notouch_arguments(list), s.loop, false, [&](const char *url) {
    const bool ok = info_one(url, s, keys) == 1;
    // The first field is set when the input did not pass info_one's checks, and the second when it
    // did.
    return ts_zqapi_input_result{!ok, ok, false};
  });
  if (keys != nullptr) zqapi_close_vt(keys);
  zqapi_close_argument(list);
  return status;
}
