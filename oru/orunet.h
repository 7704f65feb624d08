// Orunet sessions and packets: a handle owning one socket of a chosen
// transport (UDP, TCP, raw ICMP or a Unix stream socket) that resolves,
// binds, listens, connects, accepts, joins groups and exchanges framed
// little-endian packets, acknowledged packet by packet on the reliable
// transports.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <vector>

// Transport (bits 16..27), acknowledgement toggle and address family (low byte).
inline constexpr std::uint32_t def_oru_orunet_udp = 0x10000;
inline constexpr std::uint32_t def_oru_orunet_tcp = 0x20000;
inline constexpr std::uint32_t def_oru_orunet_icmp = 0x40000;
inline constexpr std::uint32_t def_oru_orunet_unix = 0x80000;
inline constexpr std::uint32_t def_oru_orunet_transport_mask = 0xFFF0000;
inline constexpr std::uint32_t def_oru_orunet_ack_toggle = 0x1000000;
inline constexpr std::uint32_t def_oru_orunet_ipv4 = 4;
inline constexpr std::uint32_t def_oru_orunet_ipv6 = 6;

inline constexpr std::uint32_t def_oru_orunet_header_size = 32;
inline constexpr std::uint32_t def_oru_orunet_trailer_size = 4;
inline constexpr std::uint32_t def_oru_orunet_cmd_ack = 1;
inline constexpr int def_oru_orunet_busy_retries = 16;

// Results: 1 is success; the rest are errors.
inline constexpr std::uint32_t def_oru_ok = 1;
inline constexpr std::uint32_t def_oru_error_port = 0x80000002;
inline constexpr std::uint32_t def_oru_error_remote_name = 0x80000003;
inline constexpr std::uint32_t def_oru_error_local_name = 0x80000004;
inline constexpr std::uint32_t def_oru_error_socket = 0x80000005;
inline constexpr std::uint32_t def_oru_error_bind = 0x80000006;
inline constexpr std::uint32_t def_oru_error_transport = 0x80000007;
inline constexpr std::uint32_t def_oru_error_listen = 0x80000008;
inline constexpr std::uint32_t def_oru_error_no_socket = 0x80000009;
inline constexpr std::uint32_t def_oru_error_connect = 0x8000000B;
inline constexpr std::uint32_t def_oru_error_cmd_type = 0x8000000C;
inline constexpr std::uint32_t def_oru_error_cmd_id = 0x8000000D;
inline constexpr std::uint32_t def_oru_error_dst_id = 0x8000000E;
inline constexpr std::uint32_t def_oru_error_src_id = 0x8000000F;
inline constexpr std::uint32_t def_oru_error_total_size = 0x80000010;
inline constexpr std::uint32_t def_oru_error_offset = 0x80000011;
inline constexpr std::uint32_t def_oru_error_size = 0x80000012;
inline constexpr std::uint32_t def_oru_error_magic = 0x80000014;
inline constexpr std::uint32_t def_oru_error_version = 0x80000015;
inline constexpr std::uint32_t def_oru_error_in_error = 0x80000016;
inline constexpr std::uint32_t def_oru_error_busy = 0x80000017;
inline constexpr std::uint32_t def_oru_error_memory = 0x80000018;
inline constexpr std::uint32_t def_oru_error_body_held = 0x80000019;
inline constexpr std::uint32_t def_oru_error_short_send = 0x8000001A;
inline constexpr std::uint32_t def_oru_error_short_read = 0x8000001B;
inline constexpr std::uint32_t def_oru_error_closed = 0x8000001E;
inline constexpr std::uint32_t def_oru_error_network = 0x88000001;
inline constexpr std::uint32_t def_oru_error_null = 0x88000002;
inline constexpr std::uint32_t def_oru_error_lookup = 0x88000004;
inline constexpr std::uint32_t def_oru_error_open = 0x88000005;
inline constexpr std::uint32_t def_oru_error_create_listening = 0x88000006;
inline constexpr std::uint32_t def_oru_error_not_listening = 0x88000007;
inline constexpr std::uint32_t def_oru_error_packet_size = 0x88000008;
inline constexpr std::uint32_t def_oru_error_truncated = 0x88000009;
inline constexpr std::uint32_t def_oru_error_receive = 0x8800000A;
inline constexpr std::uint32_t def_oru_error_path_long = 0x8800000B;
inline constexpr std::uint32_t def_oru_error_core_version = 0x8800000D;
inline constexpr std::uint32_t def_oru_error_interface = 0x8800000E;
inline constexpr std::uint32_t def_oru_error_source = 0x88000012;

struct ts_oru_orunet_address {
  sockaddr_storage address{};
  socklen_t length = 0;
};

struct ts_oru_orunet_resolved {
  std::vector<ts_oru_orunet_address> list;
  ts_oru_orunet_address used;
  int is_multicast = 0;
  int is_any = 0;
};

struct ts_oru_orunet {
  char magic[8] = {'T', 'R', 'A', 'Q', 0, 0, 0, 0};
  int socket = -1;
  std::uint32_t protocol_type = def_oru_orunet_udp;
  char remote_name[129] = {};
  char local_name[129] = {};
  int port = 0;
  int listen = 0;
  int accept_timeout = 0;
  int timeout_ms = 16000;
  int version = 1;
  std::uint32_t last_error = 0;
  std::uint32_t max_packet_size = 32768;
  std::uint32_t min_packet_size = 32;
  int network_started = 0;
  int debug_level = 0;
  int reuse_address = 1;
  int hop_limit = -1;
  int receive_buffer = 0;
  ts_oru_orunet_resolved local;
  ts_oru_orunet_resolved remote;
  std::vector<ts_oru_orunet_address> sources;
  // Largest message rx_data_fill assembles; a peer announcing more is refused.
  std::uint64_t max_total_size = 256ULL << 20;
  // UDP: where the last datagram came from, the address replies go to.
  ts_oru_orunet_address reply;
  // Raw echo sockets (IPv4, IPv6) kept from one ping to the next, as ping(8)
  // keeps its own: opening one per echo costs more than the round trip.
  int ping_socket[2] = {-1, -1};
};

struct ts_oru_packet_info {
  std::uint32_t src_id = 0;
  std::uint32_t dst_id = 0;
  std::uint32_t cmd_type = 0;
  std::uint32_t cmd_id = 0;
  std::uint64_t total_size = 0;
  std::uint64_t offset = 0;
  std::uint32_t packet_size = 0;
  void *body = nullptr;
  std::uint32_t size = 0;
  std::int32_t error_code = 0;
  std::uint32_t body_offset = 0;
};

// Handles.
std::uint32_t oru_xapi_orunet_init_with_version(ts_oru_orunet **handle, int start_network, int core_version,
                                                int reserved);
std::uint32_t oru_xapi_orunet_set_remote(ts_oru_orunet *handle, const char *name, int parse_uri);
std::uint32_t oru_xapi_orunet_set_local(ts_oru_orunet *handle, const char *name, int parse_uri);
std::uint32_t oru_xapi_orunet_add_source(ts_oru_orunet *handle, const char *name, int parse_uri, int reserved);
std::uint32_t oru_xapi_orunet_create(ts_oru_orunet *handle, int reserved1, int reserved2);
std::uint32_t oru_mapi_orunet_create(ts_oru_orunet *handle);
std::uint32_t oru_mapi_orunet_connect(ts_oru_orunet *handle);
std::uint32_t oru_mapi_orunet_accept(ts_oru_orunet *listener, ts_oru_orunet **accepted);
std::uint32_t oru_xapi_orunet_close(ts_oru_orunet *handle);
std::uint32_t oru_xapi_orunet_delete(ts_oru_orunet **handle);

// Packets.
void oru_xapi_init_packet_info(ts_oru_packet_info *info);
// Frees the body an info holds (received bodies are the library's).
void oru_mapi_release_packet_info(ts_oru_packet_info *info);
void *oru_xapi_release_packet(void *body);
void oru_xapi_dump_packet_info(const ts_oru_packet_info *info);

// Builds the next fragment of info's body from position *sent into `packet`
// (room for the handle's maximum packet size); returns its length through
// *length.
std::uint32_t oru_mapi_orunet_packetize(ts_oru_orunet *handle, ts_oru_packet_info *info, std::vector<unsigned char> &packet,
                                        std::uint64_t *sent);
// Parses a header; info->dst_id holds the receiver's own id on entry.
std::uint32_t oru_mapi_orunet_parse_main_header(ts_oru_orunet *handle, ts_oru_packet_info *info,
                                                const unsigned char *bytes, std::uint64_t count);
std::uint32_t oru_mapi_orunet_rx_a_packet(ts_oru_orunet *handle, ts_oru_packet_info *info);

std::uint32_t oru_xapi_orunet_tx_data(ts_oru_orunet *handle, ts_oru_packet_info *info);
std::uint32_t oru_xapi_orunet_rx_data(ts_oru_orunet *handle, ts_oru_packet_info *info);
std::uint32_t oru_xapi_orunet_rx_data_fill(ts_oru_orunet *handle, ts_oru_packet_info *info);
std::uint32_t oru_mapi_orunet_tx_data_simple(ts_oru_orunet *handle, ts_oru_packet_info *info);
std::uint32_t oru_mapi_orunet_tx_rx_data_simple(ts_oru_orunet *handle, ts_oru_packet_info *info,
                                                ts_oru_packet_info *reply);
// Echo request to every remote address; the last sequence received, -1 when none.
long oru_mapi_orunet_simple_ping(ts_oru_orunet *handle, const void *data, std::uint32_t size, int sequence);

// Whether packets on this handle are acknowledged.
bool oru_mapi_orunet_acknowledged(const ts_oru_orunet *handle);
