// "wmls" source, direct: a start request on a session connection
// names a channel; the server answers with the TCP port that carries it.
// Header integers are big-endian, body integers little-endian.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream_service.h"
#include "source/break.h"

namespace {

// The request opens with this word, and the reply header must carry it back in the same place; 16
// s bounds each connect, each whole send or receive, and the silence on the data socket that ends
// the stream.
constexpr std::uint32_t def_key = 0x6C2E915B;
constexpr t_zqapi_int def_timeout_ms = 16000;

// The request and reply headers use these big-endian helpers; the channel, the trailing words and
// the data port in the body use the little-endian ones.
void put_be32(unsigned char *at, std::uint32_t v) {
  at[0] = static_cast<unsigned char>(v >> 24);
  at[1] = static_cast<unsigned char>(v >> 16);
  at[2] = static_cast<unsigned char>(v >> 8);
  at[3] = static_cast<unsigned char>(v);
}
void put_le32(unsigned char *at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t get_be32(const unsigned char *at) {
  return (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) | (std::uint32_t(at[2]) << 8) | at[3];
}
std::uint32_t get_le32(const unsigned char *at) {
  return std::uint32_t(at[0]) | (std::uint32_t(at[1]) << 8) | (std::uint32_t(at[2]) << 16) | (std::uint32_t(at[3]) << 24);
}

// Prints a hex dump only when debug_level is above zero: sixteen bytes per line, each led by the
// offset of its first byte, so byte 20 lands on the line marked 0010 and the last line may be
// short.
void dump(ts_zqapi_stream *stream, const unsigned char *data, std::size_t size) {
  if (stream->debug_level <= 0) return;
  std::string line;
  for (std::size_t i = 0; i < size; ++i) {
    line += zqapi_format("%02X ", data[i]);
    if (i % 16 == 15 || i + 1 == size) {
      zqapi_printf("  %04lX: %s\n", static_cast<unsigned long>(i / 16 * 16), line.c_str());
      line.clear();
    }
  }
}

// Waits for fd in slices that watch the break flag; 1 ready, 0 time-out/break.
int wait_fd(int fd, short events, std::int64_t deadline) {
  // The break flag is checked before each poll, so a stop is seen within one slice; 0 covers
  // break, deadline and a poll error alike, and callers can't tell them apart.
  while (corvex_get_global_break() == 0) {
    std::int64_t left = deadline - corvex_monotonic_ms();
    if (left <= 0) return 0;
    pollfd poller{fd, events, 0};
    // Readiness also counts error and hang-up conditions, since revents is not checked; the
    // following send or recv then fails or returns 0 and ends the caller's loop.
    int ready = poll(&poller, 1, static_cast<int>(std::min<std::int64_t>(left, def_corvex_break_slice_ms)));
    if (ready > 0) return 1;
    if (ready < 0 && errno != EINTR) return 0;
  }
  return 0;
}

t_zqapi_int send_all(int fd, const unsigned char *data, std::size_t size) {
  // One deadline covers the whole buffer, not each chunk, so a peer that takes bytes slowly still
  // ends the send after 16 s. The result is the count sent, so a short count is the only sign of
  // failure and the caller compares it with the size.
  std::int64_t deadline = corvex_monotonic_ms() + def_timeout_ms;
  std::size_t done = 0;
  while (done < size && wait_fd(fd, POLLOUT, deadline) == 1) {
    ssize_t sent = send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Both calls are non-blocking, so a signal or a spurious wake-up just goes back to waiting;
    // any other error stops with the bytes sent so far.
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent <= 0) break;
    done += static_cast<std::size_t>(sent);
  }
  return static_cast<t_zqapi_int>(done);
}

t_zqapi_int recv_all(int fd, unsigned char *data, std::size_t size) {
  std::int64_t deadline = corvex_monotonic_ms() + def_timeout_ms;
  std::size_t done = 0;
  while (done < size && wait_fd(fd, POLLIN, deadline) == 1) {
    ssize_t got = recv(fd, data + done, size - done, MSG_DONTWAIT);
    // Works like send_all; a return of 0 here is an orderly close by the peer and ends the read
    // short.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<t_zqapi_int>(done);
}

// This box's address and hardware address: eth0, else bond0, else loopback.
void local_identity(char address[40], unsigned char mac[6], bool *have_mac) {
  // The loopback address stays when getifaddrs fails or neither interface has an IPv4 address;
  // have_mac then stays false and no MAC goes into the request.
  std::strcpy(address, "127.0.0.1");
  *have_mac = false;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return;
  // eth0 is searched through the whole list before bond0 is tried, and the first IPv4 entry of the
  // chosen name wins; its MAC is read by SIOCGIFHWADDR on a scratch socket.
  for (const char *name : {"eth0", "bond0"}) {
    for (ifaddrs *item = list; item != nullptr; item = item->ifa_next) {
      if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET || std::strcmp(item->ifa_name, name) != 0)
        continue;
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(item->ifa_addr)->sin_addr, address, 40);
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq request{};
      std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
      if (fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
        std::memcpy(mac, request.ifr_hwaddr.sa_data, 6);
        *have_mac = true;
      }
      if (fd >= 0) close(fd);
      // The list is freed on both exits: here after the first match, and below when nothing
      // matched.
      freeifaddrs(list);
      return;
    }
  }
  freeifaddrs(list);
}

t_zqapi_int channel_of(const ts_zqapi_uri *uri) {
  // Every "ch" or "channel" option, in any case, is parsed and the last valid one wins;
  // non-numeric, negative or above 2^31−1 values are skipped, and -1 means no channel.
  t_zqapi_int channel = -1;
  for (const ts_zqapi_uri_option *o = uri->option_head; o != nullptr; o = o->next) {
    if (o->key == nullptr || o->value == nullptr) continue;
    if (strcasecmp(o->key, "ch") == 0 || strcasecmp(o->key, "channel") == 0) {
      char *end = nullptr;
      long value = std::strtol(o->value, &end, 10);
      if (end != o->value && value >= 0 && value <= 0x7fffffffL) channel = static_cast<t_zqapi_int>(value);
    }
  }
  // Without an option the path supplies the channel: an optional leading slash, then decimal
  // digits, so "/12abc" gives 12 and "/abc" gives -1; strtol saturates a huge number at LONG_MAX,
  // which the range test turns into -1.
  if (channel >= 0 || uri->plain_path == nullptr) return channel;
  const char *p = uri->plain_path[0] == '/' ? uri->plain_path + 1 : uri->plain_path;
  if (*p < '0' || *p > '9') return -1;
  long value = std::strtol(p, nullptr, 10);
  return value <= 0x7fffffffL ? static_cast<t_zqapi_int>(value) : -1;
}

}  // namespace

t_zqapi_int zqapi_stream_wmls_start(ts_zqapi_stream *stream) {
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  const ts_zqapi_uri *uri = stream->uri;
  shadow->channel = channel_of(uri);
  if (!ZQAPI_CHECK(shadow->channel != -1, "s_shadow_context->channel != ((__t_zqapi_int__)(-1))")) return 0;
  if (!ZQAPI_CHECK(uri->host != nullptr, "s_stream->uri->host != __zqapi_null_string__")) return 0;
  // A missing or out-of-range URL port falls back to 9000. Each failed step below returns 0, and
  // sockets already opened stay in the shadow context.
  int port = uri->port > 0 && zqapi_get_uri_port64(uri) <= 65535 ? uri->port : 9000;
  if (stream->debug_level > 0)
    zqapi_printf("stream: [MESSAGE] connecting wmls (host=\"%s\", channel=%d)\n", uri->host, shadow->channel);
  shadow->session_socket = zqapi_stream_tcp_connect(uri->host, port, def_timeout_ms, nullptr);
  if (!ZQAPI_CHECK(shadow->session_socket != -1,
                   "s_shadow_context->session_socket != ((__t_zqapi_socket__)(-1))"))
    return 0;
  if (stream->debug_level > 0)
    zqapi_printf("stream: [MESSAGE] connected wmls (host=\"%s\", channel=%d)\n", uri->host, shadow->channel);

  // 161 bytes: an 8-byte header (the key, then 153, the count of bytes after the header), then the
  // body at fixed offsets: byte 8, the 14-character local time at 10, the channel at 25, the
  // address text at 29, the MAC as 12 hex digits at 69, and two words at 153 and 157. Unset bytes
  // stay zero.
  unsigned char request[161] = {};
  put_be32(request, def_key);
  put_be32(request + 4, 153);
  request[8] = 3;
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // The year is cut to four digits so the stamp is always 14 characters; the copy is capped at 14
  // anyway, so byte 24 stays zero.
  std::string stamp = zqapi_format("%04d%02d%02d%02d%02d%02d", (local.tm_year + 1900) % 10000, local.tm_mon + 1,
                                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::memcpy(request + 10, stamp.data(), std::min<std::size_t>(stamp.size(), 14));
  put_le32(request + 25, static_cast<std::uint32_t>(shadow->channel));
  char address[40] = {};
  unsigned char mac[6] = {};
  bool have_mac = false;
  local_identity(address, mac, &have_mac);
  // The address is at most 39 characters, because its buffer holds 40 with the terminator, so it
  // ends before the MAC text at 69.
  std::memcpy(request + 29, address, std::strlen(address));
  if (have_mac) {
    std::string text = zqapi_format("%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    std::memcpy(request + 69, text.data(), 12);
  }
  put_le32(request + 153, 0);
  put_le32(request + 157, 1);
  t_zqapi_int sent = send_all(shadow->session_socket, request, sizeof request);
  if (stream->debug_level > 0)
    zqapi_printf("stream: [MESSAGE] start req to wmls (host=\"%s\", channel=%d, send_bytes=%ld)\n", uri->host,
                 shadow->channel, static_cast<long>(sent));
  dump(stream, request, sizeof request);
  if (!ZQAPI_CHECK(sent == static_cast<t_zqapi_int>(sizeof request), "s_send_bytes == ((__t_zqapi_int__)s_raw_size)"))
    return 0;

  unsigned char header[8];
  // The reply is read in three fixed pieces: an 8-byte header, a 17-byte message header whose
  // first byte must be 0x04, and a 90-byte body; the 107 checked in the header is 17 plus 90.
  if (!ZQAPI_CHECK(recv_all(shadow->session_socket, header, sizeof header) == static_cast<t_zqapi_int>(sizeof header),
                   "s_recv_bytes == ((__t_zqapi_int__)sizeof(s_wmls_header))"))
    return 0;
  if (stream->debug_level > 0) zqapi_puts("stream: [MESSAGE] start res header from wmls\n");
  dump(stream, header, sizeof header);
  if (get_be32(header) != def_key) {
    ZQAPI_FAIL("invalid key");
    return 0;
  }
  if (get_be32(header + 4) != 107) {
    ZQAPI_FAIL("invalid len");
    return 0;
  }
  unsigned char message[17];
  if (!ZQAPI_CHECK(recv_all(shadow->session_socket, message, sizeof message) == static_cast<t_zqapi_int>(sizeof message),
                   "s_recv_bytes == ((__t_zqapi_int__)sizeof(s_wmls_msg_header))"))
    return 0;
  if (stream->debug_level > 0) zqapi_puts("stream: [MESSAGE] start res msg header from wmls\n");
  dump(stream, message, sizeof message);
  if (!ZQAPI_CHECK(message[0] == 0x04, "s_wmls_msg_header.msg_id == __zqapi_byte_const__(0x04)")) return 0;
  unsigned char response[90];
  if (!ZQAPI_CHECK(
          recv_all(shadow->session_socket, response, sizeof response) == static_cast<t_zqapi_int>(sizeof response),
          "s_recv_bytes == ((__t_zqapi_int__)sizeof(s_wmls_start_res))"))
    return 0;
  if (stream->debug_level > 0) zqapi_puts("stream: [MESSAGE] start res from wmls\n");
  dump(stream, response, sizeof response);
  // The data port is the little-endian word at body offset 81; 0 and values above 65535 are
  // refused before a second TCP connection is made to the same host.
  std::uint32_t data_port = get_le32(response + 81);
  if (data_port == 0 || data_port > 65535) {
    ZQAPI_FAIL("invalid tcp port");
    return 0;
  }
  shadow->data_socket = zqapi_stream_tcp_connect(uri->host, static_cast<int>(data_port), def_timeout_ms, nullptr);
  if (!ZQAPI_CHECK(shadow->data_socket != -1, "s_shadow_context->data_socket != ((__t_zqapi_socket__)(-1))"))
    return 0;
  if (stream->debug_level > 0)
    zqapi_printf("stream: [MESSAGE] connected wmls data socket (tcp_port=%lu)\n", static_cast<unsigned long>(data_port));
  // Both fields are written under the stream lock; a wmls stream reports no total size and no
  // seeking.
  std::lock_guard<std::mutex> guard(stream->lock);
  stream->total_size = 0;
  stream->seekable = 0;
  return 1;
}

// Waits at most one slice: the consumer's loop does the retrying, and the
// 16 s of silence that end the stream are counted across calls.
ts_zqapi_stream_packet *zqapi_stream_wmls_get_packet(ts_zqapi_stream *stream) {
  ts_zqapi_stream_shadow_context *shadow = stream->shadow_context;
  // Returns nullptr at once at end of stream or while paused, without touching the idle timer.
  if (stream->eos != 0 || stream->paused != 0) return nullptr;
  std::int64_t now = corvex_monotonic_ms();
  // idle_timer_start 0 means no silence is being timed; it starts on the first call after data, or
  // on the very first call, and is zeroed whenever bytes arrive, so the 16 s limit counts from the
  // last data.
  if (shadow->idle_timer_start == 0) shadow->idle_timer_start = now;
  pollfd poller{shadow->data_socket, POLLIN, 0};
  int ready = poll(&poller, 1, def_corvex_break_slice_ms);
  // -2 marks "nothing read": no readiness within the slice, a poll error, or EINTR/EAGAIN from
  // recv. A packet is allocated only when poll reports the socket ready, sized by the stream's
  // packet_size, else 32768.
  ssize_t got = -2;
  t_zqapi_uint size = stream->packet_size > 0 ? static_cast<t_zqapi_uint>(stream->packet_size) : 32768U;
  ts_zqapi_stream_packet *packet = nullptr;
  if (ready > 0) {
    packet = zqapi_stream_new_read_packet(size);
    if (packet == nullptr) return nullptr;
    got = recv(shadow->data_socket, packet->data, size, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) got = -2;
  }
  // On silence the unused packet goes back, and once 16 s pass with no data the stream is marked
  // ended and in error under the lock, with the shadow error flag set.
  if (got == -2) {
    stream->free_packet(stream, packet);
    if (corvex_monotonic_ms() - shadow->idle_timer_start >= def_timeout_ms) {
      std::lock_guard<std::mutex> guard(stream->lock);
      stream->eos = 1;
      stream->error = 1;
      shadow->flags |= def_zqapi_stream_shadow_error;
    }
    return nullptr;
  }
  if (got > 0) shadow->idle_timer_start = 0;
  // Bytes, an orderly close (0) and real errors (below 0) all go to zqapi_stream_direct_read_done
  // with the packet; only bytes reset the idle timer.
  return zqapi_stream_direct_read_done(stream, packet, got);
}

// Start and packet fetch come from this file; pause and resume are the shared live-stream
// handlers.
const ts_zqapi_stream_direct_ops g_zqapi_stream_wmls_ops = {
    zqapi_stream_wmls_start,
    zqapi_stream_wmls_get_packet,
    nullptr,
    zqapi_stream_live_pause,
    zqapi_stream_live_resume,
    nullptr,
    "wmls is not supported scale",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
