// A small NSC station file writer for tests: encoded values ("02", then the
// bytes 0, the key and the data length as 32-bit big-endian numbers and the
// data, six bits a character from the 64-character alphabet "0"-"9", "A"-"Z",
// "a"-"z", "{", "}"), UTF-16LE texts, and whole files with a chosen line end.
// Also a minimal ASF header (Header Object with one File Properties Object)
// for the look-ups by file id.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace support {

using nsc_bytes = std::vector<unsigned char>;

inline char nsc_alphabet(unsigned value) {
  static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz{}";
  return alphabet[value & 63];
}

// The encoded form of raw bytes: as few characters as carry every bit
// (the last one zero-filled).  `pad_group` first pads the bytes with zeros to
// a multiple of three, as an encoder working in 3-byte groups would.
inline std::string nsc_encode_raw(nsc_bytes bytes, bool pad_group = false) {
  if (pad_group)
    while (bytes.size() % 3 != 0) bytes.push_back(0);
  std::string out = "02";
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += nsc_alphabet(bits >> count);
    }
    bits &= (1u << count) - 1;
  }
  if (count > 0) out += nsc_alphabet(bits << (6 - count));
  return out;
}

// The byte image before encoding: 0, key, stated length, data.
inline nsc_bytes nsc_value_bytes(std::uint32_t key, const nsc_bytes &data, std::uint64_t stated) {
  nsc_bytes bytes = {0};
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(key >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(stated >> shift));
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

inline std::string nsc_encode(std::uint32_t key, const nsc_bytes &data, bool pad_group = false) {
  return nsc_encode_raw(nsc_value_bytes(key, data, data.size()), pad_group);
}

inline nsc_bytes utf16le(const std::string &text, bool terminate = true) {
  nsc_bytes out;
  for (unsigned char c : text) {
    out.push_back(c);
    out.push_back(0);
  }
  if (terminate) {
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

inline std::string nsc_encode_text(std::uint32_t key, const std::string &text) {
  return nsc_encode(key, utf16le(text));
}

// Lines joined with a line end after each.
inline std::string nsc_file(const std::vector<std::string> &lines, const std::string &line_end = "\r\n") {
  std::string out;
  for (const std::string &line : lines) out += line + line_end;
  return out;
}

inline void put_le(nsc_bytes &out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Header Object {75B22630-668E-11CF-A6D9-00AA0062CE6C} holding a File
// Properties Object {8CABDCA1-A947-11CF-8EE4-00C00C205365} with the file id.
inline nsc_bytes asf_minimal_header(const nsc_bytes &file_id) {
  static const unsigned char header_guid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  static const unsigned char properties_guid[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                    0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  nsc_bytes properties(properties_guid, properties_guid + 16);
  put_le(properties, 104, 8);
  properties.insert(properties.end(), file_id.begin(), file_id.end());
  properties.resize(104, 0);
  // Minimum and maximum packet size at their places, 3200 bytes.
  for (int at : {92, 96}) {
    properties[at] = 0x80;
    properties[at + 1] = 0x0C;
  }
  nsc_bytes header(header_guid, header_guid + 16);
  put_le(header, 30 + properties.size(), 8);
  put_le(header, 1, 4);
  header.push_back(1);
  header.push_back(2);
  header.insert(header.end(), properties.begin(), properties.end());
  return header;
}

}  // namespace support
