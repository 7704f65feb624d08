/*
 * Demultiplexes an ASF stream that is fed in as bytes. push appends bytes to a fifo, and demux
 * runs three stages in order: it finds and parses the whole Header Object and its child objects,
 * then the Data Object head, then each data packet, which is copied out whole and split into
 * payloads. In station (NSC) mode the header comes from the station file's format1 entry, and each
 * later fifo content is one datagram with its own head. fifo_lock guards the fifo and parse state,
 * and packet_lock guards the packet queue, so one thread can demux while another reads.
 * get_payload hands payloads out only after the preroll gate or end of input releases them.
 * zqapi_asf_read_header runs the same parser once over a buffer to check a header and take its
 * file id, and it is installed as the NSC module's header reader.
 */
#include "source.zqapi/asf.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <strings.h>
#include <new>
#include <string>

#include "source.zqapi/buffer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/nsc.h"
#include "source.zqapi/ps.h"
#include "source.zqapi/puts.h"

namespace {

using u8 = std::uint8_t;
using u64 = std::uint64_t;

// Together with the 24-byte GUID and size this is 30 bytes, the offset where demux_in_header
// starts looking for child objects.
constexpr u64 def_fixed_header = def_zqapi_asf_guid_header_size + 4 + 1 + 1;  // Header Object up to its objects
// A preroll above this limit only draws a failure report in preroll_gate; the gate still waits for
// the stated preroll.
constexpr u64 def_preroll_limit_ms = 28000;
constexpr t_zqapi_uint def_fourcc_wmv3 = 0x33564D57;  // "WMV3"
constexpr t_zqapi_uint def_fourcc_wmva = 0x41564D57;  // "WMVA"
constexpr t_zqapi_uint def_fourcc_wvc1 = 0x31435657;  // "WVC1"
// Marks that no datagram sequence has been seen yet. last_sequence starts here, so the first
// datagram is never taken as a repeat or a loss.
constexpr t_zqapi_uint def_no_sequence = 0xFFFFFFFF;

// ASF fields are little-endian; be32 is used only for the WMV3 sequence word in derive_video.
inline std::uint16_t le16(const u8 *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t le32(const u8 *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline u64 le64(const u8 *p) { return static_cast<u64>(le32(p)) | static_cast<u64>(le32(p + 4)) << 32; }
inline std::uint32_t be32(const u8 *p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

inline unsigned long ul(u64 v) { return static_cast<unsigned long>(v); }
inline unsigned long long ull(u64 v) { return static_cast<unsigned long long>(v); }

// Every debug print is gated by a threshold: 1 for stage messages, 10 for per-object lines, 100
// for field listings, and 1000 or more up to hex dumps at 100000 and above.
bool level(const ts_zqapi_asf *asf, t_zqapi_int at_least) { return asf->config.debug_level >= at_least; }

std::string guid_text(const ts_zqapi_asf_guid &g) {
  char text[40];
  zqapi_asf_format_guid(g, text);
  return text;
}

// Compares field by field against row `row` of the GUID table, in the layout zqapi_asf_read_guid
// produces.
bool same_guid(const ts_zqapi_asf_guid &a, t_zqapi_int row) {
  const ts_zqapi_asf_guid &b = g_zqapi_asf_guid_table[row].guid;
  return a.v1 == b.v1 && a.v2 == b.v2 && a.v3 == b.v3 && std::memcmp(a.v4, b.v4, 8) == 0;
}

// A copy of `size` bytes, or null (with `size` 0 nothing is allocated).
u8 *copy_bytes(const u8 *from, u64 size) {
  if (size == 0) return nullptr;
  u8 *to = new (std::nothrow) u8[static_cast<t_zqapi_size>(size)];
  if (to != nullptr) std::memcpy(to, from, static_cast<t_zqapi_size>(size));
  return to;
}

// Reads up to `characters` UTF-16LE units, stops at the first zero, and replaces anything outside
// printable ASCII with '?', so "Wé" prints as "W?".
std::string utf16_to_ascii(const u8 *p, t_zqapi_size characters) {
  std::string out;
  for (t_zqapi_size k = 0; k < characters; ++k) {
    const unsigned c = le16(p + 2 * k);
    if (c == 0) break;
    out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return out;
}

// ---- freeing ----------------------------------------------------------------

void free_stream(ts_zqapi_asf_stream_properties_object *s) {
  // Frees a stream and everything it owns. advanced_header and entry_point_header point into the
  // video codec_specific_data, so they need no freeing of their own.
  if (s == nullptr) return;
  if (s->audio_media_type != nullptr) {
    delete[] s->audio_media_type->codec_specific_data;
    delete s->audio_media_type;
  }
  if (s->video_media_type != nullptr) {
    delete[] s->video_media_type->format_data;
    delete[] s->video_media_type->bitmap_info_header.codec_specific_data;
    delete s->video_media_type;
  }
  delete[] s->type_specific_data;
  delete[] s->error_correction_data;
  delete s;
}

// Frees every parsed object and the raw header copy. audio_stream and video_stream point into the
// stream list and are freed along with it.
void free_header(ts_zqapi_asf_header_object *h) {
  if (h == nullptr) return;
  delete h->file_properties_object;
  while (ts_zqapi_asf_stream_properties_object *s = h->stream_properties_object) {
    h->stream_properties_object = s->next;
    free_stream(s);
  }
  if (h->header_extension_object != nullptr) {
    delete[] h->header_extension_object->header_extension_data;
    delete h->header_extension_object;
  }
  if (h->codec_list_object != nullptr) {
    while (ts_zqapi_asf_codec_entries *e = h->codec_list_object->entries) {
      h->codec_list_object->entries = e->next;
      delete[] e->codec_name;
      delete[] e->codec_description;
      delete[] e->codec_information;
      delete e;
    }
    delete h->codec_list_object;
  }
  if (h->error_correction_object != nullptr) {
    delete[] h->error_correction_object->error_correction_data;
    delete h->error_correction_object;
  }
  delete[] h->header;
  delete h;
}

// Frees the chain from `packet` on. Payload fields such as payload_data point into the packet
// bytes, so the payload array and those bytes are all there is to free. It returns null for the
// caller to store.
ts_zqapi_asf_data_packet *free_packets(ts_zqapi_asf_data_packet *packet) {
  while (packet != nullptr) {
    ts_zqapi_asf_data_packet *next = packet->next;
    delete[] packet->payload;
    delete[] packet->packet;
    delete packet;
    packet = next;
  }
  return nullptr;
}

// ---- header object handlers ---------------------------------------------------
// Each gets its whole object (GUID and size included); every length read from
// the object is checked against the bytes its object still has.

struct object_view {
  const u8 *body;  // after the 24-byte GUID and size
  u64 size;        // body bytes
};

// Reads the fixed 80-byte body at its offsets. A second File Properties object fails the header
// instead of replacing the first. Durations are printed as 100 ns units, so 12345678900 shows as
// 1234.567 sec.
t_zqapi_int handle_file_properties(ts_zqapi_asf *asf, ts_zqapi_asf_header_object *h, object_view o) {
  if (!ZQAPI_CHECK(o.size >= 80, "s_object_size >= ((__t_zqapi_qword__)(def_zqapi_asf_guid_header_size + 80))"))
    return 0;
  if (h->file_properties_object != nullptr) {
    ZQAPI_FAIL("double defined File_Properties_Object");
    return 0;
  }
  auto *f = new (std::nothrow) ts_zqapi_asf_file_properties_object{};
  if (!ZQAPI_CHECK(f != nullptr,
                   "s_file_properties_object != ((struct ts_zqapi_asf_file_properties_object *)0)"))
    return 0;
  const u8 *b = o.body;
  f->file_id = zqapi_asf_read_guid(b);
  f->file_size = le64(b + 16);
  f->creation_date = le64(b + 24);
  f->data_packets_count = le64(b + 32);
  f->play_duration = le64(b + 40);
  f->send_duration = le64(b + 48);
  f->preroll = le64(b + 56);
  f->flags = le32(b + 64);
  f->minimum_data_packet_size = le32(b + 68);
  f->maximum_data_packet_size = le32(b + 72);
  f->maximum_bitrate = le32(b + 76);
  h->file_properties_object = f;
  if (level(asf, 100)) {
    zqapi_printf("asf: [MESSAGE]   file_id = %s\n", guid_text(f->file_id).c_str());
    zqapi_printf("asf: [MESSAGE]   file_size = %llu\n", ull(f->file_size));
    zqapi_printf("asf: [MESSAGE]   creation_date = %llu\n", ull(f->creation_date));
    zqapi_printf("asf: [MESSAGE]   data_packets_count = %llu\n", ull(f->data_packets_count));
    zqapi_printf("asf: [MESSAGE]   play_duration = %llu (%llu.%03llu sec)\n", ull(f->play_duration),
                 ull(f->play_duration / 10000000), ull(f->play_duration / 10000 % 1000));
    zqapi_printf("asf: [MESSAGE]   send_duration = %llu (%llu.%03llu sec)\n", ull(f->send_duration),
                 ull(f->send_duration / 10000000), ull(f->send_duration / 10000 % 1000));
    zqapi_printf("asf: [MESSAGE]   preroll = %llu ms\n", ull(f->preroll));
    zqapi_printf("asf: [MESSAGE]   flags = %08lXH\n", ul(f->flags));
    zqapi_printf("asf: [MESSAGE]   minimum_data_packet_size = %lu\n", ul(f->minimum_data_packet_size));
    zqapi_printf("asf: [MESSAGE]   maximum_data_packet_size = %lu\n", ul(f->maximum_data_packet_size));
    // Dividing by 1000 gives the kbps and the remainder gives the thousandths, so 1500000 prints
    // as 1500.000 kbps.
    zqapi_printf("asf: [MESSAGE]   maximum_bitrate = %lu (%lu.%03lu kbps)\n", ul(f->maximum_bitrate),
                 ul(f->maximum_bitrate / 1000), ul(f->maximum_bitrate % 1000));
  }
  return 1;
}

const char *channels_text(unsigned channels) {
  switch (channels) {
    case 1: return "mono";
    case 2: return "stereo";
    case 6: return "5.1";
    default: return "non-standard";
  }
}

// Only the listed codec tags get a name; any other tag prints as unknown audio.
const char *audio_text(unsigned tag) {
  switch (tag) {
    case 0x0160: return "WMA audio version 1";
    case 0x0161:
    case 0x7A21:
    case 0x7A22: return "WMA audio version 2";
    case 0x0162:
    case 0x0163: return "WMA audio pro or WMALSL";
    default: return "unknown audio";
  }
}

// Reads the 18-byte fixed part of the type-specific data, then copies the codec-specific bytes
// after it. Those bytes must fit in what the type-specific data still holds: with length 20, at
// most 2 bytes. audio_media_type is attached before any later failure, so free_stream releases it.
t_zqapi_int parse_audio(ts_zqapi_asf *asf, ts_zqapi_asf_stream_properties_object *s) {
  if (!ZQAPI_CHECK(s->type_specific_data_length >= 18,
                   "s_stream_properties_object->type_specific_data_length >= ((__t_zqapi_dword__)18)"))
    return 0;
  auto *a = new (std::nothrow) ts_zqapi_asf_audio_media_type{};
  if (!ZQAPI_CHECK(a != nullptr, "s_stream_properties_object->audio_media_type != ((struct ts_zqapi_asf_audio_media_type *)0)"))
    return 0;
  s->audio_media_type = a;
  const u8 *t = s->type_specific_data;
  a->codec_id = le16(t);
  a->number_of_channels = le16(t + 2);
  a->samples_per_second = le32(t + 4);
  a->average_number_of_bytes_per_second = le32(t + 8);
  a->block_alignment = le16(t + 12);
  a->bits_per_sample = le16(t + 14);
  a->codec_specific_data_size = le16(t + 16);
  // type_specific_data_length is at least 18 here, so the subtraction cannot wrap.
  if (a->codec_specific_data_size > s->type_specific_data_length - 18) {
    ZQAPI_FAIL("need more buffer - codec specific data [audio media]");
    return 0;
  }
  // With size 0, codec_specific_data stays null.
  if (a->codec_specific_data_size != 0) {
    a->codec_specific_data = copy_bytes(t + 18, a->codec_specific_data_size);
    if (!ZQAPI_CHECK(a->codec_specific_data != nullptr, "s_audio_media_type->codec_specific_data != __zqapi_null__"))
      return 0;
  }
  if (level(asf, 100)) {
    zqapi_printf("asf: [MESSAGE]     codec_id = %04XH (%s)\n", a->codec_id, audio_text(a->codec_id));
    zqapi_printf("asf: [MESSAGE]     number_of_channels = %u (%s)\n", a->number_of_channels,
                 channels_text(a->number_of_channels));
    zqapi_printf("asf: [MESSAGE]     samples_per_second = %lu\n", ul(a->samples_per_second));
    zqapi_printf("asf: [MESSAGE]     average_number_of_bytes_per_second = %lu\n",
                 ul(a->average_number_of_bytes_per_second));
    zqapi_printf("asf: [MESSAGE]     block_alignment = %u\n", a->block_alignment);
    zqapi_printf("asf: [MESSAGE]     bits_per_sample = %u\n", a->bits_per_sample);
    zqapi_printf("asf: [MESSAGE]     codec_specific_data_size = %u\n", a->codec_specific_data_size);
  }
  if (level(asf, 100000) && a->codec_specific_data_size != 0)
    zqapi_asf_hex_dump(a->codec_specific_data, a->codec_specific_data_size, 10);
  return 1;
}

// Matches any 32-bit value of the form 0x000001xx. It is used as the search filter that ends the
// entry-point header at the next start code.
t_zqapi_int any_start_code(t_zqapi_uint value) { return (value & 0xFFFFFF00u) == 0x100u ? 1 : 0; }

// Fills the VC-1 views into the codec-specific bytes. For WMV3 it reads the first four bytes as a
// big-endian sequence word. For WMVA and WVC1 it takes a lead byte, treats the rest as the
// advanced header, and within that finds the entry-point header from its start code up to the next
// start code. Other compression ids, or too few bytes, leave these fields zero from the
// value-initialised media type.
void derive_video(ts_zqapi_asf_bitmap_info_header *bi) {
  const u8 *c = bi->codec_specific_data;
  const t_zqapi_size n = bi->codec_specific_data_size;
  if (bi->compression_id == def_fourcc_wmv3) {
    if (n >= 4) bi->wmv3_sequence = be32(c);
    return;
  }
  if (bi->compression_id != def_fourcc_wmva && bi->compression_id != def_fourcc_wvc1) return;
  if (n == 0) return;
  bi->advanced_lead_byte = c[0];
  bi->advanced_header = c + 1;
  bi->advanced_header_size = n - 1;
  if (bi->advanced_header_size < 4) return;
  t_zqapi_size pos = 0;
  if (zqapi_search_mpeg_header(&pos, bi->advanced_header, bi->advanced_header_size, zqapi_vc1_header_filter_eh) != 1)
    return;
  // pos comes back 4 past the start code it found. For example, start codes at 10 and 30 give
  // returns of 14 and 34, so the entry-point header spans bytes 10 to 29, which is 20 bytes.
  const t_zqapi_size start = pos - 4;
  // The end is the next start code after this one: searching from the
  // start code's fourth byte cannot find the same start code again.
  t_zqapi_size next = start + 3;
  // With no later start code, the entry-point header runs to the end of the advanced header.
  t_zqapi_size end = bi->advanced_header_size;
  if (zqapi_search_mpeg_header(&next, bi->advanced_header, bi->advanced_header_size, any_start_code) == 1)
    end = next - 4;
  bi->entry_point_header = bi->advanced_header + start;
  bi->entry_point_header_size = end - start;
}

// Reads the 11-byte video fixed part. When format data is present, it copies that data and decodes
// its first 40 bytes as a bitmap info header; bytes that the header's own size states beyond 40
// become codec_specific_data for derive_video. The reserved-flag and reserved-field checks only
// report and never fail the stream.
t_zqapi_int parse_video(ts_zqapi_asf *asf, ts_zqapi_asf_stream_properties_object *s) {
  if (!ZQAPI_CHECK(s->type_specific_data_length >= 11,
                   "s_stream_properties_object->type_specific_data_length >= ((__t_zqapi_dword__)11)"))
    return 0;
  auto *v = new (std::nothrow) ts_zqapi_asf_video_media_type{};
  if (!ZQAPI_CHECK(v != nullptr, "s_stream_properties_object->video_media_type != ((struct ts_zqapi_asf_video_media_type *)0)"))
    return 0;
  s->video_media_type = v;
  const u8 *t = s->type_specific_data;
  v->encoded_image_width = le32(t);
  v->encoded_image_height = le32(t + 4);
  v->reserved_flags = t[8];
  v->format_data_size = le16(t + 9);
  (void)ZQAPI_CHECK(v->reserved_flags == 0x02, "s_video_media_type->reserved_flags == ((__t_zqapi_byte__)0x02)");
  // type_specific_data_length is at least 11 here, so the subtraction cannot wrap.
  if (v->format_data_size > s->type_specific_data_length - 11) {
    ZQAPI_FAIL("need more buffer - format data");
    return 0;
  }
  if (level(asf, 100)) {
    zqapi_printf("asf: [MESSAGE]     encoded_image_width = %lu\n", ul(v->encoded_image_width));
    zqapi_printf("asf: [MESSAGE]     encoded_image_height = %lu\n", ul(v->encoded_image_height));
    zqapi_printf("asf: [MESSAGE]     format_data_size = %u\n", v->format_data_size);
  }
  // With no format data, the bitmap info header stays zero and derive_video is skipped.
  if (v->format_data_size == 0) return 1;
  if (!ZQAPI_CHECK(v->format_data_size >= 40,
                   "s_stream_properties_object->video_media_type->format_data_size >= ((__t_zqapi_word__)40)"))
    return 0;
  v->format_data = copy_bytes(t + 11, v->format_data_size);
  if (!ZQAPI_CHECK(v->format_data != nullptr, "s_video_media_type->format_data != __zqapi_null__")) return 0;
  const u8 *f = v->format_data;
  ts_zqapi_asf_bitmap_info_header *bi = &v->bitmap_info_header;
  bi->format_data_size = le32(f);
  bi->image_width = le32(f + 4);
  bi->image_height = le32(f + 8);
  bi->reserved = le16(f + 12);
  bi->bits_per_pixel_count = le16(f + 14);
  bi->compression_id = le32(f + 16);
  bi->image_size = le32(f + 20);
  bi->horizontal_pixels_per_meter = le32(f + 24);
  bi->vertical_pixels_per_meter = le32(f + 28);
  bi->colors_used_count = le32(f + 32);
  bi->important_colors_count = le32(f + 36);
  (void)ZQAPI_CHECK(bi->reserved == 1, "s_bitmap_info_header->reserved == ((__t_zqapi_word__)1)");
  // The inner size counts its own 40 bytes. A value of 46 means 6 codec bytes, which is allowed
  // only if format_data_size is at least 46. Sizes of 40 or less carry no codec bytes.
  if (bi->format_data_size > 40) {
    const u64 extra = static_cast<u64>(bi->format_data_size) - 40;
    if (extra > static_cast<u64>(v->format_data_size) - 40) {
      ZQAPI_FAIL("need more buffer - codec specific data size [video media]");
      return 0;
    }
    bi->codec_specific_data = copy_bytes(f + 40, extra);
    if (!ZQAPI_CHECK(bi->codec_specific_data != nullptr, "s_bitmap_info_header->codec_specific_data != __zqapi_null__"))
      return 0;
    bi->codec_specific_data_size = static_cast<t_zqapi_size>(extra);
  }
  derive_video(bi);
  if (level(asf, 100)) {
    // The fourcc is printed in wire order, low byte first. Bytes outside printable ASCII show as
    // '?', and a zero byte ends the text early.
    char fourcc[5] = {static_cast<char>(bi->compression_id & 0xFF), static_cast<char>(bi->compression_id >> 8 & 0xFF),
                      static_cast<char>(bi->compression_id >> 16 & 0xFF), static_cast<char>(bi->compression_id >> 24),
                      0};
    for (char &c : fourcc)
      if (c != 0 && (c < 0x20 || c > 0x7E)) c = '?';
    zqapi_printf("asf: [MESSAGE]     bitmap_info_header.format_data_size = %lu\n", ul(bi->format_data_size));
    zqapi_printf("asf: [MESSAGE]     image_width = %lu\n", ul(bi->image_width));
    zqapi_printf("asf: [MESSAGE]     image_height = %lu\n", ul(bi->image_height));
    zqapi_printf("asf: [MESSAGE]     bits_per_pixel_count = %u\n", bi->bits_per_pixel_count);
    zqapi_printf("asf: [MESSAGE]     compression_id = %08lXH (\"%s\")\n", ul(bi->compression_id), fourcc);
    zqapi_printf("asf: [MESSAGE]     image_size = %lu\n", ul(bi->image_size));
    zqapi_printf("asf: [MESSAGE]     horizontal_pixels_per_meter = %lu\n", ul(bi->horizontal_pixels_per_meter));
    zqapi_printf("asf: [MESSAGE]     vertical_pixels_per_meter = %lu\n", ul(bi->vertical_pixels_per_meter));
    zqapi_printf("asf: [MESSAGE]     colors_used_count = %lu\n", ul(bi->colors_used_count));
    zqapi_printf("asf: [MESSAGE]     important_colors_count = %lu\n", ul(bi->important_colors_count));
    zqapi_printf("asf: [MESSAGE]     codec_specific_data_size = %lu\n", ul(bi->codec_specific_data_size));
    if (bi->compression_id == def_fourcc_wmv3)
      zqapi_printf("asf: [MESSAGE]     wmv3 sequence = %08lXH\n", ul(bi->wmv3_sequence));
    if (bi->advanced_header != nullptr)
      zqapi_printf("asf: [MESSAGE]     advanced lead byte = %02XH, header %lu bytes, entry point header %lu bytes\n",
                   bi->advanced_lead_byte, ul(bi->advanced_header_size), ul(bi->entry_point_header_size));
  }
  if (level(asf, 100000)) {
    zqapi_asf_hex_dump(v->format_data, v->format_data_size, 10);
    if (bi->codec_specific_data_size != 0) zqapi_asf_hex_dump(bi->codec_specific_data, bi->codec_specific_data_size, 10);
  }
  return 1;
}

// Reads the 54-byte fixed body, then copies the type-specific and error-correction data that
// follow it back to back, then checks or decodes according to the media type and error-correction
// type. A stream that fails anywhere is freed whole. One that passes is appended to the header's
// stream list, and for audio or video it also becomes audio_stream or video_stream, with a later
// stream of the same kind replacing the pointer.
t_zqapi_int handle_stream_properties(ts_zqapi_asf *asf, ts_zqapi_asf_header_object *h, object_view o) {
  if (!ZQAPI_CHECK(o.size >= 54, "s_object_size >= ((__t_zqapi_qword__)(def_zqapi_asf_guid_header_size + 54))"))
    return 0;
  auto *s = new (std::nothrow) ts_zqapi_asf_stream_properties_object{};
  if (!ZQAPI_CHECK(s != nullptr,
                   "s_stream_properties_object != ((struct ts_zqapi_asf_stream_properties_object *)0)"))
    return 0;
  const u8 *b = o.body;
  s->stream_type = zqapi_asf_read_guid(b);
  s->error_correction_type = zqapi_asf_read_guid(b + 16);
  s->time_offset = le64(b + 32);
  s->type_specific_data_length = le32(b + 40);
  s->error_correction_data_length = le32(b + 44);
  s->flags = le16(b + 48);
  // The low 7 bits give the stream number and the top bit the encrypted flag, so 0x8003 gives
  // stream 3, encrypted 1.
  s->stream_number = static_cast<u8>(s->flags & 0x7F);
  s->encrypted = static_cast<u8>(s->flags >> 15);
  s->reserved = le32(b + 50);
  // room is the body past the fixed part. Comparing the second length against room minus the first
  // means neither check can wrap, even when both lengths are near 2^32.
  const u64 room = o.size - 54;
  t_zqapi_int result = 1;
  const t_zqapi_int type = zqapi_asf_search_guid_index(&s->stream_type);
  const t_zqapi_int correction = zqapi_asf_search_guid_index(&s->error_correction_type);
  if (s->type_specific_data_length > room) {
    ZQAPI_FAIL("need more buffer - type specific data");
    result = 0;
  } else if (s->error_correction_data_length > room - s->type_specific_data_length) {
    ZQAPI_FAIL("need more buffer - error correction data");
    result = 0;
  } else {
    s->type_specific_data = copy_bytes(b + 54, s->type_specific_data_length);
    s->error_correction_data = copy_bytes(b + 54 + s->type_specific_data_length, s->error_correction_data_length);
    if ((s->type_specific_data_length != 0 && s->type_specific_data == nullptr) ||
        (s->error_correction_data_length != 0 && s->error_correction_data == nullptr)) {
      ZQAPI_FAIL("s_stream_properties_object->type_specific_data != __zqapi_null__");
      result = 0;
    }
  }
  if (result == 1 && level(asf, 100)) {
    char ect[40];
    zqapi_asf_format_guid(s->error_correction_type, ect);
    zqapi_printf("asf: [MESSAGE]   stream_type = %s [\"%s\"]\n", guid_text(s->stream_type).c_str(),
                 g_zqapi_asf_guid_table[type].name);
    zqapi_printf("asf: [MESSAGE]   error_correction_type = %s [\"%s\"]\n", ect,
                 g_zqapi_asf_guid_table[correction].name);
    zqapi_printf("asf: [MESSAGE]   time_offset = %llu\n", ull(s->time_offset));
    zqapi_printf("asf: [MESSAGE]   type_specific_data_length = %lu\n", ul(s->type_specific_data_length));
    zqapi_printf("asf: [MESSAGE]   error_correction_data_length = %lu\n", ul(s->error_correction_data_length));
    zqapi_printf("asf: [MESSAGE]   flags = %04XH (stream_number=%u, encrypted=%u)\n", s->flags, s->stream_number,
                 s->encrypted);
  }
  if (result == 1 && level(asf, 1000000) && s->type_specific_data_length != 0)
    zqapi_asf_hex_dump(s->type_specific_data, s->type_specific_data_length, 10);
  if (result == 1) {
    // Command media with type-specific data is only reported. JFIF, degradable JPEG and file
    // transfer need minimum lengths and fail the stream without them. An unknown media type is
    // reported but the stream is kept.
    switch (type) {
      case def_zqapi_asf_guid_Audio_Media: result = parse_audio(asf, s); break;
      case def_zqapi_asf_guid_Video_Media: result = parse_video(asf, s); break;
      case def_zqapi_asf_guid_Command_Media:
        (void)ZQAPI_CHECK(s->type_specific_data_length == 0,
                    "s_stream_properties_object->type_specific_data_length == ((__t_zqapi_dword__)0)");
        break;
      case def_zqapi_asf_guid_JFIF_Media:
        result = ZQAPI_CHECK(s->type_specific_data_length >= 12,
                             "s_stream_properties_object->type_specific_data_length >= ((__t_zqapi_dword__)12)")
                     ? 1
                     : 0;
        break;
      case def_zqapi_asf_guid_Degradable_JPEG_Media:
        result = ZQAPI_CHECK(s->type_specific_data_length >= 16,
                             "s_stream_properties_object->type_specific_data_length >= ((__t_zqapi_dword__)16)")
                     ? 1
                     : 0;
        break;
      case def_zqapi_asf_guid_File_Transfer_Media:
        result = ZQAPI_CHECK(s->type_specific_data_length >= 64,
                             "s_stream_properties_object->type_specific_data_length >= ((__t_zqapi_dword__)64)")
                     ? 1
                     : 0;
        break;
      case def_zqapi_asf_guid_Binary_Media: break;
      default: ZQAPI_FAIL("unknown media type"); break;
    }
  }
  if (result == 1) {
    // Audio spread needs at least 7 bytes of correction data. Any type other than audio spread or
    // no correction is reported, and the stream is kept.
    if (correction == def_zqapi_asf_guid_Audio_Spread) {
      result = ZQAPI_CHECK(s->error_correction_data_length >= 7,
                           "s_stream_properties_object->error_correction_data_length >= ((__t_zqapi_dword__)7)")
                   ? 1
                   : 0;
    } else if (correction != def_zqapi_asf_guid_No_Error_Correction) {
      ZQAPI_FAILF("unknown error correction type - %s [\"%s\"]", guid_text(s->error_correction_type).c_str(),
                  g_zqapi_asf_guid_table[correction].name);
    }
    if (result == 1 && level(asf, 100000) && s->error_correction_data_length != 0)
      zqapi_asf_hex_dump(s->error_correction_data, s->error_correction_data_length, 10);
  }
  // Every failure above arrives here, so s is freed in one place whatever was already allocated
  // into it.
  if (!ZQAPI_CHECK(result == 1, "s_result == __zqapi_true__")) {
    free_stream(s);
    return 0;
  }
  // Appending at the tail keeps the streams in header order.
  ts_zqapi_asf_stream_properties_object **tail = &h->stream_properties_object;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = s;
  if (type == def_zqapi_asf_guid_Audio_Media) h->audio_stream = s;
  if (type == def_zqapi_asf_guid_Video_Media) h->video_stream = s;
  return 1;
}

// Lists, for debugging, the objects found one after another in a byte range, stepping by each
// found object's size. It stops at the first failed search or at an object that reaches the end of
// the range.
void list_objects(ts_zqapi_asf *asf, const u8 *data, u64 size, const char *head) {
  t_zqapi_size at = 0;
  while (true) {
    t_zqapi_int row = def_zqapi_asf_guid_any;
    t_zqapi_uint64 object_size = 0;
    if (zqapi_asf_find_guid_mem(data, static_cast<t_zqapi_size>(size), &row, 6, &at, &object_size) != 1) break;
    zqapi_printf("asf: [MESSAGE] %s%s [\"%s\"] (size=%llu)\n", head,
                 guid_text(g_zqapi_asf_guid_table[row].guid).c_str(), g_zqapi_asf_guid_table[row].name,
                 ull(object_size));
    if (level(asf, 100000)) {
      // The dump is clipped to the bytes left in the range, even when the stated size runs past
      // them.
      const u64 shown = object_size < size - at ? object_size : size - at;
      zqapi_asf_hex_dump(data + at, static_cast<t_zqapi_size>(shown), 10);
    }
    if (object_size >= size - at) break;
    at += static_cast<t_zqapi_size>(object_size);
  }
}

// Reads the 22-byte fixed part (reserved GUID, reserved word, data size) and keeps a copy of the
// extension data. The data must fill the object exactly: o.size must equal the data size plus 22.
// The reserved checks only report, and the inner objects are only listed, at debug level 100.
t_zqapi_int handle_header_extension(ts_zqapi_asf *asf, ts_zqapi_asf_header_object *h, object_view o) {
  if (!ZQAPI_CHECK(o.size >= 22, "s_object_size >= ((__t_zqapi_qword__)(def_zqapi_asf_guid_header_size + 22))"))
    return 0;
  if (h->header_extension_object != nullptr) {
    ZQAPI_FAIL("double defined Header_Extension_Object");
    return 0;
  }
  auto *x = new (std::nothrow) ts_zqapi_asf_header_extension_object{};
  if (!ZQAPI_CHECK(x != nullptr,
                   "s_header_extension_object != ((struct ts_zqapi_asf_header_extension_object *)0)"))
    return 0;
  x->reserved_field1 = zqapi_asf_read_guid(o.body);
  x->reserved_field2 = le16(o.body + 16);
  x->header_extension_data_size = le32(o.body + 18);
  (void)ZQAPI_CHECK(same_guid(x->reserved_field1, def_zqapi_asf_guid_Reserved_1),
              "s_header_extension_object->reserved_field1 == Reserved_1");
  (void)ZQAPI_CHECK(x->reserved_field2 == 6, "s_header_extension_object->reserved_field2 == ((__t_zqapi_word__)6)");
  (void)ZQAPI_CHECK(x->header_extension_data_size == 0 || x->header_extension_data_size >= 24,
              "(s_header_extension_object->header_extension_data_size == ((__t_zqapi_dword__)0)) || "
              "(s_header_extension_object->header_extension_data_size >= ((__t_zqapi_dword__)24))");
  // Checked before the exact-size test so that data running past the object gets its own message.
  // Both paths delete x, which is not attached yet.
  if (x->header_extension_data_size > o.size - 22) {
    ZQAPI_FAIL("need more buffer - header_extension_data");
    delete x;
    return 0;
  }
  if (!ZQAPI_CHECK(o.size == static_cast<u64>(x->header_extension_data_size) + 22,
                   "s_object_size == ((__t_zqapi_qword__)(s_header_extension_object->header_extension_data_size + 46))")) {
    delete x;
    return 0;
  }
  x->header_extension_data = copy_bytes(o.body + 22, x->header_extension_data_size);
  if (x->header_extension_data_size != 0 &&
      !ZQAPI_CHECK(x->header_extension_data != nullptr, "s_header_extension_object->header_extension_data != __zqapi_null__")) {
    delete x;
    return 0;
  }
  h->header_extension_object = x;
  if (level(asf, 100)) {
    zqapi_printf("asf: [MESSAGE]   header_extension_data_size = %lu\n", ul(x->header_extension_data_size));
    list_objects(asf, x->header_extension_data, x->header_extension_data_size, "header extension guid = ");
  }
  return 1;
}

// Reads the reserved GUID and the entry count. Each entry then has its type, name length, name (2
// bytes per UTF-16 unit), description length, description, information length and information
// bytes. c and each entry are linked in before they are filled, so on any failure free_header
// releases whatever was read.
t_zqapi_int handle_codec_list(ts_zqapi_asf *asf, ts_zqapi_asf_header_object *h, object_view o) {
  if (!ZQAPI_CHECK(o.size >= 20, "s_object_size >= ((__t_zqapi_qword__)(def_zqapi_asf_guid_header_size + 20))"))
    return 0;
  if (h->codec_list_object != nullptr) {
    ZQAPI_FAIL("double defined Codec_List_Object");
    return 0;
  }
  auto *c = new (std::nothrow) ts_zqapi_asf_codec_list_object{};
  if (!ZQAPI_CHECK(c != nullptr, "s_codec_list_object != ((struct ts_zqapi_asf_codec_list_object *)0)")) return 0;
  h->codec_list_object = c;  // owned by the header from here on, whole or not
  c->reserved = zqapi_asf_read_guid(o.body);
  c->codec_entries_count = le32(o.body + 16);
  (void)ZQAPI_CHECK(same_guid(c->reserved, def_zqapi_asf_guid_Reserved_2), "s_codec_list_object->reserved == Reserved_2");
  if (level(asf, 100)) zqapi_printf("asf: [MESSAGE]   codec_entries_count = %lu\n", ul(c->codec_entries_count));
  u64 at = 20;
  ts_zqapi_asf_codec_entries **tail = &c->entries;
  // Each field is read only when the object still holds it, so a count of
  // 2^32 - 1 ends at the object's last byte.
  auto take16 = [&](std::uint16_t &value, const char *what) {
    // at never passes o.size, so o.size - at is the room left and cannot wrap.
    if (o.size - at < 2) {
      ZQAPI_FAIL(what);
      return false;
    }
    value = le16(o.body + at);
    at += 2;
    return true;
  };
  auto take_bytes = [&](u8 *&to, u64 size, const char *what) {
    if (o.size - at < size) {
      ZQAPI_FAIL(what);
      return false;
    }
    to = copy_bytes(o.body + at, size);
    if (size != 0 && to == nullptr) {
      ZQAPI_FAIL(what);
      return false;
    }
    at += size;
    return true;
  };
  // A count larger than the entries present fails at the first missing field, and the entries read
  // so far stay linked.
  for (t_zqapi_uint k = 0; k < c->codec_entries_count; ++k) {
    auto *e = new (std::nothrow) ts_zqapi_asf_codec_entries{};
    if (!ZQAPI_CHECK(e != nullptr, "s_codec_entries != ((struct ts_zqapi_asf_codec_entries *)0)")) return 0;
    *tail = e;
    tail = &e->next;
    // An entry with name length 3 uses 2 + 2 + 6 bytes before its description length: the type,
    // the name length, then 3 UTF-16 units.
    if (!take16(e->type, "need more buffer - codec type") ||
        !take16(e->codec_name_length, "need more buffer - codec name length") ||
        !take_bytes(e->codec_name, 2u * e->codec_name_length, "need more buffer - codec_name") ||
        !take16(e->codec_description_length, "need more buffer - codec description length") ||
        !take_bytes(e->codec_description, 2u * e->codec_description_length, "need more buffer - codec_description") ||
        !take16(e->codec_information_length, "need more buffer - codec information length") ||
        !take_bytes(e->codec_information, e->codec_information_length, "need more buffer - codec_information"))
      return 0;
    if (level(asf, 100)) {
      zqapi_printf("asf: [MESSAGE]   codec[%lu] type = %u\n", ul(k), e->type);
      zqapi_printf("asf: [MESSAGE]   codec[%lu] codec_name = \"%s\"\n", ul(k),
                   e->codec_name != nullptr ? utf16_to_ascii(e->codec_name, e->codec_name_length).c_str() : "");
      zqapi_printf("asf: [MESSAGE]   codec[%lu] codec_description = \"%s\"\n", ul(k),
                   e->codec_description != nullptr
                       ? utf16_to_ascii(e->codec_description, e->codec_description_length).c_str()
                       : "");
      zqapi_printf("asf: [MESSAGE]   codec[%lu] codec_information_length = %u\n", ul(k), e->codec_information_length);
    }
  }
  return 1;
}

// Reads the correction type and data length, and copies the data, which must fit in the body after
// those 20 bytes; any bytes beyond it are ignored. A second Error Correction object fails the
// header.
t_zqapi_int handle_error_correction(ts_zqapi_asf *asf, ts_zqapi_asf_header_object *h, object_view o) {
  if (!ZQAPI_CHECK(o.size >= 20, "s_object_size >= ((__t_zqapi_qword__)(def_zqapi_asf_guid_header_size + 20))"))
    return 0;
  if (h->error_correction_object != nullptr) {
    ZQAPI_FAIL("double defined Error_Correction_Object");
    return 0;
  }
  auto *e = new (std::nothrow) ts_zqapi_asf_error_correction_object{};
  if (!ZQAPI_CHECK(e != nullptr,
                   "s_error_correction_object != ((struct ts_zqapi_asf_error_correction_object *)0)"))
    return 0;
  e->error_correction_type = zqapi_asf_read_guid(o.body);
  e->error_correction_data_length = le32(o.body + 16);
  if (e->error_correction_data_length > o.size - 20) {
    ZQAPI_FAIL("need more buffer - error_correction_data");
    delete e;
    return 0;
  }
  e->error_correction_data = copy_bytes(o.body + 20, e->error_correction_data_length);
  if (e->error_correction_data_length != 0 && e->error_correction_data == nullptr) {
    ZQAPI_FAIL("need more buffer - error_correction_data");
    delete e;
    return 0;
  }
  h->error_correction_object = e;
  if (level(asf, 100)) {
    zqapi_printf("asf: [MESSAGE]   error_correction_type = %s [\"%s\"]\n", guid_text(e->error_correction_type).c_str(),
                 zqapi_asf_search_guid_name(&e->error_correction_type));
    zqapi_printf("asf: [MESSAGE]   error_correction_data_length = %lu\n", ul(e->error_correction_data_length));
  }
  if (level(asf, 10000) && e->error_correction_data_length != 0)
    zqapi_asf_hex_dump(e->error_correction_data, e->error_correction_data_length, 10);
  return 1;
}

// The objects inside a complete Header Object held in memory.
t_zqapi_int demux_in_header(ts_zqapi_asf *asf, ts_zqapi_asf_header_object *h, const u8 *header) {
  // Walks the child objects up to header_size and hands each to a parser chosen by its GUID row;
  // rows without a parser are counted and passed over. The walk stops at the stated object count,
  // the header end, a failed search, an object overrunning the header, or a failed parser. Only a
  // parser failure makes the result 0; a count or end mismatch is reported but does not fail.
  const u64 size = h->header_size;
  u64 entry = def_fixed_header;
  t_zqapi_uint count = 0;
  t_zqapi_int result = 1;
  while (count < h->number_of_header_objects && entry < size) {
    t_zqapi_int row = def_zqapi_asf_guid_any;
    t_zqapi_size at = static_cast<t_zqapi_size>(entry);
    t_zqapi_uint64 object_size = 0;
    // at comes back as the found object's offset, so any bytes between objects are skipped and
    // entry advances from where the object really starts.
    if (zqapi_asf_find_guid_mem(header, static_cast<t_zqapi_size>(size), &row, 6, &at, &object_size) != 1) break;
    // Compared as room left, so a size near 2^64 cannot wrap past the end.
    if (object_size > size - at) {
      ZQAPI_FAIL("in header object size error");
      break;
    }
    ++count;
    if (level(asf, 10))
      zqapi_printf("asf: [MESSAGE] \33[1;35mreading object\33[0m (size=\33[1;37m%4llu\33[0m bytes, "
                   "object_count=\33[1;37m%lu\33[0m/\33[1;37m%lu\33[0m, name=\"\33[1;32m%s\33[0m\")\n",
                   ull(object_size), ul(count), ul(h->number_of_header_objects), g_zqapi_asf_guid_table[row].name);
    // Each parser gets the body after the GUID and size, together with the body's length, so its
    // field offsets start at 0.
    const object_view o{header + at + def_zqapi_asf_guid_header_size, object_size - def_zqapi_asf_guid_header_size};
    switch (row) {
      case def_zqapi_asf_guid_File_Properties_Object: result = handle_file_properties(asf, h, o); break;
      case def_zqapi_asf_guid_Stream_Properties_Object: result = handle_stream_properties(asf, h, o); break;
      case def_zqapi_asf_guid_Header_Extension_Object: result = handle_header_extension(asf, h, o); break;
      case def_zqapi_asf_guid_Codec_List_Object: result = handle_codec_list(asf, h, o); break;
      case def_zqapi_asf_guid_Error_Correction_Object: result = handle_error_correction(asf, h, o); break;
      default: result = 1; break;
    }
    // For example, an object at 30 with size 104 moves entry to 134.
    entry = at + object_size;
    if (result != 1) break;
  }
  if (result == 1) {
    (void)ZQAPI_CHECK(h->number_of_header_objects == count,
                "s_header_object->number_of_header_objects == s_header_object_count");
    (void)ZQAPI_CHECK(h->header_size == entry, "s_header_object->header_size == ((__t_zqapi_qword__)s_entry)");
  }
  return result;
}

// ---- stages -------------------------------------------------------------------

// Drops `size` bytes of the fifo, counting them as passed data when a data
// object exists.
void drop(ts_zqapi_asf *asf, t_zqapi_size size) {
  const t_zqapi_ssize dropped = zqapi_pop_buffer_ex(asf->fifo, nullptr, size, 0);
  // Only a positive popped count is added, since the pop can remove fewer bytes than asked.
  if (asf->data_object != nullptr && dropped > 0) asf->data_object->bytes_passed += static_cast<u64>(dropped);
}

// Finds the Header Object GUID in the fifo, drops what comes before it, and returns 0 until the
// whole object is held. The object is then copied out and parsed, and it is popped only after
// parsing succeeds. With no match, everything except the last 24 bytes is dropped, so a header
// split across pushes can still be found.
t_zqapi_int demux_header(ts_zqapi_asf *asf) {
  t_zqapi_int row = def_zqapi_asf_guid_Header_Object;
  t_zqapi_size at = 0;
  t_zqapi_uint64 object_size = 0;
  const t_zqapi_size held = zqapi_get_buffer_size(asf->fifo);
  if (zqapi_asf_find_guid_fifo(asf->fifo, &row, 0, &at, &object_size) != 1) {
    if (held > def_zqapi_asf_guid_header_size) {
      const t_zqapi_size skip = held - def_zqapi_asf_guid_header_size;
      if (level(asf, 1)) zqapi_printf("asf: [MESSAGE] skip %lu bytes\n", ul(skip));
      drop(asf, skip);
    }
    return 0;
  }
  if (at > 0) drop(asf, at);
  if (!ZQAPI_CHECK(object_size >= def_fixed_header,
                   "s_object_size >= ((__t_zqapi_qword__)(def_zqapi_asf_guid_header_size + 4 + 1 + 1))"))
    return -1;
  // A max_fifo of 0 means no limit. Otherwise, a header at least max_fifo long could never be
  // held, because asf_push refuses once the fifo reaches max_fifo, so it is refused now.
  if (!ZQAPI_CHECK(object_size < asf->config.max_fifo || asf->config.max_fifo == 0,
                   "(s_object_size < ((__t_zqapi_qword__)s_asf->config.max_fifo)) || "
                   "(s_asf->config.max_fifo == ((__t_zqapi_size__)0))"))
    return -1;
  // The fifo counts in 32 bits: a larger header can never be held whole.
  if (!ZQAPI_CHECK(object_size <= std::numeric_limits<t_zqapi_uint>::max() &&
                       object_size <= std::numeric_limits<t_zqapi_size>::max(),
                   "s_object_size <= ((__t_zqapi_qword__)0xFFFFFFFF)"))
    return -1;
  // While the header is incomplete, 0 asks the caller for more bytes, and the next call searches
  // again from the front of the fifo.
  if (zqapi_get_buffer_size(asf->fifo) < object_size) return 0;
  const auto size = static_cast<t_zqapi_size>(object_size);
  auto *h = new (std::nothrow) ts_zqapi_asf_header_object{};
  if (!ZQAPI_CHECK(h != nullptr, "s_header_object != ((struct ts_zqapi_asf_header_object *)0)")) return -1;
  h->header_size = object_size;
  h->header = new (std::nothrow) u8[size];
  if (!ZQAPI_CHECK(h->header != nullptr, "s_header_object->header != __zqapi_null__") ||
      zqapi_peek_buffer_ex(asf->fifo, h->header, size, 0, def_zqapi_buffer_all_or_nothing) !=
          static_cast<t_zqapi_ssize>(size)) {
    free_header(h);
    return -1;
  }
  // The object count sits right after the GUID and size, at offset 24, and the two reserved bytes
  // follow at 28 and 29.
  h->number_of_header_objects = le32(h->header + 24);
  h->reserved1 = h->header[28];
  h->reserved2 = h->header[29];
  (void)ZQAPI_CHECK(h->reserved1 == 0x01, "s_header_object->reserved1 == ((__t_zqapi_byte__)0x01)");
  (void)ZQAPI_CHECK(h->reserved2 == 0x02, "s_header_object->reserved2 == ((__t_zqapi_byte__)0x02)");
  if (demux_in_header(asf, h, h->header) != 1) {
    ZQAPI_FAIL("broken header");
    free_header(h);
    return -1;
  }
  // The fifo still holds exactly these bytes at its front, so the all-or-nothing pop removes the
  // header just parsed.
  zqapi_pop_buffer_ex(asf->fifo, nullptr, size, def_zqapi_buffer_all_or_nothing);
  asf->header_object = h;
  if (level(asf, 1))
    zqapi_printf("asf: [MESSAGE] \33[1;33masf header object passed\33[0m (size=\33[1;37m%llu\33[0m bytes, "
                 "number_of_header_objects=\33[1;37m%lu\33[0m, reserved1=\33[1;37m%02XH\33[0m, "
                 "reserved2=\33[1;37m%02XH\33[0m)\n",
                 ull(h->header_size), ul(h->number_of_header_objects), h->reserved1, h->reserved2);
  if (level(asf, 100000)) zqapi_asf_hex_dump(h->header, size, 10);
  return 1;
}

// Creates the data object. When a 50-byte head is given, it reads the file id at 24, the packet
// count at 40 and the reserved word at 48; a station stream may have no head. For example, an
// object size of 1050 gives data_size 1000, and demux_plain_packets drops everything after that
// many bytes have passed.
t_zqapi_int install_data_object(ts_zqapi_asf *asf, const u8 *head, u64 object_size) {
  auto *d = new (std::nothrow) ts_zqapi_asf_data_object{};
  if (!ZQAPI_CHECK(d != nullptr, "s_data_object != ((struct ts_zqapi_asf_data_object *)0)")) return -1;
  if (head != nullptr) {
    d->file_id = zqapi_asf_read_guid(head + 24);
    d->total_data_packets = le64(head + 40);
    d->reserved = le16(head + 48);
    (void)ZQAPI_CHECK(d->reserved == 0x0101, "s_data_object->reserved == ((__t_zqapi_word__)0x0101)");
  }
  // Under 50 bytes the object cannot even hold its own head: its size says
  // nothing about the packets (a live stream writes 0), so it is unknown.
  d->data_size = object_size >= def_zqapi_asf_data_object_header_size
                     ? object_size - def_zqapi_asf_data_object_header_size
                     : 0;
  asf->data_object = d;
  if (head != nullptr && level(asf, 1)) {
    zqapi_printf("asf: [MESSAGE] \33[1;33masf data object\33[0m (size=\33[1;37m%llu\33[0m bytes)\n",
                 ull(object_size));
    zqapi_printf("asf: [MESSAGE]   file_id = %s\n", guid_text(d->file_id).c_str());
    zqapi_printf("asf: [MESSAGE]   total_data_packets = %llu\n", ull(d->total_data_packets));
    zqapi_printf("asf: [MESSAGE]   reserved = %04XH\n", d->reserved);
  }
  return 1;
}

// 1 when the data object was read, 0 for more bytes, -1 on an error.
t_zqapi_int demux_data_object(ts_zqapi_asf *asf) {
  if (asf->nsc_mode != 0) {
    // A station's header may end with the Data Object's head; its datagrams
    // never carry one.
    u8 head[def_zqapi_asf_data_object_header_size];
    const t_zqapi_ssize held = zqapi_peek_buffer_ex(asf->fifo, head, sizeof head, 0, 0);
    // 16 bytes are enough to see the GUID. A Data Object GUID with fewer than 50 bytes held waits
    // for more. Anything else means the datagrams start straight away, with a data object of
    // unknown size.
    if (held >= 16) {
      const ts_zqapi_asf_guid g = zqapi_asf_read_guid(head);
      if (same_guid(g, def_zqapi_asf_guid_Data_Object)) {
        if (held < static_cast<t_zqapi_ssize>(sizeof head)) return 0;
        zqapi_pop_buffer_ex(asf->fifo, nullptr, sizeof head, def_zqapi_buffer_all_or_nothing);
        return install_data_object(asf, head, le64(head + 16));
      }
    }
    return install_data_object(asf, nullptr, 0);
  }
  t_zqapi_int row = def_zqapi_asf_guid_any;
  t_zqapi_size at = 0;
  t_zqapi_uint64 object_size = 0;
  // The first known object found must be the Data Object; any other object fails this stage
  // instead of being skipped.
  const t_zqapi_int check = zqapi_asf_find_guid_fifo(asf->fifo, &row, 1, &at, &object_size);
  if (check == 0) {
    const t_zqapi_size held = zqapi_get_buffer_size(asf->fifo);
    if (held > def_zqapi_asf_guid_header_size) {
      const t_zqapi_size skip = held - def_zqapi_asf_guid_header_size;
      if (level(asf, 1)) zqapi_printf("asf: [MESSAGE] need more data object (flush %lu bytes)\n", ul(skip));
      drop(asf, skip);
    }
    return 0;
  }
  // A search error flushes the whole fifo before failing.
  if (!ZQAPI_CHECK(check != -1, "s_check != __zqapi_error__")) {
    zqapi_flush_buffer(asf->fifo);
    return -1;
  }
  if (!ZQAPI_CHECK(row == def_zqapi_asf_guid_Data_Object,
                   "s_guid_index == ((__t_zqapi_int__)def_zqapi_asf_guid_Data_Object)"))
    return -1;
  if (at > 0) {
    if (level(asf, 1)) zqapi_printf("asf: [MESSAGE] data object entry move (flush %lu bytes)\n", ul(at));
    drop(asf, at);
  }
  u8 head[def_zqapi_asf_data_object_header_size];
  // The head is peeked, and popped only once it is whole, so a short fifo leaves it in place for
  // the next call.
  if (zqapi_peek_buffer_ex(asf->fifo, head, sizeof head, 0, def_zqapi_buffer_all_or_nothing) !=
      static_cast<t_zqapi_ssize>(sizeof head)) {
    if (level(asf, 1)) zqapi_printf("asf: [MESSAGE] need more data object body header.\n");
    return 0;
  }
  zqapi_pop_buffer_ex(asf->fifo, nullptr, sizeof head, def_zqapi_buffer_all_or_nothing);
  return install_data_object(asf, head, object_size);
}

// Width of a 2-bit length type: absent, byte, word, dword.
inline t_zqapi_size type_width(unsigned type) { return type == 3 ? 4 : type; }

// Type 0 reads nothing and yields 0, which is how absent fields come out as zero.
inline t_zqapi_uint read_sized(const u8 *p, unsigned type) {
  switch (type) {
    case 1: return p[0];
    case 2: return le16(p);
    case 3: return le32(p);
    default: return 0;
  }
}

// A fixed packet size (minimum = maximum) that a fifo can hold, or 0.
t_zqapi_uint fixed_packet_size(const ts_zqapi_asf *asf) {
  const ts_zqapi_asf_header_object *h = asf->header_object;
  // Station packets take their length from the datagram, so they never use a fixed size.
  if (asf->nsc_mode != 0 || h == nullptr || h->file_properties_object == nullptr) return 0;
  const ts_zqapi_asf_file_properties_object *f = h->file_properties_object;
  if (f->minimum_data_packet_size != f->maximum_data_packet_size || f->maximum_data_packet_size == 0) return 0;
  if (asf->config.max_fifo != 0 && f->maximum_data_packet_size > asf->config.max_fifo) return 0;
  return f->maximum_data_packet_size;
}

// Holds the first and last presentation times seen in one packet, filled in by parse_payloads.
struct pending_time {
  bool any = false;
  t_zqapi_uint first = 0;  // first presentation time seen in this packet
  t_zqapi_uint last = 0;
};

// Payloads of a packet held whole in `p`.  Every field is checked against the
// bytes left before it is read.
t_zqapi_int parse_payloads(ts_zqapi_asf_data_packet *dp, pending_time &times) {
  const u8 *p = dp->packet;
  const u64 end = static_cast<u64>(dp->payload_offset) + dp->payload_data_size;
  u64 at = dp->payload_offset;
  const bool multiple = (dp->length_type_flags & 0x01) != 0;
  if (multiple) {
    if (end - at < 1) return 0;
    const u8 flags = p[at++];
    dp->number_of_payloads = flags & 0x3F;
    dp->payload_length_type = static_cast<u8>(flags >> 6);
  } else {
    dp->number_of_payloads = 1;
    dp->payload_length_type = 0;
  }
  if (dp->number_of_payloads == 0) return 1;
  // The array is value-initialised, so the last payload's next stays null and
  // has_presentation_time starts at 0.
  dp->payload = new (std::nothrow) ts_zqapi_asf_payload[dp->number_of_payloads]();
  if (!ZQAPI_CHECK(dp->payload != nullptr, "s_payload != ((struct ts_zqapi_asf_payload *)0)")) return 0;
  const unsigned pf = dp->property_flags;
  // The property flags pack three 2-bit length types. For example, 0x5D gives 1, 3 and 1: a 1-byte
  // replicated length, a 4-byte offset and a 1-byte media object number.
  const unsigned rep_type = pf & 3, off_type = pf >> 2 & 3, mon_type = pf >> 4 & 3;
  for (t_zqapi_uint k = 0; k < dp->number_of_payloads; ++k) {
    ts_zqapi_asf_payload *pl = &dp->payload[k];
    pl->data_packet = dp;
    pl->index = k;
    if (k + 1 < dp->number_of_payloads) pl->next = &dp->payload[k + 1];
    auto take = [&](unsigned type, t_zqapi_uint &value) {
      const t_zqapi_size w = type_width(type);
      if (end - at < w) return false;
      value = read_sized(p + at, type);
      at += w;
      return true;
    };
    if (end - at < 1) return 0;
    pl->stream_number_byte = p + at;
    pl->stream_number = p[at] & 0x7F;
    pl->key_frame = p[at] >> 7;
    ++at;
    if (!take(mon_type, pl->media_object_number) || !take(off_type, pl->offset_into_media_object) ||
        !take(rep_type, pl->replicated_data_length))
      return 0;
    pl->media_object_number_present = mon_type != 0 ? 1 : 0;
    // A replicated length of 1 is the compressed form: the offset field holds the presentation
    // time, and one delta byte follows.
    if (pl->replicated_data_length == 1) {
      if (end - at < 1) return 0;
      pl->presentation_time = pl->offset_into_media_object;
      pl->has_presentation_time = 1;
      pl->presentation_time_delta = p[at++];
    } else {
      if (end - at < pl->replicated_data_length) return 0;
      pl->replicated_data = pl->replicated_data_length != 0 ? p + at : nullptr;
      // With 8 or more replicated bytes, the presentation time is read from bytes 4 to 7. Lengths
      // from 2 to 7 are only reported.
      if (pl->replicated_data_length >= 8) {
        pl->presentation_time = le32(p + at + 4);
        pl->has_presentation_time = 1;
      } else if (pl->replicated_data_length != 0) {
        zqapi_printf("asf: [MESSAGE] replicated data length=%lu\n", ul(pl->replicated_data_length));
      }
      at += pl->replicated_data_length;
    }
    // A payload carries its own length only in a multiple-payload packet with a non-zero length
    // type. Otherwise it takes everything up to the end of the area.
    if (multiple && dp->payload_length_type != 0) {
      if (!take(dp->payload_length_type, pl->payload_data_length)) return 0;
      if (end - at < pl->payload_data_length) {
        ZQAPI_FAILF("local_offset=%lu, payload_data_size=%lu, payload_length_type[given=%lu]=%08lXH",
                    ul(at - dp->payload_offset + pl->payload_data_length), ul(dp->payload_data_size),
                    ul(dp->payload_length_type), ul(pl->payload_data_length));
        return 0;
      }
    } else {
      pl->payload_data_length = static_cast<t_zqapi_uint>(end - at);
    }
    pl->payload_data = p + at;
    at += pl->payload_data_length;
    if (pl->has_presentation_time != 0) {
      if (!times.any) times.first = pl->presentation_time;
      times.any = true;
      times.last = pl->presentation_time;
    }
  }
  dp->payload_cursor = dp->payload;
  return 1;
}

// Tracks the first and latest presentation times across packets; first_time records whether any
// time has been seen. A time below the first, as after a rewind, becomes the new first, so last
// minus first never goes negative.
void update_times(ts_zqapi_asf *asf, const ts_zqapi_asf_data_packet *dp) {
  for (t_zqapi_uint k = 0; k < dp->number_of_payloads; ++k) {
    const ts_zqapi_asf_payload &pl = dp->payload[k];
    if (pl.has_presentation_time == 0) continue;
    if (asf->first_time == 0) {
      asf->first_time = 1;
      asf->first_presentation_time = pl.presentation_time;
    }
    asf->last_presentation_time = pl.presentation_time;
    if (asf->last_presentation_time < asf->first_presentation_time) {
      zqapi_printf("asf: [MESSAGE] rewind last_pts [last_pts=%08lXH, first_pts=%08lXH, delta=%08lXH]\n",
                   ul(asf->last_presentation_time), ul(asf->first_presentation_time), ul(pl.presentation_time_delta));
      asf->first_presentation_time = asf->last_presentation_time;
    }
  }
}

// Sets payload_release, which get_payload waits for, once the span from the first to the latest
// presentation time reaches the file's preroll. With first 1000 and preroll 3000, a last of 4000
// releases but 3999 does not. It also releases when file properties are missing, when too many
// bytes have passed, or when the whole data has been seen. Nothing here ever clears the flag
// again.
void preroll_gate(ts_zqapi_asf *asf, t_zqapi_uint packet_length) {
  if (asf->payload_release.load() != 0) return;
  const ts_zqapi_asf_header_object *h = asf->header_object;
  if (!ZQAPI_CHECK(h != nullptr, "s_asf->header_object != ((struct ts_zqapi_asf_header_object *)0)") ||
      !ZQAPI_CHECK(h->file_properties_object != nullptr,
                   "s_asf->header_object->file_properties_object != ((struct ts_zqapi_asf_file_properties_object *)0)")) {
    asf->payload_release = 1;
    return;
  }
  const u64 preroll = h->file_properties_object->preroll;
  if (asf->last_presentation_time >= asf->first_presentation_time) {
    if (preroll > def_preroll_limit_ms) ZQAPI_FAIL("s_preroll_time <= ((__t_zqapi_qword__)28000)");
    const u64 span = static_cast<u64>(asf->last_presentation_time) - asf->first_presentation_time;
    if (span < preroll) {
      if (level(asf, 100000))
        zqapi_printf("asf: [MESSAGE] preroll \33[1;35m%s\33[0m. (%lu/%llu ms)\n", "trace", ul(span), ull(preroll));
    } else {
      if (level(asf, 1000))
        zqapi_printf("asf: [MESSAGE] preroll \33[1;35m%s\33[0m. (%lu/%llu ms)\n", "passed", ul(span), ull(preroll));
      asf->payload_release = 1;
    }
  }
  const ts_zqapi_asf_data_object *d = asf->data_object;
  // bytes_passed does not include this packet yet, because demux_data_packet adds it after this
  // call, so the packet's length is added here.
  const u64 passed = d->bytes_passed + packet_length;
  // Past def_zqapi_asf_preroll_override bytes, the preroll wait is given up.
  if (asf->payload_release.load() == 0 && passed > def_zqapi_asf_preroll_override) {
    zqapi_printf("asf: [MESSAGE] ignore preroll time - too many data packet [passed_data_size=%llu]\n", ull(passed));
    asf->payload_release = 1;
  }
  // The whole data is buffered: no more preroll can come.
  if (asf->payload_release.load() == 0 && d->data_size != 0 && passed >= d->data_size) asf->payload_release = 1;
}

// One data packet.  given_length is the datagram's rest in station mode (0
// otherwise).  1 and *consumed on success, 0 for more bytes, -1 for a bad
// packet.
t_zqapi_int demux_data_packet(ts_zqapi_asf *asf, u64 given_length, t_zqapi_size *consumed) {
  {
    std::lock_guard<std::mutex> lock(asf->packet_lock);
    // Going over max_data_packet queued packets is only reported; parsing goes on.
    if (asf->data_packet_count >= asf->config.max_data_packet)
      ZQAPI_FAILF("overflow data packet count [data_packet_count=%d, max_data_packet=%d]", asf->data_packet_count,
                  asf->config.max_data_packet);
  }
  u8 head[32];
  const t_zqapi_ssize have = zqapi_peek_buffer_ex(asf->fifo, head, sizeof head, 0, 0);
  if (have < 1) return 0;
  const auto held = static_cast<t_zqapi_size>(have);
  const u8 ec = head[0];
  t_zqapi_size at = 0;
  // Bit 0x80 means error correction data is present, and its low four bits give the data's length.
  // Only lengths 0 and 2 are accepted, and the opaque-data bit 0x10 is refused.
  if ((ec & 0x80) != 0) {
    if ((ec & 0x10) != 0) {
      ZQAPI_FAIL("not suppoerted opaque data");
      return -1;
    }
    const unsigned ec_length = ec & 0x0F;
    if (ec_length == 2) {
      at = 3;
    } else if (ec_length == 0) {
      at = 1;
    } else {
      ZQAPI_FAILF("error_correction_data_length = %lu bytes", ul(ec_length));
      return -1;
    }
  }
  // Without error correction data the first byte already is the length type
  // flags byte of the payload parsing information.
  if (held < at + 2) return 0;
  const u8 ltf = head[at], pf = head[at + 1];
  at += 2;
  // For example, flags 0x48 give packet type 2, sequence type 0 and padding type 1: a 2-byte
  // length, no sequence and a 1-byte padding length, so fields = 2 + 0 + 1 + 6 = 9.
  const unsigned packet_type = ltf >> 5 & 3, sequence_type = ltf >> 1 & 3, padding_type = ltf >> 3 & 3;
  const t_zqapi_size fields = type_width(packet_type) + type_width(sequence_type) + type_width(padding_type) + 6;
  if (held < at + fields) return 0;
  u64 packet_length = read_sized(head + at, packet_type);
  at += type_width(packet_type);
  const t_zqapi_uint sequence = read_sized(head + at, sequence_type);
  at += type_width(sequence_type);
  u64 padding_length = read_sized(head + at, padding_type);
  at += type_width(padding_type);
  const t_zqapi_uint send_time = le32(head + at);
  const std::uint16_t duration = le16(head + at + 4);
  at += 6;
  const ts_zqapi_asf_file_properties_object *f =
      asf->header_object != nullptr ? asf->header_object->file_properties_object : nullptr;
  // Packet type 0 means no length on the wire. A station packet then fills the rest of its
  // datagram, and a file packet takes the maximum packet size.
  if (packet_type == 0) {
    if (asf->nsc_mode != 0) {
      packet_length = given_length;
    } else {
      if (!ZQAPI_CHECK(f != nullptr, "s_asf->header_object->file_properties_object != "
                                     "((struct ts_zqapi_asf_file_properties_object *)0)"))
        return -1;
      packet_length = f->maximum_data_packet_size;
    }
  }
  // A fixed packet size stated shorter on the wire is padded up to it.
  const t_zqapi_uint fixed = fixed_packet_size(asf);
  // For example, a fixed size of 3200 with a stated length of 3000 adds 200 bytes of padding and
  // sets the length to 3200.
  if (fixed != 0 && packet_length != 0 && packet_length < fixed) {
    padding_length += fixed - packet_length;
    packet_length = fixed;
  }
  if (packet_length == 0 || packet_length < at) {
    ZQAPI_FAILF("invalid packet length %llu (header %lu bytes)", ull(packet_length), ul(at));
    return -1;
  }
  if (asf->config.max_fifo != 0 && packet_length > asf->config.max_fifo) {
    ZQAPI_FAILF("packet length %llu above max_fifo %lu", ull(packet_length), ul(asf->config.max_fifo));
    return -1;
  }
  if (asf->nsc_mode != 0 && packet_length > given_length) {
    ZQAPI_FAILF("packet length %llu above the datagram's %llu bytes", ull(packet_length), ull(given_length));
    return -1;
  }
  if (asf->nsc_mode == 0 && f != nullptr && f->maximum_data_packet_size != 0 &&
      packet_length > f->maximum_data_packet_size) {
    ZQAPI_FAILF("packet length %llu above maximum_data_packet_size %lu", ull(packet_length),
                ul(f->maximum_data_packet_size));
    return -1;
  }
  // The payload size, length minus padding minus head, must not go negative. Length 100 with head
  // 14 and padding 90 fails.
  if (packet_length > std::numeric_limits<t_zqapi_uint>::max() || packet_length < padding_length + at) {
    ZQAPI_FAILF("s_packet_length=%llu, s_padding_length[%llu] + s_offset[%lu] = %llu", ull(packet_length),
                ull(padding_length), ul(at), ull(padding_length + at));
    return -1;
  }
  // The limits are checked before the whole packet is held, so a bad length fails at once instead
  // of waiting for bytes that would never make up the packet.
  if (zqapi_get_buffer_size(asf->fifo) < packet_length) return 0;
  const auto length = static_cast<t_zqapi_uint>(packet_length);
  auto *dp = new (std::nothrow) ts_zqapi_asf_data_packet{};
  if (!ZQAPI_CHECK(dp != nullptr, "s_data_packet != ((struct ts_zqapi_asf_data_packet *)0)")) return -1;
  dp->packet = new (std::nothrow) u8[length];
  if (!ZQAPI_CHECK(dp->packet != nullptr, "s_data_packet->packet != __zqapi_null__") ||
      zqapi_peek_buffer_ex(asf->fifo, dp->packet, length, 0, def_zqapi_buffer_all_or_nothing) !=
          static_cast<t_zqapi_ssize>(length)) {
    ZQAPI_FAIL("can not peek buffer - data packet");
    free_packets(dp);
    return -1;
  }
  // Only station mode sets last_packet_id, from each datagram head; plain packets keep its initial
  // zero.
  dp->packet_id = asf->last_packet_id;
  dp->packet_length = length;
  dp->error_correction_flags = ec;
  dp->length_type_flags = ltf;
  dp->property_flags = pf;
  dp->sequence = sequence;
  dp->send_time = send_time;
  dp->duration = duration;
  dp->payload_offset = static_cast<t_zqapi_uint>(at);
  dp->padding_length = static_cast<t_zqapi_uint>(padding_length);
  // For example, length 3200, head 14 and padding 200 give 2986 payload bytes, with the padding
  // starting at 3000.
  dp->payload_data_size = static_cast<t_zqapi_uint>(packet_length - padding_length - at);
  dp->padding_offset = dp->payload_offset + dp->payload_data_size;
  pending_time times;
  if (parse_payloads(dp, times) != 1) {
    ZQAPI_FAIL("can not demux payload");
    free_packets(dp);
    return -1;
  }
  // The times and the preroll gate are updated before the packet is queued, so a release set here
  // already covers this packet.
  update_times(asf, dp);
  preroll_gate(asf, length);
  asf->data_object->bytes_passed += length;
  asf->data_object->packets_passed += 1;
  {
    // Readers take packets under packet_lock while this thread holds fifo_lock, so the queue is
    // changed under packet_lock.
    std::lock_guard<std::mutex> lock(asf->packet_lock);
    if (asf->data_packet_tail != nullptr) asf->data_packet_tail->next = dp;
    else asf->data_packet = dp;
    asf->data_packet_tail = dp;
    ++asf->data_packet_count;
  }
  // Popped last, so every earlier failure leaves the packet's bytes in the fifo.
  zqapi_pop_buffer_ex(asf->fifo, nullptr, length, def_zqapi_buffer_all_or_nothing);
  *consumed = length;
  return 1;
}

// Reports the lost bytes and sets error.
void report_drop(ts_zqapi_asf *asf, t_zqapi_size bytes) {
  zqapi_printf("asf: [ERROR] drop data packet %lu bytes\n", ul(bytes));
  asf->error = 1;
}

// Plain mode: packets back to back.  1 when at least one was queued, 0 for
// more bytes, -1 when bytes had to be dropped.
t_zqapi_int demux_plain_packets(ts_zqapi_asf *asf) {
  t_zqapi_int result = 0;
  ts_zqapi_asf_data_object *d = asf->data_object;
  const t_zqapi_uint fixed = fixed_packet_size(asf);
  while (zqapi_get_buffer_size(asf->fifo) != 0) {
    if (d->data_size != 0 && d->bytes_passed >= d->data_size) {
      const t_zqapi_size rest = zqapi_get_buffer_size(asf->fifo);
      if (level(asf, 1)) zqapi_printf("asf: [MESSAGE] skip %lu bytes\n", ul(rest));
      drop(asf, rest);
      break;
    }
    if (fixed != 0) {
      // A fixed-size packet is judged only once it is whole, so a bad one can
      // be dropped alone.
      u64 want = fixed;
      // The last packet may be shorter than the fixed size. With 500 data bytes left and a fixed
      // size of 3200, 500 held bytes are enough to try.
      if (d->data_size != 0 && d->data_size - d->bytes_passed < want) want = d->data_size - d->bytes_passed;
      if (zqapi_get_buffer_size(asf->fifo) < want) break;
    }
    t_zqapi_size consumed = 0;
    const t_zqapi_int step = demux_data_packet(asf, 0, &consumed);
    if (step == 1) {
      if (result == 0) result = 1;
      continue;
    }
    if (step == 0) break;
    // After a drop, result stays -1 even if later packets succeed, because result is only ever
    // raised from 0.
    if (fixed != 0) {
      const t_zqapi_size held = zqapi_get_buffer_size(asf->fifo);
      const t_zqapi_size bad = held < fixed ? held : fixed;
      report_drop(asf, bad);
      drop(asf, bad);
      result = -1;
      continue;
    }
    const t_zqapi_size held = zqapi_get_buffer_size(asf->fifo);
    report_drop(asf, held);
    drop(asf, held);
    return -1;
  }
  return result;
}

// Station mode: the fifo holds exactly one datagram.
t_zqapi_int demux_nsc_datagram(ts_zqapi_asf *asf) {
  const t_zqapi_size held = zqapi_get_buffer_size(asf->fifo);
  if (held == 0) return 0;
  if (held == 4) {  // a marker datagram
    drop(asf, held);
    return 0;
  }
  t_zqapi_int result = 0;
  bool parsed = false;
  u8 head[def_zqapi_asf_nsc_head_size];
  if (held >= sizeof head) {
    zqapi_peek_buffer_ex(asf->fifo, head, sizeof head, 0, def_zqapi_buffer_all_or_nothing);
    const t_zqapi_uint sequence = le32(head);
    const std::uint16_t packet_id = le16(head + 4);
    const std::uint16_t stated = le16(head + 6);
    asf->last_packet_id = packet_id;
    (void)ZQAPI_CHECK(stated >= 8, "s_ps >= ((__t_zqapi_size__)8)");
    if (asf->last_sequence != def_no_sequence && sequence == asf->last_sequence) {
      drop(asf, held);  // a repeat
      return 0;
    }
    // Sequence 0 counts as a restart, not a loss. With last 10, a new sequence of 14 loses 3. A
    // backward jump to 5 wraps the subtraction and is counted as one loss.
    if (asf->last_sequence != def_no_sequence && sequence != 0 && sequence != asf->last_sequence + 1) {
      const t_zqapi_uint loss = sequence - asf->last_sequence - 1;
      zqapi_printf("asf: [MESSAGE] packet loss - last_sequence=%lu, seq=%lu, loss packets=%lu, packet_id=%04XH, "
                   "packet size=%lu\n",
                   ul(asf->last_sequence), ul(sequence), ul(loss), packet_id, ul(stated));
      asf->lost_packet_count += sequence > asf->last_sequence ? loss : 1;
    }
    asf->last_sequence = sequence;
    // The head is dropped before parsing, so the packet starts at the front of the fifo and
    // given_length is what follows the head.
    drop(asf, sizeof head);
    t_zqapi_size consumed = 0;
    const t_zqapi_int step = demux_data_packet(asf, held - sizeof head, &consumed);
    if (step == 1) {
      parsed = true;
      result = 1;
    } else {
      // The datagram is all there is: a packet it cannot complete is bad too.
      report_drop(asf, zqapi_get_buffer_size(asf->fifo) + sizeof head);
      result = -1;
    }
  }
  const t_zqapi_size rest = zqapi_get_buffer_size(asf->fifo);
  if (rest != 0) {
    if (level(asf, 1) || !parsed)
      zqapi_printf("asf: [MESSAGE] packet padding %lu bytes [check=%s]\n", ul(rest), parsed ? "TRUE" : "FALSE");
    drop(asf, rest);
  }
  return result;
}

// ---- operations -----------------------------------------------------------------

t_zqapi_int asf_push(ts_zqapi_asf *asf, const void *data, t_zqapi_size size) {
  if (!ZQAPI_CHECK(asf != nullptr, "s_asf != ((struct ts_zqapi_asf *)0)")) return -1;
  std::lock_guard<std::mutex> lock(asf->fifo_lock);
  if (asf->fifo == nullptr) asf->fifo = zqapi_open_buffer();
  if (!ZQAPI_CHECK(asf->fifo != nullptr, "s_asf->fifo != __zqapi_null__")) return -1;
  if (level(asf, 100000)) zqapi_printf("asf: [MESSAGE] push %lu bytes\n", ul(size));
  if (size == 0 || data == nullptr) return 1;
  if (asf->config.max_fifo != 0 && zqapi_get_buffer_size(asf->fifo) >= asf->config.max_fifo) {
    ZQAPI_FAIL("overflow fifo");
    return 0;
  }
  const t_zqapi_ssize stored = zqapi_push_buffer(asf->fifo, data, size);
  if (stored < static_cast<t_zqapi_ssize>(size)) {
    ZQAPI_FAIL("can not push [miss buffer]");
    return 0;
  }
  return 1;
}

// Case-insensitive, and false when either side is null.
bool same_text(const char *a, const char *b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

// Station file text goes to the NSC parser as it comes; the closing call
// (no bytes) installs the header of its "format1" entry, after which every
// push is one datagram.
t_zqapi_int asf_nsc_push(ts_zqapi_asf *asf, const void *data, t_zqapi_size size) {
  if (!ZQAPI_CHECK(asf != nullptr, "s_asf != ((struct ts_zqapi_asf *)0)")) return -1;
  std::lock_guard<std::mutex> lock(asf->fifo_lock);
  if (asf->nsc == nullptr) {
    asf->nsc = zqapi_open_nsc();
    if (!ZQAPI_CHECK(asf->nsc != nullptr, "s_asf->nsc != ((struct ts_zqapi_nsc *)0)")) return -1;
    asf->nsc->debug_level = asf->config.debug_level;
  }
  // Returns -1 when the NSC parser refuses the text.
  if (data != nullptr && size != 0) return asf->nsc->push(asf->nsc, data, size) == 1 ? 1 : -1;
  asf->nsc->push(asf->nsc, nullptr, 0);
  const ts_zqapi_nsc_node *header = nullptr;
  for (const ts_zqapi_nsc_node *node = asf->nsc->head; node != nullptr; node = node->next) {
    // Exactly one non-empty "format1" entry in the "formats" section is required; a second one
    // fails the whole file.
    if (!same_text(node->section, "formats") || !same_text(node->name, "format1") || node->data == nullptr ||
        node->size == 0)
      continue;
    if (!ZQAPI_CHECK(header == nullptr, "s_have_header == __zqapi_false__")) {
      ZQAPI_FAIL("invalid nsc");
      return -1;
    }
    header = node;
  }
  if (header == nullptr) {
    ZQAPI_FAIL("invalid nsc");
    return -1;
  }
  if (asf->fifo == nullptr) asf->fifo = zqapi_open_buffer();
  if (!ZQAPI_CHECK(asf->fifo != nullptr, "s_asf->fifo != __zqapi_null__")) return -1;
  if (zqapi_push_buffer(asf->fifo, header->data, header->size) < static_cast<t_zqapi_ssize>(header->size)) {
    ZQAPI_FAIL("can not push [miss buffer]");
    return -1;
  }
  // From here on, asf_demux reads the header from the fifo first, then treats each later fifo
  // content as one datagram.
  asf->nsc_mode = 1;
  return 1;
}

// Runs the stages in order under fifo_lock: header, data object, then packets or datagrams, with
// each stage starting only after the one before it is done. It returns 1 when any stage made
// progress in this call, 0 when more bytes are needed, and -1 on an error. Finding a header or
// data object in this call yields 1 even if no packet follows.
t_zqapi_int asf_demux(ts_zqapi_asf *asf) {
  if (!ZQAPI_CHECK(asf != nullptr, "s_asf != ((struct ts_zqapi_asf *)0)")) return -1;
  std::lock_guard<std::mutex> lock(asf->fifo_lock);
  if (!ZQAPI_CHECK(asf->fifo != nullptr, "s_asf->fifo != __zqapi_null__")) return -1;
  t_zqapi_int result = 0;
  if (asf->header_object == nullptr) {
    const t_zqapi_int step = demux_header(asf);
    if (step != 1) return step;
    result = 1;
  }
  if (asf->data_object == nullptr) {
    const t_zqapi_int step = demux_data_object(asf);
    if (step == -1) return -1;
    if (step == 0) return result;
    result = 1;
  }
  const t_zqapi_int step = asf->nsc_mode != 0 ? demux_nsc_datagram(asf) : demux_plain_packets(asf);
  if (step == -1) return -1;
  return step == 1 ? 1 : result;
}

// Takes the first queued packet whole, whether or not payloads are released yet. The caller owns
// it and frees it with free_data_packet.
ts_zqapi_asf_data_packet *asf_get_data_packet(ts_zqapi_asf *asf) {
  if (!ZQAPI_CHECK(asf != nullptr, "s_asf != ((struct ts_zqapi_asf *)0)")) return nullptr;
  std::lock_guard<std::mutex> lock(asf->packet_lock);
  ts_zqapi_asf_data_packet *dp = asf->data_packet;
  if (dp == nullptr) return nullptr;
  asf->data_packet = dp->next;
  if (asf->data_packet == nullptr) asf->data_packet_tail = nullptr;
  dp->next = nullptr;
  --asf->data_packet_count;
  return dp;
}

// Returns null until payload_release is set. After that it hands out payloads in queue order,
// freeing each packet on the call after its last payload. A packet with no payloads has a null
// cursor and is freed without yielding anything.
ts_zqapi_asf_payload *asf_get_payload(ts_zqapi_asf *asf) {
  if (!ZQAPI_CHECK(asf != nullptr, "s_asf != ((struct ts_zqapi_asf *)0)")) return nullptr;
  std::lock_guard<std::mutex> lock(asf->packet_lock);
  if (asf->payload_release.load() == 0) return nullptr;
  while (ts_zqapi_asf_data_packet *dp = asf->data_packet) {
    if (ts_zqapi_asf_payload *pl = dp->payload_cursor) {
      // The packet stays queued until the call after its last payload, so
      // the payload handed out stays valid until then.
      dp->payload_cursor = pl->next;
      return pl;
    }
    asf->data_packet = dp->next;
    if (asf->data_packet == nullptr) asf->data_packet_tail = nullptr;
    --asf->data_packet_count;
    dp->next = nullptr;
    free_packets(dp);
  }
  return nullptr;
}

ts_zqapi_asf_data_packet *asf_free_data_packet(ts_zqapi_asf_data_packet *packet) { return free_packets(packet); }

}  // namespace

// Sets the default limits and the function table; last_sequence starts at the no-sequence mark and
// every other field at zero.
ts_zqapi_asf *zqapi_open_asf() {
  auto *asf = new (std::nothrow) ts_zqapi_asf{};
  if (!ZQAPI_CHECK(asf != nullptr, "s_asf != ((struct ts_zqapi_asf *)0)")) return nullptr;
  asf->config.debug_level = 0;
  asf->config.max_fifo = def_zqapi_asf_max_fifo;
  asf->config.max_data_packet = def_zqapi_asf_max_data_packet;
  asf->last_sequence = def_no_sequence;
  asf->push = asf_push;
  asf->nsc_push = asf_nsc_push;
  asf->demux = asf_demux;
  asf->get_data_packet = asf_get_data_packet;
  asf->get_payload = asf_get_payload;
  asf->free_data_packet = asf_free_data_packet;
  return asf;
}

// Frees the queued packets under packet_lock, then the parse state, the NSC parser and the fifo
// under fifo_lock. The object is deleted at the end, so no other thread may still be using it.
ts_zqapi_asf *zqapi_close_asf(ts_zqapi_asf *asf) {
  if (asf == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> lock(asf->packet_lock);
    asf->data_packet = free_packets(asf->data_packet);
    asf->data_packet_tail = nullptr;
    asf->data_packet_count = 0;
  }
  {
    std::lock_guard<std::mutex> lock(asf->fifo_lock);
    delete asf->data_object;
    asf->data_object = nullptr;
    free_header(asf->header_object);
    asf->header_object = nullptr;
    if (asf->nsc != nullptr) asf->nsc = zqapi_close_nsc(asf->nsc);
    if (asf->fifo != nullptr) {
      if (asf->config.debug_level > 0 && zqapi_get_buffer_size(asf->fifo) != 0)
        zqapi_printf("asf: [MESSAGE] asf remain fifo (size=%lu)\n", ul(zqapi_get_buffer_size(asf->fifo)));
      asf->fifo = zqapi_close_buffer(asf->fifo);
    }
  }
  delete asf;
  return nullptr;
}

// Releases payloads without waiting for the preroll, for input that ends before the preroll span
// is reached.
void zqapi_asf_end_of_input(ts_zqapi_asf *asf) {
  if (asf == nullptr) return;
  std::lock_guard<std::mutex> lock(asf->packet_lock);
  asf->payload_release = 1;
}

// Runs a throwaway parser over one buffer. It returns 1 when a header with File Properties was
// parsed, and then writes the 16-byte file id in wire order if file_id is given. An incomplete
// header makes demux return 0 with no header object, so the result is 0.
t_zqapi_int zqapi_asf_read_header(const unsigned char *data, t_zqapi_size size, t_zqapi_int debug_level,
                                  unsigned char *file_id) {
  if (data == nullptr || size == 0) return 0;
  ts_zqapi_asf *asf = zqapi_open_asf();
  if (asf == nullptr) return 0;
  asf->config.debug_level = debug_level;
  // A header never waits for more: what is given is all there is.
  asf->config.max_fifo = 0;
  t_zqapi_int result = 0;
  if (asf->push(asf, data, size) == 1 && asf->demux(asf) >= 0 && asf->header_object != nullptr) {
    const ts_zqapi_asf_file_properties_object *f = asf->header_object->file_properties_object;
    if (f != nullptr) {
      result = 1;
      if (file_id != nullptr) {
        // Back to its wire form.
        const ts_zqapi_asf_guid &g = f->file_id;
        // The first three GUID fields go back little-endian and v4 is copied as is, so a v1 of
        // 0x11223344 is written as 44 33 22 11.
        for (int k = 0; k < 4; ++k) file_id[k] = static_cast<u8>(g.v1 >> (8 * k));
        for (int k = 0; k < 2; ++k) file_id[4 + k] = static_cast<u8>(g.v2 >> (8 * k));
        for (int k = 0; k < 2; ++k) file_id[6 + k] = static_cast<u8>(g.v3 >> (8 * k));
        std::memcpy(file_id + 8, g.v4, 8);
      }
    }
  }
  zqapi_close_asf(asf);
  return result;
}

namespace {

// Wherever the parser is linked in, station files have their formats' ASF
// headers read by it rather than by the NSC module's own object walk, so
// nscinfo prints every header object and a file id is taken from a header
// the parser accepts.  The hook starts out constant-initialised, so setting
// it here during start-up cannot race its first use.
[[maybe_unused]] const bool g_header_reader_installed = [] {
  g_zqapi_nsc_read_header = zqapi_asf_read_header;
  return true;
}();

}  // namespace

// Prints 16 bytes per line: the indent, a hex offset of at least 8 digits, the bytes in hex padded
// to full width, then the printable ASCII with '.' for the rest. For example, "AB" at offset 0x10
// prints as "00000010: 41 42" followed by blank columns and "AB".
void zqapi_asf_hex_dump(const void *data, t_zqapi_size size, t_zqapi_int indent) {
  const auto *p = static_cast<const u8 *>(data);
  std::string line;
  for (t_zqapi_size at = 0; at < size; at += 16) {
    line.assign(static_cast<t_zqapi_size>(indent > 0 ? indent : 0), ' ');
    char text[32];  // room for a 64-bit offset
    std::snprintf(text, sizeof text, "%08lX: ", ul(at));
    line += text;
    for (t_zqapi_size k = 0; k < 16; ++k) {
      if (at + k < size) {
        std::snprintf(text, sizeof text, "%02X ", p[at + k]);
        line += text;
      } else {
        line += "   ";
      }
    }
    line += ' ';
    for (t_zqapi_size k = 0; k < 16 && at + k < size; ++k)
      line += p[at + k] >= 0x20 && p[at + k] < 0x7F ? static_cast<char>(p[at + k]) : '.';
    line += '\n';
    zqapi_puts(line.c_str());
  }
}
