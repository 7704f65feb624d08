// TFTP read client (RFC 1350) over UDP.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "source.zqapi/types.h"

struct ts_zqapi_tftp;
using t_zqapi_tftp_connect = t_zqapi_int (*)(ts_zqapi_tftp *, const char *remote);
using t_zqapi_tftp_disconnect = t_zqapi_int (*)(ts_zqapi_tftp *);
using t_zqapi_tftp_request = t_zqapi_int (*)(ts_zqapi_tftp *, const char *file_name, const char *mode);
using t_zqapi_tftp_read_data = t_zqapi_int (*)(ts_zqapi_tftp *);

struct ts_zqapi_tftp {
  t_zqapi_int debug_level;
  t_zqapi_int transport;  // 0 UDP (1, TCP, is not supported)
  t_zqapi_int ttl;
  t_zqapi_int connect_timeout;
  t_zqapi_int send_timeout;
  t_zqapi_int recv_timeout;  // give up after this long without the next block
  char *remote;
  sockaddr_storage bind_address;
  sockaddr_storage remote_address;
  socklen_t remote_length;
  int socket;
  unsigned char buffer[65536];
  const unsigned char *data;  // payload of the last delivered block
  t_zqapi_size data_size;
  t_zqapi_tftp_connect connect;
  t_zqapi_tftp_disconnect disconnect;
  t_zqapi_tftp_request read_request;
  t_zqapi_tftp_request write_request;
  t_zqapi_tftp_read_data read_data;

  // Transfer state: the server's transfer port once known, the next block
  // expected (16-bit, wraps), the last datagram sent (resent on time-out).
  t_zqapi_int retransmit_ms;  // 1000 at open
  sockaddr_storage peer;
  socklen_t peer_length;
  t_zqapi_int peer_known;
  t_zqapi_uint expected_block;
  unsigned char last_sent[516];
  t_zqapi_size last_sent_size;
  const std::atomic<int> *stop;  // optional: ends waits early when it becomes non-zero
};

ts_zqapi_tftp *zqapi_open_tftp();
ts_zqapi_tftp *zqapi_close_tftp(ts_zqapi_tftp *client);

// One datagram taken apart without trusting any length in it.
struct ts_zqapi_tftp_packet {
  t_zqapi_uint opcode;
  t_zqapi_uint block;       // DATA, ACK
  const unsigned char *data;  // DATA payload
  t_zqapi_size size;
  t_zqapi_uint error_code;  // ERROR
  std::string message;      // ERROR text (up to its NUL or the datagram end); RRQ/WRQ file name
  std::string mode;         // RRQ/WRQ
};
// 1 when the datagram is well formed, 0 otherwise.
t_zqapi_int zqapi_parse_tftp_packet(const void *data, t_zqapi_size size, ts_zqapi_tftp_packet *packet);
