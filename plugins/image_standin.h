// The common body of the image stand-ins: read the file head, take the
// picture size from it, and hand back a pixel map of that size in the asked
// format, filled with a gradient (there is no real decoder behind it).
#pragma once
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "plugins/image_probe.h"
#include "plugins/standin.h"
#include "source.zqapi/plugin_interface.h"

namespace standin {

// Pictures larger than this are refused rather than allocated.
inline constexpr std::uint64_t k_max_pixels = 4096ull * 4096ull;
inline constexpr std::size_t k_head_bytes = 64 * 1024;

using probe_fn = bool (*)(const unsigned char *, std::size_t, std::uint32_t *, std::uint32_t *);

inline void *decode_image(const char *plugin, call_log &log, probe_fn probe, t_zqapi_int flags, const char *source,
                          t_zqapi_uint format, t_zqapi_int *width, t_zqapi_int *height) {
  json_line line("decode");
  log.write(line.num("flags", flags).str("source", source).unum("format", format));
  if (env_flag(plugin, "FAIL_INSTANCE") || source == nullptr) return nullptr;
  std::FILE *f = std::fopen(source, "rbe");
  if (f == nullptr) return nullptr;
  std::vector<unsigned char> head(k_head_bytes);
  const std::size_t got = std::fread(head.data(), 1, head.size(), f);
  std::fclose(f);
  std::uint32_t w = 0, h = 0;
  if (!probe(head.data(), got, &w, &h)) return nullptr;
  if (static_cast<std::uint64_t>(w) * h > k_max_pixels) return nullptr;
  const std::size_t bytes_per_pixel = format == def_zqapi_pixel_rgb565 ? 2 : format == def_zqapi_pixel_rgb888 ? 3 : 4;
  auto *pixels = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(w) * h * bytes_per_pixel));
  if (pixels == nullptr) return nullptr;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const unsigned r = x * 255 / w, g = y * 255 / h, b = 128;
      unsigned char *p = pixels + (static_cast<std::size_t>(y) * w + x) * bytes_per_pixel;
      if (bytes_per_pixel == 2) {
        const unsigned v = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
        p[0] = static_cast<unsigned char>(v);
        p[1] = static_cast<unsigned char>(v >> 8);
      } else {
        p[0] = static_cast<unsigned char>(b);
        p[1] = static_cast<unsigned char>(g);
        p[2] = static_cast<unsigned char>(r);
        if (bytes_per_pixel == 4) p[3] = 0xFF;
      }
    }
  }
  if (width != nullptr) *width = static_cast<t_zqapi_int>(w);
  if (height != nullptr) *height = static_cast<t_zqapi_int>(h);
  return pixels;
}

}  // namespace standin
