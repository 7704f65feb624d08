/*
 * Turns pushed ASF bytes into UDP datagrams paced by the packets' send times. cast_push feeds the
 * bytes to an ASF demuxer owned by the cast. Once a header exists, check_key may swap in a key
 * found in the NSC file for the stream's file id. Then each cut data packet goes to send_packet:
 * pace waits on the cast's clock until the packet is due, an 8-byte head is prepended, and
 * send_datagram opens the socket on first use. bind, set_target and set_nsc_path change settings
 * and close the socket, so the next send reopens it with them. zqapi_open_asfcast fills the
 * function pointers and clock seam.
 */
#include "source.zqapi/asfcast.h"

#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "oru/socket.h"
#include "source.zqapi/asf.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/nsc.h"
#include "source.zqapi/puts.h"
#include "source/break.h"

namespace {

// Casters of one process alternate their packet ids' top bit, so a receiver
// tells two casts of the same station apart.
std::atomic<t_zqapi_uint> g_caster_count{0};

constexpr char def_marker[] = "MSB ";
// After the marker datagram the caster sleeps this long before returning.
constexpr t_zqapi_int64 def_marker_pause_ms = 100;

// Messages print only when debug_level exceeds the given level; every caller passes 99999.
bool above(const ts_zqapi_asfcast *cast, t_zqapi_int level) { return cast->debug_level > level; }

t_zqapi_int64 default_now(void *) { return corvex_monotonic_ms(); }

// Sleeps to the deadline in slices that watch the break flag.
t_zqapi_int default_sleep_until(void *, t_zqapi_int64 deadline_ms) {
  while (true) {
    if (corvex_get_global_break() != 0) return 0;
    // Each slice is capped at def_corvex_break_slice_ms, so the break flag is rechecked at least
    // that often. The function returns 1 at the deadline and 0 when the flag is set or a sleep is
    // cut short.
    const t_zqapi_int64 left = deadline_ms - corvex_monotonic_ms();
    if (left <= 0) return 1;
    if (corvex_sleep_ms(left < def_corvex_break_slice_ms ? left : def_corvex_break_slice_ms) == 0) return 0;
  }
}

// Marks the socket closed with -1, which makes ensure_socket open a new one on the next send.
void close_socket(ts_zqapi_asfcast *cast) {
  if (cast->socket >= 0) close(cast->socket);
  cast->socket = -1;
}

// At most six digits, so std::stoll cannot overflow; values above 65535 are rejected later by
// cast_set_target.
bool digits(const std::string &text) {
  return !text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == std::string::npos;
}

// "host", "host:port", "[v6]:port", each also after "udp://".
bool split_target(std::string text, std::string &host, t_zqapi_int64 &port) {
  port = -1;
  const std::size_t scheme = text.find("://");
  // Whatever precedes "://" is dropped without being checked.
  if (scheme != std::string::npos) text = text.substr(scheme + 3);
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close_at = text.find(']');
    if (close_at == std::string::npos) return false;
    host = text.substr(1, close_at - 1);
    if (close_at + 1 < text.size()) {
      if (text[close_at + 1] != ':') return false;
      port_text = text.substr(close_at + 2);
      if (!digits(port_text)) return false;
    }
  } else {
    const std::size_t colon = text.find(':');
    // Text with two or more colons is taken whole as the host, so an unbracketed IPv6 literal such
    // as "::1" is accepted but cannot carry a port.
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
      host = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      if (!digits(port_text)) return false;
    } else {
      host = text;
    }
  }
  if (!port_text.empty()) port = std::stoll(port_text);
  // An empty host, as in ":80" or "[]", is refused.
  return !host.empty();
}

// The new address is copied before the old one is freed, so a failed copy leaves the old setting.
// A negative port keeps the current one, and the socket is closed so the next send binds with the
// new values.
t_zqapi_int cast_bind(ts_zqapi_asfcast *cast, const char *address, t_zqapi_int port) {
  if (!ZQAPI_CHECK(cast != nullptr, "s_asfcast != ((struct ts_zqapi_asfcast *)0)")) return -1;
  if (address != nullptr) {
    char *copy = strdup(address);
    if (!ZQAPI_CHECK(copy != nullptr, "s_asfcast->bind_address != __zqapi_null_string__")) return -1;
    std::free(cast->bind_address);
    cast->bind_address = copy;
  }
  if (port >= 0) cast->bind_port = port;
  close_socket(cast);
  if (above(cast, 99999)) {
    zqapi_printf("asfcast: [MESSAGE] setup binding port: %d\n", cast->bind_port);
    zqapi_printf("asfcast: [MESSAGE] setup binding address: \"%s\"\n",
                 cast->bind_address != nullptr ? cast->bind_address : "");
  }
  return 1;
}

t_zqapi_int cast_set_target(ts_zqapi_asfcast *cast, const char *address, t_zqapi_int port) {
  if (!ZQAPI_CHECK(cast != nullptr, "s_asfcast != ((struct ts_zqapi_asfcast *)0)")) return -1;
  if (!ZQAPI_CHECK(address != nullptr, "s_target != __zqapi_null_string__")) return -1;
  std::string host;
  t_zqapi_int64 target_port = -1;
  if (!split_target(address, host, target_port)) {
    ZQAPI_FAIL("unknown host");
    return -1;
  }
  if (port > 0) target_port = port;
  if (target_port <= 0 || target_port > 65535) {
    ZQAPI_FAILF("invalid target port %lld", static_cast<long long>(target_port));
    return -1;
  }
  auto *target = new (std::nothrow) sockaddr_storage{};
  socklen_t length = 0;
  // Resolved with AF_UNSPEC, so the target may be IPv4 or IPv6; the old target is replaced only
  // after the lookup succeeds.
  if (target == nullptr || !oru_xapi_resolve_datagram(host.c_str(), target_port, AF_UNSPEC, target, &length)) {
    delete target;
    ZQAPI_FAIL("unknown host");
    return -1;
  }
  delete cast->socket_address;
  cast->socket_address = target;
  cast->socket_address_length = length;
  // The new target may be of another family, so the socket must be reopened.
  close_socket(cast);
  return 1;
}

// A null path only clears the NSC setting. Otherwise the format is fetched only for its key and
// freed at once, and the target comes from the NSC file, so the result is that of cast_set_target.
t_zqapi_int cast_set_nsc_path(ts_zqapi_asfcast *cast, const char *path, t_zqapi_int format_index) {
  if (!ZQAPI_CHECK(cast != nullptr, "s_asfcast != ((struct ts_zqapi_asfcast *)0)")) return -1;
  std::free(cast->nsc_path);
  cast->nsc_path = nullptr;
  if (path == nullptr) return 1;
  cast->nsc_path = strdup(path);
  cast->format_index = format_index;
  if (above(cast, 99999)) zqapi_printf("asfcast: [MESSAGE] set nsc path (nsc=\"%s\")\n", path);
  t_zqapi_size size = 0;
  t_zqapi_uint key = 0;
  void *format = zqapi_nsc_get_format_ex(path, format_index, &size, &key, 0);
  if (!ZQAPI_CHECK(format != nullptr, "s_format != __zqapi_null__")) return -1;
  std::free(format);
  // Only the low 16 bits of the key go into packet ids.
  cast->key = static_cast<std::uint16_t>(key);
  char *target = zqapi_nsc_get_ip(path);
  if (!ZQAPI_CHECK(target != nullptr, "s_target != __zqapi_null_string__")) return -1;
  const t_zqapi_int result = cast_set_target(cast, target, 0);
  std::free(target);
  return result;
}

bool ensure_socket(ts_zqapi_asfcast *cast) {
  if (cast->socket >= 0) return true;
  // The local address is resolved in the target's family, so an IPv6 target binds an IPv6 socket.
  const int family = cast->socket_address->ss_family;
  sockaddr_storage local{};
  socklen_t local_length = 0;
  if (!oru_xapi_resolve_datagram(cast->bind_address, cast->bind_port, family, &local, &local_length)) return false;
  const int s = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  if (::bind(s, reinterpret_cast<sockaddr *>(&local), local_length) != 0) {
    close(s);
    return false;
  }
  // A one-second send timeout turns a stalled sendto into a short send, which send_datagram
  // reports as -1.
  timeval send_timeout{1, 0};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  // A ttl of -1 leaves the system defaults; otherwise the same value is set for unicast and
  // multicast.
  if (cast->ttl >= 0) {
    const int ttl = cast->ttl;
    bool ok;
    if (family == AF_INET)
      ok = setsockopt(s, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0 &&
           setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
    else
      ok = setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) == 0 &&
           setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl) == 0;
    if (!ZQAPI_CHECK(ok, "s_check == __zqapi_true__")) {
      close(s);
      return false;
    }
    if (cast->debug_level >= 100000)
      zqapi_printf("asfcast: [MESSAGE] set_ttl=%d, ip_multicast_ttl=%d, ip_ttl=%d\n", ttl, ttl, ttl);
  }
  cast->socket = s;
  return true;
}

t_zqapi_int send_datagram(ts_zqapi_asfcast *cast, const void *data, t_zqapi_size size) {
  if (cast->socket_address == nullptr) return 0;  // no target: built and dropped
  if (!ensure_socket(cast)) {
    ZQAPI_FAIL("can not open socket");
    return -1;
  }
  const ssize_t sent = sendto(cast->socket, data, size, 0, reinterpret_cast<const sockaddr *>(cast->socket_address),
                              cast->socket_address_length);
  // A partial send counts as failure.
  if (!ZQAPI_CHECK(sent == static_cast<ssize_t>(size), "s_send_bytes == ((__t_zqapi_int__)s_send_buffer_size)"))
    return -1;
  return 1;
}

// Waits until the packet is due by its send time.  0 when the break flag
// cut the wait.
t_zqapi_int pace(ts_zqapi_asfcast *cast, t_zqapi_uint send_time) {
  const t_zqapi_int64 now = cast->now(cast->clock_context);
  // The first packet anchors the clock pair and goes out at once.
  if (cast->clock_start == 0) {
    cast->clock_start = now;
    cast->send_time_base = send_time;
    return 1;
  }
  // A send time earlier than the base re-anchors instead of waiting.
  if (send_time < cast->send_time_base) {
    ZQAPI_FAIL("detected discontinuity send time");
    cast->clock_start = now;
    cast->send_time_base = send_time;
    return 1;
  }
  // With base 5000, send_time 5300 gives due 300; if 120 ms have elapsed since clock_start,
  // sleep_until waits for the remaining 180 ms.
  const t_zqapi_int64 due = static_cast<t_zqapi_int64>(send_time - cast->send_time_base);
  const t_zqapi_int64 elapsed = now - cast->clock_start;
  // A packet due 16 s or more ahead of the clock re-anchors and is sent now rather than waited
  // for.
  if (due >= elapsed + def_zqapi_asfcast_max_wait_ms) {
    ZQAPI_FAIL("too long time wait ! [ >=16 sec ]");
    cast->clock_start = now;
    cast->send_time_base = send_time;
    return 1;
  }
  if (elapsed >= due) return 1;
  return cast->sleep_until(cast->clock_context, cast->clock_start + due);
}

t_zqapi_int send_packet(ts_zqapi_asfcast *cast, const ts_zqapi_asf_data_packet *packet) {
  // A packet that cannot fit is counted in skipped, and the result stays 1 so the push goes on
  // with the next packet.
  if (packet->packet_length > def_zqapi_asfcast_max_packet) {
    // The length field has 16 bits and a datagram 65,507 bytes.
    ZQAPI_FAILF("packet too long for a datagram (%lu bytes)", static_cast<unsigned long>(packet->packet_length));
    ++cast->skipped;
    return 1;
  }
  if (pace(cast, packet->send_time) != 1) return 0;
  std::string datagram(def_zqapi_asfcast_head_size + packet->packet_length, '\0');
  const std::uint16_t id = static_cast<std::uint16_t>(cast->packet_id_flag | cast->key);
  const std::uint32_t sequence = cast->sequence;
  // The head is: bytes 0 to 3 the sequence, 4 and 5 the id, 6 and 7 the packet length, all
  // little-endian. Sequence 1, flag 0x8000 and key 0x1234 give 01 00 00 00 34 92.
  for (int k = 0; k < 4; ++k) datagram[static_cast<std::size_t>(k)] = static_cast<char>(sequence >> (8 * k));
  datagram[4] = static_cast<char>(id & 0xFF);
  datagram[5] = static_cast<char>(id >> 8);
  datagram[6] = static_cast<char>(packet->packet_length & 0xFF);
  datagram[7] = static_cast<char>(packet->packet_length >> 8);
  std::memcpy(&datagram[def_zqapi_asfcast_head_size], packet->packet, packet->packet_length);
  // A send with no target returns 0, not -1, so the sequence still advances.
  const t_zqapi_int result = send_datagram(cast, datagram.data(), datagram.size());
  if (result < 0) return -1;
  if (above(cast, 99999))
    zqapi_printf("asfcast: [MESSAGE] send packet (seq=\33[1;37m%08lXH\33[0m, key=\33[1;34m%04lXH\33[0m, "
                 "time=\33[1;37m%lu\33[0m, sent=%d/%lu(%lu))\n",
                 static_cast<unsigned long>(sequence), static_cast<unsigned long>(id),
                 static_cast<unsigned long>(packet->send_time), result > 0 ? static_cast<int>(datagram.size()) : 0,
                 static_cast<unsigned long>(datagram.size()), static_cast<unsigned long>(packet->packet_length));
  // Only a send that did not fail consumes a sequence number.
  ++cast->sequence;
  return 1;
}

// Runs on every push until key_state leaves 0, which needs a header object. The file id is laid
// out in the same wire order as asf_guids.cpp uses for GUIDs and looked up in the NSC file. A
// different key replaces cast->key and format_index for all later packets.
void check_key(ts_zqapi_asfcast *cast) {
  if (cast->key_state != 0 || cast->asf->header_object == nullptr) return;
  const ts_zqapi_asf_file_properties_object *f = cast->asf->header_object->file_properties_object;
  if (cast->nsc_path == nullptr || f == nullptr) {
    cast->key_state = 2;
    return;
  }
  unsigned char id[16];
  for (int k = 0; k < 4; ++k) id[k] = static_cast<unsigned char>(f->file_id.v1 >> (8 * k));
  for (int k = 0; k < 2; ++k) id[4 + k] = static_cast<unsigned char>(f->file_id.v2 >> (8 * k));
  for (int k = 0; k < 2; ++k) id[6 + k] = static_cast<unsigned char>(f->file_id.v3 >> (8 * k));
  std::memcpy(id + 8, f->file_id.v4, 8);
  t_zqapi_int index = 0;
  t_zqapi_size size = 0;
  t_zqapi_uint key = 0;
  void *format = zqapi_nsc_get_format_ex_by_file_id(cast->nsc_path, id, &index, &size, &key);
  if (format == nullptr) {
    cast->key_state = -1;
    return;
  }
  std::free(format);
  if (static_cast<std::uint16_t>(key) != cast->key) {
    if (cast->debug_level >= 100000)
      zqapi_printf("asfcast: [MESSAGE] real decode key found (\33[1;31m%04lXH\33[0m -> \33[1;32m%04lXH\33[0m, "
                   "format_index=%d)\n",
                   static_cast<unsigned long>(cast->key), static_cast<unsigned long>(key & 0xFFFF), index);
    cast->key = static_cast<std::uint16_t>(key);
    cast->format_index = index;
    cast->key_state = 1;
  } else {
    cast->key_state = 2;
  }
}

t_zqapi_int cast_push(ts_zqapi_asfcast *cast, const void *data, t_zqapi_size size) {
  if (!ZQAPI_CHECK(cast != nullptr, "s_asfcast != ((struct ts_zqapi_asfcast *)0)")) return -1;
  // Null or empty data sends the four-byte marker instead of stream bytes, then pauses; the
  // pause's result is ignored.
  if (data == nullptr || size == 0) {
    const t_zqapi_int sent = send_datagram(cast, def_marker, 4);
    if (!ZQAPI_CHECK(sent == 1, "s_check == __zqapi_true__")) return -1;
    if (above(cast, 99999)) zqapi_printf("asfcast: [MESSAGE] send msb packet\n");
    cast->sleep_until(cast->clock_context, cast->now(cast->clock_context) + def_marker_pause_ms);
    return 1;
  }
  if (cast->asf == nullptr) {
    cast->asf = zqapi_open_asf();
    if (!ZQAPI_CHECK(cast->asf != nullptr, "s_asfcast->asf != ((struct ts_zqapi_asf *)0)")) return -1;
    // The demuxer is created on the first data push and prints its own messages only at
    // debug_level 100000 and above.
    cast->asf->config.debug_level = cast->debug_level >= 100000 ? 1 : 0;
  }
  if (cast->asf->push(cast->asf, data, size) != 1) {
    ZQAPI_FAIL("demux push error");
    return -1;
  }
  const t_zqapi_int demuxed = cast->asf->demux(cast->asf);
  // A dropped packet is reported by the parser and skipped; anything that
  // leaves no data object to cut packets from ends the cast.
  if (demuxed != 0 && demuxed != 1 && cast->asf->data_object == nullptr) {
    ZQAPI_FAIL("demux error");
    return -1;
  }
  check_key(cast);
  // Every packet is freed whether or not it was sent. A non-1 result stops the push and is passed
  // on: 0 when the break flag cut a wait, -1 on an error.
  while (ts_zqapi_asf_data_packet *packet = cast->asf->get_data_packet(cast->asf)) {
    const t_zqapi_int sent = send_packet(cast, packet);
    cast->asf->free_data_packet(packet);
    if (sent != 1) return sent;
  }
  return 1;
}

}  // namespace

ts_zqapi_asfcast *zqapi_open_asfcast() {
  auto *cast = new (std::nothrow) ts_zqapi_asfcast{};
  if (!ZQAPI_CHECK(cast != nullptr, "s_asfcast != ((struct ts_zqapi_asfcast *)0)")) return nullptr;
  // The process-wide counter alternates the top id bit: the first cast gets 0, the second 0x8000,
  // the third 0, and so on.
  cast->packet_id_flag = (g_caster_count.fetch_add(1) & 1) != 0 ? 0x8000 : 0;
  cast->sequence = 1;
  cast->ttl = -1;
  cast->socket = -1;
  cast->bind = cast_bind;
  cast->set_nsc_path = cast_set_nsc_path;
  cast->set_target = cast_set_target;
  cast->push = cast_push;
  cast->now = default_now;
  cast->sleep_until = default_sleep_until;
  return cast;
}

// Returns null so a caller can write cast = zqapi_close_asfcast(cast).
ts_zqapi_asfcast *zqapi_close_asfcast(ts_zqapi_asfcast *cast) {
  if (cast == nullptr) return nullptr;
  delete cast->socket_address;
  close_socket(cast);
  std::free(cast->nsc_path);
  zqapi_close_asf(cast->asf);
  std::free(cast->bind_address);
  delete cast;
  return nullptr;
}
