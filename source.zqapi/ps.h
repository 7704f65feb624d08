// MPEG-1/MPEG-2 program stream demultiplexer (pack headers, system headers,
// PES packets with full header parsing) and the start-code search helpers
// used on elementary-stream data.  Bytes are pushed in pieces of any size;
// parsed packets are pulled with get_packet.  No I/O here.
#pragma once
#include <cstdint>
#include <vector>

#include "source.zqapi/types.h"

// Contiguous byte queue with the stream offset of its first byte.  Appends
// amortise a compaction of the consumed front, so a parser can look at the
// queued bytes as one span.
class zqapi_byte_queue {
 public:
  t_zqapi_size size() const { return bytes_.size() - head_; }
  const std::uint8_t *data() const { return bytes_.data() + head_; }
  t_zqapi_uint64 offset() const { return offset_; }
  void push(const void *data, t_zqapi_size size);
  void pop(t_zqapi_size size);
  void flush();
  // Counts bytes that a parser consumed straight from the caller's memory
  // while the queue was empty.
  void advance(t_zqapi_uint64 count) { offset_ += count; }
  // Capacity actually held, for memory checks.
  t_zqapi_size capacity() const { return bytes_.capacity(); }

 private:
  std::vector<std::uint8_t> bytes_;
  t_zqapi_size head_ = 0;
  t_zqapi_uint64 offset_ = 0;
};

inline constexpr t_zqapi_uint def_zqapi_ps_max_buffer_size = 0x800000;

struct ts_zqapi_ps_pack_header {
  t_zqapi_uint pack_type;  // 1 MPEG-1, 2 MPEG-2
  t_zqapi_uint system_clock_reference_base;        // low 32 bits
  t_zqapi_uint system_clock_reference_base_bit32;  // bit 32
  std::uint16_t system_clock_reference_extension;  // 0 for MPEG-1
  t_zqapi_uint program_mux_rate;                   // units of 50 bytes/s
};

struct ts_zqapi_ps_system_header {
  t_zqapi_uint rate_bound;
  t_zqapi_uint audio_bound;
  t_zqapi_uint fixed_flag;
  t_zqapi_uint CSPS_flag;
  t_zqapi_uint system_audio_lock_flag;
  t_zqapi_uint system_video_lock_flag;
  t_zqapi_uint video_bound;
  t_zqapi_uint packet_rate_restriction_flag;
};

struct ts_zqapi_ps_packet {
  ts_zqapi_ps_packet *next;
  std::uint16_t codec_type;  // 1 video, 2 audio, 8 private 1, 0xFFFF other
  std::uint8_t stream_id;
  t_zqapi_uint packet_length;
  t_zqapi_int pts_valid;
  t_zqapi_uint64 pts;
  t_zqapi_int dts_valid;
  t_zqapi_uint64 dts;
  t_zqapi_uint64 entry_offset;
  t_zqapi_uint es_offset;
  t_zqapi_uint size;  // packet_length + 6
  std::uint8_t *data;  // copy following the record, or null
};

struct ts_zqapi_ps {
  t_zqapi_int verbosity;
  zqapi_byte_queue *fifo;
  t_zqapi_uint max_buffer_size;
  t_zqapi_int once;
  t_zqapi_int copy;
  t_zqapi_uint64 skipped;
  ts_zqapi_ps_pack_header *pack_header;
  ts_zqapi_ps_system_header *system_header;
  ts_zqapi_ps_packet *head;
  ts_zqapi_ps_packet *tail;
  t_zqapi_uint queued_bytes;
  t_zqapi_int (*push)(ts_zqapi_ps *ps, const void *data, t_zqapi_size size);
  t_zqapi_int (*push_alloced)(ts_zqapi_ps *ps, void *data, t_zqapi_size size);
  t_zqapi_int (*push_map)(ts_zqapi_ps *ps, const void *data, t_zqapi_size size);
  ts_zqapi_ps_packet *(*free_packet)(ts_zqapi_ps_packet *packet);
  ts_zqapi_ps_packet *(*get_packet)(ts_zqapi_ps *ps);
};

ts_zqapi_ps *zqapi_open_ps();
ts_zqapi_ps *zqapi_close_ps(ts_zqapi_ps *ps);

// Start-code helpers.  pos may be null (search from 0).
using t_zqapi_start_code_filter = t_zqapi_int (*)(t_zqapi_uint value);
t_zqapi_int zqapi_search_mpeg_header(t_zqapi_size *pos, const void *data, t_zqapi_size count,
                                     t_zqapi_start_code_filter filter);
t_zqapi_int zqapi_search_nal_unit_ex(t_zqapi_size *end, t_zqapi_size *pos, const void *data, t_zqapi_size len,
                                     t_zqapi_start_code_filter filter);
t_zqapi_int zqapi_nal_unit_filter_all(t_zqapi_uint value);
t_zqapi_int zqapi_mpeg_header_filter_sh(t_zqapi_uint value);
t_zqapi_int zqapi_vc1_header_filter_eh(t_zqapi_uint value);
