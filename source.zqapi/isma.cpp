/*
 * RTSP and HTTP streaming client: requests are built as text into a transmit buffer, sent over one
 * TCP connection, and replies are parsed by an incremental reader that yields one message at a
 * time. The reader is a state machine over its receive buffer: boundary (blank lines and "$"
 * interleaved frames), header lines, a Content-Length entity, or raw HTTP body bytes. The client
 * keeps URL, headers, CSeq and buffers in base and the media list, packet queue and timers in
 * session; run_method sends one request and pulls messages until its answer comes, handing frames
 * to depacketisers for H.264, AAC, ASF and transport streams, which append to a byte-bounded
 * packet queue. The expected order is set_uri, connect, DESCRIBE (media from the session
 * description), setup_ex, PLAY, then get_packet, which also sends keep-alive requests and reads
 * UDP media sockets. Public entry points take isma->lock; the helpers in the anonymous namespaces
 * expect it held.
 */
#include "source.zqapi/isma.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "oru/socket.h"
#include "source/base64.h"
#include "source/break.h"
#include "source.zqapi/asf.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/npt.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/sdp.h"
#include "source.zqapi/stream_service.h"

namespace {

// Default wall clock in whole seconds, used to seed the player guid and for the Expires header;
// both hooks below can be swapped.
t_zqapi_int64 real_wall_clock() { return static_cast<t_zqapi_int64>(std::time(nullptr)); }

// Only spaces and tabs are removed; other whitespace stays part of the text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// ASCII-only case folding; texts of different lengths never compare equal.
bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Decimal digits only, at most max; false on anything else or overflow.
bool read_decimal(std::string_view text, t_zqapi_uint64 max, t_zqapi_uint64 *out) {
  if (text.empty()) return false;
  t_zqapi_uint64 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const t_zqapi_uint64 digit = static_cast<t_zqapi_uint64>(c - '0');
    // Checked before multiplying: with max 999, 99 followed by 9 passes since 99 is not above
    // (999-9)/10 = 99, giving 999; a fourth digit fails, since 999 is above 99.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// ---- reader ---------------------------------------------------------------------

enum : t_zqapi_int { k_boundary = 0, k_headers = 1, k_entity = 2, k_raw = 3, k_failed = -1 };

// The failed state is sticky: push and pull both return -1 from then on, and the reason stays in
// error.
t_zqapi_int fail(ts_zqapi_isma_reader *r, std::string why) {
  r->error = std::move(why);
  r->state = k_failed;
  ZQAPI_FAILF("%s", r->error.c_str());
  return -1;
}

// The offset of the next LF in rx, scanning on from where the last look
// stopped; false while none is queued.
bool find_lf(ts_zqapi_isma_reader *r, t_zqapi_size *at) {
  // scanned records how far earlier calls searched without finding LF, so a long line arriving in
  // pieces is not rescanned from the start; callers reset it to 0 after popping a line.
  t_zqapi_size offset = r->scanned;
  const unsigned char *p = nullptr;
  t_zqapi_size n = 0;
  // The buffer may hold its bytes in several spans, so each contiguous span is searched in turn.
  while (zqapi_get_buffer_span(r->rx, offset, &p, &n) == 1 && n > 0) {
    const void *hit = std::memchr(p, '\n', n);
    if (hit != nullptr) {
      *at = offset + static_cast<t_zqapi_size>(static_cast<const unsigned char *>(hit) - p);
      return true;
    }
    offset += n;
  }
  r->scanned = offset;
  return false;
}

// The first word decides the message kind: a known method name makes it a request from the server
// (status 0), anything else must be a status line; kind is set to response in both cases.
t_zqapi_int parse_first_line(ts_zqapi_isma_reader *r, std::string_view line) {
  ts_zqapi_isma_message &m = r->pending;
  m.kind = def_zqapi_isma_message_response;
  const std::size_t blank = line.find(' ');
  const std::string_view word = line.substr(0, blank);
  const t_zqapi_int method = zqapi_find_isma_method_name(word);
  if (method > 0) {
    // A request from the server: "METHOD url RTSP/1.0".
    m.status = 0;
    m.method = method;
    // For "OPTIONS * RTSP/1.0", reason becomes "*" (the request URL) and protocol "RTSP", the text
    // before the slash.
    std::string_view rest = blank == std::string_view::npos ? std::string_view() : trim(line.substr(blank + 1));
    const std::size_t end = rest.find(' ');
    m.reason = std::string(rest.substr(0, end));
    std::string_view protocol = end == std::string_view::npos ? std::string_view() : trim(rest.substr(end + 1));
    m.protocol = std::string(protocol.substr(0, protocol.find('/')));
    return 1;
  }
  const std::size_t slash = line.find('/');
  if (slash == std::string_view::npos) return fail(r, "not found RTSP string");
  const std::string_view part1 = line.substr(0, slash);
  // "HTTP/..." status lines are accepted only while the reader is in HTTP mode; otherwise only
  // "RTSP" in any case.
  if (!equal_nocase(part1, "rtsp") && !(r->http_method != 0 && equal_nocase(part1, "http"))) {
    return fail(r, zqapi_format("to be RTSP string [part1=%.64s]", std::string(part1).c_str()));
  }
  m.protocol = std::string(part1);
  std::string_view rest = line.substr(slash + 1);
  const std::size_t vend = rest.find(' ');
  const std::string_view version = rest.substr(0, vend);
  if (version.empty()) return fail(r, "not found RTSP version");
  const std::size_t dot = version.find('.');
  t_zqapi_uint64 major = 0;
  t_zqapi_uint64 minor = 0;
  // Major and minor must each be 1 to 3 decimal digits around a dot: "1.0" passes, "1" or "1.x"
  // fails the reader.
  if (dot == std::string_view::npos || !read_decimal(version.substr(0, dot), 999, &major) ||
      !read_decimal(version.substr(dot + 1), 999, &minor)) {
    return fail(r, "unknown rtsp version - status line error");
  }
  m.version_major = static_cast<t_zqapi_uint>(major);
  m.version_minor = static_cast<t_zqapi_uint>(minor);
  rest = vend == std::string_view::npos ? std::string_view() : trim(rest.substr(vend + 1));
  const std::size_t send = rest.find(' ');
  t_zqapi_uint64 status = 0;
  // The status must be three digits or fewer and at least 100; for "RTSP/1.0 200 OK" it is 200 and
  // the reason "OK".
  if (!read_decimal(rest.substr(0, send), 999, &status) || status < 100) return fail(r, "status line error");
  m.status = static_cast<t_zqapi_int>(status);
  m.reason = send == std::string_view::npos ? std::string() : std::string(trim(rest.substr(send + 1)));
  return 1;
}

// A header line needs a colon and a non-empty name; Content-Length is checked here so an oversized
// entity is refused before any of it is buffered.
t_zqapi_int parse_header_line(ts_zqapi_isma_reader *r, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail(r, "header line error");
  const std::string_view name = trim(line.substr(0, colon));
  if (name.empty()) return fail(r, "header line error");
  const std::string_view value = trim(line.substr(colon + 1));
  if (equal_nocase(name, "Content-Length")) {
    t_zqapi_uint64 length = 0;
    // The limit is half the 64-bit range so the value fits the signed content_length below.
    if (!read_decimal(value, ~t_zqapi_uint64{0} >> 1, &length)) return fail(r, "header line error [Content-Length]");
    // Refused at the header, before a byte of it is kept.  A plain HTTP
    // body is the stream itself, never kept whole: any length goes.
    if (r->http_raw == 0 && length >= def_zqapi_isma_max_entity) {
      return fail(r, "s_isma->get.entity_size < ((__t_zqapi_qword__)(8 << 20))");
    }
    const auto signed_length = static_cast<t_zqapi_int64>(length);
    // A negative content_length means none seen yet; a repeated Content-Length is allowed only
    // with the same value.
    if (r->pending.content_length >= 0 && r->pending.content_length != signed_length) {
      return fail(r, "header line error [two Content-Length values]");
    }
    r->pending.content_length = signed_length;
  }
  // Every header, Content-Length included, is kept in arrival order for later lookups.
  r->pending.headers.push_back({std::string(name), std::string(value)});
  return 1;
}

// The pending message is moved out and reset so the next message starts from defaults.
void hand_over(ts_zqapi_isma_reader *r, ts_zqapi_isma_message *out) {
  *out = std::move(r->pending);
  r->pending = ts_zqapi_isma_message();
}

}  // namespace

t_zqapi_int64 (*g_zqapi_isma_wall_clock)() = real_wall_clock;
// Uptime in whole seconds from the monotonic clock, used for keep-alive timing.
t_zqapi_int64 (*g_zqapi_isma_uptime)() = [] { return static_cast<t_zqapi_int64>(corvex_monotonic_ms() / 1000); };

// First header whose name matches without case; null when absent.
const std::string *ts_zqapi_isma_message::header(std::string_view name) const {
  for (const auto &h : headers) {
    if (equal_nocase(h.name, name)) return &h.value;
  }
  return nullptr;
}

const ts_zqapi_isma_method_row *zqapi_find_isma_method(t_zqapi_int id) {
  for (const auto &row : g_zqapi_isma_method_table) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// The "none" row is skipped, so no word maps to it; an empty or unknown word gives -1.
t_zqapi_int zqapi_find_isma_method_name(std::string_view word) {
  if (word.empty()) return -1;
  for (const auto &row : g_zqapi_isma_method_table) {
    if (row.id != def_zqapi_isma_method_none && word == row.name) return row.id;
  }
  return -1;
}

// The first table row whose word occurs anywhere in the Server value sets the type; no match keeps
// current.
t_zqapi_int zqapi_isma_server_type(std::string_view server, t_zqapi_int current) {
  for (const auto &row : g_zqapi_isma_server_table) {
    if (server.find(row.word) != std::string_view::npos) return row.type;
  }
  return current;
}

ts_zqapi_isma_reader *zqapi_open_isma_reader() {
  auto *r = new ts_zqapi_isma_reader();
  r->rx = zqapi_open_buffer();
  if (!ZQAPI_CHECK(r->rx != nullptr, "s_isma->base.rtsp_rx != ((struct ts_zqapi_buffer *)0)")) {
    delete r;
    return nullptr;
  }
  return r;
}

ts_zqapi_isma_reader *zqapi_close_isma_reader(ts_zqapi_isma_reader *reader) {
  if (reader != nullptr) {
    zqapi_close_buffer(reader->rx);
    delete reader;
  }
  return nullptr;
}

// An empty push is a no-op returning 0; a short push into the buffer fails the reader for good.
t_zqapi_ssize zqapi_push_isma_reader(ts_zqapi_isma_reader *reader, const void *data, t_zqapi_size size) {
  if (reader == nullptr || reader->state == k_failed) return -1;
  if (size == 0) return 0;
  const t_zqapi_ssize pushed = zqapi_push_buffer(reader->rx, data, size);
  if (pushed != static_cast<t_zqapi_ssize>(size)) {
    fail(reader, "not enough memory - fatal error");
    return -1;
  }
  return pushed;
}

// Returns 1 with one message in *out, 0 when more bytes are needed, -1 once failed; it loops
// through state changes that need no more bytes.
t_zqapi_int zqapi_pull_isma_reader(ts_zqapi_isma_reader *r, ts_zqapi_isma_message *out) {
  if (r == nullptr || out == nullptr) return -1;
  for (;;) {
    const t_zqapi_size size = zqapi_get_buffer_size(r->rx);
    switch (r->state) {
      case k_failed:
        return -1;
      // After a plain HTTP header block every byte is body, handed out in pieces of at most
      // def_zqapi_isma_raw_piece bytes.
      case k_raw: {
        if (size == 0) return 0;
        const t_zqapi_size n = std::min(size, def_zqapi_isma_raw_piece);
        *out = ts_zqapi_isma_message();
        out->kind = def_zqapi_isma_message_data;
        out->data.resize(n);
        zqapi_pop_buffer_ex(r->rx, out->data.data(), n, def_zqapi_buffer_all_or_nothing);
        return 1;
      }
      case k_boundary: {
        if (size == 0) return 0;
        const t_zqapi_int first = zqapi_peek_buffer_byte(r->rx, 0);
        // Stray CR or LF bytes between messages are dropped one at a time.
        if (first == '\r' || first == '\n') {
          // Blank lines between messages.
          zqapi_pop_buffer_byte(r->rx);
          continue;
        }
        // An interleaved frame: "$", a channel byte and a 16-bit length, then the data; frames
        // come only between messages and not in raw HTTP mode.
        if (first == '$' && r->http_raw == 0) {
          if (size < 4) return 0;
          const t_zqapi_int channel = zqapi_peek_buffer_byte(r->rx, 1);
          // RTSP interleaving carries the length big-endian; Windows Media
          // framing little-endian.
          const t_zqapi_int length =
              r->wms_frames != 0 ? zqapi_peek_buffer_leword(r->rx, 2) : zqapi_peek_buffer_beword(r->rx, 2);
          // A zero length frame has nothing to deliver; only its 4-byte head is dropped.
          if (length <= 0) {
            // Nothing to deliver: skip the frame head and go on.
            ZQAPI_FAIL("s_packet_size > ((__t_zqapi_int__)0)");
            zqapi_pop_buffer_ex(r->rx, nullptr, 4, def_zqapi_buffer_all_or_nothing);
            continue;
          }
          const auto whole = static_cast<t_zqapi_size>(length) + 4;
          // Nothing is popped until the whole frame is buffered: a length of 12 needs 16 bytes,
          // and with fewer the frame stays intact for a later call.
          if (size < whole) return 0;
          *out = ts_zqapi_isma_message();
          out->kind = def_zqapi_isma_message_frame;
          out->channel = channel;
          out->data.resize(static_cast<t_zqapi_size>(length));
          zqapi_pop_buffer_ex(r->rx, nullptr, 4, def_zqapi_buffer_all_or_nothing);
          zqapi_pop_buffer_ex(r->rx, out->data.data(), out->data.size(), def_zqapi_buffer_all_or_nothing);
          return 1;
        }
        // Any other first byte starts a text message; the line scan, the header block count and
        // the pending message restart here.
        r->state = k_headers;
        r->scanned = 0;
        r->block_bytes = 0;
        r->pending = ts_zqapi_isma_message();
        continue;
      }
      case k_headers: {
        t_zqapi_size lf = 0;
        if (!find_lf(r, &lf)) {
          // With no LF yet the whole buffered size is checked, so a sender that never ends a line
          // or a header block is refused instead of buffered without bound.
          if (size > def_zqapi_isma_max_line) return fail(r, "header line error [line longer than 64 KiB]");
          if (r->block_bytes + size > def_zqapi_isma_max_header_block) {
            return fail(r, "header line error [header block larger than 256 KiB]");
          }
          return 0;
        }
        if (lf > def_zqapi_isma_max_line) return fail(r, "header line error [line longer than 64 KiB]");
        // block_bytes counts every header line with its LF; their sum for one message may not pass
        // def_zqapi_isma_max_header_block.
        r->block_bytes += lf + 1;
        if (r->block_bytes > def_zqapi_isma_max_header_block) {
          return fail(r, "header line error [header block larger than 256 KiB]");
        }
        std::string line(lf, '\0');
        zqapi_pop_buffer_ex(r->rx, line.data(), lf, def_zqapi_buffer_all_or_nothing);
        zqapi_pop_buffer_byte(r->rx);
        r->scanned = 0;
        // Lines end with CR LF or a bare LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find('\0') != std::string::npos) return fail(r, "header line error [NUL]");
        // The pending message's kind stays 0 until its first line is parsed.
        if (r->pending.kind == 0) {
          if (parse_first_line(r, line) < 0) return -1;
          continue;
        }
        if (!line.empty()) {
          if (parse_header_line(r, line) < 0) return -1;
          continue;
        }
        // The end of the header block.
        if (r->http_raw != 0 && r->pending.status != 0) {
          // Plain HTTP: the body is the stream, never an entity.
          r->state = k_raw;
          hand_over(r, out);
          return 1;
        }
        // A positive length collects an entity; 0 or no Content-Length ends the message at its
        // headers.
        if (r->pending.content_length > 0) {
          r->state = k_entity;
          continue;
        }
        r->state = k_boundary;
        hand_over(r, out);
        return 1;
      }
      case k_entity: {
        // want is what is still missing: with length 100, 60 bytes held and 70 buffered, 40 are
        // taken and the message handed over; 30 bytes stay for the next message.
        const auto want = static_cast<t_zqapi_size>(r->pending.content_length) - r->pending.entity.size();
        const t_zqapi_size n = std::min(want, size);
        if (n > 0) {
          const t_zqapi_size had = r->pending.entity.size();
          r->pending.entity.resize(had + n);
          zqapi_pop_buffer_ex(r->rx, r->pending.entity.data() + had, n, def_zqapi_buffer_all_or_nothing);
        }
        if (n < want) return 0;
        r->state = k_boundary;
        hand_over(r, out);
        return 1;
      }
      default:
        return fail(r, "reader state");
    }
  }
}

// ---- the client -------------------------------------------------------------------

namespace {

// Frees each queued packet (both malloc'd), closes and frees the media, then value-initialises the
// whole session, so its id, counters and state return to defaults.
void reset_session(ts_zqapi_isma *isma) {
  for (ts_zqapi_isma_packet *p = isma->session.queue; p != nullptr;) {
    ts_zqapi_isma_packet *next = p->next;
    std::free(p->data);
    std::free(p);
    p = next;
  }
  zqapi_isma_clear_media(isma);
  isma->session = {};
}

// A format-checked variadic form matching the set_uri slot of the handle's table.
t_zqapi_int member_set_uri(ts_zqapi_isma *isma, const char *format, ...) ZQAPI_PRINTF(2, 3);
t_zqapi_int member_set_uri(ts_zqapi_isma *isma, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const t_zqapi_int result = zqapi_isma_vset_uri(isma, format, args);
  va_end(args);
  return result;
}

// The table's disconnect takes the lock; zqapi_isma_disconnect itself does not.
t_zqapi_int member_disconnect(ts_zqapi_isma *isma) {
  std::lock_guard<std::mutex> hold(isma->lock);
  return zqapi_isma_disconnect(isma);
}

// The request host: an IPv6 address goes in brackets.
std::string request_host(const char *host) {
  // Any colon marks an IPv6 literal, since the URI host carries no port: "::1" becomes "[::1]".
  std::string h = host != nullptr ? host : "";
  if (h.find(':') != std::string::npos) return "[" + h + "]";
  return h;
}

// A user agent once chosen is kept until disconnect clears it; the server type picks the text, and
// types 0, 10 and 11 get one only in HTTP mode.
void choose_user_agent(ts_zqapi_isma *isma) {
  if (!isma->base.user_agent.empty()) return;
  const t_zqapi_uint v = def_zqapi_isma_library_version;
  switch (isma->server_type) {
    case 0:
    case 10:
    case 11:
      if (isma->config.http_mode == 0) return;
      if (isma->config.mms_mode != 0) {
        isma->base.user_agent = zqapi_format("%s/%s", "NSPlayer", "4.1.0.3856");
      } else {
        isma->base.user_agent = zqapi_format("%s/%s (%s; %s/%u.%u; %s)", "Mozilla", "5.0", "compatible", "zqbrowser",
                                             v >> 24, (v >> 16) & 0xFFu, def_zqapi_isma_web_address);
      }
      return;
    case 2:
    case 9:
    case 12:
    case 13:
    case 14:
      // The four version bytes, high to low, are printed as four dotted numbers, followed by the
      // player guid.
      isma->base.user_agent = zqapi_format("%s/%u.%u.%u.%u guid/%s", "DalmorPlayer", v >> 24, (v >> 16) & 0xFFu,
                                           (v >> 8) & 0xFFu, v & 0xFFu, isma->base.player_guid.c_str());
      return;
    case 3:
      isma->base.user_agent = "MBASE_MPEG_PLAYER_KA";
      return;
    case 6:
      isma->base.user_agent = zqapi_format("%s/%s", "EnvivioTV", "2.1.188 (Windows)");
      return;
    case 7:
      isma->base.user_agent = zqapi_format("%s/%s", "Streaming21-Client", "5.0.0");
      return;
    case 8:
      isma->base.user_agent = "CURON Player";
      return;
    default:
      isma->base.user_agent =
          zqapi_format("%s/%s guid/%s", "WMPlayer", "9.0.0.2991", isma->base.player_guid.c_str());
      return;
  }
}

// Basic credentials come from the URI's user and password only when no Authorization is set; a
// missing half is empty, so user "a" with no password encodes "a:".
void choose_authorization(ts_zqapi_isma *isma) {
  const ts_zqapi_uri *uri = isma->base.uri;
  if (!isma->base.authorization.empty() || uri == nullptr) return;
  if (uri->user == nullptr && uri->password == nullptr) return;
  const std::string pair =
      zqapi_format("%s:%s", uri->user != nullptr ? uri->user : "", uri->password != nullptr ? uri->password : "");
  isma->base.authorization = zqapi_format("%s %s", "Basic", corvex_base64_encode(pair.data(), pair.size()).c_str());
}

// Builds the SETUP Transport header, e.g. RTP, AVP and TCP for media with channels 2 and 3 gives
// "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=PLAY".
std::string transport_line(const ts_zqapi_isma *isma, const ts_zqapi_isma_media *media) {
  const auto &t = isma->base.transport;
  std::string line = "Transport: ";
  line += t.protocol == def_zqapi_isma_protocol_rtp ? "RTP" : t.protocol == def_zqapi_isma_protocol_mp2t ? "MP2T" : "RAW";
  line += t.profile == def_zqapi_isma_profile_avp     ? "/AVP"
          : t.profile == def_zqapi_isma_profile_h2221 ? "/H2221"
                                                      : "/RAW";
  line += t.lower == def_zqapi_isma_lower_udp ? "/UDP" : "/TCP";
  line += isma->base.cast_mode == 1 ? ";multicast" : ";unicast";
  // Interleaved channels only over TCP; client ports whenever the media has them bound.
  if (t.lower != def_zqapi_isma_lower_udp && media != nullptr) {
    line += zqapi_format(";interleaved=%d-%d", media->rtp_channel, media->rtcp_channel);
  }
  if (media != nullptr && media->client_rtp_port > 0) {
    line += media->client_rtcp_port > 0
                ? zqapi_format(";client_port=%d-%d", media->client_rtp_port, media->client_rtcp_port)
                : zqapi_format(";client_port=%d", media->client_rtp_port);
  }
  // Only Windows Media servers know this parameter; others refuse the SETUP.
  if (isma->server_type == 1) line += zqapi_format(";maxpayloadsize=%u", 65536u);
  line += zqapi_format(";mode=%s", "PLAY");
  line += "\r\n";
  return line;
}

}  // namespace

// Only the handle and its function table are made here; buffers come with the first connect or
// request.
ts_zqapi_isma *zqapi_open_isma() {
  auto *isma = new ts_zqapi_isma();
  isma->set_uri = member_set_uri;
  isma->disconnect = member_disconnect;
  isma->connect = zqapi_isma_connect;
  isma->method = zqapi_isma_method;
  isma->free_packet = zqapi_isma_free_packet;
  isma->get_packet = zqapi_isma_get_packet;
  return isma;
}

// Disconnects (socket, session, buffers) before freeing the URI and the handle.
ts_zqapi_isma *zqapi_close_isma(ts_zqapi_isma *isma) {
  if (isma == nullptr) return nullptr;
  zqapi_isma_disconnect(isma);
  isma->base.uri = zqapi_close_uri(isma->base.uri);
  delete isma;
  return nullptr;
}

t_zqapi_int zqapi_isma_set_uri(ts_zqapi_isma *isma, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const t_zqapi_int result = zqapi_isma_vset_uri(isma, format, args);
  va_end(args);
  return result;
}

// Formats twice: a one-byte probe measures the length on a copy of the arguments, since a va_list
// cannot be reused after vsnprintf, then the text is printed into a string one byte longer and the
// terminator dropped.
t_zqapi_int zqapi_isma_vset_uri(ts_zqapi_isma *isma, const char *format, va_list args) {
  if (isma == nullptr) return -1;
  if (!ZQAPI_CHECK(format != nullptr, "s_format != __zqapi_null_string__")) return -1;
  char probe[1];
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(probe, sizeof(probe), format, copy);
  va_end(copy);
  if (!ZQAPI_CHECK(length >= 0, "s_url != __zqapi_null_string__")) return -1;
  std::string text(static_cast<t_zqapi_size>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.pop_back();
  // The lock is taken only after formatting, and the old URI state is cleared before checks, so a
  // failed set leaves no URI and connect then refuses.
  std::lock_guard<std::mutex> hold(isma->lock);
  isma->base.uri = zqapi_close_uri(isma->base.uri);
  isma->base.url_text.clear();
  isma->base.base_url.clear();
  isma->base.host.clear();
  if (text.empty()) {
    ZQAPI_FAIL("invalid uri - what happen ?");
    return -1;
  }
  // A line break or NUL would end the request line early and let the URL
  // write headers of its own.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    ZQAPI_FAIL("invalid uri");
    zqapi_printf("isma: [ERROR] the URL holds a CR, LF or NUL byte\n");
    return -1;
  }
  ts_zqapi_uri *uri = zqapi_open_uri(text.c_str());
  if (uri == nullptr) {
    ZQAPI_FAIL("invalid uri");
    return -1;
  }
  // A bracket left in the host is an IPv6 address not closed (or not
  // opened): it would be taken apart at its colons as host and port.
  if (uri->host == nullptr || uri->host[0] == '\0' || std::strpbrk(uri->host, "[] \t") != nullptr) {
    ZQAPI_FAIL("invalid uri - where is host ?");
    zqapi_close_uri(uri);
    return -1;
  }
  const t_zqapi_int64 port = zqapi_get_uri_port64(uri);
  // Port 0 or above 65535 is refused; a negative value means no port in the URL.
  if (port == 0 || port > 65535) {
    ZQAPI_FAIL("invalid uri");
    zqapi_printf("isma: [ERROR] the port is outside 1 to 65535\n");
    zqapi_close_uri(uri);
    return -1;
  }
  isma->base.uri = uri;
  isma->base.url_text = text;
  isma->base.port_given = port > 0 ? 1 : 0;
  // Without a port in the URL: 554 in RTSP mode, 443 for secure HTTP, 80 for plain HTTP.
  isma->base.port = port > 0                        ? static_cast<t_zqapi_int>(port)
                    : isma->config.http_mode == 0   ? 554
                    : isma->config.secure != 0      ? 443
                                                    : 80;
  isma->base.host = request_host(uri->host);
  // The "rtspu" scheme asks for UDP; a configured lower transport overrides the scheme either way.
  const bool udp = uri->type != nullptr && equal_nocase(uri->type, "rtspu");
  isma->base.transport.lower = isma->config.lower_transport != 0 ? isma->config.lower_transport
                               : udp                              ? def_zqapi_isma_lower_udp
                                                                  : def_zqapi_isma_lower_tcp;
  const std::string path = uri->path != nullptr ? uri->path : "";
  if (isma->config.http_mode == 0) {
    isma->base.base_url = "rtsp://" + isma->base.host;
    if (isma->base.port_given != 0) isma->base.base_url += zqapi_format(":%d", isma->base.port);
    isma->base.base_url += path;
  } else {
    isma->base.base_url = path.empty() ? "/" : path;
  }
  return 1;
}

// Closes the connection and resets everything tied to it: session, range, per-connection headers,
// and scale and speed back to 1000 thousandths.
t_zqapi_int zqapi_isma_disconnect(ts_zqapi_isma *isma) {
  if (isma == nullptr) return -1;
  if (isma->base.socket >= 0) {
    ::close(isma->base.socket);
    isma->base.socket = -1;
    if (isma->debug_level > 0) zqapi_printf("isma: [MESSAGE] \x1b[1;33mdisconnect.\x1b[0m\n");
  }
  reset_session(isma);
  isma->base.range_start = -1;
  isma->base.range_end = -1;
  isma->base.user_agent.clear();
  isma->base.authorization.clear();
  isma->base.cache_control.clear();
  isma->base.scale = 1000;
  isma->base.speed = 1000;
  if (isma->base.rtsp_tx != nullptr) isma->base.rtsp_tx = zqapi_close_buffer(isma->base.rtsp_tx);
  isma->base.reader = zqapi_close_isma_reader(isma->base.reader);
  // rtsp_rx was the reader's own buffer, closed with the reader, so it is only cleared here.
  isma->base.rtsp_rx = nullptr;
  return 1;
}

std::string zqapi_isma_make_player_guid(t_zqapi_int64 seed) {
  // The seed is folded into 1 to 2147483646, the seeds this generator accepts; equal seeds give
  // equal guids.
  std::minstd_rand random(static_cast<std::minstd_rand::result_type>(static_cast<t_zqapi_uint64>(seed) % 2147483646u) + 1u);
  static constexpr char k_digits[] = "0123456789ABCDE";
  std::string guid;
  // 32 characters from a 15-symbol set with dashes before positions 8, 12, 16 and 20: 36
  // characters, the length connect checks.
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) guid += '-';
    guid += k_digits[random() % 15];
  }
  return guid;
}

// Makes whichever of the transmit buffer and reader is missing; rtsp_rx always points at the
// reader's receive buffer.
t_zqapi_int zqapi_isma_open_buffers(ts_zqapi_isma *isma) {
  if (isma->base.rtsp_tx == nullptr) isma->base.rtsp_tx = zqapi_open_buffer();
  if (isma->base.reader == nullptr) isma->base.reader = zqapi_open_isma_reader();
  if (isma->base.rtsp_tx == nullptr || isma->base.reader == nullptr) return -1;
  isma->base.rtsp_rx = isma->base.reader->rx;
  return 1;
}

// Builds one complete request and appends it to the transmit buffer; sending is left to send_tx.
t_zqapi_int zqapi_isma_push_method(ts_zqapi_isma *isma, t_zqapi_int id) {
  const ts_zqapi_isma_method_row *row = zqapi_find_isma_method(id);
  if (row == nullptr || id == def_zqapi_isma_method_none) {
    ZQAPI_FAIL("unknown method");
    return -1;
  }
  if (zqapi_isma_open_buffers(isma) < 0) {
    ZQAPI_FAIL("can not push method");
    return -1;
  }
  const bool http = std::strcmp(row->protocol, "HTTP") == 0;
  ts_zqapi_isma_media *media = nullptr;
  // The request URL is the base URL, or the text as given when there is none; SETUP uses the
  // selected media's control URL.
  std::string url = isma->base.base_url.empty() ? isma->base.url_text : isma->base.base_url;
  if (id == def_zqapi_isma_method_setup) {
    const auto index = static_cast<t_zqapi_size>(std::max(isma->session.media_index, 0));
    if (index < isma->session.media.size()) media = isma->session.media[index];
    if (media != nullptr && !media->control_url.empty()) url = media->control_url;
  }
  if (url.empty()) {
    ZQAPI_FAIL("not defined control_url");
    return -1;
  }
  // Every request takes a new CSeq, answered or not, so a late answer to an
  // earlier request is never taken for this one's.
  isma->base.last_cseq = ++isma->base.cseq;
  isma->base.last_method = id;
  choose_user_agent(isma);
  choose_authorization(isma);

  std::string r = zqapi_format("%s %s %s/%u.%u\r\n", row->name, url.c_str(), row->protocol, isma->version_major,
                               isma->version_minor);
  // Rows whose protocol is HTTP carry Connection instead of CSeq; RTSP rows carry the CSeq just
  // taken.
  r += http ? std::string("Connection: Keep-Alive\r\n") : zqapi_format("CSeq: %u\r\n", isma->base.last_cseq);
  if (!isma->base.user_agent.empty()) r += "User-Agent: " + isma->base.user_agent + "\r\n";
  if (isma->config.http_mode != 0 && isma->config.mms_mode != 0) {
    r += "Pragma: xClientGUID={" + isma->base.player_guid + "}\r\n";
    r += "Pragma: no-cache,rate=1.000000,stream-time=0,stream-offset=0:0,request-context=2,max-duration=0\r\n";
    r += "Pragma: xPlayStrm=1\r\n";
    r += "Pragma: stream-switch-entry=ffff:1:0 ffff:2:0 \r\n";
    r += "Pragma: stream-switch-count=2\r\n";
  }
  if (!isma->base.authorization.empty()) r += "Authorization: " + isma->base.authorization + "\r\n";
  if (id == def_zqapi_isma_method_setup) r += transport_line(isma, media);
  if (id == def_zqapi_isma_method_play) {
    const t_zqapi_int64 start = isma->base.range_start;
    const t_zqapi_int64 end = isma->base.range_end;
    // Range is in thousandths with -1 for a missing end: start given and end not gives
    // "npt=<start>-"; neither given adds "npt=0-" only on the first PLAY to server types 6, 9 and
    // 14.
    if (start < 0 && end < 0) {
      const t_zqapi_int t = isma->server_type;
      if (isma->session.first_play != 0 && (t == 6 || t == 9 || t == 14)) r += zqapi_format("Range: %s=0-\r\n", "npt");
    } else {
      r += zqapi_format("Range: %s=", "npt");
      if (start >= 0) r += zqapi_npt_format_thousandths(start);
      r += "-";
      if (end >= 0) r += zqapi_npt_format_thousandths(end);
      r += "\r\n";
    }
    // Every PLAY marks video media so the next H.264 unit is preceded by the parameter sets again.
    isma->session.first_play = 0;
    for (ts_zqapi_isma_media *m : isma->session.media)
      if (m->kind == 1) m->new_video_header = 1;
    if (isma->base.scale != 0) r += "Scale: " + zqapi_npt_format_thousandths(isma->base.scale) + "\r\n";
    if (isma->base.speed != 0) r += "Speed: " + zqapi_npt_format_thousandths(isma->base.speed) + "\r\n";
  }
  // Any request clears the requested range, so a range set by the caller applies to the next
  // request only.
  isma->base.range_start = -1;
  isma->base.range_end = -1;
  if (!isma->session.id.empty()) r += "Session: " + isma->session.id + "\r\n";
  if (!isma->session.x_playlist_gen_id.empty()) r += "X-Playlist-Gen-Id: " + isma->session.x_playlist_gen_id + "\r\n";
  if (!isma->base.cache_control.empty()) r += "Cache-Control: " + isma->base.cache_control + "\r\n";
  // Accept is sent only with DESCRIBE to server types 6 and 14.
  if (id == def_zqapi_isma_method_describe && (isma->server_type == 6 || isma->server_type == 14)) {
    r += zqapi_format("Accept: %s\r\n", "application/sdp");
  }
  if (http) {
    // Host only for HTTP rows, with the port only when the URL named one.
    r += isma->base.port_given != 0 ? zqapi_format("Host: %s:%d\r\n", isma->base.host.c_str(), isma->base.port)
                                    : "Host: " + isma->base.host + "\r\n";
  }
  if (isma->config.send_expires != 0) {
    // Expires is one hour past the wall clock hook.
    const auto when = static_cast<std::time_t>(g_zqapi_isma_wall_clock() + 3600);
    char text[64] = {};
    if (ctime_r(&when, text) != nullptr) {
      std::string_view expires(text);
      // ctime ends its text with a line break, which would end the header.
      while (!expires.empty() && (expires.back() == '\n' || expires.back() == '\r')) expires.remove_suffix(1);
      r += "Expires: " + std::string(expires) + "\r\n";
    }
  }
  r += zqapi_format("Accept-Charset: %s\r\n", "UTF-8, *;q=0.1");
  r += zqapi_format("X-Accept-Authentication: %s\r\n", "Negotiate, NTLM, Digest, Basic");
  r += zqapi_format("Accept-Language: %s\r\n", "ko-KR, *;q=0.1");
  r += "\r\n";
  // A short push fails the request; nothing was sent.
  if (zqapi_push_buffer(isma->base.rtsp_tx, r.data(), r.size()) != static_cast<t_zqapi_ssize>(r.size())) {
    ZQAPI_FAIL("can not push method");
    return -1;
  }
  return 1;
}

// The 200 OK reply to a request from the server echoes its CSeq and the current session id.
t_zqapi_int zqapi_isma_push_answer(ts_zqapi_isma *isma, t_zqapi_uint cseq) {
  if (zqapi_isma_open_buffers(isma) < 0) return -1;
  std::string a = zqapi_format("RTSP/%u.%u 200 OK\r\nCSeq: %u\r\n", isma->version_major, isma->version_minor, cseq);
  if (!isma->base.user_agent.empty()) a += "Server: " + isma->base.user_agent + "\r\n";
  if (!isma->session.id.empty()) a += "Session: " + isma->session.id + "\r\n";
  a += "\r\n";
  if (zqapi_push_buffer(isma->base.rtsp_tx, a.data(), a.size()) != static_cast<t_zqapi_ssize>(a.size())) {
    ZQAPI_FAIL("crazy server event - can not ack to server");
    return -1;
  }
  return 1;
}

namespace {

// The Session header: the id before ";" and an optional timeout parameter.
t_zqapi_int take_session(ts_zqapi_isma *isma, std::string_view value) {
  const std::size_t semicolon = value.find(';');
  const std::string_view id = trim(value.substr(0, semicolon));
  if (id.empty()) {
    ZQAPI_FAILF("please bug report - not found session id [value=\"%.256s\"]", std::string(value).c_str());
    return -1;
  }
  if (isma->session.id != id) {
    if (!isma->session.id.empty()) zqapi_printf("isma: [MESSAGE] session_id change\n");
    isma->session.id = std::string(id);
  }
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
  while (!rest.empty()) {
    const std::size_t next = rest.find(';');
    const std::string_view item = trim(rest.substr(0, next));
    const std::size_t equal = item.find('=');
    t_zqapi_uint64 seconds = 0;
    if (equal != std::string_view::npos && equal_nocase(trim(item.substr(0, equal)), "timeout") &&
        read_decimal(trim(item.substr(equal + 1)), 86400, &seconds)) {
      isma->session.timeout = static_cast<t_zqapi_int>(seconds);
    }
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return 1;
}

// unicast and multicast set the cast mode at any time; server_port and source are stored only for
// the media being set up.
void take_transport(ts_zqapi_isma *isma, std::string_view value, ts_zqapi_isma_media *media) {
  while (!value.empty()) {
    const std::size_t next = value.find(';');
    const std::string_view item = trim(value.substr(0, next));
    const std::size_t equal = item.find('=');
    const std::string_view name = trim(item.substr(0, equal));
    const std::string_view v = equal == std::string_view::npos ? std::string_view() : trim(item.substr(equal + 1));
    if (equal_nocase(name, "unicast")) {
      isma->base.cast_mode = 0;
    } else if (equal_nocase(name, "multicast")) {
      isma->base.cast_mode = 1;
    } else if (media != nullptr && equal_nocase(name, "server_port")) {
      const std::size_t dash = v.find('-');
      t_zqapi_uint64 first = 0;
      t_zqapi_uint64 second = 0;
      // "6970-6971" gives RTP port 6970 and RTCP 6971; one port alone, or a second not above the
      // first, leaves the RTCP port 0.
      if (read_decimal(v.substr(0, dash), 65535, &first)) {
        media->server_rtp_port = static_cast<t_zqapi_int>(first);
        media->server_rtcp_port = 0;
        if (dash != std::string_view::npos && read_decimal(v.substr(dash + 1), 65535, &second) && second > first) {
          media->server_rtcp_port = static_cast<t_zqapi_int>(second);
        }
      }
    } else if (media != nullptr && equal_nocase(name, "source")) {
      // The source is cut to at most 255 characters.
      media->source = std::string(v.substr(0, 255));
    }
    if (next == std::string_view::npos) break;
    value.remove_prefix(next + 1);
  }
}

}  // namespace

namespace {

// "url=...;seq=...;rtptime=..." per media, entries separated by ",": the URL
// names the media by its control URL, or is a relative form of it.
void take_rtp_info(ts_zqapi_isma *isma, std::string_view value) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view entry = value.substr(0, comma);
    ts_zqapi_isma_media *media = nullptr;
    t_zqapi_uint64 seq = 0;
    t_zqapi_uint64 rtptime = 0;
    bool have_seq = false;
    bool have_rtptime = false;
    while (!entry.empty()) {
      const std::size_t semicolon = entry.find(';');
      const std::string_view item = trim(entry.substr(0, semicolon));
      const std::size_t equal = item.find('=');
      const std::string_view name = trim(item.substr(0, equal));
      const std::string_view v = equal == std::string_view::npos ? std::string_view() : trim(item.substr(equal + 1));
      // A media matches by its full control URL, by v ending with its control attribute, or by its
      // control URL ending with "/" plus v; the first media matching wins.
      if (equal_nocase(name, "url")) {
        for (ts_zqapi_isma_media *m : isma->session.media) {
          const bool by_url = !m->control_url.empty() && v == m->control_url;
          const bool by_control = !m->control.empty() && v.size() >= m->control.size() &&
                                  v.substr(v.size() - m->control.size()) == m->control;
          const std::string_view url = m->control_url;
          const bool by_tail = !v.empty() && url.size() > v.size() && url.substr(url.size() - v.size()) == v &&
                               url[url.size() - v.size() - 1] == '/';
          if (by_url || by_control || by_tail) {
            media = m;
            break;
          }
        }
      } else if (equal_nocase(name, "seq")) {
        // seq is kept only as a decimal up to 65535 and rtptime up to 4294967295; an entry with no
        // matching media is ignored.
        have_seq = read_decimal(v, 0xFFFF, &seq);
      } else if (equal_nocase(name, "rtptime")) {
        have_rtptime = read_decimal(v, 0xFFFFFFFFu, &rtptime);
      }
      if (semicolon == std::string_view::npos) break;
      entry.remove_prefix(semicolon + 1);
    }
    if (media != nullptr && have_seq) media->rtp_info_seq = static_cast<t_zqapi_uint>(seq);
    if (media != nullptr && have_rtptime) {
      media->rtp_info_rtptime = static_cast<t_zqapi_uint>(rtptime);
      media->rtp_info_rtptime_given = 1;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

// Copies a response's status line and headers into get and applies the session headers; returns
// ok, refused, other (not the awaited answer) or error.
t_zqapi_int zqapi_isma_take_message(ts_zqapi_isma *isma, const ts_zqapi_isma_message &m, t_zqapi_int id) {
  if (m.kind != def_zqapi_isma_message_response) return def_zqapi_isma_answer_other;
  auto &get = isma->get;
  get.version_major = m.version_major;
  get.version_minor = m.version_minor;
  get.status = m.status;
  get.method = m.method;
  get.reason = m.reason;
  get.cseq = 0;
  get.content_type.clear();
  get.location.clear();
  get.content_base.clear();
  // entity_size is 0 without a positive Content-Length; content_length_given records whether one
  // came at all.
  get.entity_size = m.content_length > 0 ? m.content_length : 0;
  get.content_length_given = m.content_length >= 0 ? 1 : 0;
  bool have_cseq = false;
  ts_zqapi_isma_media *media = nullptr;
  // Only a SETUP answer names a media, so its Transport fills in the ports of the media being set
  // up.
  if (id == def_zqapi_isma_method_setup && m.status != 0) {
    const auto index = static_cast<t_zqapi_size>(std::max(isma->session.media_index, 0));
    if (index < isma->session.media.size()) media = isma->session.media[index];
  }
  for (const auto &h : m.headers) {
    const std::string_view name = h.name;
    const std::string_view value = h.value;
    if (equal_nocase(name, "CSeq")) {
      t_zqapi_uint64 cseq = 0;
      if (!read_decimal(value, 0xFFFFFFFFu, &cseq)) {
        ZQAPI_FAIL("header line error");
        return def_zqapi_isma_answer_error;
      }
      get.cseq = static_cast<t_zqapi_uint>(cseq);
      have_cseq = true;
    } else if (equal_nocase(name, "Server")) {
      isma->server_type = zqapi_isma_server_type(value, isma->server_type);
    } else if (equal_nocase(name, "Content-Type")) {
      get.content_type = std::string(value);
    } else if (equal_nocase(name, "Content-Base") ||
               (equal_nocase(name, "Content-Location") && get.content_base.empty())) {
      get.content_base = std::string(value);
    } else if (equal_nocase(name, "Location")) {
      get.location = std::string(value);
    } else if (equal_nocase(name, "X-Playlist-Gen-Id")) {
      if (!get.x_playlist_gen_id.empty() && get.x_playlist_gen_id != value) {
        zqapi_printf("isma: [MESSAGE] x_playlist_gen_id change\n");
      }
      get.x_playlist_gen_id = std::string(value);
      isma->session.x_playlist_gen_id = get.x_playlist_gen_id;
    } else if (equal_nocase(name, "Session")) {
      if (take_session(isma, value) < 0) return def_zqapi_isma_answer_error;
    } else if (equal_nocase(name, "Connection")) {
      // "close" means the server closes after this reply: its body is still
      // to be read, so the connection is not dropped yet.
      if (equal_nocase(value, "close")) isma->base.close_after_reply = 1;
    } else if (equal_nocase(name, "Transport")) {
      take_transport(isma, value, media);
    } else if (equal_nocase(name, "RTP-Info")) {
      take_rtp_info(isma, value);
    } else if (equal_nocase(name, "Range")) {
      t_zqapi_int64 start = 0;
      t_zqapi_int64 end = 0;
      if (zqapi_npt_range_string_to_time(value, &start, &end) > 0) {
        isma->session.range_start = start;
        isma->session.range_end = end;
        if (isma->debug_level > 0) {
          zqapi_printf("isma: [MESSAGE] \x1b[1;33mcurrent range\x1b[0m (range=\x1b[1;37m%lld.%03lld\x1b[0m-"
                       "\x1b[1;37m%lld.%03lld\x1b[0m)\n",
                       static_cast<long long>(start / 1000), static_cast<long long>(start % 1000),
                       static_cast<long long>(end / 1000), static_cast<long long>(end % 1000));
        }
      }
    }
  }
  get.entity = m.entity;

  // Requests from the server are answered at once; an "EOF: True" line in a SET_PARAMETER body
  // marks the end of the stream.
  if (m.status == 0) {
    // A request from the server: answer it, then keep waiting for ours.
    if (m.method == def_zqapi_isma_method_set_parameter) {
      std::string_view body = m.entity;
      while (!body.empty()) {
        const std::size_t lf = body.find('\n');
        std::string_view line = body.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equal_nocase(trim(line.substr(0, colon)), "EOF") &&
            equal_nocase(trim(line.substr(colon + 1)), "True")) {
          zqapi_printf("isma: [MESSAGE] \x1b[1;33mend of stream.\x1b[0m\n");
          isma->session.state = 1;
          isma->session.end_of_stream = 1;
        }
        if (lf == std::string_view::npos) break;
        body.remove_prefix(lf + 1);
      }
    }
    // The answer is only queued here; run_method sends it right after.
    if (zqapi_isma_push_answer(isma, get.cseq) < 0) return def_zqapi_isma_answer_error;
    return def_zqapi_isma_answer_other;
  }

  // In HTTP any response is taken as the answer; in RTSP its CSeq must equal the last request's.
  const bool http = isma->config.http_mode != 0 || (id & 0x1000) != 0;
  if (http || (have_cseq && get.cseq == isma->base.last_cseq)) {
    if (m.status >= 200 && m.status <= 299) return def_zqapi_isma_answer_ok;
    // A 100 counts as ok here; run_method then goes on waiting for the final answer.
    if (m.status == 100) {
      zqapi_printf("reason_phrase %03d - [%s]\n", m.status, m.reason.empty() ? "continue" : m.reason.c_str());
      return def_zqapi_isma_answer_ok;
    }
    zqapi_printf("reason_phrase %03d - [%s]\n", m.status, m.reason.empty() ? "unknown" : m.reason.c_str());
    return def_zqapi_isma_answer_refused;
  }
  // A missing or older CSeq is a late answer to an earlier request and is skipped; a CSeq newer
  // than any sent is an error.
  if (!have_cseq || get.cseq < isma->base.last_cseq) {
    zqapi_printf("cseq more [method=%d, set=%u, get=%u]\n", id, isma->base.last_cseq, get.cseq);
    return def_zqapi_isma_answer_other;
  }
  ZQAPI_FAIL("cseq over - crazy server !");
  return def_zqapi_isma_answer_error;
}

// ---- session description to media ---------------------------------------------------

namespace {

struct kind_row {
  const char *word;
  t_zqapi_int kind;
};
// Media word to kind: video 1 and audio 2 are the kinds later code tests.
constexpr kind_row k_kind_table[] = {
    {"audio", 2}, {"video", 1}, {"application", 3}, {"data", 4}, {"control", 5},
};

// Codec by encoding name: `special` for a media of kind `when`, else `other`.
struct codec_row {
  const char *name;
  t_zqapi_int when;
  t_zqapi_uint special;
  t_zqapi_uint other;
};
constexpr codec_row k_codec_table[] = {
    {"H264", 2, 0x20000400, 0x1000040A},          {"MP4V-ES", 2, 0x20000400, 0x10000400},
    {"mpeg4-generic", 1, 0x10000400, 0x20000400}, {"mpa", 1, 0x10000200, 0x20000200},
    {"x-asf-pf", 2, 0x20001000, 0x10001000},      {"x-wms-rtx", 0, 0, 0},
};

struct word_row {
  const char *word;
  t_zqapi_int value;
};
constexpr word_row k_protocol_table[] = {{"RTP", 1}, {"RAW", 2}, {"MP2T", 3}};
constexpr word_row k_profile_table[] = {{"AVP", 1}, {"RAW", 2}, {"H2221", 3}};

// Returns 0 for an unknown word, which callers take as "leave the current value".
t_zqapi_int find_word(const word_row *table, std::size_t count, std::string_view word) {
  for (std::size_t i = 0; i < count; ++i) {
    if (equal_nocase(table[i].word, word)) return table[i].value;
  }
  return 0;
}

// True only with a non-empty scheme of letters, digits, "+", "-" or "." before "://".
bool is_absolute_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (std::size_t i = 0; i < sep; ++i) {
    const char c = url[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.')) {
      return false;
    }
  }
  return true;
}

// base + "/" + relative with exactly one "/" between them.
std::string join_url(std::string_view base, std::string_view relative) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::string url(base);
  url += '/';
  url += relative;
  return url;
}

// A value that is not plain decimal, or is above 2147483647, gives the fallback.
t_zqapi_int fmtp_int(const char *text, t_zqapi_int fallback) {
  t_zqapi_uint64 value = 0;
  if (text != nullptr && read_decimal(trim(text), 0x7FFFFFFF, &value)) return static_cast<t_zqapi_int>(value);
  return fallback;
}

void take_fmtp(ts_zqapi_isma_media *m, const ts_zqapi_sdp_list *fmtp) {
  if (fmtp == nullptr) return;
  // profile-level-id is read as hexadecimal; the other text parameters are copied as they are.
  if (const char *v = zqapi_get_sdp_fmtp_value(fmtp, "profile-level-id"); v != nullptr) {
    m->fmtp.profile_level_id = static_cast<t_zqapi_uint>(std::strtoul(v, nullptr, 16) & 0xFFFFFFFFu);
  }
  auto text = [&](const char *name, std::string *out) {
    if (const char *v = zqapi_get_sdp_fmtp_value(fmtp, name); v != nullptr) *out = v;
  };
  text("sprop-parameter-sets", &m->fmtp.sprop_parameter_sets);
  text("parameter-sets", &m->fmtp.parameter_sets);
  text("config", &m->fmtp.config);
  text("mode", &m->fmtp.mode);
  m->fmtp.packetization_mode = fmtp_int(zqapi_get_sdp_fmtp_value(fmtp, "packetization-mode"), 0);
  m->fmtp.streamtype = fmtp_int(zqapi_get_sdp_fmtp_value(fmtp, "streamtype"), 0);
  m->fmtp.sizelength = fmtp_int(zqapi_get_sdp_fmtp_value(fmtp, "sizelength"), 0);
  m->fmtp.indexlength = fmtp_int(zqapi_get_sdp_fmtp_value(fmtp, "indexlength"), 0);
  m->fmtp.indexdeltalength = fmtp_int(zqapi_get_sdp_fmtp_value(fmtp, "indexdeltalength"), 0);
}

// Replaces any media with one whose control URL is the base URL and whose channels are 0 and 1.
ts_zqapi_isma_media *single_media(ts_zqapi_isma *isma) {
  zqapi_isma_clear_media(isma);
  auto *m = new ts_zqapi_isma_media();
  m->control_url = isma->base.base_url;
  m->rtp_channel = 0;
  m->rtcp_channel = 1;
  isma->session.media.push_back(m);
  return m;
}

}  // namespace

t_zqapi_int zqapi_isma_keep_alive_interval(t_zqapi_int session_timeout) {
  // No timeout from the server gives 52 seconds; else 8 seconds before it, at least 8: timeout 60
  // gives 52, timeout 10 gives 8.
  if (session_timeout == 0) return 52;
  return std::max(session_timeout - 8, 8);
}

// Closes each media's filter buffer and sockets, frees it, and resets the selected media to 0.
void zqapi_isma_clear_media(ts_zqapi_isma *isma) {
  for (ts_zqapi_isma_media *m : isma->session.media) {
    if (m->filter_buffer != nullptr) zqapi_close_buffer(m->filter_buffer);
    if (m->rtp_socket >= 0) ::close(m->rtp_socket);
    if (m->rtcp_socket >= 0) ::close(m->rtcp_socket);
    delete m;
  }
  isma->session.media.clear();
  isma->session.media_index = 0;
}

t_zqapi_int zqapi_isma_take_asf_header(ts_zqapi_isma *isma, std::string_view header) {
  // The header is stored even when it fails to parse; the payload format becomes ASF only after it
  // parses.
  isma->session.specific_header = std::string(header);
  if (header.empty()) {
    ZQAPI_FAIL("asf header - push error");
    return 0;
  }
  if (zqapi_asf_read_header(reinterpret_cast<const unsigned char *>(header.data()), header.size(), 0, nullptr) != 1) {
    ZQAPI_FAIL("asf header - demux error");
    return 0;
  }
  isma->session.payload_format = def_zqapi_isma_payload_asf;
  return 1;
}

// Rebuilds the media list from a session description; returns 1 with at least one known media, 0
// otherwise or on a parse error.
t_zqapi_int zqapi_isma_parse_sdp(ts_zqapi_isma *isma, std::string_view text, std::string_view content_base) {
  zqapi_isma_clear_media(isma);
  if (text.empty()) {
    ZQAPI_FAIL("empty entity - application/sdp");
    return 0;
  }
  ts_zqapi_sdp *sdp = zqapi_open_sdp();
  // The text is pushed whole and then the final empty push; a failure of either refuses the
  // description.
  if (sdp == nullptr || sdp->push(sdp, text.data(), text.size()) < 0 || sdp->push(sdp, nullptr, 0) < 0) {
    ZQAPI_FAIL("sdp parser error");
    zqapi_close_sdp(sdp);
    return 0;
  }
  // A description the reader had to cut short would lose media silently.
  if (sdp->dropped_lines > 0 || sdp->dropped_media > 0) {
    ZQAPI_FAIL("sdp parser error");
    zqapi_printf("isma: [ERROR] session description refused: more than %d media or too large (%u lines dropped)\n",
                 def_zqapi_isma_max_media, sdp->dropped_lines);
    zqapi_close_sdp(sdp);
    return 0;
  }
  // Relative control URLs: against an absolute session control, else the
  // Content-Base, else the request URL.
  std::string base = content_base.empty() ? isma->base.base_url : std::string(content_base);
  // An absolute session-level control URL replaces the base for relative media controls.
  if (const ts_zqapi_sdp_list *c = zqapi_find_sdp_attribute(sdp, -1, "control");
      c != nullptr && c->a.value != nullptr && is_absolute_url(c->a.value)) {
    base = c->a.value;
  }
  // A session-level range fills the session range in thousandths.
  if (const ts_zqapi_sdp_list *r = zqapi_find_sdp_attribute(sdp, -1, "range"); r != nullptr && r->a.value != nullptr) {
    zqapi_npt_range_string_to_time(std::string_view(r->a.value), &isma->session.range_start, &isma->session.range_end);
  }
  // A Windows Media header in the description: the format is ASF before any
  // SETUP.
  bool asf = false;
  // Section -1 is the session level, then each media; the scan stops at the first ASF header that
  // parses, and the base64 text after "base64," is decoded.
  for (t_zqapi_int section = -1; section < sdp->media_count && !asf; ++section) {
    const ts_zqapi_sdp_list *pg = zqapi_find_sdp_attribute(sdp, section, "pgmpu");
    if (pg == nullptr || pg->a.value == nullptr) continue;
    const std::string_view value = pg->a.value;
    const std::size_t b64 = value.find("base64,");
    if (value.find("application/vnd.ms.wms-hdr.asf") == std::string_view::npos || b64 == std::string_view::npos) {
      continue;
    }
    const std::string_view text64 = trim(value.substr(b64 + 7));
    std::string header;
    if (corvex_base64_decode(text64.data(), text64.size(), header) != 1) {
      ZQAPI_FAIL("asf header - push error");
    } else {
      asf = zqapi_isma_take_asf_header(isma, header) == 1;
    }
  }
  bool transport_stream = false;
  for (t_zqapi_int i = 0; i < sdp->media_count; ++i) {
    const ts_zqapi_sdp_list *line = zqapi_find_sdp_media(sdp, i);
    if (line == nullptr || line->m.media == nullptr) continue;
    t_zqapi_int kind = 0;
    // The last matching word sets the kind; media of unknown words are skipped without using an
    // index.
    for (const auto &row : k_kind_table) {
      if (equal_nocase(row.word, line->m.media)) kind = row.kind;
    }
    if (kind == 0) continue;  // an unknown media word: skipped with its attributes
    auto *m = new ts_zqapi_isma_media();
    m->index = static_cast<t_zqapi_int>(isma->session.media.size());
    m->kind = kind;
    // Channels follow the index among kept media: audio, an unknown media, then video gives the
    // video index 1 and channels 2 and 3.
    m->rtp_channel = 2 * m->index;
    m->rtcp_channel = 2 * m->index + 1;
    // The payload type is the m= line's first format only.
    if (line->m.fmt != nullptr) m->payload_type = line->m.fmt->format;
    isma->session.media.push_back(m);
    // Every m= line names its transport: "RTP/AVP", "MP2T/H2221/UDP", ...
    if (line->m.protocol != nullptr) {
      const std::string_view protocol = line->m.protocol;
      const std::size_t slash = protocol.find('/');
      const t_zqapi_int p = find_word(k_protocol_table, std::size(k_protocol_table), protocol.substr(0, slash));
      const std::string_view rest = slash == std::string_view::npos ? std::string_view() : protocol.substr(slash + 1);
      const t_zqapi_int f = find_word(k_profile_table, std::size(k_profile_table), rest.substr(0, rest.find('/')));
      // Protocol and profile are session-wide: each m= line with known words overwrites them, so
      // "MP2T/H2221/UDP" sets protocol 3 and profile 3.
      if (p != 0) isma->base.transport.protocol = p;
      if (f != 0) isma->base.transport.profile = f;
    }
    const ts_zqapi_sdp_list *rtpmap = zqapi_find_sdp_rtpmap(sdp, i, m->payload_type);
    const char *name = rtpmap != nullptr ? rtpmap->a.rtpmap.encoding_name : nullptr;
    if (rtpmap != nullptr) {
      m->clock_rate = rtpmap->a.rtpmap.clock_rate;
      m->encoding_parameter = rtpmap->a.rtpmap.encoding_parameters;
    }
    if (name != nullptr) {
      for (const auto &row : k_codec_table) {
        // The codec value depends on the kind: the row's special value when the media kind equals
        // its when, else its other value.
        if (equal_nocase(row.name, name)) m->codec_id = kind == row.when ? row.special : row.other;
      }
      // H.264 without a clock rate in the rtpmap is given 90000.
      if (equal_nocase(name, "H264") && m->clock_rate == 0) m->clock_rate = 90000;
    }
    // MPEG transport stream: by name, or the static payload type 33.
    if ((name != nullptr && equal_nocase(name, "MP2T")) || (name == nullptr && m->payload_type == 33)) {
      transport_stream = true;
      if (m->clock_rate == 0) m->clock_rate = 90000;
    }
    // Payload type 14 without an rtpmap gets a codec by kind, one value for video and another for
    // the rest.
    if (name == nullptr && m->payload_type == 14) m->codec_id = kind == 1 ? 0x10000200 : 0x20000200;
    take_fmtp(m, zqapi_find_sdp_fmtp(sdp, i, m->payload_type));
    if (const ts_zqapi_sdp_list *c = zqapi_find_sdp_attribute(sdp, i, "control"); c != nullptr && c->a.value != nullptr) {
      m->control = c->a.value;
      // A control of "*" means the base itself; an absolute control is used as is; a relative one
      // is joined to the base.
      m->control_url = m->control == "*"             ? base
                       : is_absolute_url(m->control) ? m->control
                                                     : join_url(base, m->control);
    } else {
      m->control_url = base;
    }
    if (isma->debug_level > 9999) {
      zqapi_printf("isma: [MESSAGE] add media (id=%d, payload_type=%d, codec=0x%08X, transport=%s)\n", m->index,
                   m->payload_type, m->codec_id, line->m.protocol != nullptr ? line->m.protocol : "");
    }
  }
  zqapi_close_sdp(sdp);
  // A transport stream payload applies only when no ASF header was found.
  if (transport_stream && !asf) isma->session.payload_format = def_zqapi_isma_payload_ts;
  return isma->session.media.empty() ? 0 : 1;
}

// Turns the DESCRIBE or GET entity into media: plain HTTP makes one raw media whatever the type;
// otherwise the content type chooses.
t_zqapi_int zqapi_isma_take_entity(ts_zqapi_isma *isma) {
  const std::string &type = isma->get.content_type;
  // The bare type drops parameters: "application/sdp; charset=x" gives "application/sdp".
  const std::string_view bare = trim(std::string_view(type).substr(0, type.find(';')));
  const bool http_plain = isma->config.http_mode != 0 && isma->config.mms_mode == 0;
  if (http_plain) {
    single_media(isma);
    isma->session.payload_format = def_zqapi_isma_payload_raw;
    isma->session.state = 0;
    return 1;
  }
  if (bare.empty()) {
    ZQAPI_FAIL("unknown entity type - describe");
    return -1;
  }
  if (equal_nocase(bare, "application/sdp")) {
    return zqapi_isma_parse_sdp(isma, isma->get.entity, isma->get.content_base);
  }
  // octet-stream means a transport stream over RTP/AVP in RTSP mode, but the framed format in HTTP
  // mode (the next branch).
  if (equal_nocase(bare, "application/x-rtsp-mh") ||
      (isma->config.http_mode == 0 && equal_nocase(bare, "application/octet-stream"))) {
    const bool mh = equal_nocase(bare, "application/x-rtsp-mh");
    zqapi_printf("isma: [MESSAGE] not supported entity type - describe [%s]\n", mh ? "x-rtsp-mh" : "octet-stream");
    single_media(isma);
    isma->base.transport.protocol = mh ? def_zqapi_isma_protocol_raw : def_zqapi_isma_protocol_rtp;
    isma->base.transport.profile = mh ? def_zqapi_isma_profile_raw : def_zqapi_isma_profile_avp;
    isma->session.payload_format = def_zqapi_isma_payload_ts;
    return 1;
  }
  // Windows Media framing; some servers label it octet-stream.
  if (equal_nocase(bare, "application/x-mms-framed") ||
      (isma->config.http_mode != 0 && equal_nocase(bare, "application/octet-stream"))) {
    // The framed format is accepted only with MMS mode on.
    if (!ZQAPI_CHECK(isma->config.mms_mode != 0, "s_isma->config.mms_mode == __zqapi_true__")) return -1;
    single_media(isma);
    isma->session.payload_format = def_zqapi_isma_payload_asf;
    isma->session.state = 0;
    return 1;
  }
  ZQAPI_FAILF("unknown entity type [entity_type=\"%.128s\", entity_size=%llu]", type.c_str(),
              static_cast<unsigned long long>(isma->get.entity.size()));
  return -1;
}

// ---- connection and the method runner ----------------------------------------------

namespace {

// For callers that already hold the lock.
t_zqapi_int disconnect_locked(ts_zqapi_isma *isma) { return zqapi_isma_disconnect(isma); }

// Sends the whole transmit buffer with non-blocking writes of at most 1 MiB, waiting for
// writability in break-sized slices until timeout.send runs out.
t_zqapi_int send_tx(ts_zqapi_isma *isma) {
  if (isma->base.socket < 0) {
    ZQAPI_FAIL("disconnected by server");
    return -1;
  }
  // A dropped connection, or one the server said it will close, takes no more requests.
  if (isma->base.dropped != 0 || isma->base.close_after_reply != 0) {
    ZQAPI_FAIL("connection drop");
    return -1;
  }
  const t_zqapi_size total = zqapi_get_buffer_size(isma->base.rtsp_tx);
  t_zqapi_size sent = 0;
  const t_zqapi_int64 deadline = corvex_monotonic_ms() + isma->timeout.send;
  while (zqapi_get_buffer_size(isma->base.rtsp_tx) > 0) {
    const unsigned char *p = nullptr;
    t_zqapi_size n = 0;
    zqapi_get_buffer_span(isma->base.rtsp_tx, 0, &p, &n);
    n = std::min<t_zqapi_size>(n, 1048576);
    const ssize_t wrote = ::send(isma->base.socket, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote > 0) {
      zqapi_pop_buffer_ex(isma->base.rtsp_tx, nullptr, static_cast<t_zqapi_size>(wrote), 0);
      sent += static_cast<t_zqapi_size>(wrote);
      continue;
    }
    // Hard send errors and timeouts mark the connection dropped, so later sends and receives fail
    // at once.
    if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ZQAPI_FAIL("disconnect by server [send]");
      isma->base.dropped = 1;
      return -1;
    }
    const t_zqapi_int64 left = deadline - corvex_monotonic_ms();
    if (left <= 0 || corvex_get_global_break() != 0) {
      ZQAPI_FAIL("send timeout");
      isma->base.dropped = 1;
      return -1;
    }
    pollfd poller{isma->base.socket, POLLOUT, 0};
    poll(&poller, 1, static_cast<int>(std::min<t_zqapi_int64>(left, def_corvex_break_slice_ms)));
  }
  if (!ZQAPI_CHECK(sent == total, "s_sent_bytes == s_tx_buffer_size")) return -1;
  return 1;
}

// Copies the bytes into a new malloc'd packet at the queue's tail; returns 1 when queued and 0
// when empty, over max_queue_bytes or out of memory, the packet then being dropped.
t_zqapi_int queue_bytes(ts_zqapi_isma *isma, ts_zqapi_isma_media *media, t_zqapi_int channel,
                        std::string_view data, const ts_zqapi_isma_rtp *rtp = nullptr) {
  if (data.empty()) return 0;
  // With max_queue_bytes 1,048,576 and 1,000,000 bytes queued, a 60,000-byte packet is dropped.
  if (isma->session.queue_bytes + data.size() > isma->max_queue_bytes) {
    zqapi_printf("isma: [WARNING] overflow packet buffer\n");
    return 0;
  }
  auto *packet = static_cast<ts_zqapi_isma_packet *>(std::malloc(sizeof(ts_zqapi_isma_packet)));
  auto *bytes = static_cast<unsigned char *>(std::malloc(data.size()));
  if (packet == nullptr || bytes == nullptr) {
    std::free(packet);
    std::free(bytes);
    zqapi_printf("isma: [WARNING] not enough memory - ignore packet\n");
    return 0;
  }
  std::memcpy(bytes, data.data(), data.size());
  *packet = {nullptr, media, channel, bytes, data.size(), rtp != nullptr ? 1 : 0, rtp != nullptr ? rtp->timestamp : 0,
             rtp != nullptr ? rtp->sequence : 0};
  if (isma->session.queue_tail != nullptr) {
    isma->session.queue_tail->next = packet;
  } else {
    isma->session.queue = packet;
  }
  isma->session.queue_tail = packet;
  ++isma->session.queue_count;
  isma->session.queue_bytes += data.size();
  return 1;
}

// First media whose RTP or RTCP channel equals channel; null when none.
ts_zqapi_isma_media *media_of_channel(ts_zqapi_isma *isma, t_zqapi_int channel) {
  for (ts_zqapi_isma_media *m : isma->session.media) {
    if (m->rtp_channel == channel || m->rtcp_channel == channel) return m;
  }
  return nullptr;
}

// Transport stream re-alignment: drop bytes until packets start at 0 and
// 188, then queue whole packets.
t_zqapi_int queue_transport_stream(ts_zqapi_isma *isma, ts_zqapi_isma_media *media, t_zqapi_int channel,
                                   const unsigned char *data, t_zqapi_size size, const ts_zqapi_isma_rtp *rtp) {
  // The filter buffer is made on first use and kept per media, holding partial packets between
  // calls.
  if (media->filter_buffer == nullptr) media->filter_buffer = zqapi_open_buffer();
  ts_zqapi_buffer *b = media->filter_buffer;
  // The common case, whole aligned packets and nothing held back, needs no
  // trip through the filter buffer.
  if (b != nullptr && zqapi_get_buffer_size(b) == 0 && size > 0 && size % 188 == 0 && data[0] == 0x47 &&
      (size == 188 || data[188] == 0x47)) {
    return queue_bytes(isma, media, channel, std::string_view(reinterpret_cast<const char *>(data), size), rtp);
  }
  if (b == nullptr || zqapi_push_buffer(b, data, size) != static_cast<t_zqapi_ssize>(size)) {
    zqapi_printf("isma: [WARNING] not enough memory - ignore packet\n");
    return 0;
  }
  t_zqapi_size skipped = 0;
  // A start needs sync byte 0x47 at offset 0 and at 188 (one byte is enough when at most 188 are
  // held); 400 bytes with sync at 3 and 191 skip 3 and queue 376, keeping 21.
  while (zqapi_get_buffer_size(b) > 0) {
    if (zqapi_peek_buffer_byte(b, 0) == 0x47 &&
        (zqapi_get_buffer_size(b) <= 188 || zqapi_peek_buffer_byte(b, 188) == 0x47)) {
      break;
    }
    zqapi_pop_buffer_byte(b);
    ++skipped;
  }
  if (skipped > 0 && isma->debug_level > 0) {
    zqapi_printf("isma: [MESSAGE] filter buffer - skip %llu bytes\n", static_cast<unsigned long long>(skipped));
  }
  const t_zqapi_size whole = zqapi_get_buffer_size(b) / 188 * 188;
  if (whole == 0) return 0;
  std::string bytes(whole, '\0');
  zqapi_pop_buffer_ex(b, bytes.data(), whole, def_zqapi_buffer_all_or_nothing);
  return queue_bytes(isma, media, channel, bytes, rtp);
}

// Reads what the socket has into the reader: the first wait may last timeout_ms, later reads do
// not wait; returns 1 with bytes, 0 on timeout or break, -1 when closed with nothing read.
t_zqapi_int receive_locked(ts_zqapi_isma *isma, t_zqapi_int timeout_ms, bool quiet = false) {
  if (isma->base.socket < 0) {
    ZQAPI_FAIL("disconnected by server");
    return -1;
  }
  if (isma->base.dropped != 0) {
    ZQAPI_FAIL("connection drop");
    return -1;
  }
  const t_zqapi_int64 deadline = corvex_monotonic_ms() + std::max(timeout_ms, 0);
  // One buffer for the client's life, not one per call.
  std::string &chunk = isma->base.datagram;
  // A 64 KiB receive buffer, kept in base and reused by the UDP and TCP media reads too.
  if (chunk.size() != 65536) chunk.assign(65536, '\0');
  t_zqapi_size got_total = 0;
  for (;;) {
    const ssize_t got = ::recv(isma->base.socket, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (got > 0) {
      if (zqapi_push_isma_reader(isma->base.reader, chunk.data(), static_cast<t_zqapi_size>(got)) < 0) {
        isma->base.dropped = 1;
        return -1;
      }
      got_total += static_cast<t_zqapi_size>(got);
      // Take what else is waiting, without waiting, while the reader holds
      // little enough.
      if (zqapi_get_buffer_size(isma->base.rtsp_rx) <= 262144) continue;
      return 1;
    }
    if (got == 0) {
      ZQAPI_FAIL(got_total == 0 ? "disconnect by server [recv]" : "disconnect by server [recv] - pending");
      isma->base.dropped = 1;
      // A close after some bytes still returns 1 but marks the connection dropped, so the bytes
      // are parsed and the next read fails.
      return got_total > 0 ? 1 : -1;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ZQAPI_FAIL("disconnect by server [recv]");
      isma->base.dropped = 1;
      return got_total > 0 ? 1 : -1;
    }
    // Once bytes came and the socket has no more, the call returns at once instead of waiting.
    if (got_total > 0) return 1;
    const t_zqapi_int64 left = deadline - corvex_monotonic_ms();
    if (left <= 0 || corvex_get_global_break() != 0) {
      // quiet leaves idle polls that time out without a failure message.
      if (timeout_ms > 0 && !quiet) ZQAPI_FAIL("recv timeout");
      return 0;
    }
    pollfd poller{isma->base.socket, POLLIN, 0};
    poll(&poller, 1, static_cast<int>(std::min<t_zqapi_int64>(left, def_corvex_break_slice_ms)));
  }
}

t_zqapi_int run_method(ts_zqapi_isma *isma, t_zqapi_int id, t_zqapi_int idle_wait_ms = 0);

// Releases every media's sockets and ports before a SETUP retry; partial TCP frame bytes are
// dropped too.
void close_media_ports(ts_zqapi_isma *isma) {
  for (ts_zqapi_isma_media *m : isma->session.media) {
    if (m->rtp_socket >= 0) ::close(m->rtp_socket);
    if (m->rtcp_socket >= 0) ::close(m->rtcp_socket);
    m->rtp_socket = m->rtcp_socket = -1;
    m->client_rtp_port = m->client_rtcp_port = 0;
    m->data_stream = 0;
    m->stream_rx[0].clear();
    m->stream_rx[1].clear();
  }
}

// Sends SETUP for each media in order and stops at the first result that is not 1; returns 1 when
// all succeed, 0 with no media or a refusal, -1 on error, and sets the session state to match.
t_zqapi_int setup_every_media(ts_zqapi_isma *isma) {
  t_zqapi_int result = 1;
  if (isma->session.media.empty()) result = 0;
  bool retried = false;
  for (t_zqapi_size i = 0; result == 1 && i < isma->session.media.size(); ++i) {
    ts_zqapi_isma_media *m = isma->session.media[i];
    // Server type 4 sets up only video and audio media.
    if (isma->server_type == 4 && m->kind != 1 && m->kind != 2) continue;
    // Every media has a port pair of its own: media sharing one would mix
    // their packets on one socket.
    // Kasenna over TCP sends the media on connections of their own, from
    // its ports to a TCP pair of ours.
    const bool udp = isma->base.transport.lower == def_zqapi_isma_lower_udp;
    const bool kasenna_tcp = isma->server_type == 3 && isma->base.transport.lower == def_zqapi_isma_lower_tcp;
    // Ports are bound only for UDP, or for server type 3 over TCP (then TCP sockets), and only if
    // the media has none yet.
    if ((udp || kasenna_tcp) && m->rtp_socket < 0 && zqapi_isma_bind_media_ports(isma, m, kasenna_tcp) < 0) {
      result = -1;
      break;
    }
    // media_index is set before each SETUP, so both the request and its answer use this media.
    isma->session.media_index = static_cast<t_zqapi_int>(i);
    result = run_method(isma, def_zqapi_isma_method_setup);
    if (result == 0 && isma->get.status == 461 && isma->config.lower_transport == 0 && !retried) {
      // The server refuses this lower transport (VLC takes only UDP): once,
      // the other one, for every media from the first, since the media set
      // up already would otherwise be sent to ports closed here.
      retried = true;
      isma->base.transport.lower =
          isma->base.transport.lower == def_zqapi_isma_lower_udp ? def_zqapi_isma_lower_tcp : def_zqapi_isma_lower_udp;
      zqapi_printf("isma: [MESSAGE] 461 unsupported transport - SETUP again over %s\n",
                   isma->base.transport.lower == def_zqapi_isma_lower_udp ? "UDP" : "TCP");
      close_media_ports(isma);
      result = 1;
      i = static_cast<t_zqapi_size>(-1);  // the loop's step makes it the first
    }
  }
  if (result == 1) {
    isma->session.state = 0;
    isma->session.error = 0;
  } else {
    isma->session.state = 1;
    zqapi_printf("isma: [MESSAGE] setup_ex failed\n");
  }
  return result;
}

// Connects one socket of a TCP pair to the server's port: 1 connected, 0
// when the server gave no port (the socket is closed), -1 on failure.
t_zqapi_int connect_data_socket(ts_zqapi_isma *isma, const ts_zqapi_isma_media *m, int *fd, int port, bool rtcp) {
  const char *name = rtcp ? "RTCP" : "RTP";
  if (*fd < 0) return 0;
  if (port <= 0) {
    if (isma->debug_level > 9999) {
      zqapi_printf("isma: [MESSAGE] unused %s socket. close %s channel %d.\n", rtcp ? "rtcp" : "rtp",
                   rtcp ? "rtcp" : "rtp", rtcp ? m->rtcp_channel : m->rtp_channel);
    }
    ::close(*fd);
    *fd = -1;
    return 0;
  }
  // Every PLAY (a resume, a new scale) comes here again: a pair connected
  // by an earlier one stays as it is.
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof peer;
  // Only a connected socket has a peer, so later PLAYs keep the connection an earlier one made.
  if (getpeername(*fd, reinterpret_cast<sockaddr *>(&peer), &peer_size) == 0) return 1;
  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  getsockname(*fd, reinterpret_cast<sockaddr *>(&local), &local_size);
  // The Transport source address when given, else the URL's host.
  const std::string host = !m->source.empty() ? m->source : std::string(isma->base.uri->host);
  addrinfo hints{};
  // The address family follows the socket's bound local address; the port is numeric, so no
  // service lookup happens.
  hints.ai_family = local.ss_family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    ZQAPI_FAIL(rtcp ? "resolv error - RTCP connection" : "resolv error - RTP connection");
    return -1;
  }
  int result = ::connect(*fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  // Waited in slices, so a break ends the wait.
  if (result != 0 && errno == EINPROGRESS && oru_xapi_socket_wait_connected(*fd, std::max<t_zqapi_int>(isma->timeout.connect, 0), nullptr) == 1)
    result = 0;
  if (result != 0) {
    ZQAPI_FAIL(rtcp ? "RTCP connection error" : "RTP connection error");
    return -1;
  }
  // Chatter only when asked for, like the connection messages.
  if (isma->debug_level > 0) zqapi_printf("isma: [MESSAGE] %s CONNECTION : OK\n", name);
  return 1;
}

// Kasenna over TCP: after PLAY the media come on connections from our TCP
// pairs to the server's ports.  Every media with a pair is connected: a
// bound socket left unconnected would poll as hung up for ever.
t_zqapi_int connect_kasenna_media(ts_zqapi_isma *isma) {
  for (ts_zqapi_isma_media *m : isma->session.media) {
    if (m->data_stream == 0) continue;
    if (connect_data_socket(isma, m, &m->rtp_socket, m->server_rtp_port, false) < 0 ||
        connect_data_socket(isma, m, &m->rtcp_socket, m->server_rtcp_port, true) < 0) {
      return -1;
    }
  }
  return 1;
}

// idle_wait_ms: how long method 0 waits for bytes (0: only what is there).
t_zqapi_int run_method(ts_zqapi_isma *isma, t_zqapi_int id, t_zqapi_int idle_wait_ms) {
  if (id == def_zqapi_isma_method_setup_ex) return setup_every_media(isma);
  if (zqapi_isma_open_buffers(isma) < 0) return -1;
  const bool http_method = (id & 0x1000) != 0;
  ts_zqapi_isma_reader *reader = isma->base.reader;
  // The reader's modes are set on every call from the current config and method.
  reader->http_method = http_method || isma->config.http_mode != 0 ? 1 : 0;
  reader->wms_frames = isma->config.http_mode != 0 && isma->config.mms_mode != 0 ? 1 : 0;
  if (id != def_zqapi_isma_method_none) {
    // Raw HTTP mode changes only with a real request, so idle pulls keep the mode of the last one.
    reader->http_raw = isma->config.http_mode != 0 && isma->config.mms_mode == 0 ? 1 : 0;
    if (zqapi_isma_push_method(isma, id) < 0 || send_tx(isma) < 0) return -1;
  }
  for (;;) {
    ts_zqapi_isma_message m;
    const t_zqapi_int pulled = zqapi_pull_isma_reader(reader, &m);
    if (pulled < 0) {
      isma->base.dropped = 1;
      return -1;
    }
    if (pulled == 0) {
      const bool idle = id == def_zqapi_isma_method_none;
      // After a close, what was received before it has been taken: nothing
      // more will come, and that is no error of this call.
      if (idle && isma->base.dropped != 0) return 1;
      // Requests wait timeout.receive for bytes; the idle id waits its own time, and quietly.
      const t_zqapi_int got = receive_locked(isma, idle ? idle_wait_ms : isma->timeout.receive, idle);
      // Only the first wait of method 0 may sleep; then take what is there.
      if (idle) idle_wait_ms = 0;
      if (got < 0) {
        // What came before the close may still complete a message.
        if (zqapi_pull_isma_reader(reader, &m) != 1) return -1;
      } else if (got == 0) {
        // No bytes in time: for the idle id that only means nothing arrived; a request has failed.
        return id == def_zqapi_isma_method_none ? 1 : -1;
      } else {
        continue;
      }
    }
    if (m.kind == def_zqapi_isma_message_frame) {
      if (reader->wms_frames != 0) {
        // Windows Media framing: "H" carries the ASF header behind 8 bytes,
        // "D" the data packets; "C" and "E" are skipped.
        if (m.channel == 'D' && !isma->session.media.empty()) {
          queue_bytes(isma, isma->session.media[0], 68, m.data);
        } else if (m.channel == 'H') {
          zqapi_isma_take_asf_header(
              isma, m.data.size() >= 8 ? std::string_view(m.data).substr(8) : std::string_view());
        }
      } else {
        // Interleaved frames go by channel to the media depacketisers.
        zqapi_isma_push_packet(isma, m.channel, reinterpret_cast<const unsigned char *>(m.data.data()),
                               m.data.size());
      }
      continue;
    }
    if (m.kind == def_zqapi_isma_message_data) {
      // A raw HTTP piece is queued on the first media and returns at once, one piece per call.
      if (!isma->session.media.empty()) queue_bytes(isma, isma->session.media[0], 0, m.data);
      return 1;
    }
    const t_zqapi_int answer = zqapi_isma_take_message(isma, m, id);
    if (answer == def_zqapi_isma_answer_error) return -1;
    if (m.status == 0) {
      // The answer to a server's request is sent before waiting on.
      if (send_tx(isma) < 0) {
        ZQAPI_FAIL("crazy server event - can not ack to server");
        return -1;
      }
      continue;
    }
    if (answer == def_zqapi_isma_answer_other) continue;
    // Any answer, ours or not, restarts the keep-alive timer.
    isma->session.keep_alive_time = g_zqapi_isma_uptime();
    // The idle id never ends on an answer; it drains until nothing more is there.
    if (id == def_zqapi_isma_method_none) continue;
    if (answer == def_zqapi_isma_answer_refused) return 0;
    if (m.status == 100) continue;  // the final answer follows
    // DESCRIBE and GET end by turning the entity into media.
    if (id == def_zqapi_isma_method_describe || id == def_zqapi_isma_method_http_get) {
      return zqapi_isma_take_entity(isma);
    }
    // After PLAY, server type 3 over TCP also needs the media data connections.
    if (id == def_zqapi_isma_method_play && isma->server_type == 3 &&
        isma->base.transport.lower == def_zqapi_isma_lower_tcp) {
      return connect_kasenna_media(isma);
    }
    return 1;
  }
}

}  // namespace

// Replaces any earlier connection: drops it and its session under the lock, makes a new player
// guid from the wall clock, connects with timeout.connect and records the peer's address.
t_zqapi_int zqapi_isma_connect(ts_zqapi_isma *isma) {
  if (isma == nullptr) return -1;
  std::lock_guard<std::mutex> hold(isma->lock);
  disconnect_locked(isma);
  if (isma->base.uri == nullptr || isma->base.uri->host == nullptr) {
    ZQAPI_FAIL("invalid uri");
    return -1;
  }
  isma->base.player_guid = zqapi_isma_make_player_guid(g_zqapi_isma_wall_clock());
  if (isma->base.player_guid.size() != 36) {
    ZQAPI_FAIL("broken player guid");
    return -1;
  }
  if (zqapi_isma_open_buffers(isma) < 0) return -1;
  isma->base.dropped = 0;
  isma->base.close_after_reply = 0;
  // Applets whose standard output is their result (crc, md5) open URLs
  // without debug: connection chatter only when asked for, as the MMS and
  // wmls clients do.
  if (isma->debug_level > 0)
    zqapi_printf("isma: [MESSAGE] connecting... (host=\"\x1b[1;37m%s\x1b[0m:\x1b[1;37m%d\x1b[0m\", "
               "mode=\"\x1b[1;32m%s\x1b[0m\")\n",
               isma->base.uri->host, isma->base.port, "RTSP|ISMA");
  isma->base.socket = zqapi_stream_tcp_connect(isma->base.uri->host, isma->base.port, isma->timeout.connect, nullptr);
  if (isma->base.socket < 0) {
    ZQAPI_FAIL("can not connect");
    return -1;
  }
  isma->base.peer_address.clear();
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof peer;
  // The raw 4- or 16-byte peer address is what drain_udp compares each datagram's sender with.
  if (getpeername(isma->base.socket, reinterpret_cast<sockaddr *>(&peer), &peer_size) == 0) {
    if (peer.ss_family == AF_INET) {
      const auto &a = reinterpret_cast<const sockaddr_in &>(peer).sin_addr;
      isma->base.peer_address.assign(reinterpret_cast<const char *>(&a), sizeof a);
    } else if (peer.ss_family == AF_INET6) {
      const auto &a = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
      isma->base.peer_address.assign(reinterpret_cast<const char *>(&a), sizeof a);
    }
  }
  const int on = 1;
  if (setsockopt(isma->base.socket, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) != 0) {
    zqapi_printf("isma: [WARNING] can not set OOBINLINE to on\n");
  }
  if (isma->debug_level > 0)
    zqapi_printf("isma: [MESSAGE] connected. (host=\"\x1b[1;37m%s\x1b[0m:\x1b[1;37m%d\x1b[0m\", "
               "mode=\"\x1b[1;32m%s\x1b[0m\")\n",
               isma->base.uri->host, isma->base.port, "RTSP|ISMA");
  return 1;
}

t_zqapi_int zqapi_isma_receive(ts_zqapi_isma *isma, t_zqapi_int timeout_ms) {
  if (isma == nullptr) return -1;
  std::lock_guard<std::mutex> hold(isma->lock);
  return receive_locked(isma, timeout_ms);
}

// SETUP is refused with 0 (setup_ex sets up all media); a failure marks the session in error;
// TEARDOWN clears the session whatever its result.
t_zqapi_int zqapi_isma_method(ts_zqapi_isma *isma, t_zqapi_int id) {
  if (isma == nullptr) return -1;
  if (id == def_zqapi_isma_method_setup) {
    ZQAPI_FAIL("can not use setup_ex !");
    return 0;
  }
  if (zqapi_find_isma_method(id) == nullptr) {
    ZQAPI_FAIL("unknown method");
    return -1;
  }
  std::lock_guard<std::mutex> hold(isma->lock);
  const t_zqapi_int result = run_method(isma, id);
  if (result < 0) isma->session.error = 1;
  if (id == def_zqapi_isma_method_teardown) reset_session(isma);
  return result;
}

t_zqapi_int zqapi_isma_parse_rtp(const unsigned char *data, t_zqapi_size size, ts_zqapi_isma_rtp *rtp) {
  // Needs 12 bytes and RTP version 2; returns 0 on anything that does not fit.
  if (data == nullptr || rtp == nullptr || size < 12 || (data[0] >> 6) != 2) return 0;
  // CSRCs add 4 bytes each; an extension adds a 4-byte head plus its 16-bit count of 4-byte words:
  // first byte 0x90 with count 1 gives a payload offset of 20.
  t_zqapi_size offset = 12 + 4u * (data[0] & 0x0Fu);
  if (offset > size) return 0;
  if ((data[0] & 0x10) != 0) {
    if (offset + 4 > size) return 0;
    offset += 4 + 4u * ((static_cast<t_zqapi_size>(data[offset + 2]) << 8) | data[offset + 3]);
    if (offset > size) return 0;
  }
  t_zqapi_size end = size;
  if ((data[0] & 0x20) != 0) {
    const t_zqapi_size padding = data[size - 1];
    // The last byte counts padding; 0, or more than the payload holds, rejects the packet.
    if (padding == 0 || padding > end - offset) return 0;
    end -= padding;
  }
  rtp->marker = (data[1] >> 7) & 1;
  rtp->payload_type = data[1] & 0x7F;
  rtp->sequence = (static_cast<t_zqapi_uint>(data[2]) << 8) | data[3];
  rtp->timestamp = (static_cast<t_zqapi_uint>(data[4]) << 24) | (static_cast<t_zqapi_uint>(data[5]) << 16) |
                   (static_cast<t_zqapi_uint>(data[6]) << 8) | data[7];
  rtp->ssrc = (static_cast<t_zqapi_uint>(data[8]) << 24) | (static_cast<t_zqapi_uint>(data[9]) << 16) |
              (static_cast<t_zqapi_uint>(data[10]) << 8) | data[11];
  rtp->payload_offset = offset;
  rtp->payload_size = end - offset;
  return 1;
}

// Walks a compound RTCP packet: returns the packet count, or -1 on a wrong version or a length
// past the end; type 203 sets *bye; fewer than 4 trailing bytes are ignored.
t_zqapi_int zqapi_isma_walk_rtcp(const unsigned char *data, t_zqapi_size size, t_zqapi_int *bye) {
  t_zqapi_int walked = 0;
  t_zqapi_size at = 0;
  while (data != nullptr && at + 4 <= size) {
    if ((data[at] >> 6) != 2) return -1;
    // The length field counts 32-bit words minus one: a field of 6 gives 28 bytes.
    const t_zqapi_size length = 4 * ((static_cast<t_zqapi_size>(data[at + 2]) << 8) + data[at + 3] + 1);
    if (length > size - at) return -1;
    if (data[at + 1] == 203 && bye != nullptr) *bye = 1;
    ++walked;
    at += length;
  }
  return walked;
}

namespace {

// Start code put before each NAL unit; the rates are indexed by the ADTS sampling-frequency index,
// 4 being 44100.
constexpr char k_start_code[] = {0, 0, 0, 1};
constexpr t_zqapi_int k_sampling_rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                            22050, 16000, 12000, 11025, 8000,  7350};

// A new NAL unit begins: its start code, and before the first one after a
// PLAY the parameter sets of the session description.
void begin_nal(ts_zqapi_isma_media *media) {
  if (media->new_video_header != 0) {
    media->new_video_header = 0;
    std::string_view sets = media->fmtp.sprop_parameter_sets;
    // The comma-separated base64 sets are added in order; one that does not decode is skipped.
    while (!sets.empty()) {
      const std::size_t comma = sets.find(',');
      const std::string_view one = trim(sets.substr(0, comma));
      std::string nal;
      if (!one.empty() && corvex_base64_decode(one.data(), one.size(), nal) == 1 && !nal.empty()) {
        media->access_unit.append(k_start_code, sizeof k_start_code);
        media->access_unit += nal;
      }
      if (comma == std::string_view::npos) break;
      sets.remove_prefix(comma + 1);
    }
  }
  media->access_unit.append(k_start_code, sizeof k_start_code);
}

// Each NAL unit gets a start code, and the parameter sets first when a PLAY asked for them.
void put_nal(ts_zqapi_isma_media *media, const unsigned char *nal, t_zqapi_size size) {
  begin_nal(media);
  media->access_unit.append(reinterpret_cast<const char *>(nal), size);
}

// The units of an aggregation packet: a 16-bit size before each, and
// `skip` more bytes (MTAP's decoding order and time offset) before the unit.
// Every size is checked before a byte is written: a bad packet adds nothing.
bool put_aggregated(ts_zqapi_isma_media *media, const unsigned char *data, t_zqapi_size size, t_zqapi_size from,
                    t_zqapi_size skip) {
  for (int pass = 0; pass < 2; ++pass) {
    // Pass 0 only checks sizes; pass 1 writes: 00 05 plus 5 bytes then 00 03 plus 3 bytes gives
    // two NAL units.
    for (t_zqapi_size at = from; at < size;) {
      if (size - at < 2) return false;
      const t_zqapi_size unit = (static_cast<t_zqapi_size>(data[at]) << 8) | data[at + 1];
      at += 2;
      // A unit must be larger than skip, so at least one byte of NAL unit follows the skipped
      // fields.
      if (unit <= skip || unit > size - at) return false;
      if (pass == 1) put_nal(media, data + at + skip, unit - skip);
      at += unit;
    }
  }
  return true;
}

// Reads `bits` bits (at most 32) from a big-endian bit string.
struct bit_reader {
  const unsigned char *data;
  t_zqapi_size size_bits;
  t_zqapi_size at = 0;
  bool read(t_zqapi_int bits, t_zqapi_uint *out) {
    // The size is compared against the bits left, so no sum can overflow; bits are read most
    // significant first.
    if (bits < 0 || bits > 32 || static_cast<t_zqapi_size>(bits) > size_bits - at) return false;
    t_zqapi_uint64 value = 0;
    for (t_zqapi_int i = 0; i < bits; ++i, ++at) value = (value << 1) | ((data[at / 8] >> (7 - at % 8)) & 1u);
    *out = static_cast<t_zqapi_uint>(value);
    return true;
  }
};

}  // namespace

// Rebuilds H.264 access units from RTP payloads into media->access_unit: single units, aggregation
// packets and fragments; the unit is queued when the marker bit ends it outside a fragment.
t_zqapi_int zqapi_isma_depacketise_h264(ts_zqapi_isma *isma, ts_zqapi_isma_media *media, t_zqapi_int channel,
                                        const unsigned char *data, t_zqapi_size size, const ts_zqapi_isma_rtp *rtp) {
  if (size < 1) return 0;
  const t_zqapi_int type = data[0] & 0x1F;
  bool good = true;
  if (type >= 1 && type <= 23) {
    put_nal(media, data, size);
    media->in_fragment = 0;
  } else if (type == 24 || type == 25) {
    // STAP-A, STAP-B (two bytes of decoding order first).
    good = put_aggregated(media, data, size, type == 24 ? 1 : 3, 0);
    media->in_fragment = 0;
  } else if (type == 26 || type == 27) {
    // MTAP16, MTAP24: per unit a decoding order byte and a 2- or 3-byte time offset.
    good = size >= 3 && put_aggregated(media, data, size, 3, type == 26 ? 3 : 4);
    media->in_fragment = 0;
  } else if (type == 28 || type == 29) {
    // The fragment head is 2 bytes for type 28 and 4 for type 29.
    const t_zqapi_size head = type == 28 ? 2 : 4;
    if (size < 2) {
      good = false;
    } else if ((data[1] & 0x80) != 0) {
      if (size < head) {
        good = false;
      } else {
        // The rebuilt header takes F and NRI from the indicator and the type from the fragment
        // header: 0x7C and 0x85 give 0x65.
        const unsigned char nal_header = static_cast<unsigned char>((data[0] & 0xE0) | (data[1] & 0x1F));
        put_nal(media, &nal_header, 1);
        media->access_unit.append(reinterpret_cast<const char *>(data) + head, size - head);
        media->in_fragment = 1;
      }
    } else if (media->in_fragment == 0) {
      // A fragment whose start was lost: nothing to continue.
      if (isma->debug_level > 0) zqapi_printf("isma: [WARNING] fragment without start - skipped\n");
      return 0;
    } else {
      media->access_unit.append(reinterpret_cast<const char *>(data) + 2, size - 2);
    }
    // The end bit closes the fragment, so the marker can queue the unit.
    if (good && (data[1] & 0x40) != 0) media->in_fragment = 0;
  } else {
    return 0;
  }
  if (!good) {
    // The packet is skipped; a fragmented unit it belonged to is lost.
    zqapi_printf("isma: [WARNING] invalid packet format [h264 unit size past the payload]\n");
    if (media->in_fragment != 0) media->access_unit.clear();
    media->in_fragment = 0;
    return 0;
  }
  // An access unit that grows past max_queue_bytes is dropped whole.
  if (media->access_unit.size() > isma->max_queue_bytes) {
    zqapi_printf("isma: [WARNING] overflow packet buffer [h264 access unit]\n");
    media->access_unit.clear();
    media->in_fragment = 0;
    return 0;
  }
  if (rtp == nullptr || rtp->marker == 0 || media->in_fragment != 0 || media->access_unit.empty()) return 0;
  const t_zqapi_int queued = queue_bytes(isma, media, channel, media->access_unit, rtp);
  media->access_unit.clear();
  return queued;
}

// Skips the payload header, 4 bytes plus 4 for each of flags 0x08, 0x10 and 0x20 in its first byte
// (0x48 gives 8), and queues the collected bytes at the marker bit.
t_zqapi_int zqapi_isma_depacketise_asf(ts_zqapi_isma *isma, ts_zqapi_isma_media *media, t_zqapi_int channel,
                                       const unsigned char *data, t_zqapi_size size, const ts_zqapi_isma_rtp *rtp) {
  if (size < 1) return 0;
  const t_zqapi_size header = 4 + ((data[0] & 0x08) != 0 ? 4u : 0u) + ((data[0] & 0x10) != 0 ? 4u : 0u) +
                              ((data[0] & 0x20) != 0 ? 4u : 0u);
  if (!ZQAPI_CHECK(size >= header, "s_rtp.payload_size >= s_ms_size")) return 0;
  media->access_unit.append(reinterpret_cast<const char *>(data) + header, size - header);
  if (media->access_unit.size() > isma->max_queue_bytes) {
    zqapi_printf("isma: [WARNING] overflow packet buffer [asf packet]\n");
    media->access_unit.clear();
    return 0;
  }
  if (rtp == nullptr || rtp->marker == 0 || media->access_unit.empty()) return 0;
  const t_zqapi_int queued = queue_bytes(isma, media, channel, media->access_unit, rtp);
  media->access_unit.clear();
  return queued;
}

// Builds a 7-byte ADTS header without CRC for an AAC frame of size bytes; profile, rate and
// channels come from the fmtp config when it is valid, else from the rtpmap.
std::string zqapi_isma_adts_header(const ts_zqapi_isma_media *media, t_zqapi_size size) {
  t_zqapi_uint profile = 1;  // AAC LC
  t_zqapi_uint rate_index = 4;
  t_zqapi_uint channels = 0;
  bool from_config = false;
  // AudioSpecificConfig: object type (5 bits), rate index (4), channels (4).
  std::string config;
  // The config is read as hex pairs; one pair that is not hex abandons it all; an odd last
  // character is ignored.
  for (std::size_t i = 0; i + 1 < media->fmtp.config.size(); i += 2) {
    char *end = nullptr;
    const std::string pair = media->fmtp.config.substr(i, 2);
    const long byte = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) {
      config.clear();
      break;
    }
    config += static_cast<char>(byte);
  }
  if (config.size() >= 2) {
    bit_reader bits{reinterpret_cast<const unsigned char *>(config.data()), config.size() * 8};
    t_zqapi_uint object = 0, index = 0, layout = 0;
    // Config "1210" is 0x12 0x10: object 2, rate index 4 (44100), 2 channels, so profile 1.
    bits.read(5, &object);
    bits.read(4, &index);
    if (index == 15) {
      // An explicit 24-bit rate: its index in the table, if it is there.
      t_zqapi_uint rate = 0;
      index = 4;
      if (bits.read(24, &rate))
        for (t_zqapi_uint i = 0; i < 13; ++i)
          if (static_cast<t_zqapi_uint>(k_sampling_rates[i]) == rate) index = i;
    }
    // Only object types 1 to 4 are taken, the profile being one less.
    if (bits.read(4, &layout) && object >= 1 && object <= 4) {
      profile = object - 1;
      rate_index = index;
      channels = layout;
      from_config = true;
    }
  }
  if (!from_config) {
    for (t_zqapi_uint i = 0; i < 13; ++i)
      if (k_sampling_rates[i] == media->clock_rate) rate_index = i;
    // No channel count in the rtpmap means one channel.
    channels = media->encoding_parameter > 0 && media->encoding_parameter < 8
                   ? static_cast<t_zqapi_uint>(media->encoding_parameter)
                   : 1;
  }
  // The 13-bit frame length includes the header: 100 bytes give 107, so h[4] is 13 and h[5] is
  // 0x60.
  const t_zqapi_size length = size + 7;
  unsigned char h[7];
  h[0] = 0xFF;
  h[1] = 0xF1;  // sync, MPEG-4, layer 0, no CRC
  h[2] = static_cast<unsigned char>(((profile & 3) << 6) | ((rate_index & 15) << 2) | ((channels >> 2) & 1));
  h[3] = static_cast<unsigned char>(((channels & 3) << 6) | ((length >> 11) & 3));
  h[4] = static_cast<unsigned char>((length >> 3) & 0xFF);
  h[5] = static_cast<unsigned char>((length & 7) << 5);
  h[6] = 0;
  return std::string(reinterpret_cast<const char *>(h), sizeof h);
}

// Splits an RTP payload of AU headers into access units, each given an ADTS header; all units of
// the packet are queued as one piece.
t_zqapi_int zqapi_isma_depacketise_aac(ts_zqapi_isma *isma, ts_zqapi_isma_media *media, t_zqapi_int channel,
                                       const unsigned char *data, t_zqapi_size size, const ts_zqapi_isma_rtp *rtp) {
  const t_zqapi_int size_bits = media->fmtp.sizelength;
  if (!ZQAPI_CHECK(size >= 2, "s_rtp.payload_size >= ((__t_zqapi_size__)2)")) return 0;
  // The first 16 bits count header bits, not bytes; the data starts after them rounded up to whole
  // bytes.
  const t_zqapi_size header_bits = (static_cast<t_zqapi_size>(data[0]) << 8) | data[1];
  const t_zqapi_size header_bytes = (header_bits + 7) / 8;
  if (!ZQAPI_CHECK(size - 2 >= header_bytes, "s_rtp.payload_size >= s_au_header_size_byte")) return 0;
  bit_reader bits{data + 2, header_bits};
  t_zqapi_size at = 2 + header_bytes;
  std::string out;
  bool first = true;
  while (bits.at < header_bits) {
    t_zqapi_uint au_size = 0, index = 0;
    // Each AU header holds sizelength bits of size, then indexlength bits for the first and
    // indexdeltalength bits for the rest.
    if (!bits.read(size_bits, &au_size) ||
        !bits.read(first ? media->fmtp.indexlength : media->fmtp.indexdeltalength, &index)) {
      zqapi_printf("isma: [WARNING] invalid packet format [AU header]\n");
      break;
    }
    first = false;
    // A unit past the payload ends the loop; the units already built are still queued.
    if (!ZQAPI_CHECK(au_size <= size - at, "s_rtp.payload_size >= s_au_size")) break;
    if (au_size + 7 > def_zqapi_isma_adts_max_frame) {
      // Its length would not fit the 13-bit field of the header.
      zqapi_printf("isma: [WARNING] access unit of %lu bytes is too long for ADTS - skipped\n",
                   static_cast<unsigned long>(au_size));
    } else if (au_size > 0) {
      out += zqapi_isma_adts_header(media, au_size);
      out.append(reinterpret_cast<const char *>(data) + at, au_size);
    }
    at += au_size;
  }
  if (out.empty()) return 0;
  return queue_bytes(isma, media, channel, out, rtp);
}

// Routes one packet of a channel: RTCP is walked for BYE, RTP is cut to its payload, then the
// payload format and codec pick the depacketiser; returns 1 when something was queued.
t_zqapi_int zqapi_isma_push_packet(ts_zqapi_isma *isma, t_zqapi_int channel, const unsigned char *data,
                                   t_zqapi_size size) {
  ts_zqapi_isma_media *media = media_of_channel(isma, channel);
  if (media == nullptr || size == 0) return 0;  // on no channel of ours
  if (channel == media->rtcp_channel) {
    t_zqapi_int bye = 0;
    if (zqapi_isma_walk_rtcp(data, size, &bye) < 0) zqapi_printf("isma: [WARNING] invalid packet format [rtcp]\n");
    if (bye != 0) isma->session.state = 1;
    return 0;
  }
  const t_zqapi_uint format = isma->session.payload_format;
  ts_zqapi_isma_rtp rtp{};
  const ts_zqapi_isma_rtp *stamp = nullptr;
  if (isma->base.transport.protocol == def_zqapi_isma_protocol_rtp) {
    stamp = &rtp;
    if (zqapi_isma_parse_rtp(data, size, &rtp) == 0) {
      zqapi_printf("isma: [WARNING] invalid packet format\n");
      return 0;
    }
    data += rtp.payload_offset;
    size = rtp.payload_size;
    if (size == 0) return 0;
    if (isma->server_type == 14) {
      // Wowza: the payload type tells the media, whatever the channel.
      for (ts_zqapi_isma_media *m : isma->session.media) {
        if (m->payload_type == rtp.payload_type) {
          media = m;
          channel = m->rtp_channel;
          break;
        }
      }
    }
  } else if (format != def_zqapi_isma_payload_ts) {
    // Without RTP and without a transport stream the bytes are queued unchanged and unstamped.
    return queue_bytes(isma, media, channel, std::string_view(reinterpret_cast<const char *>(data), size));
  }
  if (format == def_zqapi_isma_payload_ts) return queue_transport_stream(isma, media, channel, data, size, stamp);
  // The ASF depacketiser applies only in RTSP mode.
  if (stamp != nullptr && format == def_zqapi_isma_payload_asf && isma->config.http_mode == 0) {
    return zqapi_isma_depacketise_asf(isma, media, channel, data, size, stamp);
  }
  if (stamp != nullptr && media->codec_id == 0x1000040A) {
    return zqapi_isma_depacketise_h264(isma, media, channel, data, size, stamp);
  }
  if (stamp != nullptr && media->codec_id == 0x20000400 && media->fmtp.sizelength > 0) {
    return zqapi_isma_depacketise_aac(isma, media, channel, data, size, stamp);
  }
  // Other payload formats are queued as they come.
  return queue_bytes(isma, media, channel, std::string_view(reinterpret_cast<const char *>(data), size), stamp);
}

namespace {

// Binds a non-blocking socket to port on the RTSP connection's local address, so media arrive on
// the same interface; -1 when the socket or bind fails.
int bind_port(const sockaddr_storage &local, socklen_t size, int port, bool tcp) {
  const int fd = socket(local.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int want = def_zqapi_isma_udp_buffer;
  // Above the system's limit only with the right to exceed it; the plain
  // request then gets what the limit allows.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  }
  sockaddr_storage at = local;
  if (at.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6 &>(at).sin6_port = htons(static_cast<std::uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in &>(at).sin_port = htons(static_cast<std::uint16_t>(port));
  }
  if (bind(fd, reinterpret_cast<const sockaddr *>(&at), size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The raw address of a sender.
std::string address_of(const sockaddr_storage &from) {
  if (from.ss_family == AF_INET) {
    const auto &a = reinterpret_cast<const sockaddr_in &>(from).sin_addr;
    return std::string(reinterpret_cast<const char *>(&a), sizeof a);
  }
  if (from.ss_family == AF_INET6) {
    const auto &a = reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr;
    return std::string(reinterpret_cast<const char *>(&a), sizeof a);
  }
  return "";
}

// True when any media has a socket, UDP or TCP.
bool has_udp(const ts_zqapi_isma *isma) {
  for (const ts_zqapi_isma_media *m : isma->session.media)
    if (m->rtp_socket >= 0 || m->rtcp_socket >= 0) return true;
  return false;
}

// The sockets of one wait and what it found.
struct poll_set {
  pollfd fds[1 + 2 * def_zqapi_isma_max_media];
  nfds_t n = 0;
  // False for any descriptor not in the set, -1 included.
  bool ready(int fd) const {
    for (nfds_t i = 0; i < n; ++i)
      if (fds[i].fd == fd) return (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    return false;
  }
};

// Waits up to ms for the RTSP connection or any media socket.
void wait_any(ts_zqapi_isma *isma, int ms, poll_set *set) {
  // Sockets past the set's capacity are left out; on timeout or error all results are cleared, so
  // nothing reads as ready.
  set->n = 0;
  // A closed connection would be ready for ever: only live ones are watched.
  if (isma->base.socket >= 0 && isma->base.dropped == 0) set->fds[set->n++] = {isma->base.socket, POLLIN, 0};
  for (const ts_zqapi_isma_media *m : isma->session.media) {
    for (int fd : {m->rtp_socket, m->rtcp_socket})
      if (fd >= 0 && set->n < sizeof set->fds / sizeof set->fds[0]) set->fds[set->n++] = {fd, POLLIN, 0};
  }
  if (set->n > 0 && poll(set->fds, set->n, ms) <= 0) {
    for (nfds_t i = 0; i < set->n; ++i) set->fds[i].revents = 0;
  }
}

// A TCP data connection (Kasenna): RTP packets behind 16-bit big-endian
// lengths, other protocols a plain byte stream (transport streams are
// re-aligned by the filter).  Its close ends the stream.
void drain_stream(ts_zqapi_isma *isma, ts_zqapi_isma_media *m, int which) {
  int &fd = which == 0 ? m->rtp_socket : m->rtcp_socket;
  for (int taken = 0; fd >= 0 && taken < 64; ++taken) {
    if (isma->session.queue_bytes + 65536 > isma->max_queue_bytes) {
      if (isma->debug_level > 0) zqapi_printf("isma: [WARNING] overflow packet buffer\n");
      return;
    }
    const ssize_t got = recv(fd, isma->base.datagram.data(), isma->base.datagram.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
      if (got < 0) {
        ZQAPI_FAIL("disconnect by server [recv]");
        isma->session.error = 1;
      }
      ::close(fd);
      fd = -1;
      m->stream_rx[which].clear();
      // What was queued before is still delivered; then the stream ends.
      if (which == 0) isma->session.state = 1;
      return;
    }
    zqapi_isma_push_stream(isma, m, which, reinterpret_cast<const unsigned char *>(isma->base.datagram.data()),
                           static_cast<t_zqapi_size>(got));
  }
}

// Takes what waits on the media sockets, from the server's address only,
// while the queue has room (the rest waits in the socket's buffer).  After
// a wait only the sockets it found ready are read; else the RTP sockets.
void drain_udp(ts_zqapi_isma *isma, const poll_set *waited) {
  if (isma->base.datagram.size() != 65536) isma->base.datagram.assign(65536, '\0');
  for (ts_zqapi_isma_media *m : isma->session.media) {
    for (int which = 0; which < 2; ++which) {
      const int fd = which == 0 ? m->rtp_socket : m->rtcp_socket;
      const t_zqapi_int channel = which == 0 ? m->rtp_channel : m->rtcp_channel;
      // After a wait only sockets it found ready are read; without one only RTP sockets are.
      if (waited != nullptr ? !waited->ready(fd) : which == 1) continue;
      if (m->data_stream != 0) {
        drain_stream(isma, m, which);
        continue;
      }
      // Up to 4096 datagrams per socket per call, each needing 64 KiB of queue room.
      for (int taken = 0; fd >= 0 && taken < 4096; ++taken) {
        if (isma->session.queue_bytes + 65536 > isma->max_queue_bytes) {
          if (isma->debug_level > 0) zqapi_printf("isma: [WARNING] overflow packet buffer\n");
          return;
        }
        sockaddr_storage from{};
        socklen_t from_size = sizeof from;
        const ssize_t got = recvfrom(fd, isma->base.datagram.data(), isma->base.datagram.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &from_size);
        if (got <= 0) break;
        const std::string sender = address_of(from);
        // The expected sender is the media's source address when it parses, else the connection's
        // peer; with none known any sender is taken.
        std::string expected = isma->base.peer_address;
        if (!m->source.empty()) {
          unsigned char raw[16];
          if (inet_pton(AF_INET, m->source.c_str(), raw) == 1) expected.assign(reinterpret_cast<char *>(raw), 4);
          else if (inet_pton(AF_INET6, m->source.c_str(), raw) == 1) expected.assign(reinterpret_cast<char *>(raw), 16);
        }
        if (!expected.empty() && sender != expected) continue;  // not from the server: not ours
        zqapi_isma_push_packet(isma, channel, reinterpret_cast<const unsigned char *>(isma->base.datagram.data()),
                               static_cast<t_zqapi_size>(got));
      }
    }
  }
}

}  // namespace

// RTP over a TCP data stream comes framed by 16-bit big-endian lengths: 00 03 a b c 00 delivers
// one 3-byte packet and keeps one byte; other protocols pass straight to push_packet.
t_zqapi_int zqapi_isma_push_stream(ts_zqapi_isma *isma, ts_zqapi_isma_media *media, t_zqapi_int which,
                                   const unsigned char *data, t_zqapi_size size) {
  if (media == nullptr || (which != 0 && which != 1)) return 0;
  const t_zqapi_int channel = which == 0 ? media->rtp_channel : media->rtcp_channel;
  if (isma->base.transport.protocol != def_zqapi_isma_protocol_rtp) {
    return zqapi_isma_push_packet(isma, channel, data, size);
  }
  // Never more than one packet's bytes are kept: a length says at most
  // 65535, and whole packets leave at once.
  std::string &pending = media->stream_rx[which];
  pending.append(reinterpret_cast<const char *>(data), size);
  t_zqapi_int queued = 0;
  t_zqapi_size at = 0;
  while (pending.size() - at >= 2) {
    const t_zqapi_size length = static_cast<t_zqapi_size>(static_cast<unsigned char>(pending[at]) << 8 |
                                                          static_cast<unsigned char>(pending[at + 1]));
    if (pending.size() - at - 2 < length) break;
    // Zero-length frames are skipped; the result is 1 when any frame was queued.
    if (length > 0 &&
        zqapi_isma_push_packet(isma, channel, reinterpret_cast<const unsigned char *>(pending.data() + at + 2),
                               length) == 1) {
      queued = 1;
    }
    at += 2 + length;
  }
  pending.erase(0, at);
  return queued;
}

// Tries even ports from 10240 upward, each with the next odd one; the first pair where both bind
// is kept, so with 10240 taken it tries 10242 and 10243.
t_zqapi_int zqapi_isma_bind_media_ports(ts_zqapi_isma *isma, ts_zqapi_isma_media *media, bool tcp) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (isma->base.socket < 0 || getsockname(isma->base.socket, reinterpret_cast<sockaddr *>(&local), &size) != 0) {
    ZQAPI_FAIL("can not allocate media port");
    return -1;
  }
  for (int port = 10240; port + 1 < 65536; port += 2) {
    const int rtp = bind_port(local, size, port, tcp);
    if (rtp < 0) continue;
    const int rtcp = bind_port(local, size, port + 1, tcp);
    if (rtcp < 0) {
      ::close(rtp);
      continue;
    }
    media->rtp_socket = rtp;
    media->rtcp_socket = rtcp;
    media->client_rtp_port = port;
    media->client_rtcp_port = port + 1;
    // data_stream marks TCP pairs, read by drain_stream and connected after PLAY.
    media->data_stream = tcp ? 1 : 0;
    return 1;
  }
  ZQAPI_FAIL("can not allocate media port");
  return -1;
}

namespace {

// Takes the queue's head, clearing the tail when empty and taking its size off the byte count.
ts_zqapi_isma_packet *pop_packet(ts_zqapi_isma *isma) {
  ts_zqapi_isma_packet *p = isma->session.queue;
  if (p == nullptr) return nullptr;
  isma->session.queue = p->next;
  if (isma->session.queue == nullptr) isma->session.queue_tail = nullptr;
  p->next = nullptr;
  --isma->session.queue_count;
  isma->session.queue_bytes -= p->size;
  return p;
}

}  // namespace

// Returns one queued packet or null and reports the state; on an empty queue it waits at most one
// idle slice for the connection or the media sockets and lets the idle method parse what came.
ts_zqapi_isma_packet *zqapi_isma_get_packet(ts_zqapi_isma *isma, t_zqapi_int *state) {
  if (isma == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(isma->lock);
  ts_zqapi_isma_packet *packet = pop_packet(isma);
  const bool udp = has_udp(isma);
  // A close may leave whole messages behind it in the reader: they are
  // taken before the end shows.
  const bool connection = isma->base.socket >= 0 &&
                          (isma->base.dropped == 0 || zqapi_get_buffer_size(isma->base.rtsp_rx) > 0);
  poll_set set;
  const poll_set *waited = nullptr;
  // With media sockets one poll covers them and the connection; the idle method runs only if the
  // connection is ready or bytes wait in the reader.
  if (packet == nullptr && udp) {
    // Nothing queued: one wait for any socket, at most one slice.
    wait_any(isma, def_zqapi_isma_idle_wait_ms, &set);
    waited = &set;
    const bool readable = isma->base.socket >= 0 && set.ready(isma->base.socket);
    if (connection && (readable || zqapi_get_buffer_size(isma->base.rtsp_rx) > 0) &&
        run_method(isma, def_zqapi_isma_method_none, 0) < 0) {
      isma->session.error = 1;
    }
  } else if (packet == nullptr && connection) {
    // Wait for the connection at most one slice, so a caller looping on
    // this call never spins.
    if (run_method(isma, def_zqapi_isma_method_none, def_zqapi_isma_idle_wait_ms) < 0) isma->session.error = 1;
  }
  // In RTSP mode on a healthy connection, OPTIONS goes out once the interval passes: with a
  // 60-second timeout, 52 seconds after the last answer.
  if (isma->config.http_mode == 0 && isma->session.error == 0 && isma->base.socket >= 0 &&
      isma->base.dropped == 0 && isma->base.close_after_reply == 0 &&
      g_zqapi_isma_uptime() - isma->session.keep_alive_time >=
          zqapi_isma_keep_alive_interval(isma->session.timeout)) {
    if (run_method(isma, def_zqapi_isma_method_options) < 0) {
      isma->session.error = 1;
    } else if (packet == nullptr && isma->session.queue == nullptr) {
      // Frames that came behind the answer are already here.
      if (run_method(isma, def_zqapi_isma_method_none, 0) < 0) isma->session.error = 1;
    }
  }
  // Over TCP the media sockets are read only when the queue is empty.
  if (udp && (isma->base.transport.lower != def_zqapi_isma_lower_tcp || isma->session.queue == nullptr)) {
    drain_udp(isma, waited);
  }
  if (packet == nullptr) packet = pop_packet(isma);
  if (state != nullptr) *state = isma->session.error != 0 ? 1 : isma->session.state;
  return packet;
}

// Frees the packet and its bytes; returns null for the caller to store.
ts_zqapi_isma_packet *zqapi_isma_free_packet(ts_zqapi_isma *, ts_zqapi_isma_packet *packet) {
  if (packet != nullptr) {
    std::free(packet->data);
    std::free(packet);
  }
  return nullptr;
}
