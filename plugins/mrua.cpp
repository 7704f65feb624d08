// Stand-in decoder.  It accepts everything a player pushes, writes it to a
// sink file (ZQSTUB_MRUA_SINK), runs a 90 kHz clock from the time stamps it
// finds in transport and program streams (held while paused), answers the
// progress getters, and logs every call with its arguments as a JSON line.
//
// Settings (read when the call happens):
//   ZQSTUB_MRUA_BUFFER=<bytes>      decoder buffer; with RATE, a full buffer
//   ZQSTUB_MRUA_RATE=<bytes/s>      makes push wait like the hardware does
//   ZQSTUB_MRUA_FAIL_PUSH_AT=<n>    the n-th push (counting all kinds) fails
//   ZQSTUB_MRUA_CHANNELS=<n>        audio channels that exist (default 2)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <string>

#include "plugins/pts_scanner.h"
#include "plugins/standin.h"
#include "source.zqapi/plugin_interface.h"

namespace {

// Shared by every decoder instance and by the module-level entries; each logged call becomes one
// JSON line.
standin::call_log g_log("mrua");
// Counts initialize calls minus uninitialize calls; the count is only logged, so unbalanced calls
// show up as values other than one.
std::atomic<int> g_initialized{0};

// The names that set_standard and set_multi_standard accept, exposed by index through
// get_standard_name; the first is the standard of each new decoder.
constexpr const char *k_standards[] = {"HDMI_720p60", "HDMI_1080i60", "HDMI_1080i50", "HDMI_720p50",
                                       "NTSC_M",      "PAL_BG",       "480p59",       "576p50"};
// Longest single sleep in wait_for_room and wait_eos, so a changed setting or a passed deadline is
// noticed within 100 ms even without a notify.
constexpr std::int64_t k_slice_ms = 100;

// Monotonic milliseconds, so the clock and the buffer model ignore wall-clock changes; for
// example, 2 s and 500000000 ns give 2500.
std::int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Exact, case-sensitive match against k_standards; null counts as unknown.
bool known_standard(const char *name) {
  if (name == nullptr) return false;
  for (const char *s : k_standards) {
    if (std::strcmp(s, name) == 0) return true;
  }
  return false;
}

// Position of the name in g_zqapi_mrua_connectors, used to index decoder::signals; null or unknown
// names give -1, which both display-signal calls treat as failure.
int connector_index(const char *name) {
  if (name == nullptr) return -1;
  for (std::size_t i = 0; i < std::size(g_zqapi_mrua_connectors); ++i) {
    if (std::strcmp(g_zqapi_mrua_connectors[i], name) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Every control starts at 50; setters store caller values without range checks.
struct picture {
  int contrast = 50, saturation_cb = 50, saturation_cr = 50, brightness = 50, hue = 50;
};

// The engine holds only the ts_zqapi_mrua base, whose function pointers fill_operations sets; of()
// casts back to this type. The clock, buffer, frame and push fields are read and written under
// lock; the simple setters in fill_operations write their fields without it.
struct decoder : ts_zqapi_mrua {
  // Scanning starts as transport stream; apply later switches the kind to match the container
  // given by set_format.
  decoder() : ts_zqapi_mrua{}, scan(pts_scanner::kind::ts) {}
  std::mutex lock;
  // Notified by pause, resume and stop, so waits in wait_for_room and wait_eos re-check at once
  // instead of sleeping out their slice.
  std::condition_variable changed;
  int board = 0;
  // File descriptor of the sink, -1 when ZQSTUB_MRUA_SINK is unset, empty, or failed to open;
  // accepted push and header bytes are appended to it.
  int sink = -1;
  // applied is only recorded. stopped is set by stop and cleared by the next accepted push, and
  // lets wait_eos finish without the clock reaching the last stamp.
  bool applied = false, paused = false, stopped = false;
  t_zqapi_uint video_codec = def_zqapi_mrua_video_none, audio_codec = def_zqapi_mrua_audio_none;
  t_zqapi_uint container = def_zqapi_mrua_container_ts;
  int screen_w = 1280, screen_h = 720;
  int window[4] = {0, 0, 1280, 720};
  picture pic;
  // One set of signal controls per connector, in the order of g_zqapi_mrua_connectors.
  picture signals[std::size(g_zqapi_mrua_connectors)];
  std::string standard = k_standards[0];
  // Counts every consume call, failed and empty ones included, so FAIL_PUSH_AT=3 fails the third
  // push or push_raw whatever its size.
  long long pushes = 0;
  std::uint64_t video_bytes = 0, audio_bytes = 0;
  // Clock: base time stamp at base monotonic time, less the time spent paused.
  bool clock_running = false;
  // last_pts is also what the clock reads while it is not running, before the first stamp or after
  // stop.
  std::uint64_t base_pts = 0, last_pts = 0, last_dts = 0, first_pts = 0;
  // base_ms is the monotonic time at which the clock read base_pts; resume moves it forward by the
  // paused span.
  std::int64_t base_ms = 0, paused_at_ms = 0;
  // Video stamps the clock has not reached yet, in arrival order; settle_locked turns each passed
  // one into a counted frame.
  std::deque<std::uint64_t> pending_frames;
  t_zqapi_uint frames = 0;
  // Buffer model for back-pressure.
  std::uint64_t fill = 0;
  // The time up to which fill has already been drained at the configured rate.
  std::int64_t drained_at_ms = 0;
  // Time of the last accepted payload; wait_eos treats a full second without one as the end of the
  // stream.
  std::int64_t last_push_ms = 0;
  // Splits container bytes into PES events and per-kind byte counts.
  pts_scanner::scanner scan;
  // ASF header bytes collected by push_header, capped at 1 MiB and cleared by stop.
  std::string header;
};
// Valid only for handles made by open_decoder, which are decoder objects.
decoder *of(ts_zqapi_mrua *m) { return static_cast<decoder *>(m); }

// The clock in 90 kHz ticks; the caller holds the lock.
std::uint64_t stc_locked(decoder *d) {
  // Not running: the clock holds at the last stamp seen.
  if (!d->clock_running) return d->last_pts;
  const std::int64_t now = d->paused ? d->paused_at_ms : now_ms();
  // Elapsed milliseconds times 90 ticks; for example base_pts 900000 and 2000 ms later gives
  // 1080000. While paused, time is frozen at paused_at_ms.
  return d->base_pts + static_cast<std::uint64_t>(now - d->base_ms) * 90;
}

// Brings derived state up to now: counts frames whose stamps the clock has passed and drains the
// buffer model. The caller holds the lock; every reader of fill or frames calls this first.
void settle_locked(decoder *d) {
  const std::uint64_t stc = stc_locked(d);
  // Stops at the first stamp still ahead, so a stamp queued behind a later one is counted only
  // when that later one is passed.
  while (!d->pending_frames.empty() && d->pending_frames.front() <= stc) {
    d->pending_frames.pop_front();
    ++d->frames;
  }
  // Drain the buffer at the configured rate while playing.
  const long long rate = standin::env_number("mrua", "RATE", 0);
  const std::int64_t now = now_ms();
  // Without a rate the buffer model holds nothing, so pushes never wait and wait_eos sees an empty
  // buffer.
  if (rate <= 0) {
    d->fill = 0;
  } else if (!d->paused) {
    // Bytes drained since the last mark; for example rate 100000 bytes/s over 250 ms gives 25000.
    const std::uint64_t gone = static_cast<std::uint64_t>(now - d->drained_at_ms) * static_cast<std::uint64_t>(rate) / 1000;
    if (gone > 0) d->fill = gone >= d->fill ? 0 : d->fill - gone;
  }
  // While playing with a rate, the mark moves only once at least a millisecond has passed; paused
  // or without a rate it always follows now, so paused time is never drained later.
  if (d->paused || rate <= 0 || now - d->drained_at_ms >= 1) d->drained_at_ms = now;
}

// Feeds one time stamp into the clock; the caller holds the lock, and events without a PTS change
// nothing.
void see_pes(decoder *d, const pts_scanner::pes_event &e) {
  if (!e.has_pts) return;
  const std::int64_t now = now_ms();
  const std::uint64_t stc = stc_locked(d);
  const std::uint64_t distance = e.pts > stc ? e.pts - stc : stc - e.pts;
  // Start the clock on the first stamp, and again after a jump of over 10 s.
  if (!d->clock_running || distance > 90000ull * 10) {
    d->clock_running = true;
    d->base_pts = e.pts;
    d->first_pts = e.pts;
    d->base_ms = now;
    // Setting paused_at_ms too makes a paused decoder's clock read the new stamp at once.
    d->paused_at_ms = now;
    d->pending_frames.clear();
  }
  d->last_pts = e.pts;
  d->last_dts = e.has_dts ? e.dts : e.pts;
  // Only video stamps become frames; the 4096 cap bounds the queue when the clock never catches
  // up.
  if (e.video && d->pending_frames.size() < 4096) d->pending_frames.push_back(e.pts);
}

// Log body of every STANDIN_SETTER operation.
void log_value(const char *call, long long value) {
  standin::json_line line(call);
  g_log.write(line.num("value", value));
}

// Waits, like a full hardware buffer, until `size` more bytes fit.
void wait_for_room(decoder *d, std::unique_lock<std::mutex> &lock, std::uint64_t size) {
  // Back-pressure needs both BUFFER and RATE above zero; otherwise pushes never wait.
  const long long capacity = standin::env_number("mrua", "BUFFER", 0);
  const long long rate = standin::env_number("mrua", "RATE", 0);
  if (capacity <= 0 || rate <= 0) return;
  const auto cap = static_cast<std::uint64_t>(capacity);
  for (;;) {
    settle_locked(d);
    // Returns while paused so pushes never block then, and on an empty buffer so a single push
    // larger than the capacity still gets through.
    if (d->paused || d->fill == 0 || d->fill + size <= cap) return;
    const std::uint64_t excess = d->fill + size - cap;
    // Sleeps about until the excess drains, plus 1 ms, capped at one slice; for example excess
    // 5000 at 100000 bytes/s waits 51 ms. wait_for releases the lock meanwhile.
    const std::int64_t wait = std::min<std::int64_t>(k_slice_ms, static_cast<std::int64_t>(excess * 1000 / static_cast<std::uint64_t>(rate)) + 1);
    d->changed.wait_for(lock, std::chrono::milliseconds(wait));
  }
}

// Shared body of push and push_raw. raw_kind 1 and 2 count the bytes as video or audio directly;
// any other value scans them as container data for stamps and per-kind counts.
t_zqapi_int consume(decoder *d, const char *call, const void *data, t_zqapi_uint size, int raw_kind) {
  std::unique_lock<std::mutex> lock(d->lock);
  const long long number = ++d->pushes;
  const long long fail_at = standin::env_number("mrua", "FAIL_PUSH_AT", 0);
  const bool fail = fail_at > 0 && number == fail_at;
  // A failed, null or empty push stores nothing but is still counted and logged.
  if (!fail && data != nullptr && size > 0) {
    wait_for_room(d, lock, size);
    // Any accepted data ends the stopped state that stop set.
    d->stopped = false;
    if (d->sink >= 0) standin::write_all(d->sink, data, size);
    d->fill += size;
    d->last_push_ms = now_ms();
    if (raw_kind == 1) {
      d->video_bytes += size;
    } else if (raw_kind == 2) {
      d->audio_bytes += size;
    } else {
      // The scanner callbacks run here, under the lock, so see_pes can touch the clock.
      d->scan.push(
          static_cast<const unsigned char *>(data), size, [d](const pts_scanner::pes_event &e) { see_pes(d, e); },
          [d](std::uint64_t video, std::uint64_t audio) {
            d->video_bytes += video;
            d->audio_bytes += audio;
          });
    }
  }
  // Released before logging, so log output does not hold up the getters.
  lock.unlock();
  standin::json_line line(call);
  g_log.write(line.num("n", number).unum("size", size).num("result", fail ? 0 : 1));
  return fail ? 0 : 1;
}

t_zqapi_int push(ts_zqapi_mrua *m, const void *data, t_zqapi_uint size) { return consume(of(m), "push", data, size, 0); }

// A descriptor's stamps feed the clock directly, before its payload goes through consume as the
// descriptor's stream kind.
t_zqapi_int push_raw(ts_zqapi_mrua *m, const ts_zqapi_mrua_raw_packet *raw, t_zqapi_int, t_zqapi_int) {
  // A null descriptor returns 0 without logging or counting a push.
  if (raw == nullptr) return 0;
  decoder *d = of(m);
  // This lock is released before consume, which takes it again.
  if (raw->pts_flag != 0) {
    std::lock_guard<std::mutex> lock(d->lock);
    pts_scanner::pes_event e;
    // Same kind numbers as consume's raw_kind: 1 video, 2 audio.
    e.video = raw->stream_kind == 1;
    e.audio = raw->stream_kind == 2;
    e.has_pts = true;
    e.pts = zqapi_mrua_raw_pts(raw);
    e.has_dts = raw->dts_flag != 0;
    e.dts = zqapi_mrua_raw_dts(raw);
    see_pes(d, e);
  }
  standin::json_line line("push_raw_descriptor");
  g_log.write(line.unum("kind", raw->stream_kind)
                  .unum("id", raw->stream_id)
                  .unum("pts_flag", raw->pts_flag)
                  .unum("pts", zqapi_mrua_raw_pts(raw))
                  .unum("dts_flag", raw->dts_flag)
                  .unum("dts", zqapi_mrua_raw_dts(raw)));
  return consume(d, "push_raw", raw->data, raw->size, static_cast<int>(raw->stream_kind));
}

// An ASF header is complete once its declared size has arrived.
t_zqapi_int push_header(ts_zqapi_mrua *m, const void *data, t_zqapi_uint size) {
  decoder *d = of(m);
  // 1 means the header is complete or not ASF; def_zqapi_mrua_push_header_more asks for more
  // bytes.
  t_zqapi_int result = 1;
  {
    std::lock_guard<std::mutex> lock(d->lock);
    // A chunk that would take the collected header past 1 MiB is dropped entirely, neither kept
    // nor written to the sink.
    if (data != nullptr && size > 0 && d->header.size() + size <= (1u << 20)) {
      d->header.append(static_cast<const char *>(data), size);
      if (d->sink >= 0) standin::write_all(d->sink, data, size);
    }
    static const unsigned char asf_guid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                               0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    // 24 bytes are the 16-byte GUID plus an 8-byte size. Below that only the bytes so far are
    // compared, so a GUID prefix asks for more; an empty header compares nothing and also asks for
    // more.
    if (d->header.size() < 24) {
      result = std::memcmp(d->header.data(), asf_guid, d->header.size()) == 0 ? def_zqapi_mrua_push_header_more : 1;
    } else if (std::memcmp(d->header.data(), asf_guid, 16) == 0) {
      std::uint64_t declared = 0;
      // The 8-byte little-endian size after the GUID; for example bytes 00 10 00 00 00 00 00 00
      // give 4096.
      for (int i = 7; i >= 0; --i) declared = (declared << 8) | static_cast<unsigned char>(d->header[16 + i]);
      // Asks for more while the declared size exceeds what has arrived and is within 1 MiB; a
      // declared size over 1 MiB ends collection at once. Data not starting with the GUID returns
      // 1.
      result = declared > d->header.size() && declared <= (1u << 20) ? def_zqapi_mrua_push_header_more : 1;
    }
  }
  standin::json_line line("push_header");
  g_log.write(line.unum("size", size).num("result", result));
  return result;
}

// which selects 0 the clock, 1 the clock clamped to the last stamp, 2 the last decode stamp,
// anything else the last PTS; call is unused.
t_zqapi_int get_time(ts_zqapi_mrua *m, const char *call, t_zqapi_uint64 *out, int which) {
  if (out == nullptr) return 0;
  decoder *d = of(m);
  std::lock_guard<std::mutex> lock(d->lock);
  settle_locked(d);
  const std::uint64_t stc = stc_locked(d);
  switch (which) {
    case 0: *out = stc; break;
    // Example: clock 1080000 and last stamp 1000000 give 1000000.
    case 1: *out = std::min(stc, d->last_pts); break;
    case 2: *out = d->last_dts; break;
    default: *out = d->last_pts; break;
  }
  (void)call;
  return 1;
}

// Polls in slices until the stream is done or the deadline passes; negative milliseconds count as
// 0, giving a single check.
t_zqapi_int wait_eos(ts_zqapi_mrua *m, t_zqapi_int milliseconds) {
  decoder *d = of(m);
  std::unique_lock<std::mutex> lock(d->lock);
  const std::int64_t deadline = now_ms() + std::max(0, milliseconds);
  bool done = false;
  for (;;) {
    settle_locked(d);
    const std::uint64_t stc = stc_locked(d);
    // Everything pushed has been played: buffer empty and the clock past the
    // last stamp, or nothing left to time (no stamps, stopped, or a second idle).
    done = d->fill == 0 && !d->paused &&
           (!d->clock_running || stc >= d->last_pts || d->stopped || now_ms() - d->last_push_ms >= 1000);
    // Paused never counts as done, so a paused decoder waits out the whole deadline and returns 0.
    const std::int64_t left = deadline - now_ms();
    if (done || left <= 0) break;
    // Sleeps no longer than the time left or one slice; pause, resume and stop wake it early.
    d->changed.wait_for(lock, std::chrono::milliseconds(std::min(left, k_slice_ms)));
  }
  lock.unlock();
  standin::json_line line("wait_eos");
  g_log.write(line.num("ms", milliseconds).num("result", done ? 1 : 0));
  return done ? 1 : 0;
}

// FAIL_APPLY returns 0 and leaves applied false, but the scanner kind is switched either way.
t_zqapi_int apply(ts_zqapi_mrua *m) {
  decoder *d = of(m);
  const bool fail = standin::env_flag("mrua", "FAIL_APPLY");
  {
    std::lock_guard<std::mutex> lock(d->lock);
    d->applied = !fail;
    // Containers other than ts and ps give kind::other.
    d->scan.set_kind(d->container == def_zqapi_mrua_container_ts   ? pts_scanner::kind::ts
                     : d->container == def_zqapi_mrua_container_ps ? pts_scanner::kind::ps
                                                                   : pts_scanner::kind::other);
  }
  standin::json_line line("apply");
  g_log.write(line.unum("video", d->video_codec).unum("audio", d->audio_codec).unum("container", d->container)
                  .num("result", fail ? 0 : 1));
  return fail ? 0 : 1;
}

// Repeated pause or repeated resume leaves the clock untouched.
void set_paused(decoder *d, bool paused, const char *call) {
  {
    std::lock_guard<std::mutex> lock(d->lock);
    const std::int64_t now = now_ms();
    if (paused && !d->paused) {
      d->paused_at_ms = now;
    } else if (!paused && d->paused) {
      // Example: paused at 5000 ms and resumed at 7000 ms adds 2000 to base_ms, so the clock
      // continues from its paused value.
      d->base_ms += now - d->paused_at_ms;  // the clock did not move meanwhile
      // Restarting the drain mark keeps paused time from being drained afterwards.
      d->drained_at_ms = now;
    }
    d->paused = paused;
  }
  // Wakes pushes and wait_eos after the lock is released.
  d->changed.notify_all();
  standin::json_line line(call);
  g_log.write(line);
}

// Clears clock, buffer, pending frames and header but keeps byte counts, frame count, last stamps
// and push count; black is only logged.
t_zqapi_int stop_decoder(decoder *d, int black, const char *call) {
  {
    std::lock_guard<std::mutex> lock(d->lock);
    d->stopped = true;
    // With the clock stopped, the time getters return last_pts.
    d->clock_running = false;
    d->paused = false;
    d->fill = 0;
    d->pending_frames.clear();
    d->header.clear();
  }
  d->changed.notify_all();
  standin::json_line line(call);
  g_log.write(line.num("black", black));
  return 1;
}

// Setters that only record and log.
#define STANDIN_SETTER(field_name)                                          \
  [](ts_zqapi_mrua *, t_zqapi_int value) -> t_zqapi_int {                   \
    log_value(#field_name, value);                                          \
    return 1;                                                               \
  }
// Like STANDIN_SETTER for text values: the handle is ignored and the value is only logged under
// the field name.
#define STANDIN_TEXT_SETTER(field_name)                                     \
  [](ts_zqapi_mrua *, const char *value) -> t_zqapi_int {                   \
    standin::json_line line(#field_name);                                   \
    g_log.write(line.str("value", value));                                  \
    return 1;                                                               \
  }

// Installs every operation in the base struct; open_decoder runs it before handing out the handle.
// The lambdas capture nothing, so they convert to plain function pointers.
void fill_operations(decoder *d) {
  // The codec is only recorded; apply logs it.
  d->set_video = [](ts_zqapi_mrua *m, t_zqapi_uint codec, t_zqapi_int hd) -> t_zqapi_int {
    of(m)->video_codec = codec;
    standin::json_line line("set_video");
    g_log.write(line.unum("codec", codec).num("hd", hd));
    return 1;
  };
  d->set_audio = [](ts_zqapi_mrua *m, t_zqapi_uint codec) -> t_zqapi_int {
    of(m)->audio_codec = codec;
    standin::json_line line("set_audio");
    g_log.write(line.unum("codec", codec));
    return 1;
  };
  d->set_bank = STANDIN_SETTER(set_bank);
  d->set_task = STANDIN_SETTER(set_task);
  d->set_video_engine = STANDIN_SETTER(set_video_engine);
  d->set_audio_engine = STANDIN_SETTER(set_audio_engine);
  d->set_video_decoder = STANDIN_SETTER(set_video_decoder);
  d->set_audio_decoder = STANDIN_SETTER(set_audio_decoder);
  d->apply = apply;
  // Null outputs are skipped; the others receive the stored size.
  d->get_screen_size = [](ts_zqapi_mrua *m, t_zqapi_int *w, t_zqapi_int *h) -> t_zqapi_int {
    if (w != nullptr) *w = of(m)->screen_w;
    if (h != nullptr) *h = of(m)->screen_h;
    return 1;
  };
  d->set_screen_size = [](ts_zqapi_mrua *m, t_zqapi_int w, t_zqapi_int h) -> t_zqapi_int {
    of(m)->screen_w = w;
    of(m)->screen_h = h;
    standin::json_line line("set_screen_size");
    g_log.write(line.num("width", w).num("height", h));
    return 1;
  };
  // Outputs map to window in x, y, w, h order; null ones are skipped.
  d->get_video_window = [](ts_zqapi_mrua *m, t_zqapi_int *x, t_zqapi_int *y, t_zqapi_int *w, t_zqapi_int *h) -> t_zqapi_int {
    t_zqapi_int *out[4] = {x, y, w, h};
    for (int i = 0; i < 4; ++i) {
      if (out[i] != nullptr) *out[i] = of(m)->window[i];
    }
    return 1;
  };
  d->set_video_window = [](ts_zqapi_mrua *m, t_zqapi_int x, t_zqapi_int y, t_zqapi_int w, t_zqapi_int h) -> t_zqapi_int {
    decoder *dd = of(m);
    dd->window[0] = x;
    dd->window[1] = y;
    dd->window[2] = w;
    dd->window[3] = h;
    standin::json_line line("set_video_window");
    g_log.write(line.num("x", x).num("y", y).num("w", w).num("h", h));
    return 1;
  };
  d->set_source_window = [](ts_zqapi_mrua *, t_zqapi_int enable, t_zqapi_int x, t_zqapi_int y, t_zqapi_int w,
                            t_zqapi_int h) -> t_zqapi_int {
    standin::json_line line("set_source_window");
    g_log.write(line.num("enable", enable).num("x", x).num("y", y).num("w", w).num("h", h));
    return 1;
  };
  // Logs every call but succeeds only when both parts are positive.
  d->set_aspect_ratio = [](ts_zqapi_mrua *, t_zqapi_int x, t_zqapi_int y) -> t_zqapi_int {
    standin::json_line line("set_aspect_ratio");
    g_log.write(line.num("x", x).num("y", y));
    return x > 0 && y > 0 ? 1 : 0;
  };
  // All or nothing: any null output returns 0 with nothing written.
  d->get_picture = [](ts_zqapi_mrua *m, t_zqapi_int *c, t_zqapi_int *cb, t_zqapi_int *cr, t_zqapi_int *b,
                      t_zqapi_int *h) -> t_zqapi_int {
    if (c == nullptr || cb == nullptr || cr == nullptr || b == nullptr || h == nullptr) return 0;
    const picture &p = of(m)->pic;
    *c = p.contrast, *cb = p.saturation_cb, *cr = p.saturation_cr, *b = p.brightness, *h = p.hue;
    return 1;
  };
  d->set_picture = [](ts_zqapi_mrua *m, t_zqapi_int c, t_zqapi_int cb, t_zqapi_int cr, t_zqapi_int b,
                      t_zqapi_int h) -> t_zqapi_int {
    of(m)->pic = picture{c, cb, cr, b, h};
    standin::json_line line("set_picture");
    g_log.write(line.num("contrast", c).num("saturation_cb", cb).num("saturation_cr", cr).num("brightness", b).num("hue", h));
    return 1;
  };
  d->set_alpha = [](ts_zqapi_mrua *, t_zqapi_int a0, t_zqapi_int a1) -> t_zqapi_int {
    standin::json_line line("set_alpha");
    g_log.write(line.num("alpha0", a0).num("alpha1", a1));
    return 1;
  };
  // The channel must be below CHANNELS and below 12; with CHANNELS=6 channel 5 succeeds and 6
  // fails, and CHANNELS=20 still stops at 11.
  d->set_volume = [](ts_zqapi_mrua *, t_zqapi_int channel, t_zqapi_int db) -> t_zqapi_int {
    const long long channels = standin::env_number("mrua", "CHANNELS", 2);
    const bool exists = channel >= 0 && channel < channels && channel < 12;
    standin::json_line line("set_volume");
    g_log.write(line.num("channel", channel).num("db", db).num("result", exists ? 1 : 0));
    return exists ? 1 : 0;
  };
  // The container takes effect only at the next apply.
  d->set_format = [](ts_zqapi_mrua *m, t_zqapi_uint container) -> t_zqapi_int {
    of(m)->container = container;
    standin::json_line line("set_format");
    g_log.write(line.unum("container", container));
    return 1;
  };
  d->push_raw = push_raw;
  d->push_header = push_header;
  d->push = push;
  // Paired getters share a source: dts and dts2 the decode stamp, and lpts, lpts2, rlpts and
  // rlpts2 the last PTS.
  d->get_stc = [](ts_zqapi_mrua *m, t_zqapi_uint64 *v) { return get_time(m, "get_stc", v, 0); };
  d->get_dpts = [](ts_zqapi_mrua *m, t_zqapi_uint64 *v) { return get_time(m, "get_dpts", v, 1); };
  d->get_dts = [](ts_zqapi_mrua *m, t_zqapi_uint64 *v) { return get_time(m, "get_dts", v, 2); };
  d->get_dts2 = [](ts_zqapi_mrua *m, t_zqapi_uint64 *v) { return get_time(m, "get_dts2", v, 2); };
  d->get_lpts = [](ts_zqapi_mrua *m, t_zqapi_uint64 *v) { return get_time(m, "get_lpts", v, 3); };
  d->get_lpts2 = [](ts_zqapi_mrua *m, t_zqapi_uint64 *v) { return get_time(m, "get_lpts2", v, 3); };
  d->get_rlpts = [](ts_zqapi_mrua *m, t_zqapi_uint64 *v) { return get_time(m, "get_rlpts", v, 3); };
  d->get_rlpts2 = [](ts_zqapi_mrua *m, t_zqapi_uint64 *v) { return get_time(m, "get_rlpts2", v, 3); };
  // Settles first so frames whose stamps the clock has passed are counted.
  d->get_frame_count = [](ts_zqapi_mrua *m, t_zqapi_uint *frames) -> t_zqapi_int {
    if (frames == nullptr) return 0;
    std::lock_guard<std::mutex> lock(of(m)->lock);
    settle_locked(of(m));
    *frames = of(m)->frames;
    return 1;
  };
  // Byte counts survive stop and only grow.
  d->get_video_bytes = [](ts_zqapi_mrua *m) -> t_zqapi_uint64 {
    std::lock_guard<std::mutex> lock(of(m)->lock);
    return of(m)->video_bytes;
  };
  d->get_audio_bytes = [](ts_zqapi_mrua *m) -> t_zqapi_uint64 {
    std::lock_guard<std::mutex> lock(of(m)->lock);
    return of(m)->audio_bytes;
  };
  d->wait_eos = wait_eos;
  d->set_frame_rate = STANDIN_SETTER(set_frame_rate);
  d->set_live = [](ts_zqapi_mrua *) -> t_zqapi_int {
    standin::json_line line("set_live");
    g_log.write(line);
    return 1;
  };
  d->set_prebuffer = STANDIN_SETTER(set_prebuffer);
  d->set_trick_mode = [](ts_zqapi_mrua *, t_zqapi_int mode, t_zqapi_int a, t_zqapi_int b) -> t_zqapi_int {
    standin::json_line line("set_trick_mode");
    g_log.write(line.num("mode", mode).num("a", a).num("b", b));
    return 1;
  };
  d->set_sample_rate = STANDIN_SETTER(set_sample_rate);
  // Indices outside k_standards return null.
  d->get_standard_name = [](ts_zqapi_mrua *, t_zqapi_int index) -> const char * {
    return index >= 0 && static_cast<std::size_t>(index) < std::size(k_standards) ? k_standards[index] : nullptr;
  };
  // An unknown name keeps the current standard and returns 0.
  d->set_standard = [](ts_zqapi_mrua *m, const char *name) -> t_zqapi_int {
    const bool known = known_standard(name);
    if (known) of(m)->standard = name;
    standin::json_line line("set_standard");
    g_log.write(line.str("value", name).num("result", known ? 1 : 0));
    return known ? 1 : 0;
  };
  d->set_nsc_file = STANDIN_TEXT_SETTER(set_nsc_file);
  d->set_video_delay = STANDIN_SETTER(set_video_delay);
  d->set_audio_delay = STANDIN_SETTER(set_audio_delay);
  // stop_ex and stop share stop_decoder; stop logs black as 0.
  d->stop_ex = [](ts_zqapi_mrua *m, t_zqapi_int black) { return stop_decoder(of(m), black, "stop_ex"); };
  d->set_ignore_packet_loss = STANDIN_SETTER(set_ignore_packet_loss);
  d->set_probe_stc_timeout = STANDIN_SETTER(set_probe_stc_timeout);
  d->set_dac = STANDIN_SETTER(set_dac);
  d->set_hwdemux = STANDIN_SETTER(set_hwdemux);
  // Null names are skipped and any unknown name fails; nothing is stored either way.
  d->set_multi_standard = [](ts_zqapi_mrua *, const char *digital, const char *component, const char *analog,
                             const char *composite) -> t_zqapi_int {
    const char *names[] = {digital, component, analog, composite};
    bool known = true;
    for (const char *n : names) known = known && (n == nullptr || known_standard(n));
    standin::json_line line("set_multi_standard");
    g_log.write(line.str("digital", digital).str("component", component).str("analog", analog)
                    .str("composite", composite).num("result", known ? 1 : 0));
    return known ? 1 : 0;
  };
  d->stop = [](ts_zqapi_mrua *m) { return stop_decoder(of(m), 0, "stop"); };
  d->set_verimatrix = STANDIN_SETTER(set_verimatrix);
  d->set_verimatrix_use_ini = STANDIN_SETTER(set_verimatrix_use_ini);
  d->set_verimatrix_ini_path = STANDIN_TEXT_SETTER(set_verimatrix_ini_path);
  d->set_verimatrix_company = STANDIN_TEXT_SETTER(set_verimatrix_company);
  d->set_verimatrix_server = STANDIN_TEXT_SETTER(set_verimatrix_server);
  d->set_verimatrix_port = STANDIN_SETTER(set_verimatrix_port);
  d->set_verimatrix_use_ipv6 = STANDIN_SETTER(set_verimatrix_use_ipv6);
  d->set_verimatrix_use_logging = STANDIN_SETTER(set_verimatrix_use_logging);
  d->set_verimatrix_timeout = STANDIN_SETTER(set_verimatrix_timeout);
  d->set_verimatrix_store_path = STANDIN_TEXT_SETTER(set_verimatrix_store_path);
  d->set_verimatrix_root_cert = STANDIN_TEXT_SETTER(set_verimatrix_root_cert);
  d->set_verimatrix_error_level = STANDIN_SETTER(set_verimatrix_error_level);
  d->set_verimatrix_key_server = STANDIN_TEXT_SETTER(set_verimatrix_key_server);
  d->set_tasks = STANDIN_SETTER(set_tasks);
  // Unknown connector or any null output returns 0 with nothing written.
  d->get_display_signal = [](ts_zqapi_mrua *m, const char *connector, t_zqapi_int *c, t_zqapi_int *cb,
                             t_zqapi_int *cr, t_zqapi_int *b, t_zqapi_int *h) -> t_zqapi_int {
    const int i = connector_index(connector);
    if (i < 0 || c == nullptr || cb == nullptr || cr == nullptr || b == nullptr || h == nullptr) return 0;
    const picture &p = of(m)->signals[i];
    *c = p.contrast, *cb = p.saturation_cb, *cr = p.saturation_cr, *b = p.brightness, *h = p.hue;
    return 1;
  };
  // Logs even for an unknown connector, which returns 0 and stores nothing.
  d->set_display_signal = [](ts_zqapi_mrua *m, const char *connector, t_zqapi_int c, t_zqapi_int cb,
                             t_zqapi_int cr, t_zqapi_int b, t_zqapi_int h) -> t_zqapi_int {
    const int i = connector_index(connector);
    if (i >= 0) of(m)->signals[i] = picture{c, cb, cr, b, h};
    standin::json_line line("set_display_signal");
    g_log.write(line.str("connector", connector).num("contrast", c).num("saturation_cb", cb)
                    .num("saturation_cr", cr).num("brightness", b).num("hue", h));
    return i >= 0 ? 1 : 0;
  };
  d->pause = [](ts_zqapi_mrua *m) -> t_zqapi_int {
    set_paused(of(m), true, "pause");
    return 1;
  };
  d->resume = [](ts_zqapi_mrua *m) -> t_zqapi_int {
    set_paused(of(m), false, "resume");
    return 1;
  };
  d->set_min_detect_stc_delay = STANDIN_SETTER(set_min_detect_stc_delay);
  d->set_max_detect_stc_delay = STANDIN_SETTER(set_max_detect_stc_delay);
  d->set_audio_sync_stc = STANDIN_SETTER(set_audio_sync_stc);
  d->set_master = STANDIN_SETTER(set_master);
  d->set_video_pts_delay = STANDIN_SETTER(set_video_pts_delay);
  d->set_audio_pts_delay = STANDIN_SETTER(set_audio_pts_delay);
  d->set_scaling_mode = STANDIN_SETTER(set_scaling_mode);
  // The bitmap is only logged as present or absent.
  d->set_cursor = [](ts_zqapi_mrua *, const void *bitmap, t_zqapi_uint size, t_zqapi_int x, t_zqapi_int y,
                     t_zqapi_int w, t_zqapi_int h) -> t_zqapi_int {
    standin::json_line line("set_cursor");
    g_log.write(line.num("bitmap", bitmap != nullptr ? 1 : 0).unum("size", size).num("x", x).num("y", y)
                    .num("width", w).num("height", h));
    return 1;
  };
  d->move_cursor = [](ts_zqapi_mrua *, t_zqapi_int x, t_zqapi_int y) -> t_zqapi_int {
    standin::json_line line("move_cursor");
    g_log.write(line.num("x", x).num("y", y));
    return 1;
  };
  d->set_decoder_mode = [](ts_zqapi_mrua *, t_zqapi_uint code) -> t_zqapi_int {
    standin::json_line line("set_decoder_mode");
    g_log.write(line.unum("code", code));
    return 1;
  };
  d->set_private_audio = [](ts_zqapi_mrua *, t_zqapi_int mode, t_zqapi_uint codec) -> t_zqapi_int {
    standin::json_line line("set_private_audio");
    g_log.write(line.num("mode", mode).unum("codec", codec));
    return 1;
  };
}

// FAIL_INSTANCE returns null before anything is allocated.
ts_zqapi_mrua *open_decoder(t_zqapi_int board) {
  standin::json_line line("open");
  g_log.write(line.num("board", board));
  if (standin::env_flag("mrua", "FAIL_INSTANCE")) return nullptr;
  auto *d = new decoder;
  d->debug_level = 100000;
  d->board = board;
  // Starting both marks at creation makes the first wait_eos measure its one-second idle from
  // open.
  d->drained_at_ms = d->last_push_ms = now_ms();
  // An empty SINK is treated like an unset one; a failed open leaves sink at -1, and pushes still
  // succeed without writing.
  if (const char *sink = standin::env_text("mrua", "SINK"); sink != nullptr && *sink != '\0') {
    d->sink = ::open(sink, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  fill_operations(d);
  return d;
}

// Logs even a null handle and always returns null.
ts_zqapi_mrua *close_decoder(ts_zqapi_mrua *m) {
  standin::json_line line("close");
  g_log.write(line);
  if (m == nullptr) return nullptr;
  decoder *d = of(m);
  if (d->sink >= 0) ::close(d->sink);
  delete d;
  return nullptr;
}

}  // namespace

ZQAPI_PLUGIN_EXPORT ts_zqapi_mrua *zqplugin_mrua_open(t_zqapi_int board) { return open_decoder(board); }
ZQAPI_PLUGIN_EXPORT ts_zqapi_mrua *zqplugin_mrua_close(ts_zqapi_mrua *m) { return close_decoder(m); }
// Every call succeeds; the running count is only logged.
ZQAPI_PLUGIN_EXPORT t_zqapi_int zqplugin_mrua_initialize() {
  standin::json_line line("initialize");
  g_log.write(line.num("count", ++g_initialized));
  return 1;
}
ZQAPI_PLUGIN_EXPORT t_zqapi_int zqplugin_mrua_uninitialize() {
  standin::json_line line("uninitialize");
  g_log.write(line.num("count", --g_initialized));
  return 1;
}

// Each name is a function exported above; the empty strings keep later names in their slots, and
// nullptr ends the list.
ZQAPI_PLUGIN_NAME_TABLE(p_zqapi_name_table_mrua) = {
    "zqplugin_mrua_open", "zqplugin_mrua_close", "", "", "zqplugin_mrua_initialize", "", "zqplugin_mrua_uninitialize",
    nullptr};
STANDIN_HANDLERS(mrua, g_log)
