// Transport stream index file: the builder that scans a recorded stream and
// appends a meta block (index of video PES starts with picture flags and
// times, the PAT and PMT packets, first/last PTS, codec ids) to the file, and
// the reader that validates it and serves the stream block by block for
// normal play, fast forward, rewind and seeking by time.
//
// File layout (little-endian): the original stream (S bytes), "IQIX", the
// items (16-bit id, 16-bit size or 0xFFFF and 32-bit size, data), then crc32
// of the item bytes, S as 64 bits, version 2 and "IQIX".
#pragma once
#include <cstdint>

#include "source.zqapi/types.h"

inline constexpr t_zqapi_uint64 def_zqapi_tsindexer_mask_offset = 0x00FFFFFFFFFFFFFFull;
inline constexpr t_zqapi_uint def_zqapi_tsindexer_version = 2;
inline constexpr t_zqapi_uint def_zqapi_tsindexer_trailer_size = 20;  // crc32, original size, version, magic
inline constexpr t_zqapi_uint def_zqapi_tsindexer_limit_load_size = 0xC00000;
inline constexpr t_zqapi_uint def_zqapi_tsindexer_codec_format = 0x60000004;

// Item ids.
inline constexpr t_zqapi_uint def_zqapi_tsindexer_item_index = 0x9000;
inline constexpr t_zqapi_uint def_zqapi_tsindexer_item_pat = 0x9001;
inline constexpr t_zqapi_uint def_zqapi_tsindexer_item_pmt = 0x9002;
inline constexpr t_zqapi_uint def_zqapi_tsindexer_item_first_pts = 0x9003;
inline constexpr t_zqapi_uint def_zqapi_tsindexer_item_last_pts = 0x9004;
inline constexpr t_zqapi_uint def_zqapi_tsindexer_item_duration = 0x9005;
inline constexpr t_zqapi_uint def_zqapi_tsindexer_item_codec_format = 0x9006;
inline constexpr t_zqapi_uint def_zqapi_tsindexer_item_video_codec = 0x9007;
inline constexpr t_zqapi_uint def_zqapi_tsindexer_item_audio_codec = 0x9008;
inline constexpr t_zqapi_uint def_zqapi_tsindexer_item_time = 0x9009;

// Flags in the top byte of an index entry.
inline constexpr std::uint8_t def_zqapi_tsindexer_flag_m2v_key = 0x01;
inline constexpr std::uint8_t def_zqapi_tsindexer_flag_h264_ref = 0x02;
inline constexpr std::uint8_t def_zqapi_tsindexer_flag_h264_nonref = 0x04;
inline constexpr std::uint8_t def_zqapi_tsindexer_flag_h264_idr = 0x08;
inline constexpr std::uint8_t def_zqapi_tsindexer_flag_sequence = 0x10;
inline constexpr std::uint8_t def_zqapi_tsindexer_flag_pps = 0x20;
inline constexpr std::uint8_t def_zqapi_tsindexer_flag_sps = 0x40;
inline constexpr std::uint8_t def_zqapi_tsindexer_flag_aud = 0x80;

// Entry flags of an elementary-stream unit of the given codec_id
// (0x10000200 MPEG-2 video, 0x1000040A H.264; other codecs give 0).
std::uint8_t zqapi_tsindexer_entry_flags(t_zqapi_uint codec_id, t_zqapi_int pcr_valid, const void *es,
                                         t_zqapi_size size);
inline bool zqapi_tsindexer_is_key(t_zqapi_uint64 entry) {
  const auto flags = static_cast<std::uint8_t>(entry >> 56);
  return (flags & def_zqapi_tsindexer_flag_sequence) != 0 ||
         (flags & (def_zqapi_tsindexer_flag_pps | def_zqapi_tsindexer_flag_sps)) ==
             (def_zqapi_tsindexer_flag_pps | def_zqapi_tsindexer_flag_sps);
}

struct ts_zqapi_tsindexer_node {
  ts_zqapi_tsindexer_node *prev;
  ts_zqapi_tsindexer_node *next;
  t_zqapi_uint64 offset;  // the raw table entry, flags in the top byte
  t_zqapi_uint size;
  t_zqapi_uint64 time;  // milliseconds, 0 when absent
  t_zqapi_uint index;   // position in the index table
};

// Pacing clock; tests put their own in place of CLOCK_MONOTONIC.
struct ts_zqapi_tsindexer_clock {
  t_zqapi_int64 (*now_ms)(void *context);
  // Sleeps ms milliseconds (or less on break).
  void (*sleep_ms)(void *context, t_zqapi_int64 ms);
  void *context;
};

struct ts_zqapi_tsindexer_window;

struct ts_zqapi_tsindexer {
  t_zqapi_int verbosity;
  char *filename;
  t_zqapi_int handle;
  t_zqapi_uint64 file_size;
  t_zqapi_int scale;
  t_zqapi_int prepend;
  ts_zqapi_tsindexer_node *head;
  ts_zqapi_tsindexer_node *tail;
  ts_zqapi_tsindexer_node *current;
  unsigned char *pat;
  t_zqapi_uint pat_length;
  unsigned char *pmt;
  t_zqapi_uint pmt_length;
  t_zqapi_uint crc32;
  t_zqapi_uint64 original_size;
  t_zqapi_uint version;
  t_zqapi_uint64 first_pts;
  t_zqapi_uint64 last_pts;
  t_zqapi_uint64 duration;
  t_zqapi_uint codec_format;
  t_zqapi_uint video_codec_id;
  t_zqapi_uint audio_codec_id;
  t_zqapi_uint time_unit;
  t_zqapi_uint alloc_count;
  t_zqapi_uint mode_load;
  t_zqapi_uint limit_load_size;
  t_zqapi_uint limit_load_index;
  t_zqapi_uint total_indices;
  t_zqapi_uint first_index;  // of the first loaded entry
  t_zqapi_uint last_index;   // of the last loaded entry
  t_zqapi_uint loaded_indices;
  t_zqapi_uint current_index;
  t_zqapi_uint64 offset_left_index;
  t_zqapi_uint64 offset_right_index;
  t_zqapi_uint64 offset_left_time;
  t_zqapi_uint64 offset_right_time;
  t_zqapi_int raw_scale;
  t_zqapi_uint64 last_time;
  t_zqapi_int64 last_wall;
  t_zqapi_int64 last_wait;
  t_zqapi_int (*load_file)(ts_zqapi_tsindexer *t, const char *filename);
  t_zqapi_int (*set_scale)(ts_zqapi_tsindexer *t, t_zqapi_int scale);
  unsigned char *(*get_packet)(ts_zqapi_tsindexer *t, t_zqapi_size *size, t_zqapi_int *end);
  t_zqapi_int (*set_time)(ts_zqapi_tsindexer *t, t_zqapi_uint64 msec);
  void (*callback)(ts_zqapi_tsindexer *t);

  // Where the tables lie in the file; times are absent (0) when the table is
  // missing, of version 1, or does not pair with the index table.
  t_zqapi_uint64 index_table_offset;
  t_zqapi_uint64 time_table_offset;
  // 1 once the current entry was positioned (set_scale/set_time) but not yet
  // returned: the next get_packet returns it instead of stepping past it.
  t_zqapi_int deliver_current;
  ts_zqapi_tsindexer_clock clock;
  ts_zqapi_tsindexer_window *window;
};

ts_zqapi_tsindexer *zqapi_open_tsindexer();
t_zqapi_int zqapi_close_tsindexer(ts_zqapi_tsindexer *t);

// ---- builder -------------------------------------------------------------------

struct ts_zqapi_tsindexer_build_options {
  t_zqapi_int verbosity = 1;
  t_zqapi_int check_only = 0;
  t_zqapi_int force = 0;
  t_zqapi_int remove = 0;
  // Most index entries collected; a stream with more keeps the first ones.
  t_zqapi_uint max_entries = 2U << 20;  // 11 hours at 50 pictures a second
};

// Indexes one file.  1 when the file was handled (indexed, checked, or left
// alone because it already has an index), -1 on failure; a failure after the
// scan leaves the file at its original size.
t_zqapi_int zqapi_tsindexer_build(const char *filename, const ts_zqapi_tsindexer_build_options &options);

// The meta block for the given tables and values, as appended to a stream of
// original_size bytes (exposed for tests and fuzz seeds).  Empty on failure.
struct ts_zqapi_tsindexer_meta_input {
  const t_zqapi_uint64 *index;
  const t_zqapi_uint64 *time;
  t_zqapi_size count;  // entries of each table
  const unsigned char *pat;
  t_zqapi_size pat_length;
  const unsigned char *pmt;
  t_zqapi_size pmt_length;
  t_zqapi_int have_pts;
  t_zqapi_uint64 first_pts;
  t_zqapi_uint64 last_pts;
  t_zqapi_uint codec_format;
  t_zqapi_uint video_codec_id;
  t_zqapi_uint audio_codec_id;
  t_zqapi_uint64 original_size;
};
t_zqapi_int zqapi_tsindexer_make_meta(const ts_zqapi_tsindexer_meta_input &input, unsigned char **meta,
                                      t_zqapi_size *meta_size);

// ---- stream engine, direct kind 2 -----------------------------------------------
struct ts_zqapi_stream;
struct ts_zqapi_stream_packet;
struct ts_zqapi_stream_shadow_context;
// Opens the reader on the URL's alt_path; 1 on success.  0 after printing
// "disable tsindexer (change to file service)": the caller starts the file
// service instead.
t_zqapi_int zqapi_stream_tsindexer_start(ts_zqapi_stream *stream);
ts_zqapi_stream_packet *zqapi_stream_tsindexer_get_packet(ts_zqapi_stream *stream);
t_zqapi_int zqapi_stream_tsindexer_scale(ts_zqapi_stream *stream, t_zqapi_int scale);
// argument: seconds, with an optional fraction ("12.5").
t_zqapi_int zqapi_stream_tsindexer_seek_time(ts_zqapi_stream *stream, const char *argument);
t_zqapi_uint64 zqapi_stream_tsindexer_first_pts(ts_zqapi_stream *stream);
t_zqapi_uint64 zqapi_stream_tsindexer_last_pts(ts_zqapi_stream *stream);
t_zqapi_uint64 zqapi_stream_tsindexer_duration_pts(ts_zqapi_stream *stream);
// Closes the reader of a shadow context (stop and close of the stream).
void zqapi_stream_tsindexer_close(ts_zqapi_stream_shadow_context *shadow);
