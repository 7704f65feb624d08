// ASF caster: re-sends an ASF stream as UDP datagrams in the framing of a
// Windows Media multicast station (sequence, packet id, length, one data
// packet), paced by the packets' send times.
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "source.zqapi/types.h"

struct ts_zqapi_asf;

// The largest data packet a datagram carries: 8 bytes of head in a UDP
// payload of at most 65,507 bytes.
inline constexpr t_zqapi_size def_zqapi_asfcast_max_packet = 65499;
inline constexpr t_zqapi_size def_zqapi_asfcast_head_size = 8;
// A gap in send times this long is not waited out.
inline constexpr t_zqapi_int64 def_zqapi_asfcast_max_wait_ms = 16000;

// Clock seam: milliseconds of a monotonic clock, and a sleep to an absolute
// deadline on it (0 when the break flag cut it short).
using t_zqapi_asfcast_now = t_zqapi_int64 (*)(void *context);
using t_zqapi_asfcast_sleep_until = t_zqapi_int (*)(void *context, t_zqapi_int64 deadline_ms);

struct ts_zqapi_asfcast {
  t_zqapi_int debug_level;
  char *bind_address;
  t_zqapi_int bind_port;
  char *nsc_path;
  ts_zqapi_asf *asf;
  t_zqapi_int format_index;
  t_zqapi_int key_state;  // 0 not checked, 1 from the NSC file, 2 no change, -1 no matching format
  std::uint16_t key;
  std::uint16_t packet_id_flag;  // 0x8000 or 0
  t_zqapi_uint sequence;
  t_zqapi_int ttl;  // -1: the system's
  int socket;
  t_zqapi_int64 clock_start;  // ms of the clock; 0 = not started
  t_zqapi_uint send_time_base;
  sockaddr_storage *socket_address;  // the target, or null
  socklen_t socket_address_length;

  t_zqapi_int (*bind)(ts_zqapi_asfcast *cast, const char *address, t_zqapi_int port);
  t_zqapi_int (*set_nsc_path)(ts_zqapi_asfcast *cast, const char *path, t_zqapi_int format_index);
  t_zqapi_int (*set_target)(ts_zqapi_asfcast *cast, const char *address, t_zqapi_int port);
  t_zqapi_int (*push)(ts_zqapi_asfcast *cast, const void *data, t_zqapi_size size);

  t_zqapi_asfcast_now now;
  t_zqapi_asfcast_sleep_until sleep_until;
  void *clock_context;
  t_zqapi_uint64 skipped;  // packets too long for a datagram
};

ts_zqapi_asfcast *zqapi_open_asfcast();
ts_zqapi_asfcast *zqapi_close_asfcast(ts_zqapi_asfcast *cast);
