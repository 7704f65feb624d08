// ASF push parser: bytes of an ASF file or stream go in, in pieces of any
// size; the parsed Header Object and a queue of data packets, each cut into
// payloads, come out.  A second input mode reads multicast station
// datagrams (an 8-byte sequence head in front of one data packet each),
// whose header comes from an NSC station file.
//
// Two locks: the fifo lock around push and demux, the packet list lock
// around the queue, so one thread may push and demux while another takes
// packets or payloads.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "source.zqapi/asf_guids.h"
#include "source.zqapi/types.h"

struct ts_zqapi_buffer;
struct ts_zqapi_nsc;

inline constexpr t_zqapi_size def_zqapi_asf_max_fifo = 4194304;
inline constexpr t_zqapi_int def_zqapi_asf_max_data_packet = 4096;
// Payloads are released after this many packet bytes even when the preroll
// was never spanned.
inline constexpr t_zqapi_uint64 def_zqapi_asf_preroll_override = 0x1800000;
inline constexpr t_zqapi_size def_zqapi_asf_data_object_header_size = 50;
inline constexpr t_zqapi_size def_zqapi_asf_nsc_head_size = 8;

struct ts_zqapi_asf_file_properties_object {
  ts_zqapi_asf_guid file_id;
  t_zqapi_uint64 file_size;
  t_zqapi_uint64 creation_date;
  t_zqapi_uint64 data_packets_count;
  t_zqapi_uint64 play_duration;  // 100 ns
  t_zqapi_uint64 send_duration;  // 100 ns
  t_zqapi_uint64 preroll;        // ms
  t_zqapi_uint flags;
  t_zqapi_uint minimum_data_packet_size;
  t_zqapi_uint maximum_data_packet_size;
  t_zqapi_uint maximum_bitrate;  // bit/s
};

struct ts_zqapi_asf_audio_media_type {
  std::uint16_t codec_id;  // format tag
  std::uint16_t number_of_channels;
  t_zqapi_uint samples_per_second;
  t_zqapi_uint average_number_of_bytes_per_second;
  std::uint16_t block_alignment;
  std::uint16_t bits_per_sample;
  std::uint16_t codec_specific_data_size;
  std::uint8_t *codec_specific_data;
};

struct ts_zqapi_asf_bitmap_info_header {
  t_zqapi_uint format_data_size;
  t_zqapi_uint image_width;
  t_zqapi_uint image_height;
  std::uint16_t reserved;
  std::uint16_t bits_per_pixel_count;
  t_zqapi_uint compression_id;  // FourCC, first character in the low byte
  t_zqapi_uint image_size;
  t_zqapi_uint horizontal_pixels_per_meter;
  t_zqapi_uint vertical_pixels_per_meter;
  t_zqapi_uint colors_used_count;
  t_zqapi_uint important_colors_count;
  std::uint8_t *codec_specific_data;
  t_zqapi_size codec_specific_data_size;
  // Derived from the codec specific data.
  t_zqapi_uint wmv3_sequence;            // WMV3: first 4 bytes, big-endian
  std::uint8_t advanced_lead_byte;       // WMVA/WVC1: first byte
  const std::uint8_t *advanced_header;   // WMVA/WVC1: the bytes after it
  t_zqapi_size advanced_header_size;
  const std::uint8_t *entry_point_header;  // 00 00 01 0E up to the next start code
  t_zqapi_size entry_point_header_size;
};

struct ts_zqapi_asf_video_media_type {
  t_zqapi_uint encoded_image_width;
  t_zqapi_uint encoded_image_height;
  std::uint8_t reserved_flags;
  std::uint16_t format_data_size;
  std::uint8_t *format_data;
  ts_zqapi_asf_bitmap_info_header bitmap_info_header;
};

struct ts_zqapi_asf_stream_properties_object {
  ts_zqapi_asf_stream_properties_object *next;
  ts_zqapi_asf_guid stream_type;
  ts_zqapi_asf_guid error_correction_type;
  t_zqapi_uint64 time_offset;
  t_zqapi_uint type_specific_data_length;
  t_zqapi_uint error_correction_data_length;
  std::uint16_t flags;
  std::uint8_t stream_number;   // flags & 0x7F
  std::uint8_t encrypted;       // flags bit 15
  t_zqapi_uint reserved;
  std::uint8_t *type_specific_data;
  std::uint8_t *error_correction_data;
  ts_zqapi_asf_audio_media_type *audio_media_type;
  ts_zqapi_asf_video_media_type *video_media_type;
};

struct ts_zqapi_asf_header_extension_object {
  ts_zqapi_asf_guid reserved_field1;
  std::uint16_t reserved_field2;
  t_zqapi_uint header_extension_data_size;
  std::uint8_t *header_extension_data;
};

struct ts_zqapi_asf_codec_entries {
  ts_zqapi_asf_codec_entries *next;
  std::uint16_t type;
  std::uint16_t codec_name_length;  // UTF-16 characters
  std::uint8_t *codec_name;         // UTF-16LE
  std::uint16_t codec_description_length;
  std::uint8_t *codec_description;
  std::uint16_t codec_information_length;  // bytes
  std::uint8_t *codec_information;
};

struct ts_zqapi_asf_codec_list_object {
  ts_zqapi_asf_guid reserved;
  t_zqapi_uint codec_entries_count;
  ts_zqapi_asf_codec_entries *entries;
};

struct ts_zqapi_asf_error_correction_object {
  ts_zqapi_asf_guid error_correction_type;
  t_zqapi_uint error_correction_data_length;
  std::uint8_t *error_correction_data;
};

struct ts_zqapi_asf_header_object {
  t_zqapi_uint64 header_size;
  std::uint8_t *header;  // the whole Header Object, GUID included
  t_zqapi_uint number_of_header_objects;
  std::uint8_t reserved1;
  std::uint8_t reserved2;
  ts_zqapi_asf_file_properties_object *file_properties_object;
  ts_zqapi_asf_stream_properties_object *stream_properties_object;  // in file order
  ts_zqapi_asf_header_extension_object *header_extension_object;
  ts_zqapi_asf_codec_list_object *codec_list_object;
  ts_zqapi_asf_error_correction_object *error_correction_object;
  ts_zqapi_asf_stream_properties_object *video_stream;
  ts_zqapi_asf_stream_properties_object *audio_stream;
};

struct ts_zqapi_asf_data_object {
  ts_zqapi_asf_guid file_id;
  t_zqapi_uint64 total_data_packets;
  std::uint16_t reserved;
  t_zqapi_uint64 data_size;  // bytes of data packets; 0 when unknown
  t_zqapi_uint64 bytes_passed;
  t_zqapi_uint64 packets_passed;
};

struct ts_zqapi_asf_data_packet;

struct ts_zqapi_asf_payload {
  ts_zqapi_asf_payload *next;
  ts_zqapi_asf_data_packet *data_packet;
  t_zqapi_uint index;
  const std::uint8_t *stream_number_byte;
  std::uint8_t stream_number;
  std::uint8_t key_frame;
  std::uint8_t media_object_number_present;
  t_zqapi_uint media_object_number;
  t_zqapi_uint offset_into_media_object;  // compressed: the presentation time
  t_zqapi_uint replicated_data_length;
  const std::uint8_t *replicated_data;
  t_zqapi_uint presentation_time;  // ms
  std::uint8_t has_presentation_time;
  std::uint8_t presentation_time_delta;  // compressed payloads only
  t_zqapi_uint payload_data_length;
  const std::uint8_t *payload_data;
};

struct ts_zqapi_asf_data_packet {
  ts_zqapi_asf_data_packet *next;
  std::uint16_t packet_id;
  t_zqapi_uint packet_length;
  std::uint8_t *packet;  // the whole packet, padding included
  std::uint8_t error_correction_flags;
  std::uint8_t length_type_flags;
  std::uint8_t property_flags;
  t_zqapi_uint sequence;
  t_zqapi_uint send_time;  // ms
  std::uint16_t duration;  // ms
  t_zqapi_uint payload_offset;
  t_zqapi_uint payload_data_size;
  t_zqapi_uint padding_offset;
  t_zqapi_uint padding_length;
  std::uint8_t payload_length_type;
  t_zqapi_uint number_of_payloads;
  ts_zqapi_asf_payload *payload;
  ts_zqapi_asf_payload *payload_cursor;
};

struct ts_zqapi_asf_config {
  t_zqapi_int debug_level;
  t_zqapi_size max_fifo;  // 0 = no limit
  t_zqapi_int max_data_packet;
};

struct ts_zqapi_asf {
  ts_zqapi_asf_config config;
  std::mutex fifo_lock;
  ts_zqapi_buffer *fifo;
  t_zqapi_int nsc_mode;
  ts_zqapi_nsc *nsc;
  std::uint16_t last_packet_id;
  ts_zqapi_asf_header_object *header_object;
  ts_zqapi_asf_data_object *data_object;
  std::mutex packet_lock;
  ts_zqapi_asf_data_packet *data_packet;
  ts_zqapi_asf_data_packet *data_packet_tail;
  t_zqapi_int data_packet_count;
  t_zqapi_int first_time;
  t_zqapi_uint first_presentation_time;
  t_zqapi_uint last_presentation_time;
  std::atomic<t_zqapi_int> payload_release;
  t_zqapi_uint last_sequence;
  t_zqapi_uint64 lost_packet_count;
  t_zqapi_int error;

  t_zqapi_int (*push)(ts_zqapi_asf *asf, const void *data, t_zqapi_size size);
  t_zqapi_int (*nsc_push)(ts_zqapi_asf *asf, const void *data, t_zqapi_size size);
  t_zqapi_int (*demux)(ts_zqapi_asf *asf);
  ts_zqapi_asf_data_packet *(*get_data_packet)(ts_zqapi_asf *asf);
  ts_zqapi_asf_payload *(*get_payload)(ts_zqapi_asf *asf);
  ts_zqapi_asf_data_packet *(*free_data_packet)(ts_zqapi_asf_data_packet *packet);
};

ts_zqapi_asf *zqapi_open_asf();
ts_zqapi_asf *zqapi_close_asf(ts_zqapi_asf *asf);

// The input has ended: release the payloads held back for the preroll, so
// a stream shorter than its preroll still gives them out.
void zqapi_asf_end_of_input(ts_zqapi_asf *asf);

// Reads an ASF header held in memory (a station file's format entry) with a
// parser of its own at `debug_level`; the 16-byte file id of its File
// Properties Object goes to file_id when not null.  1 when the header was
// read whole, else 0.  Installed as the NSC module's header reader
// (g_zqapi_nsc_read_header) at start-up.
t_zqapi_int zqapi_asf_read_header(const unsigned char *data, t_zqapi_size size, t_zqapi_int debug_level,
                                  unsigned char *file_id);

// Prints a block as a hex dump, each line indented by `indent` columns.
void zqapi_asf_hex_dump(const void *data, t_zqapi_size size, t_zqapi_int indent);
