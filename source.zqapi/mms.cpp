#include "source.zqapi/mms.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

// The player introduces itself with a fixed private address: servers only
// log it, and the box's real address is nobody's business.
constexpr const char *player_address = "192.168.0.1";

void put32(std::vector<std::uint8_t> &out, t_zqapi_uint v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 24));
}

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
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1, cp = c & 0x1Fu, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2, cp = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3, cp = c & 0x07u, min = 0x10000;
  }
  if (extra == 0 || extra >= text.size() - at) {
    ++at;
    return c;
  }
  for (t_zqapi_size i = 1; i <= extra; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) {
      ++at;
      return c;
    }
    cp = cp << 6 | (b(at + i) & 0x3Fu);
  }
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
    if (cp >= 0x10000) {
      put16(out, 0xD800 + ((cp - 0x10000) >> 10));
      put16(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put16(out, cp);
    }
  }
  put16(out, 0);
  return out;
}

std::vector<std::uint8_t> zqapi_mms_encode_command(t_zqapi_uint sequence, t_zqapi_uint command_id,
                                                   t_zqapi_uint parameter1, t_zqapi_uint parameter2,
                                                   std::span<const std::uint8_t> body) {
  // Bounded like the commands we accept, so every length below fits 32 bits.
  if (body.size() > def_zqapi_mms_max_command - def_zqapi_mms_command_head_size) return {};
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
  put32(out, def_zqapi_mms_direction_to_server | command_id);
  put32(out, parameter1);
  put32(out, parameter2);
  out.insert(out.end(), body.begin(), body.end());
  out.resize(def_zqapi_mms_command_head_size + padded, 0);
  return out;
}

std::vector<std::uint8_t> zqapi_mms_command1_body() {
  char text[128];
  std::snprintf(text, sizeof text, "##NSPlayer/7.0.0.1956; {33715801-BAB3-9D85-24E9-03B90328270A}; Host: %s",
                player_address);
  std::vector<std::uint8_t> out = zqapi_mms_utf16le(text);
  // The two leading characters carry the player's flags, not text.
  out[0] = 0x1C, out[1] = 0;
  out[2] = 0x03, out[3] = 0;
  return out;
}

std::vector<std::uint8_t> zqapi_mms_command2_body() {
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

t_zqapi_uint zqapi_mms_first_stream_parameter(std::uint8_t first_stream_number) {
  return static_cast<t_zqapi_uint>(first_stream_number) * 0x10000u + 0xFFFFu;
}

// ---- reply reader ----

void ts_zqapi_mms_reply_reader::reset() { *this = ts_zqapi_mms_reply_reader(); }

t_zqapi_int ts_zqapi_mms_reply_reader::fail(std::string message) {
  failed_ = true;
  error_ = std::move(message);
  buffer_.clear();
  buffer_.shrink_to_fit();
  return -1;
}

bool ts_zqapi_mms_reply_reader::take(ts_zqapi_mms_message &out) {
  if (!ready_) return false;
  out = std::move(message_);
  message_ = ts_zqapi_mms_message();
  ready_ = false;
  return true;
}

namespace {
bool is_command(const std::vector<std::uint8_t> &b) {
  return get32(b.data() + 4) == def_zqapi_mms_signature;
}
}  // namespace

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
  need_ = def_zqapi_mms_data_head_size;
  return 1;
}

t_zqapi_int ts_zqapi_mms_reply_reader::push(const std::uint8_t *data, t_zqapi_size size, t_zqapi_size *used) {
  t_zqapi_size taken = 0;
  if (used) *used = 0;
  if (failed_) return -1;
  if (ready_) return 1;
  for (;;) {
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
      const t_zqapi_size length = static_cast<t_zqapi_size>(b[6]) | static_cast<t_zqapi_size>(b[7]) << 8;
      if (length < def_zqapi_mms_data_head_size) {
        char text[96];
        std::snprintf(text, sizeof text, "data packet length %u below 8", static_cast<unsigned>(length));
        return fail(text);
      }
      need_ = length;
      if (length == def_zqapi_mms_data_head_size) return complete();
      continue;
    }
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
      need_ = static_cast<t_zqapi_size>(length + 16);
      continue;
    }
    return complete();
  }
}

ts_zqapi_mms_reply_action zqapi_mms_reply_action(t_zqapi_uint method, const ts_zqapi_mms_message &reply) {
  using action = ts_zqapi_mms_reply_action;
  if (reply.kind != ts_zqapi_mms_message::command) return action::keep_reading;
  const t_zqapi_uint id = reply.command_id;
  if (id == def_zqapi_mms_reply_ping) return action::pong;
  if (reply.parameter1 != 0) return action::failed;
  switch (id) {
    case def_zqapi_mms_reply_connect:
    case def_zqapi_mms_reply_connect_funnel:
    case def_zqapi_mms_reply_stream_switch:
      return id == method ? action::done : action::keep_reading;
    case def_zqapi_mms_reply_start_playing:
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

t_zqapi_int zqapi_mms_pad_media_packet(std::vector<std::uint8_t> &body, t_zqapi_size packet_size) {
  if (packet_size == 0) return 1;
  if (body.size() > packet_size) return -1;
  body.resize(packet_size, 0);
  return 1;
}
