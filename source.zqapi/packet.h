// The packet queue: tagged records (identifier, length, payload, with the
// little-endian escape encoding of zqapi_pack_push_buffer) cut out of a byte
// stream pushed in pieces of any size, or framed from pushed bytes.
//
// Wire form: identifier 16 bits when below 0xFFFE, else 0xFFFF and 32 bits;
// the lone 16-bit 0xFFFE is the end marker; length 16 bits when below 0xFFFF,
// else 0xFFFF and 32 bits; then the payload.
#pragma once
#include <mutex>

#include "source.zqapi/buffer.h"
#include "source.zqapi/types.h"

// zqapi_decode_packet result bits (zqapi_encode_packet returns 2 or 8).
inline constexpr t_zqapi_int def_zqapi_packet_need_more = 0x1;
inline constexpr t_zqapi_int def_zqapi_packet_record = 0x2;
inline constexpr t_zqapi_int def_zqapi_packet_error = 0x8;

inline constexpr t_zqapi_uint def_zqapi_packet_end_marker = 0xFFFE;
// Longest payload accepted by default; a longer length from input breaks the
// queue instead of asking for a huge allocation.
inline constexpr t_zqapi_uint def_zqapi_packet_max_record = 64U << 20;

struct ts_zqapi_packet_item {
  ts_zqapi_packet_item *next;
  t_zqapi_uint identifier;
  t_zqapi_uint length;      // payload bytes
  unsigned char *payload;   // into layer; null when length is 0
  t_zqapi_size total_size;  // header plus payload bytes
  unsigned char *layer;     // the whole encoded record
};

struct ts_zqapi_packet {
  std::mutex lock;  // held by every public operation for its whole duration
  ts_zqapi_buffer *buffer = nullptr;
  // 0 start a record, 1 identifier, 2 length, 3 payload, 4 take, -1 broken.
  t_zqapi_int state = 0;
  t_zqapi_uint max_record = def_zqapi_packet_max_record;
  ts_zqapi_packet_item *new_item = nullptr;
  ts_zqapi_packet_item *head = nullptr;
  ts_zqapi_packet_item *tail = nullptr;
};

ts_zqapi_packet *zqapi_open_packet();
ts_zqapi_packet *zqapi_close_packet(ts_zqapi_packet *packet);
// Back to the state after open (empty, buffer released, not broken).
t_zqapi_int zqapi_reset_packet(ts_zqapi_packet *packet);
// Longest payload the decoder and encoder accept; returns 1.
t_zqapi_int zqapi_set_packet_max_record(ts_zqapi_packet *packet, t_zqapi_uint max_record);
t_zqapi_ssize zqapi_push_packet(ts_zqapi_packet *packet, const void *data, t_zqapi_size size);
// One record of every byte pushed since the last one; 2, or 8 on failure.
t_zqapi_int zqapi_encode_packet(ts_zqapi_packet *packet, t_zqapi_uint identifier);
// Cuts every complete record out of the pushed bytes; result bits above.
t_zqapi_int zqapi_decode_packet(ts_zqapi_packet *packet);
// Oldest finished record, detached (next is null), or null.  The caller frees it.
ts_zqapi_packet_item *zqapi_get_packet(ts_zqapi_packet *packet);
// Frees a record and any records chained behind it; returns null.
ts_zqapi_packet_item *zqapi_free_packet(ts_zqapi_packet_item *item);
