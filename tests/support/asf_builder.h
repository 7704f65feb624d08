// Small ASF files made byte by byte, for the cases an encoder never writes:
// a header with chosen objects, a Data Object and data packets with chosen
// payloads, error correction, length fields and padding.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "source.zqapi/asf_guids.h"

namespace asf_builder {

inline std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>(value >> (8 * k) & 0xFF));
  return out;
}
inline std::string le16(std::uint64_t v) { return le(v, 2); }
inline std::string le32(std::uint64_t v) { return le(v, 4); }
inline std::string le64(std::uint64_t v) { return le(v, 8); }

inline std::string guid(t_zqapi_int row) {
  const ts_zqapi_asf_guid &g = g_zqapi_asf_guid_table[row].guid;
  return le32(g.v1) + le16(g.v2) + le16(g.v3) + std::string(reinterpret_cast<const char *>(g.v4), 8);
}

// An object: GUID, 64-bit size (the real one unless given), body.
inline std::string object(t_zqapi_int row, const std::string &body, std::uint64_t size = 0) {
  return guid(row) + le64(size != 0 ? size : 24 + body.size()) + body;
}

inline std::string file_properties(std::uint64_t preroll, std::uint32_t min_packet, std::uint32_t max_packet,
                                   char file_id = 0x11) {
  std::string b(16, file_id);
  b += le64(0) + le64(0) + le64(0) + le64(0) + le64(0) + le64(preroll) + le32(2) + le32(min_packet) +
       le32(max_packet) + le32(128000);
  return object(def_zqapi_asf_guid_File_Properties_Object, b);
}

// WAVEFORMATEX with `extra` codec bytes (stated size may differ).
inline std::string wave_format(const std::string &extra = "", std::int64_t stated_extra = -1) {
  return le16(0x0161) + le16(2) + le32(44100) + le32(8000) + le16(371) + le16(16) +
         le16(stated_extra >= 0 ? static_cast<std::uint64_t>(stated_extra) : extra.size()) + extra;
}

// Video type-specific data around a BITMAPINFOHEADER with `codec` bytes.
inline std::string video_format(std::uint32_t fourcc, const std::string &codec) {
  const std::string bih = le32(40 + codec.size()) + le32(320) + le32(240) + le16(1) + le16(24) + le32(fourcc) +
                          le32(0) + le32(0) + le32(0) + le32(0) + le32(0) + codec;
  return le32(320) + le32(240) + std::string(1, '\x02') + le16(bih.size()) + bih;
}

// Stream properties; the stated lengths default to the real ones.
inline std::string stream_properties(t_zqapi_int type, std::uint8_t number, const std::string &specific,
                                     t_zqapi_int correction = def_zqapi_asf_guid_No_Error_Correction,
                                     const std::string &correction_data = "", std::int64_t stated_specific = -1,
                                     std::int64_t stated_correction = -1) {
  std::string b = guid(type) + guid(correction) + le64(0) +
                  le32(stated_specific >= 0 ? static_cast<std::uint64_t>(stated_specific) : specific.size()) +
                  le32(stated_correction >= 0 ? static_cast<std::uint64_t>(stated_correction) : correction_data.size()) +
                  le16(number) + le32(0) + specific + correction_data;
  return object(def_zqapi_asf_guid_Stream_Properties_Object, b);
}

inline std::string audio_stream(std::uint8_t number = 2) {
  return stream_properties(def_zqapi_asf_guid_Audio_Media, number, wave_format(std::string(10, '\x01')),
                           def_zqapi_asf_guid_Audio_Spread, std::string(8, '\x01'));
}

// A Header Object around `objects` (their count unless given).
inline std::string header(const std::vector<std::string> &objects, std::int64_t count = -1) {
  std::string body = le32(count >= 0 ? static_cast<std::uint64_t>(count) : objects.size()) + "\x01\x02";
  for (const std::string &o : objects) body += o;
  return object(def_zqapi_asf_guid_Header_Object, body);
}

// The Data Object's 50-byte head; the size covers `packets` unless given.
inline std::string data_object(const std::string &packets, std::uint64_t packet_count, std::uint64_t size = 0) {
  return guid(def_zqapi_asf_guid_Data_Object) + le64(size != 0 ? size : 50 + packets.size()) +
         std::string(16, '\x11') + le64(packet_count) + le16(0x0101) + packets;
}

struct payload {
  std::uint8_t stream = 1;
  bool key = false;
  std::uint32_t object = 0;  // media object number
  std::uint32_t offset = 0;  // offset into media object
  std::uint32_t pts = 0;
  std::string data;
  bool compressed = false;  // replicated data length 1: offset = pts, then a delta byte
  std::uint8_t delta = 0;
};

struct packet_shape {
  std::size_t size = 1000;   // bytes on the wire, padding included
  bool length_field = true;  // else the file's fixed size applies
  bool error_correction = true;
  std::uint32_t send_time = 0;
  std::uint16_t duration = 0;
};

// One data packet: error correction 82 00 00, a word for the packet and
// padding lengths, byte media object numbers, dword offsets, byte replicated
// lengths, word payload lengths for multiple payloads.
inline std::string packet(const std::vector<payload> &payloads, const packet_shape &shape = {}) {
  const bool multiple = payloads.size() != 1;
  std::string body;
  if (multiple) body.push_back(static_cast<char>(0x80 | payloads.size()));
  for (const payload &p : payloads) {
    body.push_back(static_cast<char>(p.stream | (p.key ? 0x80 : 0)));
    body.push_back(static_cast<char>(p.object));
    if (p.compressed) {
      body += le32(p.pts) + std::string(1, '\x01') + std::string(1, static_cast<char>(p.delta));
    } else {
      body += le32(p.offset) + std::string(1, '\x08') + le32(static_cast<std::uint32_t>(p.data.size())) + le32(p.pts);
    }
    if (multiple) body += le16(p.data.size());
    body += p.data;
  }
  std::string head;
  if (shape.error_correction) head += std::string("\x82\x00\x00", 3);
  const std::uint8_t flags = static_cast<std::uint8_t>((multiple ? 0x01 : 0) | 0x10 | (shape.length_field ? 0x40 : 0));
  head.push_back(static_cast<char>(flags));
  head.push_back(static_cast<char>(0x1D));
  const std::size_t fixed = head.size() + (shape.length_field ? 2 : 0) + 2 + 6;
  const std::size_t padding = shape.size > fixed + body.size() ? shape.size - fixed - body.size() : 0;
  if (shape.length_field) head += le16(shape.size);
  head += le16(padding) + le32(shape.send_time) + le16(shape.duration);
  return head + body + std::string(padding, '\0');
}

// A whole file: header with file properties and an audio stream, then the
// packets, each `size` bytes (the file's fixed packet size).
inline std::string file(const std::vector<std::string> &packets, std::uint32_t size, std::uint64_t preroll = 0) {
  std::string data;
  for (const std::string &p : packets) data += p;
  return header({file_properties(preroll, size, size), audio_stream()}) + data_object(data, packets.size());
}

}  // namespace asf_builder
