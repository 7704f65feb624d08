/*
 * Connects a stream to an applet's callbacks. zqapi_open_input_stream announces, opens and starts
 * one input. zqapi_consume_stream then loops over the started stream: it hands each packet to the
 * packet callback, waits for the stream or a key when no packet is ready, and sends keys through
 * consumer_key. zqapi_run_input_passes drives the per-input work of `-loop` around all of this, so
 * the flags "q" raises (the global break) end the consume loop and the passes alike.
 */
#include "source.zqapi/consumer.h"

#include <cstdint>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream.h"
#include "source.zqapi/vt.h"
#include "source/break.h"

namespace {

constexpr std::int64_t def_key_look_ms = 100;

// "q" and "p" are acted on only when their bit is set in key_flags. Any other key, or "q"/"p"
// without their bit, goes to the applet's key callback when there is one. The pause toggle goes by
// stream->paused, so each "p" flips the state.
void consumer_key(ts_zqapi_stream *stream, const ts_zqapi_consumer &consumer, char key) {
  if (key == 'q' && (consumer.key_flags & def_zqapi_consume_quit_key) != 0) {
    corvex_set_global_break(1);
  } else if (key == 'p' && (consumer.key_flags & def_zqapi_consume_pause_key) != 0) {
    if (stream->paused == 0) {
      stream->pause(stream, nullptr);
      zqapi_puts("pause\n");
    } else {
      stream->resume(stream);
      zqapi_puts("resume\n");
    }
  } else if (consumer.key != nullptr) {
    consumer.key(consumer.context, stream, key);
  }
}

}  // namespace

// The name is printed before the open is tried, so an input that fails to open still shows which
// name it was.
ts_zqapi_stream *zqapi_open_input_stream(const char *label, const char *name, t_zqapi_int read_size, bool in_caller) {
  zqapi_printf("%s: \"\33[1;32m%s\33[0m\"\n", label, name);
  ts_zqapi_stream *stream = zqapi_open_stream(name);
  if (!ZQAPI_CHECK(stream != nullptr, "s_stream != ((struct ts_zqapi_stream *)0)")) return nullptr;
  // Set before the start because the start begins reading; a read_size of 0 or less keeps the
  // stream's own packet size.
  if (read_size > 0) stream->packet_size = read_size;
  // Only a start result of exactly 1 counts as success; on any other result the opened stream is
  // closed here, so the caller never owns a half-started stream.
  if ((in_caller ? zqapi_stream_start_in_caller(stream) : stream->start(stream)) != 1) {
    ZQAPI_FAIL("can not open stream");
    zqapi_close_stream(stream);
    return nullptr;
  }
  return stream;
}

t_zqapi_int zqapi_consume_stream(ts_zqapi_stream *stream, const ts_zqapi_consumer &consumer) {
  // With no stream or no packet callback there is nothing to run, and the call reports a stop
  // rather than an end.
  if (stream == nullptr || consumer.packet == nullptr) return def_zqapi_consume_stopped;
  std::int64_t keys_seen_at = corvex_monotonic_ms();
  // The break flag is tested before the end of stream on every turn, so a break wins even at the
  // end of the input.
  while (true) {
    if (corvex_get_global_break() != 0) return def_zqapi_consume_break;
    if (stream->check_eos(stream) == 1) return def_zqapi_consume_end;
    if (ts_zqapi_stream_packet *packet = stream->get_packet(stream)) {
      const t_zqapi_int go_on = consumer.packet(consumer.context, stream, packet);
      // def_zqapi_consume_packet_kept is 2, which is above 0, so a kept packet is not freed yet
      // the loop goes on.
      if (go_on != def_zqapi_consume_packet_kept) stream->free_packet(stream, packet);
      if (go_on <= 0) return def_zqapi_consume_stopped;
      // A source that always has a packet (a file read on demand) never lets
      // the loop wait, so the keys are also looked at while packets flow.
      if (consumer.keys != nullptr && corvex_monotonic_ms() - keys_seen_at >= def_key_look_ms) {
        keys_seen_at = corvex_monotonic_ms();
        t_zqapi_size length = 0;
        const char *key = zqapi_get_vt(consumer.keys, &length, 0);
        if (key != nullptr && length != 0) consumer_key(stream, consumer, key[0]);
      }
      continue;
    }
    // The engine's wait reads a key for every kind of source, threaded or
    // direct, so "q" is seen even while a direct source has nothing to give.
    const char key = zqapi_wait_stream_or_key(stream, consumer.keys);
    if (key != 0) consumer_key(stream, consumer, key);
    // Idle runs only after a wait that gave no packet; its result of 0 or less stops the loop as a
    // callback stop.
    if (consumer.idle != nullptr && consumer.idle(consumer.context, stream) <= 0) return def_zqapi_consume_stopped;
  }
}

int zqapi_run_input_passes(std::span<const char *const> inputs, t_zqapi_int64 loop, bool failure_ends_passes,
                           const std::function<ts_zqapi_input_result(const char *)> &each) {
  int status = 0;
  // A negative loop never ends by count; the break flag is tested before every pass and again
  // before every input.
  for (t_zqapi_int64 pass = 0; (loop < 0 || pass < loop) && corvex_get_global_break() == 0; ++pass) {
    bool read = false, failed = false;
    for (const char *input : inputs) {
      if (corvex_get_global_break() != 0) break;
      const ts_zqapi_input_result result = each(input);
      read = read || result.read;
      failed = failed || result.failed;
      // A stop ends everything at once and reports 1 if any input failed in this pass or an
      // earlier one.
      if (result.stop) return failed || status != 0 ? 1 : 0;
    }
    // status is sticky: one failed pass makes the whole run return 1, even when later passes
    // succeed.
    if (failed) status = 1;
    if (failed && failure_ends_passes) break;
    // The pause is skipped after the last counted pass. For example, with loop 3 the pass with
    // index 2 gives pass + 1 = 3, which is not below 3, so there is no sleep before returning.
    if (!read && (loop < 0 || pass + 1 < loop)) corvex_sleep_ms(def_zqapi_empty_pass_pause_ms);
  }
  return status;
}
