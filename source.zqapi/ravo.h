// Clock synchronisation over UDP multicast or unicast: a server sends its
// wall-clock time to its targets; a client locks onto one sender and sets its
// own clock when the two differ by more than a threshold.
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "source.zqapi/types.h"

struct ts_corvex_service;

inline constexpr t_zqapi_uint def_zqapi_ravo_magic = 0x5241564FU;  // "RAVO"
inline constexpr t_zqapi_size def_zqapi_ravo_packet_size = 16;
inline constexpr t_zqapi_int def_zqapi_ravo_client = 0;
inline constexpr t_zqapi_int def_zqapi_ravo_server = 1;
// A node that heard nothing for this long is joined again.
inline constexpr t_zqapi_int64 def_zqapi_ravo_rejoin_ms = 65000;

struct ts_zqapi_ravo_shadow_node {
  ts_zqapi_ravo_shadow_node *next;
  int socket;
  char *bind_address;
  t_zqapi_int bind_port;
  char *remote_address;
  t_zqapi_int remote_port;
  sockaddr_storage remote;
  socklen_t remote_length;
  t_zqapi_int ttl;
  t_zqapi_int64 time_ms;  // monotonic: last packet received (client) or creation
};

struct ts_zqapi_ravo;
using t_zqapi_ravo_add_node = t_zqapi_int (*)(ts_zqapi_ravo *ravo, const char *bind_address, t_zqapi_int bind_port,
                                              const char *remote_address, t_zqapi_int remote_port, t_zqapi_int ttl);
using t_zqapi_ravo_save_time = t_zqapi_int (*)(ts_zqapi_ravo *ravo, t_zqapi_uint seconds, t_zqapi_uint microseconds);
using t_zqapi_ravo_op = t_zqapi_int (*)(ts_zqapi_ravo *ravo);
// Wall-clock reading in microseconds since the epoch.
using t_zqapi_ravo_wall_clock = t_zqapi_int64 (*)(ts_zqapi_ravo *ravo);

struct ts_zqapi_ravo {
  t_zqapi_int debug_level;
  t_zqapi_int reserved;
  t_zqapi_int mode;
  t_zqapi_int active;
  t_zqapi_int test;
  t_zqapi_uint64 interval_ms;
  t_zqapi_uint id;
  t_zqapi_int64 sync_threshold_ms;
  t_zqapi_int64 lock_time_ms;
  t_zqapi_uint local_address;
  ts_zqapi_ravo_shadow_node *node_head;
  t_zqapi_ravo_add_node add_node;
  t_zqapi_ravo_save_time save_time;
  t_zqapi_ravo_op start;
  t_zqapi_ravo_op stop;
  // Service and client state.
  ts_corvex_service *service;
  t_zqapi_uint select_id;
  t_zqapi_int locked;
  t_zqapi_int64 select_time_ms;  // monotonic time of the last accepted packet
  t_zqapi_ravo_wall_clock wall_clock;
  t_zqapi_int64 wall_offset_us;  // added to the default wall clock (a server that lies, in tests)
};

ts_zqapi_ravo *zqapi_open_ravo(t_zqapi_int mode);
ts_zqapi_ravo *zqapi_close_ravo(ts_zqapi_ravo *ravo);

// What the client made of one datagram.
enum t_zqapi_ravo_verdict : t_zqapi_int {
  zqapi_ravo_rejected = -1,  // not a time packet
  zqapi_ravo_ignored = 0,    // another sender while one is locked
  zqapi_ravo_in_step = 1,    // within the threshold
  zqapi_ravo_saved = 2,      // clock set (or nothing to do while inactive)
  zqapi_ravo_tested = 3,     // test mode: reported only
  zqapi_ravo_save_failed = 4,
};
// Handles one received datagram at monotonic time now_ms.
t_zqapi_ravo_verdict zqapi_ravo_client_receive(ts_zqapi_ravo *ravo, const void *data, t_zqapi_size size,
                                               const sockaddr *from, t_zqapi_int64 now_ms);
// The 16 bytes a server sends now.
void zqapi_ravo_build_packet(ts_zqapi_ravo *ravo, unsigned char packet[16]);
// IPv4 address of "eth0", else the first non-zero one; 0 when none.
t_zqapi_uint zqapi_ravo_local_address();
