// MPEG-2 transport stream demultiplexer: finds packet boundaries (188, 192
// or 204 bytes), parses packet headers and adaptation fields, follows the
// PAT and the PMTs, and assembles each elementary stream's PES packets
// without copying until a unit is whole.  Bytes are pushed in pieces of any
// size; parsed packets and assembled payloads are pulled.  No I/O here.
#pragma once
#include <cstdint>

#include "source.zqapi/ps.h"
#include "source.zqapi/types.h"

inline constexpr t_zqapi_uint def_zqapi_ts_max_buffer_size = 0x800000;
inline constexpr t_zqapi_uint def_zqapi_ts_max_stack_size = 0x100000;
inline constexpr t_zqapi_uint def_zqapi_ts_pid_count = 8192;
inline constexpr t_zqapi_uint def_zqapi_ts_codec_format = 0x60000003;
// Bytes of a packet that hold header, adaptation field and payload; a 192-
// or 204-byte slot carries its extra bytes after them.
inline constexpr t_zqapi_uint def_zqapi_ts_packet_body = 188;

struct ts_zqapi_ts_adaptation_field {
  std::uint8_t adaptation_field_length;
  std::uint8_t discontinuity_indicator;
  std::uint8_t random_access_indicator;
  std::uint8_t elementary_stream_priority_indicator;
  std::uint8_t PCR_flag;
  std::uint8_t OPCR_flag;
  std::uint8_t splicing_point_flag;
  std::uint8_t transport_private_data_flag;
  std::uint8_t adaptation_field_extension_flag;
  t_zqapi_uint program_clock_reference_base;  // low 32 bits
  std::uint8_t program_clock_reference_base_bit32;
  std::uint16_t program_clock_reference_extension;
  t_zqapi_uint original_program_clock_reference_base;
  std::uint8_t original_program_clock_reference_base_bit32;
  std::uint16_t original_program_clock_reference_extension;
  std::int8_t splice_countdown;
  std::uint8_t transport_private_data_length;
  const std::uint8_t *transport_private_data;  // inside the packet copy
  std::uint8_t adaptation_field_extension_length;
  std::uint8_t ltw_flag;
  std::uint8_t piecewise_rate_flag;
  std::uint8_t seamless_splice_flag;
  std::uint8_t ltw_valid_flag;
  std::uint16_t ltw_offset;
  t_zqapi_uint piecewise_rate;
  std::uint8_t splice_type;
  t_zqapi_uint64 DTS_next_AU;
};

struct ts_zqapi_ts_packet {
  ts_zqapi_ts_packet *next;
  std::uint16_t transport_error_indicator;
  std::uint16_t payload_unit_start_indicator;
  std::uint16_t transport_priority;
  std::uint16_t pid;
  std::uint8_t transport_scrambling_control;
  std::uint8_t adaptation_field_control;
  std::uint8_t continuity_counter;
  ts_zqapi_ts_adaptation_field *adaptation_field;
  t_zqapi_uint64 stream_offset;
  t_zqapi_uint payload_offset;
  t_zqapi_uint payload_size;
  t_zqapi_int has_payload;
  std::uint8_t *data;  // the sync byte and the 188 bytes that follow it
  // The whole slot as it travels on the wire, ts_packet_size bytes: for
  // 192-byte packets the 4-byte prefix before the sync byte (zero for the
  // first packet after a resynchronisation when an earlier push took the
  // bytes before its sync byte), for 204-byte packets the 16
  // bytes after the packet.  Copies of packets go out from here.
  std::uint8_t *slot;
};

struct ts_zqapi_ts_pat {
  ts_zqapi_ts_pat *next;
  std::uint16_t program_number;
  std::uint16_t pid;
};

struct ts_zqapi_ts_stream {
  ts_zqapi_ts_stream *next;
  std::uint8_t stream_type;
  std::uint16_t elementary_pid;
  std::uint16_t es_info_length;
  std::uint8_t *es_info;
  t_zqapi_uint codec_type;
  t_zqapi_uint codec_id;
  const char *class_name;
  t_zqapi_uint codec_format;
};

struct ts_zqapi_ts_pmt {
  ts_zqapi_ts_pmt *next;
  std::uint16_t program_number;
  std::uint16_t pcr_pid;
  std::uint16_t program_info_length;
  std::uint8_t *program_info;
  ts_zqapi_ts_stream *streams;
  std::uint8_t version;  // each program keeps its own table version
};

struct ts_zqapi_ts_psi {
  ts_zqapi_ts_psi *next;
  const char *name;
  t_zqapi_uint pointer_field;
  std::uint8_t table_id;
  t_zqapi_uint section_length;
  t_zqapi_uint offset;  // first byte after section_length
  std::uint8_t *data;   // copy of the PID's collected bytes
};

struct ts_zqapi_ts_payload {
  ts_zqapi_ts_payload *next;
  ts_zqapi_ts_packet *packets;
  std::uint16_t program_number;
  std::uint16_t pid;
  std::uint16_t pcr_pid;
  std::uint8_t stream_type;
  std::uint8_t stream_id;
  t_zqapi_uint codec_type;
  t_zqapi_uint codec_id;
  t_zqapi_int pcr_valid;
  t_zqapi_uint pcr;
  t_zqapi_uint pcr_bit32;
  t_zqapi_int pts_valid;
  t_zqapi_uint64 pts;
  t_zqapi_int dts_valid;
  t_zqapi_uint64 dts;
  t_zqapi_uint es_offset;
  t_zqapi_uint size;
  std::uint8_t *data;
  // The last of `packets` and how many there are: freeing the payload hands
  // the whole list back to the packet memory at once.
  ts_zqapi_ts_packet *packets_tail;
  t_zqapi_uint packet_count;
};

struct ts_zqapi_ts_stack {
  std::uint16_t pid;
  // The unit being assembled: the packets whose payload regions it maps,
  // and the number of bytes they hold.
  t_zqapi_int has_fifo;
  t_zqapi_uint fifo_size;
  std::uint8_t last_cc;
  std::uint8_t touched;  // listed in the record's touched PIDs
  t_zqapi_int state;  // 0 collecting, 1 wait for a unit start, -1 overflowed
  ts_zqapi_ts_packet *head;
  ts_zqapi_ts_packet *tail;
  t_zqapi_int pcr_valid;
  t_zqapi_uint pcr;
  t_zqapi_uint pcr_bit32;
  ts_zqapi_ps *pes_parser;
  // The size of the PES unit being assembled, read from its header once it
  // has arrived (0 not yet, UINT32_MAX until the next unit start), so that
  // every later packet of the unit does not read the header again.
  t_zqapi_uint pes_unit;
  t_zqapi_uint packet_count;  // in the list from head to tail
};

struct ts_zqapi_ts;
using t_zqapi_ts_packet_callback = t_zqapi_int (*)(ts_zqapi_ts *ts, ts_zqapi_ts_packet *packet);
using t_zqapi_ts_payload_callback = t_zqapi_int (*)(ts_zqapi_ts *ts, ts_zqapi_ts_payload *payload);

struct ts_zqapi_ts {
  t_zqapi_int verbosity;
  zqapi_byte_queue *fifo;
  t_zqapi_uint max_buffer_size;
  t_zqapi_uint ts_packet_size;
  t_zqapi_int video_only;
  t_zqapi_int audio_only;
  t_zqapi_int quiet_loss;
  ts_zqapi_ts_packet *packet_head;
  ts_zqapi_ts_packet *packet_tail;
  t_zqapi_uint packet_bytes;
  t_zqapi_uint packet_count;
  ts_zqapi_ts_payload *payload_head;
  ts_zqapi_ts_payload *payload_tail;
  t_zqapi_uint payload_bytes;
  t_zqapi_uint payload_count;
  t_zqapi_uint loss_count;
  ts_zqapi_ts_stack *stack;  // def_zqapi_ts_pid_count entries
  std::uint8_t pat_version;
  ts_zqapi_ts_pat *pat;
  t_zqapi_uint pat_change_count;
  ts_zqapi_ts_packet *pat_packets;
  std::uint8_t pmt_version;  // last PMT version seen on any program
  ts_zqapi_ts_pmt *pmt;
  t_zqapi_uint pmt_change_count;
  ts_zqapi_ts_packet *pmt_packets;
  std::uint16_t video_pid;
  std::uint16_t audio_pid;
  std::uint8_t pid_map[def_zqapi_ts_pid_count / 8];
  void *context;
  void *context2;
  t_zqapi_ts_packet_callback packet_callback;
  t_zqapi_ts_payload_callback payload_callback;
  std::uint8_t reserved[32];
  ts_zqapi_ts_packet *(*free_packet)(ts_zqapi_ts_packet *packet);
  ts_zqapi_ts_packet *(*pop_packet)(ts_zqapi_ts *ts);
  t_zqapi_int (*reset)(ts_zqapi_ts *ts);
  t_zqapi_int (*push)(ts_zqapi_ts *ts, const void *data, t_zqapi_size size);
  t_zqapi_int (*push_alloced)(ts_zqapi_ts *ts, void *data, t_zqapi_size size);
  t_zqapi_int (*push_map)(ts_zqapi_ts *ts, const void *data, t_zqapi_size size);
  ts_zqapi_ts_payload *(*free_payload)(ts_zqapi_ts_payload *payload);
  ts_zqapi_ts_payload *(*get_payload)(ts_zqapi_ts *ts);
  t_zqapi_int (*test_pid)(ts_zqapi_ts *ts, t_zqapi_uint pid);
  t_zqapi_int (*set_pid)(ts_zqapi_ts *ts, t_zqapi_uint pid);
  t_zqapi_int (*clear_pid)(ts_zqapi_ts *ts, t_zqapi_uint pid);
  t_zqapi_int (*clear_pid_map)(ts_zqapi_ts *ts);
  // Where each PID's data goes, rebuilt whenever the tables change.
  std::uint8_t *pid_kind;
  const ts_zqapi_ts_stream **pid_stream;
  const ts_zqapi_ts_pmt **pid_program;
  t_zqapi_uint64 skipped;
  // 192-byte packets: the input stands at a slot's 4-byte prefix rather
  // than at a sync byte.
  t_zqapi_int slot_aligned;
  // The PIDs whose entries have seen a packet, in no set order: resets
  // and the close visit these instead of all 8192 entries.
  std::uint16_t *touched;
  t_zqapi_uint touched_count;
};

ts_zqapi_ts *zqapi_open_ts();
ts_zqapi_ts *zqapi_close_ts(ts_zqapi_ts *ts);
// The input has ended: every queued packet goes through its PID entry, and
// each unit still open (a video PES without length waits for the next unit
// start, which will not come) is completed with the bytes collected, oldest
// first; a unit shorter than its stated length is dropped.  The payloads are
// then taken with get_payload as usual.  The record stays usable.  1, or -1
// for a null record.
t_zqapi_int zqapi_flush_ts(ts_zqapi_ts *ts);

// One row of the stream-type table.
struct ts_zqapi_ts_stream_type {
  std::uint8_t stream_type;
  const char *class_name;
  t_zqapi_uint codec_type;
  t_zqapi_uint codec_id;
  t_zqapi_uint codec_format;
};
// The row for stream_type; the "UNKNOWN" row for types not in the table.
const ts_zqapi_ts_stream_type &zqapi_ts_stream_type(std::uint8_t stream_type);
