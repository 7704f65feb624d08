// Finds PES headers with their time stamps in a transport or program stream
// pushed in pieces of any size.  Bytes are counted as video (stream ids
// 0xE0..0xEF), audio (0xC0..0xDF, 0xBD) or other.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pts_scanner {

enum class kind { ts, ps, other };

struct pes_event {
  bool video = false;
  bool audio = false;
  bool has_pts = false;
  bool has_dts = false;
  std::uint64_t pts = 0;
  std::uint64_t dts = 0;
};

inline std::uint64_t read_time(const unsigned char *p) {
  return (static_cast<std::uint64_t>((p[0] >> 1) & 0x07) << 30) | (static_cast<std::uint64_t>(p[1]) << 22) |
         (static_cast<std::uint64_t>(p[2] >> 1) << 15) | (static_cast<std::uint64_t>(p[3]) << 7) | (p[4] >> 1);
}

// Reads the PES header at p (starting with 00 00 01 id); false when too short.
inline bool read_pes(const unsigned char *p, std::size_t size, pes_event &out) {
  if (size < 9 || p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
  const unsigned id = p[3];
  out.video = id >= 0xE0 && id <= 0xEF;
  out.audio = (id >= 0xC0 && id <= 0xDF) || id == 0xBD;
  if (!out.video && !out.audio) return true;
  if ((p[6] & 0xC0) != 0x80) return true;  // not an MPEG-2 PES header
  const unsigned flags = p[7] >> 6;
  const std::size_t header = p[8];
  if (9 + header > size) return false;
  if ((flags & 2) != 0 && header >= 5) {
    out.has_pts = true;
    out.pts = read_time(p + 9);
  }
  if (flags == 3 && header >= 10) {
    out.has_dts = true;
    out.dts = read_time(p + 14);
  }
  return true;
}

class scanner {
 public:
  explicit scanner(kind k) : kind_(k) {}
  void set_kind(kind k) {
    kind_ = k;
    carry_.clear();
  }

  // Calls on_pes(event) for each PES header, on_bytes(video, audio) for payload.
  template <class OnPes, class OnBytes>
  void push(const unsigned char *data, std::size_t size, OnPes on_pes, OnBytes on_bytes) {
    if (kind_ == kind::other) {
      on_bytes(static_cast<std::uint64_t>(size), std::uint64_t{0});
      return;
    }
    carry_.insert(carry_.end(), data, data + size);
    std::size_t used = kind_ == kind::ts ? scan_ts(on_pes, on_bytes) : scan_ps(on_pes, on_bytes);
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(used));
    if (carry_.size() > k_max_carry) carry_.clear();  // never hold more than a few packets
  }

 private:
  static constexpr std::size_t k_max_carry = 64 * 1024;

  template <class OnPes, class OnBytes>
  std::size_t scan_ts(OnPes &on_pes, OnBytes &on_bytes) {
    std::size_t at = 0;
    while (at + 188 <= carry_.size()) {
      const unsigned char *p = carry_.data() + at;
      if (p[0] != 0x47) {
        ++at;  // resynchronise
        continue;
      }
      const unsigned pid = ((p[1] & 0x1Fu) << 8) | p[2];
      const bool start = (p[1] & 0x40) != 0;
      const unsigned control = (p[3] >> 4) & 3;
      std::size_t payload = 4;
      if (control & 2) payload += 1 + std::size_t{p[4]};
      if ((control & 1) && payload < 188 && pid != 0x1FFF) {
        if (start) {
          pes_event e;
          if (read_pes(p + payload, 188 - payload, e)) {
            if (e.video || e.audio) {
              pid_video_[pid % 8192] = e.video ? 1 : e.audio ? 2 : 0;
              on_pes(e);
            }
          }
        }
        const std::uint64_t n = 188 - payload;
        const unsigned char sort = pid_video_[pid % 8192];
        on_bytes(sort == 1 ? n : 0, sort == 2 ? n : 0);
      }
      at += 188;
    }
    return at;
  }

  template <class OnPes, class OnBytes>
  std::size_t scan_ps(OnPes &on_pes, OnBytes &on_bytes) {
    std::size_t at = 0;
    while (at + 6 <= carry_.size()) {
      const unsigned char *p = carry_.data() + at;
      if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
        ++at;
        continue;
      }
      const unsigned id = p[3];
      if (id == 0xBA) {  // pack header: MPEG-2 is 14 bytes plus stuffing
        if (at + 14 > carry_.size() || at + 14 + (p[13] & 7) > carry_.size()) break;
        at += 14 + (p[13] & 7);
        continue;
      }
      if (id < 0xBB) {
        ++at;
        continue;
      }
      const std::size_t length = (std::size_t{p[4]} << 8) | p[5];
      if (at + 6 + length > carry_.size()) break;  // wait for the whole packet
      pes_event e;
      if (read_pes(p, 6 + length, e) && (e.video || e.audio)) {
        on_pes(e);
        on_bytes(e.video ? length : 0, e.audio ? length : 0);
      }
      at += 6 + length;
    }
    return at;
  }

  kind kind_;
  std::vector<unsigned char> carry_;
  unsigned char pid_video_[8192] = {};
};

}  // namespace pts_scanner
