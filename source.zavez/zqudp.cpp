// udp: "send" casts URLs as UDP datagrams; "recv" receives UDP (multicast
// joined) with live statistics, an optional capture file and TS check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oru/oru.h"
#include "oru/orunet.h"
#include "oru/socket.h"
#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/buffer.h"
#include "source.zqapi/consumer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/main_context.h"
#include "source.zqapi/option.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream.h"
#include "source.zqapi/stream_cast.h"
#include "source.zqapi/ts.h"
#include "source/break.h"

namespace {

constexpr const char *def_send_usage =
    "Usage: %s [-debug_level <level>] [-loop [<count>]] [-bind <address>] [-ttl <count>] [-target <address> "
    "[<...>]] [-packet_size <size>] <source> [<...>]\n";
constexpr const char *def_recv_usage =
    "Usage: %s [<address>[:<port>]] [--port <port>] [-f <capture file>] [-ts] [-bind <address>] [-debug_level "
    "<level>]\n";
// The largest payload of one UDP datagram over IPv4.
constexpr t_zqapi_size def_max_datagram = 65507;
// Room for one received datagram; at 131072 bytes it is about twice the largest IPv4 UDP payload
// (65507), so any IPv4 datagram fits whole.
constexpr t_zqapi_size def_receive_room = 131072;

// The rotating spinner: the next character, advancing at most once per 100 ms.
const char *roll_string() {
  // The frame and its time are static, shared by every caller in the process, so the spinner keeps
  // its pace however often it is called.
  static const char *const def_frames[] = {"|", "/", "-", "\\"};
  static unsigned frame = 0;
  static std::int64_t last = 0;
  std::int64_t now = corvex_monotonic_ms();
  // Calls within 100 ms of the last advance return the same frame; for example, calls per datagram
  // at 1000, 1040 and 1110 ms advance at most twice.
  if (now - last >= 100) {
    last = now;
    frame = (frame + 1) % 4;
  }
  return def_frames[frame];
}

// ---- send ------------------------------------------------------------------------

struct send_settings {
  t_zqapi_int debug = 0;
  t_zqapi_int64 loop = 1;  // passes; -1 until interrupted
  const char *bind = nullptr;
  // Passed as it stands to every target node; the option accepts -1 through 255.
  t_zqapi_int ttl = -1;
  // 0 sends whatever is held, up to def_max_datagram per datagram; otherwise every datagram has
  // exactly this size.
  t_zqapi_size packet_size = 0;
  // Copied into the cast settings; when nonzero it also selects the failure message in
  // send_source.
  t_zqapi_uint64 bit_rate = 0;
  std::vector<const char *> targets;
};

// Gathers the bytes of one source and casts them in datagrams of the packet
// size (or whatever is there when no size was given).
struct send_job {
  ts_zqapi_stream_cast *cast;
  // Collects the source's bytes across its packets, so datagram boundaries do not follow how the
  // stream happens to chunk its reads.
  ts_zqapi_buffer *buffer;
  t_zqapi_size packet_size;
  // Sized once to packet_size or def_max_datagram, which bounds every pop in cast_held.
  std::vector<unsigned char> datagram;
  bool send_failed = false;
  t_zqapi_uint64 read = 0;  // bytes the source delivered

  // Counts and buffers the chunk, then casts what is held; returns 0 only after a failed cast, 1
  // otherwise.
  static t_zqapi_int on_packet(void *context, ts_zqapi_stream *, const ts_zqapi_stream_packet *packet) {
    auto &job = *static_cast<send_job *>(context);
    job.read += packet->size;
    zqapi_push_buffer(job.buffer, packet->data, packet->size);
    return job.cast_held() ? 1 : 0;
  }

  // false when a datagram reached no target.
  bool cast_held() {
    // Drains the buffer one datagram at a time. With packet_size 1316 and 3000 bytes held, two
    // datagrams of 1316 go out and 368 bytes wait for the next chunk; with packet_size 0 and
    // 100000 held, 65507 and then 34493 go out.
    for (;;) {
      const t_zqapi_size held = zqapi_get_buffer_size(buffer);
      // With a packet size set, a tail shorter than one packet stays in the buffer until more
      // bytes arrive.
      if (held == 0 || (packet_size > 0 && held < packet_size)) return true;
      const t_zqapi_size n = packet_size > 0 ? packet_size : std::min(held, def_max_datagram);
      // All or nothing: either n bytes come out or none do; no bytes end the loop as if nothing
      // were held.
      const t_zqapi_ssize popped = zqapi_pop_buffer_ex(buffer, datagram.data(), n, def_zqapi_buffer_all_or_nothing);
      if (popped <= 0) return true;
      const t_zqapi_int sent = zqapi_push_stream_cast(cast, datagram.data(), static_cast<t_zqapi_size>(popped),
                                                      static_cast<t_zqapi_uint64>(corvex_monotonic_ms()));
      std::printf("cast %ld/%lu\n", static_cast<long>(sent), static_cast<unsigned long>(popped));
      // A zero count while a break is pending is not treated as a failure, so an interrupted send
      // does not report an unreachable target.
      if (sent < 0 || (sent == 0 && corvex_get_global_break() == 0)) {
        send_failed = true;
        return false;
      }
    }
  }
};

// Sends one source: 1 when it was read to its end and cast, 0 when it could
// not be read, -1 when the cast failed (no later source can do better).
// Adds the bytes the source delivered to read.
int send_source(ts_zqapi_stream_cast *cast, const char *url, const send_settings &s, t_zqapi_uint64 &read) {
  zqapi_printf("send : source=\"\33[1;32m%s\33[0m\"\n", url);
  ts_zqapi_buffer *buffer = zqapi_open_buffer();
  if (buffer == nullptr) {
    zqapi_printf("can not open data buffer \"%s\"\n", url);
    return 0;
  }
  ts_zqapi_stream *stream = zqapi_open_stream(url);
  if (stream == nullptr) {
    zqapi_printf("can not open stream \"%s\"\n", url);
    zqapi_close_buffer(buffer);
    return 0;
  }
  // 1 is kept unless the start fails, the cast fails, or the stream reports an error.
  int result = 1;
  if (stream->start(stream) != 1) {
    zqapi_printf("can not start stream \"%s\"\n", url);
    result = 0;
  } else {
    send_job job{cast, buffer, s.packet_size,
                 std::vector<unsigned char>(s.packet_size > 0 ? s.packet_size : def_max_datagram)};
    // The consumer's own result is not used; the outcome is judged from send_failed and the
    // stream's error state.
    zqapi_consume_stream(stream, ts_zqapi_consumer{&job, send_job::on_packet, nullptr, nullptr, 0});
    read += job.read;
    std::fflush(stdout);
    // A failed cast outranks a stream error: it yields -1 even when the stream also failed.
    if (job.send_failed) {
      if (s.bit_rate != 0)
        zqapi_puts("udp: [ERROR] nothing sent: the cast clock does not support a bit rate (-bitrate)\n");
      else
        zqapi_puts("udp: [ERROR] nothing sent: no target took the datagram\n");
      result = -1;
    } else if (zqapi_get_stream_error(stream) != 0) {
      result = 0;
    }
    // Stopped only after a successful start; the stream and buffer are closed on every path.
    stream->stop(stream);
  }
  zqapi_close_stream(stream);
  zqapi_close_buffer(buffer);
  return result;
}

// Every pass over the sources; the exit status.
int send_all(ts_zqapi_stream_cast *cast, const std::vector<const char *> &sources, const send_settings &s) {
  return zqapi_run_input_passes(sources, s.loop, false, [&](const char *url) {
    t_zqapi_uint64 read = 0;
    // 1, 0 or -1 from send_source; only -1 asks to stop every further source and pass.
    const int result = send_source(cast, url, s, read);
    // Below 0 nothing can be sent any more (the targets failed).
    return ts_zqapi_input_result{result != 1, read != 0, result < 0};
  });
}

int udp_send_main(int argc, char **argv) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (list == nullptr) return 1;
  send_settings s;
  const ts_zqapi_option options[] = {
      zqapi_option_number("debug_level|debug", s.debug, INT_MIN, INT_MAX),
      zqapi_option_optional_number("loop", s.loop, 1, 1LL << 31, -1),
      zqapi_option_text("bind", s.bind),
      zqapi_option_number("ttl", s.ttl, -1, 255),
      zqapi_option_number("packet_size|ps", s.packet_size, 0, def_max_datagram),
      zqapi_option_number("bitrate|b", s.bit_rate, 0, INT64_MAX),
      zqapi_option_texts("target", s.targets),
  };
  std::vector<const char *> sources;
  // When the options cannot be read the sources stay empty, so bad options and a missing source
  // both print the usage and return 1.
  if (zqapi_read_options(list, options, "udp") == 1) {
    for (t_zqapi_int index = 0; const char *url = zqapi_notouch_argument(list, index); ++index) sources.push_back(url);
  }
  if (sources.empty()) {
    zqapi_printf(def_send_usage, zqapi_argument_program_name(list));
    zqapi_close_argument(list);
    return 1;
  }
  // Stays 1 when the cast cannot be opened.
  int status = 1;
  ts_zqapi_stream_cast *cast = zqapi_open_stream_cast();
  if (ZQAPI_CHECK(cast != nullptr, "s_stream_cast != ((struct ts_zqapi_stream_cast *)0)")) {
    cast->debug_level = s.debug;
    cast->settings.bit_rate = s.bit_rate;
    // Each target uses the same bind address and ttl; a target that cannot be added is reported
    // and the rest are still tried.
    for (const char *target : s.targets) {
      if (zqapi_add_stream_cast_node(cast, s.bind, 0, target, 0, s.ttl) == 1)
        zqapi_printf("add target \"%s\"\n", target);
      else
        zqapi_printf("can not add target \"%s\"\n", target);
    }
    status = send_all(cast, sources, s);
    zqapi_close_stream_cast(cast);
  }
  zqapi_close_argument(list);
  return status;
}

// ---- recv ------------------------------------------------------------------------

struct recv_settings {
  const char *address = nullptr;
  // -1 means no port was given; only a value above 0 replaces the handle's port.
  t_zqapi_int port = -1;
  const char *bind = nullptr;
  std::vector<const char *> sources;
  int debug = 0;
};

// The bound, joined receive socket; -1 on failure.
int open_receiver(const recv_settings &s, ts_oru_orunet **handle) {
  ts_oru_orunet *h = nullptr;
  // An init failure returns -1 before *handle is touched.
  if (oru_xapi_orunet_init_with_version(&h, 0, oru_xapi_get_core_version(), 0) != def_oru_ok) return -1;
  h->protocol_type = def_oru_orunet_udp;
  h->listen = 1;
  // A 1 MiB receive buffer for the socket.
  h->receive_buffer = 1 << 20;
  h->debug_level = s.debug;
  if (s.address != nullptr) oru_xapi_orunet_set_remote(h, s.address, 1);
  if (s.port > 0) h->port = static_cast<int>(s.port);
  // Only when the address yielded no remote list entries but a name was stored: a name with no
  // colon is taken as IPv4.
  if (s.address != nullptr && h->remote.list.empty() && h->remote_name[0] != 0) {
    // An IPv4 group or address binds an IPv4 socket.
    if (std::strchr(h->remote_name, ':') == nullptr) h->protocol_type |= def_oru_orunet_ipv4;
  }
  if (s.bind != nullptr) oru_xapi_orunet_set_local(h, s.bind, 0);
  for (const char *source : s.sources) oru_xapi_orunet_add_source(h, source, 0, 0);
  // Creation is skipped after an earlier error; the socket check below then decides success.
  if (h->last_error == 0) oru_xapi_orunet_create(h, 0, 0);
  int fd = h->socket;
  // On failure the handle is deleted here and *handle is left as it was; it is written only when a
  // socket exists.
  if (fd < 0) {
    oru_xapi_orunet_delete(&h);
    return -1;
  }
  *handle = h;
  return fd;
}

int open_capture(const char *path) {
  // Opened without O_TRUNC so that a FIFO or device path can be used; only a regular file is
  // truncated below.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // An older, longer capture must not leave its tail behind the new one.
  struct stat st {};
  // If fstat fails the file is not truncated, but the descriptor is still returned.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (::ftruncate(fd, 0) != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Discards every packet and payload the demultiplexer queued, so nothing is kept between
// datagrams; its own checks and printing are the only use made of the stream.
void drain_ts(ts_zqapi_ts *ts) {
  while (ts_zqapi_ts_packet *p = ts->pop_packet(ts)) ts->free_packet(p);
  while (ts_zqapi_ts_payload *p = ts->get_payload(ts)) ts->free_payload(p);
}

int udp_recv_main(int argc, char **argv) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (list == nullptr) return 1;
  recv_settings s;
  const char *capture_path = nullptr;
  bool feed_ts = false;
  const ts_zqapi_option options[] = {
      zqapi_option_number("debug_level|debug", s.debug, INT_MIN, INT_MAX),
      zqapi_option_number("port", s.port, -1, 65535),
      zqapi_option_text("f", capture_path),
      zqapi_option_flag("ts", feed_ts),
      zqapi_option_text("bind", s.bind),
      zqapi_option_texts("source|src|s", s.sources),
  };
  if (zqapi_read_options(list, options, "udp") != 1) {
    zqapi_printf(def_recv_usage, zqapi_argument_program_name(list));
    zqapi_close_argument(list);
    return 1;
  }
  int status = 0;
  s.address = zqapi_notouch_argument(list, 0);
  // Neither an address nor a port: the usage is printed and the status is 0, unlike unreadable
  // options, which return 1.
  if (s.address == nullptr && s.port <= 0) {
    zqapi_printf(def_recv_usage, zqapi_argument_program_name(list));
    zqapi_close_argument(list);
    return 0;
  }
  ts_oru_orunet *handle = nullptr;
  int fd = open_receiver(s, &handle);
  if (!ZQAPI_CHECK(fd >= 0, "s_socket != ((__t_zqapi_socket__)(-1))")) {
    zqapi_close_argument(list);
    return 1;
  }
  int capture = -1;
  if (capture_path != nullptr) {
    capture = open_capture(capture_path);
    if (!ZQAPI_CHECK(capture >= 0, "s_capture_handle != ((__t_zqapi_int__)(-1))")) {
      oru_xapi_orunet_delete(&handle);
      zqapi_close_argument(list);
      return 1;
    }
  }
  zqapi_printf("recv : address=\"\33[1;32m%s\33[0m\" (port=\33[1;37m%d\33[0m, capture=\"\33[1;32m%s\33[0m\")\n",
               s.address != nullptr ? s.address : "*", handle->port, capture_path != nullptr ? capture_path : "none");
  // The demultiplexer is used only with -ts; when it cannot be opened, datagrams are still
  // received without it.
  ts_zqapi_ts *ts = feed_ts ? zqapi_open_ts() : nullptr;
  const bool tty = ::isatty(STDOUT_FILENO) == 1;
  std::vector<unsigned char> datagram(def_receive_room);
  sockaddr_storage last_sender{};
  bool have_sender = false;
  std::string sender_text = "ready";
  int sender_port = 0;
  t_zqapi_uint64 total = 0, second_bytes = 0;
  std::int64_t second = corvex_monotonic_ms() / 1000;
  // -1 means no datagram has arrived yet, so the first gap counts as 0.
  std::int64_t previous_arrival = -1, previous_gap = 0;
  while (corvex_get_global_break() == 0) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    // Any negative result other than the socket error receives nothing and only lets the
    // per-second report below run.
    ssize_t n = oru_xapi_socket_recvfrom(handle->socket, datagram.data(), datagram.size(), &from, &from_length, 10);
    // On an error the receiver is torn down and reopened once a second until it succeeds or a
    // break comes; the loop then restarts without counting anything.
    if (n == def_oru_socket_error) {
      if (corvex_get_global_break() != 0) break;
      zqapi_puts("recv error - rejoin\n");
      oru_xapi_orunet_delete(&handle);
      fd = -1;
      while (fd < 0 && corvex_get_global_break() == 0) {
        fd = open_receiver(s, &handle);
        if (fd < 0) corvex_sleep_ms(1000);
      }
      if (fd < 0) break;
      continue;
    }
    if (n >= 0) {
      std::int64_t now = corvex_monotonic_ms();
      unsigned long size = static_cast<unsigned long>(n);
      if (tty) zqapi_printf("%s [%5lu]\r", roll_string(), size);
      if (s.debug >= 100000) {
        // Prints the gap and its change from the previous gap: arrivals at 1000, 1020 and 1050 ms
        // print +0 = 0, +20 = 20 and +10 = 30.
        std::int64_t gap = previous_arrival < 0 ? 0 : now - previous_arrival;
        zqapi_printf("%5lu bytes (%+6ld = %5lu ms)\n", size, static_cast<long>(gap - previous_gap),
                     static_cast<unsigned long>(gap));
        previous_gap = gap;
      }
      previous_arrival = now;
      // A failed capture write closes the capture and sets status 1, but receiving continues.
      if (capture >= 0 && n > 0 && zqapi_write_all(capture, datagram.data(), static_cast<t_zqapi_size>(n)) != n) {
        zqapi_puts("udp: [ERROR] capture write failed\n");
        ::close(capture);
        capture = -1;
        status = 1;
      }
      const auto *f = reinterpret_cast<const sockaddr *>(&from);
      // A sender line is printed only when the family, port or address text differs from the last
      // sender's, so a steady source is printed once.
      if (!have_sender || from.ss_family != last_sender.ss_family ||
          oru_xapi_address_port(f) != oru_xapi_address_port(reinterpret_cast<sockaddr *>(&last_sender)) ||
          oru_xapi_address_text(f) != sender_text) {
        have_sender = true;
        last_sender = from;
        sender_text = oru_xapi_address_text(f);
        sender_port = oru_xapi_address_port(f);
        zqapi_printf("\33[1;34m%14s\33[0m: \33[1;37m%15s:%-5u\33[0m, [\33[1;32m%lu\33[0m]\n", "source from",
                     sender_text.c_str(), static_cast<unsigned>(sender_port), size);
      }
      // Empty datagrams are not pushed; the push result is not checked.
      if (ts != nullptr && n > 0) {
        ts->push(ts, datagram.data(), static_cast<t_zqapi_size>(n));
        drain_ts(ts);
      }
      total += size;
      second_bytes += size;
    }
    // Reported when the wall second changes, so second_bytes holds what arrived since the last
    // change. For example, 1316 bytes give 10528 bits, printed as 10.528Kbps.
    std::int64_t this_second = corvex_monotonic_ms() / 1000;
    if (this_second != second) {
      second = this_second;
      if (second_bytes > 0) {
        t_zqapi_uint64 bits = second_bytes * 8;
        zqapi_printf("\33[1;37m%6lu.%03lu\33[0mKbps, \33[1;37m%15s:%-5u\33[0m, \33[1;37m%lu\33[0m\n",
                     static_cast<unsigned long>(bits / 1000), static_cast<unsigned long>(bits % 1000),
                     sender_text.c_str(), static_cast<unsigned>(sender_port), static_cast<unsigned long>(total));
      } else if (tty) {
        zqapi_printf("[%s]\r", roll_string());
      } else {
        zqapi_printf("[%s]\n", "WAIT");
      }
      second_bytes = 0;
    }
  }
  zqapi_puts("\n");
  if (ts != nullptr) zqapi_close_ts(ts);
  if (capture >= 0) ::close(capture);
  oru_xapi_orunet_delete(&handle);
  zqapi_close_argument(list);
  return status;
}

}  // namespace

int zqudp_main(int argc, char **argv) {
  ts_zqapi_main_context *head = nullptr;
  // recv and send are registered as the two subcommands; zqapi_run_main_context picks one from the
  // arguments and its status is returned.
  head = zqapi_add_main_context(head, 0, udp_recv_main, "recv", "zq", "", "/usr/bin");
  head = zqapi_add_main_context(head, 0, udp_send_main, "send", "zq", "", "/usr/bin");
  int status = zqapi_run_main_context(head, "zqudp", argc, argv, 0);
  zqapi_free_main_context(head);
  return status;
}
