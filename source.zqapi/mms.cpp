/*
 * Builds the little-endian command frames of an MMS client, sends them over TCP and reassembles
 * the server's replies. ts_zqapi_mms_reply_reader turns the byte stream into whole command or data
 * messages, and zqapi_mms_reply_action decides what each reply means for the step being waited on.
 * Connect runs the two connect steps. Describe opens the file and reads header packets into an ASF
 * parser until its header and data objects appear. Setup selects the streams and starts playing,
 * after which get_packet queues media packets, padded to the header's packet size. Every public
 * entry holds the object's mutex.
 */
#include "source.zqapi/mms.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

// The player introduces itself with a fixed private address: servers only
// log it, and the box's real address is nobody's business.
constexpr const char *player_address = "192.168.0.1";

// Writes the value least significant byte first, so 0x12345678 goes out as 78 56 34 12.
void put32(std::vector<std::uint8_t> &out, t_zqapi_uint v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 24));
}

// Reverses put32. The caller must have four bytes available at p.
t_zqapi_uint get32(const std::uint8_t *p) {
  return static_cast<t_zqapi_uint>(p[0]) | static_cast<t_zqapi_uint>(p[1]) << 8 |
         static_cast<t_zqapi_uint>(p[2]) << 16 | static_cast<t_zqapi_uint>(p[3]) << 24;
}

void put16(std::vector<std::uint8_t> &out, t_zqapi_uint v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// One code point of UTF-8 at text[at]; a byte starting no valid sequence
// stands for itself (Latin-1), so nothing is dropped.
t_zqapi_uint next_code_point(std::string_view text, t_zqapi_size &at) {
  const auto b = [&](t_zqapi_size i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t c = b(at);
  t_zqapi_size extra = 0;
  t_zqapi_uint cp = 0, min = 0;
  // Lead bytes C2–DF, E0–EF and F0–F4 announce one, two or three continuation bytes. C0, C1 and
  // every other byte stay single bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1, cp = c & 0x1Fu, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2, cp = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3, cp = c & 0x07u, min = 0x10000;
  }
  // Falls back to Latin-1 when the continuation bytes are not all present. With two bytes left and
  // a lead that asks for two more, extra = 2 is not below 2, so only the lead is taken.
  if (extra == 0 || extra >= text.size() - at) {
    ++at;
    return c;
  }
  for (t_zqapi_size i = 1; i <= extra; ++i) {
    // A byte outside 80–BF breaks the sequence. Only the lead byte is consumed, so the bytes after
    // it are decoded again on their own.
    if ((b(at + i) & 0xC0) != 0x80) {
      ++at;
      return c;
    }
    // For example, C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    cp = cp << 6 | (b(at + i) & 0x3Fu);
  }
  // Overlong forms, values past U+10FFFF and surrogate halves fall back to a single byte in the
  // same way.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++at;
    return c;
  }
  at += extra + 1;
  return cp;
}

}  // namespace

std::vector<std::uint8_t> zqapi_mms_utf16le(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(2 * text.size() + 2);
  for (t_zqapi_size at = 0; at < text.size();) {
    const t_zqapi_uint cp = next_code_point(text, at);
    // Code points above the 16-bit range become a surrogate pair. For U+1F600, subtracting 0x10000
    // gives 0xF600; its high 10 bits 0x3D give D83D and its low 10 bits 0x200 give DE00.
    if (cp >= 0x10000) {
      put16(out, 0xD800 + ((cp - 0x10000) >> 10));
      put16(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put16(out, cp);
    }
  }
  // Every result ends with one zero character.
  put16(out, 0);
  return out;
}

std::vector<std::uint8_t> zqapi_mms_encode_command(t_zqapi_uint sequence, t_zqapi_uint command_id,
                                                   t_zqapi_uint parameter1, t_zqapi_uint parameter2,
                                                   std::span<const std::uint8_t> body) {
  // Bounded like the commands we accept, so every length below fits 32 bits.
  if (body.size() > def_zqapi_mms_max_command - def_zqapi_mms_command_head_size) return {};
  // Pads the body up to a multiple of 8. An oversize body returns an empty vector above, which
  // send_command catches by its size. For a 10-byte body: padded is 16, the length field is 48,
  // the two unit counts are 6 and 4, and the frame is 64 bytes, which is 16 plus the length field,
  // as push expects.
  const t_zqapi_size padded = (body.size() + 7) / 8 * 8;
  std::vector<std::uint8_t> out;
  out.reserve(def_zqapi_mms_command_head_size + padded);
  put32(out, def_zqapi_mms_session_signature);
  put32(out, def_zqapi_mms_signature);
  put32(out, static_cast<t_zqapi_uint>(padded + 32));
  put32(out, def_zqapi_mms_protocol);
  put32(out, static_cast<t_zqapi_uint>(padded / 8 + 4));
  put32(out, sequence);
  put32(out, 0);  // time sent, low
  put32(out, 0);  // time sent, high
  put32(out, static_cast<t_zqapi_uint>(padded / 8 + 2));
  // The direction flag is ORed into the id. complete() keeps only the low 16 bits of this word as
  // the command id.
  put32(out, def_zqapi_mms_direction_to_server | command_id);
  put32(out, parameter1);
  put32(out, parameter2);
  out.insert(out.end(), body.begin(), body.end());
  // Zero-fills the padding after the body.
  out.resize(def_zqapi_mms_command_head_size + padded, 0);
  return out;
}

std::vector<std::uint8_t> zqapi_mms_command1_body() {
  char text[128];
  // snprintf cuts the text at 127 bytes.
  std::snprintf(text, sizeof text, "##NSPlayer/7.0.0.1956; {33715801-BAB3-9D85-24E9-03B90328270A}; Host: %s",
                player_address);
  std::vector<std::uint8_t> out = zqapi_mms_utf16le(text);
  // The two leading characters carry the player's flags, not text.
  out[0] = 0x1C, out[1] = 0;
  out[2] = 0x03, out[3] = 0;
  return out;
}

std::vector<std::uint8_t> zqapi_mms_command2_body() {
  // The six leading placeholder characters are overwritten below with numeric fields, so the
  // funnel text starts at byte 12 of the body.
  std::string text = "0000##\\\\";
  text += player_address;
  text += "\\TCP\\1037";
  std::vector<std::uint8_t> out = zqapi_mms_utf16le(text);
  // Four zero characters, then 0x0002 and 0x0000: numeric fields ahead of
  // the funnel name.
  std::fill(out.begin(), out.begin() + 8, 0);
  out[8] = 0x02, out[9] = 0;
  out[10] = 0x00, out[11] = 0;
  return out;
}

std::vector<std::uint8_t> zqapi_mms_describe1_body(std::string_view path) {
  // Drops one leading slash, so "/live/a" is sent as "live/a" after eight zero bytes.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::uint8_t> out(8, 0);
  const std::vector<std::uint8_t> name = zqapi_mms_utf16le(path);
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

std::vector<std::uint8_t> zqapi_mms_describe2_body() {
  std::vector<std::uint8_t> out(40, 0);
  out[32] = 2;
  return out;
}

bool zqapi_mms_setup1_body(std::span<const std::uint8_t> stream_numbers, std::vector<std::uint8_t> &out) {
  // Sized from the count: no stream would make the length negative, and a
  // fixed area would be overrun by the eighth.
  if (stream_numbers.empty() || stream_numbers.size() > def_zqapi_mms_max_streams) return false;
  // The first stream is not listed in the body; it travels in parameter2 through
  // zqapi_mms_first_stream_parameter. Three streams 1, 2 and 3 give 6 * 2 + 2 = 14 bytes, with FF
  // FF 02 00 00 00 at offset 2 and FF FF 03 00 00 00 at offset 8. A single stream gives a 2-byte
  // body.
  std::vector<std::uint8_t> body(6 * (stream_numbers.size() - 1) + 2, 0);
  for (t_zqapi_size k = 1; k < stream_numbers.size(); ++k) {
    std::uint8_t *entry = body.data() + 6 * (k - 1) + 2;
    entry[0] = 0xFF;
    entry[1] = 0xFF;
    entry[2] = stream_numbers[k];
    entry[3] = 0x00;
  }
  out = std::move(body);
  return true;
}

std::vector<std::uint8_t> zqapi_mms_setup2_body() {
  std::vector<std::uint8_t> out(24, 0);
  std::fill(out.begin() + 8, out.begin() + 16, 0xFF);
  out[20] = 4;
  return out;
}

// Puts the stream number in the high 16 bits and 0xFFFF in the low 16. Stream 1 gives 0x1FFFF, and
// stream 0 gives 0xFFFF.
t_zqapi_uint zqapi_mms_first_stream_parameter(std::uint8_t first_stream_number) {
  return static_cast<t_zqapi_uint>(first_stream_number) * 0x10000u + 0xFFFFu;
}

// ---- reply reader ----

void ts_zqapi_mms_reply_reader::reset() { *this = ts_zqapi_mms_reply_reader(); }

// Marks the reader as failed: push then returns -1 until reset. The buffer's memory is released,
// and error_ keeps the message for next_message to report.
t_zqapi_int ts_zqapi_mms_reply_reader::fail(std::string message) {
  failed_ = true;
  error_ = std::move(message);
  buffer_.clear();
  buffer_.shrink_to_fit();
  return -1;
}

// Hands over the finished message and clears ready_, which is what lets push accept bytes again.
bool ts_zqapi_mms_reply_reader::take(ts_zqapi_mms_message &out) {
  if (!ready_) return false;
  out = std::move(message_);
  message_ = ts_zqapi_mms_message();
  ready_ = false;
  return true;
}

namespace {
// The caller must have at least eight bytes buffered. In a command, bytes 4–7 hold the protocol
// signature; in a data packet, byte 4 is the packet type.
bool is_command(const std::vector<std::uint8_t> &b) {
  return get32(b.data() + 4) == def_zqapi_mms_signature;
}
}  // namespace

// Builds the message from a fully buffered frame. For a command: length at 8, message id at 36
// (its low 16 bits are the command id), parameters at 40 and 44, body after the fixed head. For a
// data packet: sequence at 0, type at 4, flags at 5, body after the 8-byte head.
t_zqapi_int ts_zqapi_mms_reply_reader::complete() {
  ts_zqapi_mms_message m;
  const std::uint8_t *b = buffer_.data();
  if (is_command(buffer_)) {
    m.kind = ts_zqapi_mms_message::command;
    m.length = get32(b + 8);
    m.message_id = get32(b + 36);
    m.command_id = m.message_id & 0xFFFFu;
    m.parameter1 = get32(b + 40);
    m.parameter2 = get32(b + 44);
    m.body.assign(buffer_.begin() + def_zqapi_mms_command_head_size, buffer_.end());
  } else {
    m.kind = ts_zqapi_mms_message::data;
    m.packet_sequence = get32(b);
    m.packet_type = b[4];
    m.packet_flags = b[5];
    m.body.assign(buffer_.begin() + def_zqapi_mms_data_head_size, buffer_.end());
  }
  message_ = std::move(m);
  ready_ = true;
  buffer_.clear();
  // Rearms the reader to wait for the first eight bytes of the next message.
  need_ = def_zqapi_mms_data_head_size;
  return 1;
}

// Consumes bytes until one message is complete. It returns 1 when a message is ready, 0 when
// everything was consumed and more is needed, and -1 on failure. *used counts the bytes taken;
// bytes after a finished message stay with the caller until take is called. need_ is the byte
// count the current stage waits for.
t_zqapi_int ts_zqapi_mms_reply_reader::push(const std::uint8_t *data, t_zqapi_size size, t_zqapi_size *used) {
  t_zqapi_size taken = 0;
  if (used) *used = 0;
  if (failed_) return -1;
  if (ready_) return 1;
  for (;;) {
    // Takes no more than the current stage needs, so bytes of the next message are never
    // swallowed.
    const t_zqapi_size want = std::min(need_ - buffer_.size(), size - taken);
    buffer_.insert(buffer_.end(), data + taken, data + taken + want);
    taken += want;
    if (used) *used = taken;
    if (buffer_.size() < need_) return 0;
    const std::uint8_t *b = buffer_.data();
    if (need_ == def_zqapi_mms_data_head_size) {
      // The first 8 bytes tell a data packet from a command message.
      if (is_command(buffer_)) {
        need_ = 12;  // the length field comes next
        continue;
      }
      if (b[4] != def_zqapi_mms_packet_header && b[4] != def_zqapi_mms_packet_media) {
        char text[96];
        std::snprintf(text, sizeof text, "missing signature [signature=%02XH,%02XH,%02XH,%02XH]", b[4], b[5], b[6],
                      b[7]);
        return fail(text);
      }
      // The length is little-endian at bytes 6–7 and includes the 8-byte head. For example, 0x0010
      // means a 16-byte packet with an 8-byte body.
      const t_zqapi_size length = static_cast<t_zqapi_size>(b[6]) | static_cast<t_zqapi_size>(b[7]) << 8;
      if (length < def_zqapi_mms_data_head_size) {
        char text[96];
        std::snprintf(text, sizeof text, "data packet length %u below 8", static_cast<unsigned>(length));
        return fail(text);
      }
      need_ = length;
      // Completes at once here. Otherwise the loop would come back to this 8-byte branch with the
      // same buffer and never leave it.
      if (length == def_zqapi_mms_data_head_size) return complete();
      continue;
    }
    // The signature check is needed because a 12-byte data packet also reaches need_ 12, and it
    // must complete rather than be read as a command length.
    if (need_ == 12 && is_command(buffer_)) {
      // L counts the message from its "MMS " field on, minus 4: a command
      // is 16 + L bytes.  Check L before awaiting anything, in 64 bits.
      const t_zqapi_uint64 length = get32(b + 8);
      if (length > def_zqapi_mms_max_command) {
        char text[96];
        std::snprintf(text, sizeof text, "command length %llu above %u", static_cast<unsigned long long>(length),
                      static_cast<unsigned>(def_zqapi_mms_max_command));
        return fail(text);
      }
      if (length + 16 < def_zqapi_mms_command_head_size) {
        char text[96];
        std::snprintf(text, sizeof text, "command length %llu below 32", static_cast<unsigned long long>(length));
        return fail(text);
      }
      // For example, L = 48 makes the reader wait for a 64-byte frame.
      need_ = static_cast<t_zqapi_size>(length + 16);
      continue;
    }
    return complete();
  }
}

ts_zqapi_mms_reply_action zqapi_mms_reply_action(t_zqapi_uint method, const ts_zqapi_mms_message &reply) {
  using action = ts_zqapi_mms_reply_action;
  // Data packets never settle a command wait here; read_replies handles them before asking.
  if (reply.kind != ts_zqapi_mms_message::command) return action::keep_reading;
  const t_zqapi_uint id = reply.command_id;
  // A ping is answered whatever its status. Any other reply with a nonzero parameter1 fails the
  // wait.
  if (id == def_zqapi_mms_reply_ping) return action::pong;
  if (reply.parameter1 != 0) return action::failed;
  switch (id) {
    case def_zqapi_mms_reply_connect:
    case def_zqapi_mms_reply_connect_funnel:
    case def_zqapi_mms_reply_stream_switch:
      return id == method ? action::done : action::keep_reading;
    case def_zqapi_mms_reply_start_playing:
      // 34 and 17 are the setup2 and describe1 step ids of the client below.
      return method == 34 ? action::done : action::keep_reading;
    case def_zqapi_mms_reply_open_file:
      return method == 17 ? action::done : action::keep_reading;
    case def_zqapi_mms_reply_header:
      // During read block the header packets that follow end the wait.
      return method == 18 ? action::keep_reading : action::done;
    case def_zqapi_mms_reply_end_of_stream:
      return action::end_of_stream;
    default:
      return action::failed;
  }
}

// A packet_size of 0 means the file's packets vary in size, so bodies are left alone. A body
// longer than packet_size is refused; a shorter one is zero-padded, so a 1000-byte body with a
// size of 1024 gains 24 zeros.
t_zqapi_int zqapi_mms_pad_media_packet(std::vector<std::uint8_t> &body, t_zqapi_size packet_size) {
  if (packet_size == 0) return 1;
  if (body.size() > packet_size) return -1;
  body.resize(packet_size, 0);
  return 1;
}

// ---- the client ----------------------------------------------------------------

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "source/break.h"
#include "source.zqapi/asf.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream_service.h"
#include "source.zqapi/uri.h"

namespace {

// Internal method ids: the steps of describe and setup.
constexpr t_zqapi_uint method_describe1 = 17;
constexpr t_zqapi_uint method_describe2 = 18;
constexpr t_zqapi_uint method_setup1 = 33;
constexpr t_zqapi_uint method_setup2 = 34;
// A header that never completes is cut off where the ASF parser would stop.
constexpr t_zqapi_size max_header_bytes = def_zqapi_asf_max_fifo;

// Reports a null object and returns result from the function that uses the macro.
#define CHECK_MMS(mms, result)                                                            \
  do {                                                                                    \
    if (!ZQAPI_CHECK((mms) != nullptr, "s_mms != ((struct ts_zqapi_mms *)0)")) return result; \
  } while (0)

// Blocking loops stop when the process-wide break is set or when this object's own stop flag, if
// one is attached, is nonzero.
bool stop_requested(const ts_zqapi_mms *mms) {
  return corvex_get_global_break() != 0 || (mms->stop != nullptr && mms->stop->load() != 0);
}

// Frees every queued packet and zeroes the counters, so the queue and its byte total stay in step.
void drop_queue(ts_zqapi_mms *mms) {
  for (ts_zqapi_mms_packet *p = mms->head; p != nullptr;) {
    ts_zqapi_mms_packet *next = p->next;
    std::free(p->data);
    std::free(p);
    p = next;
  }
  mms->head = mms->tail = nullptr;
  mms->packet_count = 0;
  mms->queued_bytes = 0;
}

// Clears everything a describe produced: the queued packets, both header copies and the parser.
// Setting state 1 and error 0 lets get_packet read again.
void reset_session(ts_zqapi_mms *mms) {
  drop_queue(mms);
  std::free(mms->session.specific_header);
  mms->session.specific_header = nullptr;
  mms->session.specific_header_size = 0;
  std::vector<std::uint8_t>().swap(mms->session.header);
  mms->asf = zqapi_close_asf(mms->asf);
  mms->packet_size = 0;
  mms->state = 1;
  mms->error = 0;
}

// Only marks the connection as dropped. connection_usable refuses it until disconnect_locked
// clears the mark.
void drop_connection(ts_zqapi_mms *mms) { mms->base.dropped = 1; }

// The caller holds the lock. Closes the socket and clears the session, buffers and reader, so the
// next connect starts framing from an empty stream. It returns 1 even when no socket was open.
t_zqapi_int disconnect_locked(ts_zqapi_mms *mms) {
  if (mms->base.socket >= 0) {
    ::close(mms->base.socket);
    mms->base.socket = -1;
    if (mms->debug_level > 0) zqapi_puts("mms: [MESSAGE] \33[1;33mdisconnect.\33[0m\n");
  }
  reset_session(mms);
  std::vector<std::uint8_t>().swap(mms->base.tx);
  std::vector<std::uint8_t>().swap(mms->base.rx);
  mms->base.rx_at = mms->base.rx_end = 0;
  mms->base.dropped = 0;
  mms->reader.reset();
  return 1;
}

// Writes all of data: 1 sent, 0 a time-out before anything went out (the
// connection is still framed), -1 a failure or a time-out part way through
// a command (the server would read the next command from its middle).
t_zqapi_int send_all(ts_zqapi_mms *mms, const std::uint8_t *data, t_zqapi_size size) {
  t_zqapi_size sent = 0;
  // One deadline covers the whole write. Each poll waits at most one break slice, so stop requests
  // are seen during a long send.
  const std::int64_t deadline = corvex_monotonic_ms() + mms->send_timeout;
  while (sent < size) {
    const std::int64_t left = deadline - corvex_monotonic_ms();
    if (left <= 0 || stop_requested(mms)) {
      if (sent == 0) return 0;
      ZQAPI_FAIL("disconnected from server [send]");
      drop_connection(mms);
      return -1;
    }
    pollfd poller{mms->base.socket, POLLOUT, 0};
    const int ready = poll(&poller, 1, static_cast<int>(std::min<std::int64_t>(left, def_corvex_break_slice_ms)));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    // Sends at most 1048576 bytes per call.
    const t_zqapi_size piece = std::min<t_zqapi_size>(size - sent, 1048576);
    // A poll error takes the failure path with n = -1.
    const ssize_t n = ready < 0 ? -1 : ::send(mms->base.socket, data + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      ZQAPI_FAIL("disconnected from server [send]");
      drop_connection(mms);
      return -1;
    }
    sent += static_cast<t_zqapi_size>(n);
  }
  return 1;
}

// A closed or dropped connection is reported once by whoever tries it next.
bool connection_usable(ts_zqapi_mms *mms) {
  if (mms->base.socket < 0) {
    ZQAPI_FAIL("disconnected by server");
    return false;
  }
  if (mms->base.dropped != 0) {
    ZQAPI_FAIL("connection drop");
    return false;
  }
  return true;
}

t_zqapi_int send_command(ts_zqapi_mms *mms, t_zqapi_uint id, t_zqapi_uint p1, t_zqapi_uint p2,
                         std::span<const std::uint8_t> body) {
  mms->base.tx = zqapi_mms_encode_command(mms->sequence, id, p1, p2, body);
  // The encoder's empty result for an oversize body is shorter than the padded body plus the head,
  // so it is caught here.
  if (mms->base.tx.size() < (body.size() + 7) / 8 * 8 + def_zqapi_mms_command_head_size) {
    ZQAPI_FAIL("push buffer error");
    mms->base.tx.clear();
    return -1;
  }
  if (!connection_usable(mms)) return -1;
  const t_zqapi_int result = send_all(mms, mms->base.tx.data(), mms->base.tx.size());
  mms->base.tx.clear();
  return result;
}

// Receives what is there, waiting at most wait_ms in slices: 1 bytes came,
// 0 nothing within the wait (or a stop request), -1 the connection failed
// or the server closed it.
t_zqapi_int receive_some(ts_zqapi_mms *mms, t_zqapi_int wait_ms) {
  if (!connection_usable(mms)) return -1;
  if (mms->base.rx.size() != def_zqapi_mms_receive_size) mms->base.rx.resize(def_zqapi_mms_receive_size);
  const std::int64_t deadline = corvex_monotonic_ms() + wait_ms;
  for (;;) {
    if (stop_requested(mms)) return 0;
    const std::int64_t left = deadline - corvex_monotonic_ms();
    pollfd poller{mms->base.socket, POLLIN, 0};
    // The poll wait is clamped to between 0 and one break slice, so a passed deadline polls
    // without blocking.
    const int ready =
        poll(&poller, 1, static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(left, def_corvex_break_slice_ms))));
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      // After a quiet slice, returns 0 once the remaining wait fits in one slice. A wait_ms of 0
      // therefore polls only once.
      if (left <= def_corvex_break_slice_ms) return 0;
      continue;
    }
    const ssize_t n = ready < 0 ? -1 : ::recv(mms->base.socket, mms->base.rx.data(), mms->base.rx.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      ZQAPI_FAIL("disconnected from server [recv]");
      drop_connection(mms);
      return -1;
    }
    if (n == 0) {
      // On TCP an empty read is the server closing, not a time-out.
      ZQAPI_FAIL("disconnected by server [recv]");
      drop_connection(mms);
      return -1;
    }
    // rx_at and rx_end mark the unread part of rx; next_message consumes it from rx_at.
    mms->base.rx_at = 0;
    mms->base.rx_end = static_cast<t_zqapi_size>(n);
    // The time of the last bytes feeds get_packet's silence check.
    mms->last_receive_ms = corvex_monotonic_ms();
    return 1;
  }
}

// The next whole server message: 1 (in out), 0 none within wait_ms, -1 a
// framing or connection failure.
t_zqapi_int next_message(ts_zqapi_mms *mms, t_zqapi_uint method, t_zqapi_int wait_ms, ts_zqapi_mms_message &out) {
  for (;;) {
    // Bytes left over from an earlier read are pushed before reading more, since one read can hold
    // several messages.
    if (mms->base.rx_at < mms->base.rx_end) {
      t_zqapi_size used = 0;
      const t_zqapi_int r =
          mms->reader.push(mms->base.rx.data() + mms->base.rx_at, mms->base.rx_end - mms->base.rx_at, &used);
      mms->base.rx_at += used;
      if (r == 1) {
        mms->reader.take(out);
        return 1;
      }
      if (r < 0) {
        ZQAPI_FAILF("%s [method=%08XH]", mms->reader.error().c_str(), static_cast<unsigned>(method));
        drop_connection(mms);
        return -1;
      }
    }
    // A time-out, a stop request or a failure in receive_some is passed straight up.
    const t_zqapi_int got = receive_some(mms, wait_ms);
    if (got <= 0) return got;
  }
}

// Header packet bodies during read block: 1 the ASF header and the head of
// its Data Object are complete, 0 more are needed, -1 failure.
t_zqapi_int take_header_packet(ts_zqapi_mms *mms, const std::vector<std::uint8_t> &body) {
  // The first header packet opens the parser, passing it a tenth of the debug level and the
  // payload_release setting.
  if (mms->asf == nullptr) {
    if (mms->debug_level > 0) zqapi_puts("mms: [MESSAGE] asf header detected.\n");
    mms->asf = zqapi_open_asf();
    if (!ZQAPI_CHECK(mms->asf != nullptr, "s_mms->asf != ((struct ts_zqapi_asf *)0)")) return -1;
    mms->asf->config.debug_level = mms->debug_level > 0 ? mms->debug_level / 10 : 0;
    mms->asf->payload_release.store(mms->payload_release);
  } else if (mms->debug_level > 0) {
    zqapi_puts("mms: [MESSAGE] asf header more.\n");
  }
  // The check is written as a subtraction so the sum cannot overflow. header only grows after
  // passing it, so its size never exceeds max_header_bytes.
  if (body.size() > max_header_bytes - mms->session.header.size()) {
    ZQAPI_FAILF("header too large [size=%lu, max=%lu]",
                static_cast<unsigned long>(mms->session.header.size() + body.size()),
                static_cast<unsigned long>(max_header_bytes));
    return -1;
  }
  if (!body.empty() && mms->asf->push(mms->asf, body.data(), body.size()) != 1) {
    ZQAPI_FAIL("can not push header");
    return -1;
  }
  mms->session.header.insert(mms->session.header.end(), body.begin(), body.end());
  if (mms->asf->demux(mms->asf) == -1) {
    ZQAPI_FAIL("can not demux header");
    return -1;
  }
  // Returns 0 until the parser has both a header object and a data object.
  if (mms->asf->header_object == nullptr || mms->asf->data_object == nullptr) return 0;
  const t_zqapi_size size = mms->session.header.size();
  // Copies the collected bytes into specific_header. Setup requires this copy, and describe uses
  // it to tell a whole header from a stream that ended first.
  auto *copy = static_cast<unsigned char *>(std::malloc(size));
  if (!ZQAPI_CHECK(copy != nullptr, "s_mms->session.specific_header != __zqapi_null__")) return -1;
  std::memcpy(copy, mms->session.header.data(), size);
  std::free(mms->session.specific_header);
  mms->session.specific_header = copy;
  mms->session.specific_header_size = size;
  const ts_zqapi_asf_file_properties_object *f = mms->asf->header_object->file_properties_object;
  // Data packets of a file have one fixed size; a variable size is left alone.
  // Media packets are padded to it, so it must be a size a data packet (a
  // 16-bit length over its 8-byte head) can carry: a larger one from the
  // server would have every packet allocated at that size.
  if (f != nullptr && f->minimum_data_packet_size == f->maximum_data_packet_size) {
    constexpr t_zqapi_uint def_largest_media_packet = 65535 - 8;
    if (f->minimum_data_packet_size > def_largest_media_packet) {
      ZQAPI_FAILF("invalid packet size [packet_size=%lu]", static_cast<unsigned long>(f->minimum_data_packet_size));
      return -1;
    }
    // With a variable size, packet_size keeps the 0 that reset_session set, so media packets are
    // not padded.
    mms->packet_size = f->minimum_data_packet_size;
  }
  return 1;
}

t_zqapi_int queue_media_packet(ts_zqapi_mms *mms, t_zqapi_uint method, std::vector<std::uint8_t> &body) {
  // The limit is checked before the packet is added, so the queue can exceed max_queue_bytes by
  // one packet.
  if (mms->queued_bytes > mms->max_queue_bytes) {
    ZQAPI_FAIL("overflow packet buffer");
    ZQAPI_FAILF("overflow packet buffer [method=%08XH, packet_size=%lu]", static_cast<unsigned>(method),
                static_cast<unsigned long>(body.size()));
    return -1;
  }
  // Servers may leave out a packet's trailing padding: a file copied from
  // the stream needs every packet at the header's size.
  if (zqapi_mms_pad_media_packet(body, mms->packet_size) != 1) {
    ZQAPI_FAILF("media packet longer than the packet size [size=%lu, packet_size=%lu]",
                static_cast<unsigned long>(body.size()), static_cast<unsigned long>(mms->packet_size));
    return -1;
  }
  // Packets come from calloc and malloc because drop_queue and mms_free_packet release them with
  // free. An empty body leaves data null.
  auto *packet = static_cast<ts_zqapi_mms_packet *>(std::calloc(1, sizeof(ts_zqapi_mms_packet)));
  if (!ZQAPI_CHECK(packet != nullptr, "s_packet != ((struct ts_zqapi_mms_packet *)0)")) return -1;
  if (!body.empty()) {
    packet->data = static_cast<unsigned char *>(std::malloc(body.size()));
    if (!ZQAPI_CHECK(packet->data != nullptr, "s_packet->data != __zqapi_null__")) {
      std::free(packet);
      return -1;
    }
    std::memcpy(packet->data, body.data(), body.size());
  }
  packet->size = body.size();
  // Appends at the tail, so get_packet returns packets in arrival order.
  if (mms->tail != nullptr)
    mms->tail->next = packet;
  else
    mms->head = packet;
  mms->tail = packet;
  mms->packet_count += 1;
  mms->queued_bytes += packet->size;
  return 1;
}

// Reads server messages until the reply that ends method's wait: 1 ended
// (a media packet ends any wait), 0 a time-out or refusal, -1 a protocol or
// connection failure.  For method 0 (get packet) the wait is wait_ms and
// silence is not a failure: 1 is returned with nothing queued.
t_zqapi_int read_replies(ts_zqapi_mms *mms, t_zqapi_uint method, t_zqapi_int wait_ms) {
  for (;;) {
    ts_zqapi_mms_message message;
    const t_zqapi_int got = next_message(mms, method, wait_ms, message);
    if (got < 0) return -1;
    if (got == 0) return method == 0 ? 1 : 0;
    if (message.kind == ts_zqapi_mms_message::data) {
      // A media packet ends any wait. A queueing failure returns -1.
      if (message.packet_type == def_zqapi_mms_packet_media) return queue_media_packet(mms, method, message.body);
      if (method != method_describe2) continue;  // header packets belong to read block only
      const t_zqapi_int r = take_header_packet(mms, message.body);
      // A header result of 1 (whole) or -1 (failure) ends the wait; 0 keeps reading.
      if (r != 0) return r;
      continue;
    }
    if (mms->debug_level > 99999)
      zqapi_printf("mms: [MESSAGE] command=%04lXH, method=%08XH, packet_size=%lu\n",
                   static_cast<unsigned long>(message.command_id), static_cast<unsigned>(method),
                   static_cast<unsigned long>(message.length + 16));
    switch (zqapi_mms_reply_action(method, message)) {
      case ts_zqapi_mms_reply_action::keep_reading:
        continue;
      case ts_zqapi_mms_reply_action::done:
        return 1;
      case ts_zqapi_mms_reply_action::pong: {
        const t_zqapi_int sent = send_command(mms, def_zqapi_mms_cmd_pong, 0, 0, {});
        // A failed pong ends the wait with the send result.
        if (sent != 1) return sent;
        continue;
      }
      case ts_zqapi_mms_reply_action::end_of_stream:
        if (mms->debug_level > 0) zqapi_puts("mms: [MESSAGE] \33[1;33mend of stream.\33[0m\n");
        // State 1 after end of stream is what get_packet reports to the caller.
        mms->state = 1;
        return 1;
      case ts_zqapi_mms_reply_action::failed:
        break;
    }
    // Reached only for the failed action; chooses which failure to report.
    const t_zqapi_uint id = message.command_id;
    if (message.parameter1 != 0 && id != def_zqapi_mms_reply_ping) {
      ZQAPI_FAILF("refused by server [method=%08XH, command=%08lXH, status=%08XH]", static_cast<unsigned>(method),
                  static_cast<unsigned long>(id), static_cast<unsigned>(message.parameter1));
    } else if (id == def_zqapi_mms_reply_protocol_refused) {
      ZQAPI_FAILF("protocol refused by server [method=%08XH]", static_cast<unsigned>(method));
    } else if (id == def_zqapi_mms_reply_password) {
      ZQAPI_FAILF("password required by server [method=%08XH]", static_cast<unsigned>(method));
    } else {
      ZQAPI_FAILF("unknown command [method=%08XH, command=%08lXH]", static_cast<unsigned>(method),
                  static_cast<unsigned long>(id));
    }
    // While playing nothing waits on a method: the stream cannot go on.
    return method == 0 ? -1 : 0;
  }
}

// Sends one method's command and reads its reply.
t_zqapi_int exchange(ts_zqapi_mms *mms, t_zqapi_uint method, t_zqapi_uint id, t_zqapi_uint p1, t_zqapi_uint p2,
                     std::span<const std::uint8_t> body) {
  // The sequence is taken from the counter before sending. The counter advances even when the send
  // fails, so a number is never reused.
  mms->sequence = mms->counter;
  const t_zqapi_int sent = send_command(mms, id, p1, p2, body);
  mms->counter += 1;
  if (sent != 1) return sent;
  return read_replies(mms, method, mms->recv_timeout);
}

// Returns the number of the first stream properties object, or 0 when no header has been parsed.
std::uint8_t first_stream_number(const ts_zqapi_mms *mms) {
  if (mms->asf == nullptr || mms->asf->header_object == nullptr) return 0;
  const ts_zqapi_asf_stream_properties_object *s = mms->asf->header_object->stream_properties_object;
  return s != nullptr ? s->stream_number : 0;
}

// report decides whether a missing header is logged.
bool header_parsed(const ts_zqapi_mms *mms, bool report) {
  if (mms->asf == nullptr) {
    if (report) ZQAPI_FAIL("need describe");
    return false;
  }
  if (mms->asf->header_object == nullptr) {
    if (report) ZQAPI_FAIL("demux error - more header object");
    return false;
  }
  return true;
}

t_zqapi_int run_method(ts_zqapi_mms *mms, t_zqapi_uint method) {
  switch (method) {
    case def_zqapi_mms_method_command1:
      return exchange(mms, method, def_zqapi_mms_cmd_connect, 0, 0x0004000B, zqapi_mms_command1_body());
    case def_zqapi_mms_method_command2:
      return exchange(mms, method, def_zqapi_mms_cmd_connect_funnel, 0, 0, zqapi_mms_command2_body());
    case method_describe1: {
      // A missing URI or path sends an empty name.
      const char *path = mms->base.uri != nullptr && mms->base.uri->path != nullptr ? mms->base.uri->path : "";
      return exchange(mms, method, def_zqapi_mms_cmd_open_file, 0, 0, zqapi_mms_describe1_body(path));
    }
    case method_describe2:
      return exchange(mms, method, def_zqapi_mms_cmd_read_block, 1, 0, zqapi_mms_describe2_body());
    case def_zqapi_mms_method_describe: {
      // Describe starts from a clean session, so an earlier header, parser or packet queue cannot
      // mix into the new one.
      reset_session(mms);
      t_zqapi_int r = run_method(mms, method_describe1);
      if (r == 1) r = run_method(mms, method_describe2);
      if (r == 1 && mms->session.specific_header == nullptr) {
        // The stream ended before its header was whole.
        ZQAPI_FAIL("demux error - more header object");
        r = 0;
      }
      return r;
    }
    case method_setup1: {
      std::vector<std::uint8_t> numbers;
      // Collects every stream number in header order. The first goes into parameter2, and the rest
      // go into the body.
      if (mms->asf != nullptr && mms->asf->header_object != nullptr)
        for (const ts_zqapi_asf_stream_properties_object *s = mms->asf->header_object->stream_properties_object;
             s != nullptr; s = s->next)
          numbers.push_back(s->stream_number);
      std::vector<std::uint8_t> body;
      if (!zqapi_mms_setup1_body(numbers, body)) {
        ZQAPI_FAILF("can not select streams [count=%lu, max=%lu]", static_cast<unsigned long>(numbers.size()),
                    static_cast<unsigned long>(def_zqapi_mms_max_streams));
        return 0;
      }
      return exchange(mms, method, def_zqapi_mms_cmd_stream_switch, static_cast<t_zqapi_uint>(numbers.size()),
                      zqapi_mms_first_stream_parameter(numbers.front()), body);
    }
    case method_setup2:
      return exchange(mms, method, def_zqapi_mms_cmd_start_playing, 1,
                      zqapi_mms_first_stream_parameter(first_stream_number(mms)), zqapi_mms_setup2_body());
    case def_zqapi_mms_method_setup: {
      // Setup requires a complete describe, meaning a header copy that is present and not empty.
      if (mms->session.specific_header == nullptr) {
        ZQAPI_FAIL("demux error - null specific header");
        return 0;
      }
      if (mms->session.specific_header_size == 0) {
        ZQAPI_FAIL("demux error - zero specific header size");
        return 0;
      }
      t_zqapi_int r = run_method(mms, method_setup1);
      if (r == 1) r = run_method(mms, method_setup2);
      if (r == 1) {
        // State 0 is what get_packet reports while playing. Resetting last_receive_ms makes the
        // silence check count from the start of play.
        mms->state = 0;
        mms->last_receive_ms = corvex_monotonic_ms();
      }
      return r;
    }
    case def_zqapi_mms_method_stop:
      return exchange(mms, method, def_zqapi_mms_cmd_stop_playing, 0, 0, {});
    case def_zqapi_mms_method_play:
      header_parsed(mms, true);
      return 0;
    case def_zqapi_mms_method_pause:
      // Pause requires a parsed header before it sends the stop command.
      if (!header_parsed(mms, true)) return 0;
      return exchange(mms, method, def_zqapi_mms_cmd_stop_playing, 0, 0, {});
    default:
      ZQAPI_FAILF("unknown method [method=%d]", static_cast<int>(method));
      return 0;
  }
}

// Declared first so the format attribute lets the compiler check each caller's format against its
// arguments.
t_zqapi_int mms_set_uri_var(ts_zqapi_mms *mms, const char *format, va_list arguments) ZQAPI_PRINTF(2, 0);
t_zqapi_int mms_set_uri(ts_zqapi_mms *mms, const char *format, ...) ZQAPI_PRINTF(2, 3);

t_zqapi_int mms_set_uri_var(ts_zqapi_mms *mms, const char *format, va_list arguments) {
  CHECK_MMS(mms, -1);
  std::lock_guard<std::mutex> guard(mms->lock);
  // The old URI is released first, so any failure below leaves no URI set, and a null format only
  // clears it.
  mms->base.uri = zqapi_close_uri(mms->base.uri);
  if (format == nullptr) return 1;
  va_list copy;
  va_copy(copy, arguments);
  // The first pass measures the text on a copy, because a va_list can be walked only once.
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (!ZQAPI_CHECK(length >= 0, "s_uri->uri != __zqapi_null_string__")) return -1;
  std::string text(static_cast<t_zqapi_size>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(static_cast<t_zqapi_size>(length));
  ts_zqapi_uri *uri = zqapi_open_uri(text.c_str());
  if (!ZQAPI_CHECK(uri != nullptr, "s_uri != ((struct ts_zqapi_uri *)0)")) return -1;
  if (uri->host == nullptr || uri->host[0] == '\0') {
    ZQAPI_FAIL("need host name");
    zqapi_close_uri(uri);
    return -1;
  }
  // A path that is empty or only "/" names no asset and is refused.
  if (uri->path == nullptr || uri->path[0] == '\0' || (uri->path[0] == '/' && uri->path[1] == '\0')) {
    ZQAPI_FAIL("need asset");
    zqapi_close_uri(uri);
    return -1;
  }
  // A negative value means no port was given, so the default port is used. A port of 0 or above
  // 65535 is refused.
  const t_zqapi_int64 port = zqapi_get_uri_port64(uri);
  if (port < 0) {
    uri->port = def_zqapi_mms_default_port;
  } else if (port == 0 || port > 65535) {
    ZQAPI_FAILF("invalid port [port=%s]", uri->port_text != nullptr ? uri->port_text : "");
    zqapi_close_uri(uri);
    return -1;
  }
  mms->base.uri = uri;
  return 1;
}

t_zqapi_int mms_set_uri(ts_zqapi_mms *mms, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const t_zqapi_int result = mms_set_uri_var(mms, format, arguments);
  va_end(arguments);
  return result;
}

t_zqapi_int mms_disconnect(ts_zqapi_mms *mms) {
  CHECK_MMS(mms, -1);
  std::lock_guard<std::mutex> guard(mms->lock);
  return disconnect_locked(mms);
}

t_zqapi_int mms_connect(ts_zqapi_mms *mms) {
  CHECK_MMS(mms, -1);
  std::lock_guard<std::mutex> guard(mms->lock);
  // Every connect starts with a disconnect, so reconnecting discards the old session.
  disconnect_locked(mms);
  if (mms->base.uri == nullptr) {
    ZQAPI_FAIL("need set_uri");
    return -1;
  }
  const ts_zqapi_uri *uri = mms->base.uri;
  if (mms->debug_level > 0)
    zqapi_printf("mms: [MESSAGE] connecting... (host=\"\33[1;37m%s\33[0m:\33[1;37m%d\33[0m\")\n", uri->host,
                 static_cast<int>(uri->port));
  mms->base.socket = zqapi_stream_tcp_connect(uri->host, uri->port, mms->connect_timeout, mms->stop);
  if (mms->base.socket < 0) {
    ZQAPI_FAIL("can not connect");
    return -1;
  }
  mms->base.rx.resize(def_zqapi_mms_receive_size);
  mms->last_receive_ms = corvex_monotonic_ms();
  if (mms->debug_level > 0)
    zqapi_printf("mms: [MESSAGE] connected. (host=\"\33[1;37m%s\33[0m:\33[1;37m%d\33[0m\")\n", uri->host,
                 static_cast<int>(uri->port));
  // Runs command1 and then command2 in that order. Any result other than 1 disconnects and is
  // returned unchanged.
  for (const t_zqapi_uint method : {def_zqapi_mms_method_command1, def_zqapi_mms_method_command2}) {
    const t_zqapi_int r = run_method(mms, method);
    if (r != 1) {
      disconnect_locked(mms);
      return r;
    }
  }
  return 1;
}

t_zqapi_int mms_method(ts_zqapi_mms *mms, t_zqapi_uint method) {
  CHECK_MMS(mms, -1);
  std::lock_guard<std::mutex> guard(mms->lock);
  // Only public methods pass. 0 and the internal describe and setup steps are refused with 0.
  if (method == 0 || method == method_describe1 || method == method_describe2 || method == method_setup1 ||
      method == method_setup2) {
    ZQAPI_FAILF("invalid method [method=%08XH]", static_cast<unsigned>(method));
    return 0;
  }
  return run_method(mms, method);
}

// Frees a whole chain linked through next, and returns null so the caller can overwrite its
// pointer.
ts_zqapi_mms_packet *mms_free_packet(ts_zqapi_mms *, ts_zqapi_mms_packet *packet) {
  while (packet != nullptr) {
    ts_zqapi_mms_packet *next = packet->next;
    std::free(packet->data);
    std::free(packet);
    packet = next;
  }
  return nullptr;
}

ts_zqapi_mms_packet *mms_get_packet(ts_zqapi_mms *mms, t_zqapi_int *state) {
  if (!ZQAPI_CHECK(mms != nullptr, "s_mms != ((struct ts_zqapi_mms *)0)")) {
    if (state != nullptr) *state = -1;
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(mms->lock);
  // Reads from the server only when the queue is empty, no earlier failure is recorded and a
  // socket is open. Once error is set it stays set until a describe or disconnect resets the
  // session.
  if (mms->head == nullptr && mms->error == 0 && mms->base.socket >= 0) {
    t_zqapi_int r = read_replies(mms, 0, mms->packet_wait_ms);
    // Silence past the receive time-out while playing is a dead server.
    if (r == 1 && mms->head == nullptr && mms->state == 0 &&
        corvex_monotonic_ms() - mms->last_receive_ms >= mms->recv_timeout) {
      ZQAPI_FAILF("no data from server [recv, silent_ms=%lld]",
                  static_cast<long long>(corvex_monotonic_ms() - mms->last_receive_ms));
      drop_connection(mms);
      r = -1;
    }
    if (!ZQAPI_CHECK(r != -1, "s_check != __zqapi_error__")) mms->error = 1;
  }
  // Pops the oldest packet and unlinks it, so freeing it cannot reach the packets still queued.
  ts_zqapi_mms_packet *packet = mms->head;
  if (packet != nullptr) {
    mms->head = packet->next;
    if (mms->head == nullptr) mms->tail = nullptr;
    packet->next = nullptr;
    mms->packet_count -= 1;
    mms->queued_bytes -= packet->size;
  }
  // Reports -1 after a failure, and otherwise the current state (0 while playing).
  if (state != nullptr) *state = mms->error != 0 ? -1 : mms->state;
  return packet;
}

}  // namespace

ts_zqapi_mms *zqapi_open_mms() {
  // Returns null if allocation fails. Otherwise the method table is filled so callers reach every
  // operation through the object.
  auto *mms = new (std::nothrow) ts_zqapi_mms;
  if (!ZQAPI_CHECK(mms != nullptr, "s_mms != ((struct ts_zqapi_mms *)0)")) return nullptr;
  mms->set_uri_var = mms_set_uri_var;
  mms->set_uri = mms_set_uri;
  mms->disconnect = mms_disconnect;
  mms->connect = mms_connect;
  mms->method = mms_method;
  mms->free_packet = mms_free_packet;
  mms->get_packet = mms_get_packet;
  return mms;
}

ts_zqapi_mms *zqapi_close_mms(ts_zqapi_mms *mms) {
  if (mms == nullptr) return nullptr;
  {
    // The disconnect runs under the lock. delete comes after the guard's scope ends, because the
    // mutex lives inside the object.
    std::lock_guard<std::mutex> guard(mms->lock);
    disconnect_locked(mms);
    mms->base.uri = zqapi_close_uri(mms->base.uri);
  }
  delete mms;
  return nullptr;
}
