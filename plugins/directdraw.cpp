// Stand-in drawing plug-in: surfaces in memory (the caller's, or its own for
// a framebuffer device) on which boxes, lines and text are really drawn, and
// which can be dumped to a PPM picture.  A device "fakefb:<path>" gets a
// surface whose pixels are written to <path> after a 4096-byte header page
// when the surface is closed.  Default surface size: ZQSTUB_DIRECTDRAW_WIDTH
// by ZQSTUB_DIRECTDRAW_HEIGHT (1280 by 720), ARGB8888.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "plugins/standin.h"
#include "source.zqapi/plugin_interface.h"

namespace {

standin::call_log g_log("directdraw");

// 5x7 glyphs for 0x20..0x7E, one byte per column, bit 0 at the top.
constexpr unsigned char k_font[95][5] = {
    {0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x5F, 0x00, 0x00}, {0x00, 0x07, 0x00, 0x07, 0x00},
    {0x14, 0x7F, 0x14, 0x7F, 0x14}, {0x24, 0x2A, 0x7F, 0x2A, 0x12}, {0x23, 0x13, 0x08, 0x64, 0x62},
    {0x36, 0x49, 0x55, 0x22, 0x50}, {0x00, 0x05, 0x03, 0x00, 0x00}, {0x00, 0x1C, 0x22, 0x41, 0x00},
    {0x00, 0x41, 0x22, 0x1C, 0x00}, {0x14, 0x08, 0x3E, 0x08, 0x14}, {0x08, 0x08, 0x3E, 0x08, 0x08},
    {0x00, 0x50, 0x30, 0x00, 0x00}, {0x08, 0x08, 0x08, 0x08, 0x08}, {0x00, 0x60, 0x60, 0x00, 0x00},
    {0x20, 0x10, 0x08, 0x04, 0x02}, {0x3E, 0x51, 0x49, 0x45, 0x3E}, {0x00, 0x42, 0x7F, 0x40, 0x00},
    {0x42, 0x61, 0x51, 0x49, 0x46}, {0x21, 0x41, 0x45, 0x4B, 0x31}, {0x18, 0x14, 0x12, 0x7F, 0x10},
    {0x27, 0x45, 0x45, 0x45, 0x39}, {0x3C, 0x4A, 0x49, 0x49, 0x30}, {0x01, 0x71, 0x09, 0x05, 0x03},
    {0x36, 0x49, 0x49, 0x49, 0x36}, {0x06, 0x49, 0x49, 0x29, 0x1E}, {0x00, 0x36, 0x36, 0x00, 0x00},
    {0x00, 0x56, 0x36, 0x00, 0x00}, {0x08, 0x14, 0x22, 0x41, 0x00}, {0x14, 0x14, 0x14, 0x14, 0x14},
    {0x00, 0x41, 0x22, 0x14, 0x08}, {0x02, 0x01, 0x51, 0x09, 0x06}, {0x32, 0x49, 0x79, 0x41, 0x3E},
    {0x7E, 0x11, 0x11, 0x11, 0x7E}, {0x7F, 0x49, 0x49, 0x49, 0x36}, {0x3E, 0x41, 0x41, 0x41, 0x22},
    {0x7F, 0x41, 0x41, 0x22, 0x1C}, {0x7F, 0x49, 0x49, 0x49, 0x41}, {0x7F, 0x09, 0x09, 0x01, 0x01},
    {0x3E, 0x41, 0x41, 0x51, 0x32}, {0x7F, 0x08, 0x08, 0x08, 0x7F}, {0x00, 0x41, 0x7F, 0x41, 0x00},
    {0x20, 0x40, 0x41, 0x3F, 0x01}, {0x7F, 0x08, 0x14, 0x22, 0x41}, {0x7F, 0x40, 0x40, 0x40, 0x40},
    {0x7F, 0x02, 0x04, 0x02, 0x7F}, {0x7F, 0x04, 0x08, 0x10, 0x7F}, {0x3E, 0x41, 0x41, 0x41, 0x3E},
    {0x7F, 0x09, 0x09, 0x09, 0x06}, {0x3E, 0x41, 0x51, 0x21, 0x5E}, {0x7F, 0x09, 0x19, 0x29, 0x46},
    {0x46, 0x49, 0x49, 0x49, 0x31}, {0x01, 0x01, 0x7F, 0x01, 0x01}, {0x3F, 0x40, 0x40, 0x40, 0x3F},
    {0x1F, 0x20, 0x40, 0x20, 0x1F}, {0x7F, 0x20, 0x18, 0x20, 0x7F}, {0x63, 0x14, 0x08, 0x14, 0x63},
    {0x03, 0x04, 0x78, 0x04, 0x03}, {0x61, 0x51, 0x49, 0x45, 0x43}, {0x00, 0x00, 0x7F, 0x41, 0x41},
    {0x02, 0x04, 0x08, 0x10, 0x20}, {0x41, 0x41, 0x7F, 0x00, 0x00}, {0x04, 0x02, 0x01, 0x02, 0x04},
    {0x40, 0x40, 0x40, 0x40, 0x40}, {0x00, 0x01, 0x02, 0x04, 0x00}, {0x20, 0x54, 0x54, 0x54, 0x78},
    {0x7F, 0x48, 0x44, 0x44, 0x38}, {0x38, 0x44, 0x44, 0x44, 0x20}, {0x38, 0x44, 0x44, 0x48, 0x7F},
    {0x38, 0x54, 0x54, 0x54, 0x18}, {0x08, 0x7E, 0x09, 0x01, 0x02}, {0x08, 0x14, 0x54, 0x54, 0x3C},
    {0x7F, 0x08, 0x04, 0x04, 0x78}, {0x00, 0x44, 0x7D, 0x40, 0x00}, {0x20, 0x40, 0x44, 0x3D, 0x00},
    {0x00, 0x7F, 0x10, 0x28, 0x44}, {0x00, 0x41, 0x7F, 0x40, 0x00}, {0x7C, 0x04, 0x18, 0x04, 0x78},
    {0x7C, 0x08, 0x04, 0x04, 0x78}, {0x38, 0x44, 0x44, 0x44, 0x38}, {0x7C, 0x14, 0x14, 0x14, 0x08},
    {0x08, 0x14, 0x14, 0x18, 0x7C}, {0x7C, 0x08, 0x04, 0x04, 0x08}, {0x48, 0x54, 0x54, 0x54, 0x20},
    {0x04, 0x3F, 0x44, 0x40, 0x20}, {0x3C, 0x40, 0x40, 0x20, 0x7C}, {0x1C, 0x20, 0x40, 0x20, 0x1C},
    {0x3C, 0x40, 0x30, 0x40, 0x3C}, {0x44, 0x28, 0x10, 0x28, 0x44}, {0x0C, 0x50, 0x50, 0x50, 0x3C},
    {0x44, 0x64, 0x54, 0x4C, 0x44}, {0x00, 0x08, 0x36, 0x41, 0x00}, {0x00, 0x00, 0x7F, 0x00, 0x00},
    {0x00, 0x41, 0x36, 0x08, 0x00}, {0x08, 0x08, 0x2A, 0x1C, 0x08},
};

struct surface : ts_zqapi_directdraw {
  surface() : ts_zqapi_directdraw{} {}
  std::vector<unsigned char> own;  // pixels when the caller gave none
  std::string fakefb;              // file the pixels go to at close
  t_zqapi_directdraw_event event = nullptr;
};
surface *of(ts_zqapi_directdraw *s) { return static_cast<surface *>(s); }

// ARGB8888 <-> the other formats; unknown formats pass the value through.
t_zqapi_uint to_argb(t_zqapi_uint format, t_zqapi_uint c) {
  if (format == def_zqapi_pixel_rgb565) {
    const t_zqapi_uint r = (c >> 11) & 0x1F, g = (c >> 5) & 0x3F, b = c & 0x1F;
    return 0xFF000000u | (((r << 3) | (r >> 2)) << 16) | (((g << 2) | (g >> 4)) << 8) | ((b << 3) | (b >> 2));
  }
  if (format == def_zqapi_pixel_rgb888) return 0xFF000000u | (c & 0xFFFFFFu);
  return c;
}
t_zqapi_uint from_argb(t_zqapi_uint format, t_zqapi_uint c) {
  if (format == def_zqapi_pixel_rgb565) {
    return (((c >> 19) & 0x1F) << 11) | (((c >> 10) & 0x3F) << 5) | ((c >> 3) & 0x1F);
  }
  if (format == def_zqapi_pixel_rgb888) return c & 0xFFFFFFu;
  return c;
}

void put(ts_zqapi_directdraw *s, int x, int y, t_zqapi_uint color) {
  if (x < 0 || y < 0 || x >= s->width || y >= s->height) return;
  auto *row = static_cast<unsigned char *>(s->pixels) + static_cast<std::size_t>(y) * static_cast<std::size_t>(s->line_length);
  const int bytes = static_cast<int>(s->bits_per_pixel / 8);
  unsigned char *p = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(bytes);
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(color >> (8 * i));
}

t_zqapi_uint get(ts_zqapi_directdraw *s, int x, int y) {
  auto *row = static_cast<unsigned char *>(s->pixels) + static_cast<std::size_t>(y) * static_cast<std::size_t>(s->line_length);
  const int bytes = static_cast<int>(s->bits_per_pixel / 8);
  const unsigned char *p = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(bytes);
  t_zqapi_uint v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<t_zqapi_uint>(p[i]) << (8 * i);
  return v;
}

t_zqapi_int fill_box(ts_zqapi_directdraw *s, t_zqapi_uint color, t_zqapi_int x, t_zqapi_int y, t_zqapi_int w,
                     t_zqapi_int h) {
  if (s == nullptr || w <= 0 || h <= 0) return 0;
  const long long x0 = std::max<long long>(x, 0), y0 = std::max<long long>(y, 0);
  const long long x1 = std::min<long long>(static_cast<long long>(x) + w, s->width);
  const long long y1 = std::min<long long>(static_cast<long long>(y) + h, s->height);
  for (long long yy = y0; yy < y1; ++yy) {
    for (long long xx = x0; xx < x1; ++xx) put(s, static_cast<int>(xx), static_cast<int>(yy), color);
  }
  return 1;
}

t_zqapi_int draw_text(ts_zqapi_directdraw *s, t_zqapi_uint fg, t_zqapi_uint bg, t_zqapi_int x, t_zqapi_int y,
                      const char *text) {
  if (s == nullptr || text == nullptr) return 0;
  {
    standin::json_line line("draw_text");
    g_log.write(line.num("x", x).num("y", y).str("text", text));
  }
  const int sx = static_cast<int>(std::max<t_zqapi_plugin_word>(1, std::min<t_zqapi_plugin_word>(s->text_scale_x, 64)));
  const int sy = static_cast<int>(std::max<t_zqapi_plugin_word>(1, std::min<t_zqapi_plugin_word>(s->text_scale_y, 64)));
  const int cell_w = def_zqapi_directdraw_cell_width * sx, cell_h = def_zqapi_directdraw_cell_height * sy;
  long long cx = x, cy = y;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
    if (*p == '\n') {
      cx = x;
      cy += cell_h;
      continue;
    }
    if (cx >= s->width || cy >= s->height) continue;
    if (s->text_background != 0) fill_box(s, bg, static_cast<int>(cx), static_cast<int>(cy), cell_w, cell_h);
    const unsigned char *glyph = *p >= 0x20 && *p <= 0x7E ? k_font[*p - 0x20] : k_font['?' - 0x20];
    // The 5x7 glyph sits in the 8x16 cell with its rows doubled.
    for (int column = 0; column < 5; ++column) {
      for (int row = 0; row < 7; ++row) {
        if ((glyph[column] >> row & 1) == 0) continue;
        fill_box(s, fg, static_cast<int>(cx + (1 + column) * sx), static_cast<int>(cy + (1 + 2 * row) * sy), sx, 2 * sy);
      }
    }
    cx += cell_w;
  }
  return 1;
}

t_zqapi_int printf_text(ts_zqapi_directdraw *s, t_zqapi_uint fg, t_zqapi_uint bg, t_zqapi_int x, t_zqapi_int y,
                        const char *format, ...) {
  if (format == nullptr) return 0;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return draw_text(s, fg, bg, x, y, text);
}

t_zqapi_int dump(ts_zqapi_directdraw *s, const char *path) {
  if (s == nullptr || path == nullptr) return 0;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  const std::string head = "P6\n" + std::to_string(s->width) + " " + std::to_string(s->height) + "\n255\n";
  bool ok = standin::write_all(fd, head.data(), head.size());
  std::vector<unsigned char> row(static_cast<std::size_t>(s->width) * 3);
  for (int y = 0; ok && y < s->height; ++y) {
    for (int x = 0; x < s->width; ++x) {
      const t_zqapi_uint c = to_argb(static_cast<t_zqapi_uint>(s->pixel_format), get(s, x, y));
      row[static_cast<std::size_t>(x) * 3] = static_cast<unsigned char>(c >> 16);
      row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<unsigned char>(c >> 8);
      row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<unsigned char>(c);
    }
    ok = standin::write_all(fd, row.data(), row.size());
  }
  return ::close(fd) == 0 && ok ? 1 : 0;
}

ts_zqapi_directdraw *make_surface(void *buffer, t_zqapi_uint size, t_zqapi_int bpp, t_zqapi_uint format,
                                  t_zqapi_int line_length, t_zqapi_int width, t_zqapi_int height,
                                  t_zqapi_directdraw_event event) {
  if ((bpp != 16 && bpp != 24 && bpp != 32) || width <= 0 || height <= 0 || width > 8192 || height > 8192) return nullptr;
  const long long packed = static_cast<long long>(width) * (bpp / 8);
  const long long line = line_length < 0 ? packed : line_length;
  if (line < packed) return nullptr;
  const unsigned long long need = static_cast<unsigned long long>(line) * static_cast<unsigned long long>(height);
  auto *s = new surface;
  if (buffer == nullptr) {
    s->own.assign(static_cast<std::size_t>(need), 0);
    buffer = s->own.data();
  } else if (size < need) {
    delete s;
    return nullptr;
  }
  s->debug_level = 100000;
  s->pixels = buffer;
  s->size = static_cast<t_zqapi_plugin_word>(need);
  s->bits_per_pixel = bpp;
  s->line_length = static_cast<t_zqapi_plugin_word>(line);
  s->pixel_format = static_cast<t_zqapi_plugin_word>(format);
  s->width = width;
  s->height = height;
  s->text_background = 1;
  s->text_scale_x = s->text_scale_y = 1;
  s->event = event;
  s->convert_color = [](ts_zqapi_directdraw *, t_zqapi_uint to, t_zqapi_uint from, t_zqapi_uint c) -> t_zqapi_uint {
    return from_argb(to, to_argb(from, c));
  };
  s->clear = [](ts_zqapi_directdraw *sf, t_zqapi_uint color) -> t_zqapi_int {
    standin::json_line line("clear");
    g_log.write(line.unum("color", color));
    return fill_box(sf, color, 0, 0, static_cast<int>(sf->width), static_cast<int>(sf->height));
  };
  s->draw_hline = [](ts_zqapi_directdraw *sf, t_zqapi_uint c, t_zqapi_int x, t_zqapi_int y, t_zqapi_int l) {
    return fill_box(sf, c, x, y, l, 1);
  };
  s->draw_vline = [](ts_zqapi_directdraw *sf, t_zqapi_uint c, t_zqapi_int x, t_zqapi_int y, t_zqapi_int l) {
    return fill_box(sf, c, x, y, 1, l);
  };
  s->fill_box = [](ts_zqapi_directdraw *sf, t_zqapi_uint c, t_zqapi_int x, t_zqapi_int y, t_zqapi_int w, t_zqapi_int h) {
    standin::json_line line("fill_box");
    g_log.write(line.unum("color", c).num("x", x).num("y", y).num("w", w).num("h", h));
    return fill_box(sf, c, x, y, w, h);
  };
  s->draw_text = draw_text;
  s->printf_text = printf_text;
  s->dump = dump;
  return s;
}

ts_zqapi_directdraw *open_surface(void *buffer, t_zqapi_uint size, t_zqapi_int bpp, t_zqapi_uint format,
                                  t_zqapi_int line_length, t_zqapi_int width, t_zqapi_int height,
                                  t_zqapi_directdraw_event event) {
  standin::json_line line("open");
  g_log.write(line.unum("size", size).num("bpp", bpp).unum("format", format).num("width", width).num("height", height));
  if (standin::env_flag("directdraw", "FAIL_INSTANCE")) return nullptr;
  return make_surface(buffer, size, bpp, format, line_length, width, height, event);
}

ts_zqapi_directdraw *open_framebuffer(const char *device, t_zqapi_directdraw_event event) {
  standin::json_line line("open_framebuffer");
  g_log.write(line.str("device", device));
  if (standin::env_flag("directdraw", "FAIL_INSTANCE")) return nullptr;
  const long long w = standin::env_number("directdraw", "WIDTH", 1280);
  const long long h = standin::env_number("directdraw", "HEIGHT", 720);
  ts_zqapi_directdraw *s = make_surface(nullptr, 0, 32, def_zqapi_pixel_argb8888, -1, static_cast<int>(w),
                                        static_cast<int>(h), event);
  if (s != nullptr && device != nullptr && std::strncmp(device, "fakefb:", 7) == 0) of(s)->fakefb = device + 7;
  return s;
}

ts_zqapi_directdraw *close_surface(ts_zqapi_directdraw *s) {
  standin::json_line line("close");
  g_log.write(line);
  if (s == nullptr) return nullptr;
  surface *sf = of(s);
  if (!sf->fakefb.empty()) {
    const int fd = ::open(sf->fakefb.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::vector<unsigned char> header(4096, 0);
      const int n = std::snprintf(reinterpret_cast<char *>(header.data()), header.size(), "fakefb %ld %ld %ld %ld 0x%08lx\n",
                                  static_cast<long>(s->width), static_cast<long>(s->height), static_cast<long>(s->bits_per_pixel),
                                  static_cast<long>(s->line_length), static_cast<unsigned long>(s->pixel_format));
      (void)n;
      if (standin::write_all(fd, header.data(), header.size())) {
        standin::write_all(fd, s->pixels, static_cast<std::size_t>(s->size));
      }
      ::close(fd);
    }
  }
  delete sf;
  return nullptr;
}

}  // namespace

ZQAPI_PLUGIN_EXPORT ts_zqapi_directdraw *zqplugin_directdraw_open(void *buffer, t_zqapi_uint size, t_zqapi_int bpp,
                                                                  t_zqapi_uint format, t_zqapi_int line_length,
                                                                  t_zqapi_int width, t_zqapi_int height,
                                                                  t_zqapi_directdraw_event event) {
  return open_surface(buffer, size, bpp, format, line_length, width, height, event);
}
ZQAPI_PLUGIN_EXPORT ts_zqapi_directdraw *zqplugin_directdraw_close(ts_zqapi_directdraw *s) { return close_surface(s); }
ZQAPI_PLUGIN_EXPORT ts_zqapi_directdraw *zqplugin_directdraw_open_framebuffer(const char *device,
                                                                              t_zqapi_directdraw_event event) {
  return open_framebuffer(device, event);
}

ZQAPI_PLUGIN_NAME_TABLE(p_zqapi_name_table_directdraw) = {
    "zqplugin_directdraw_open", "zqplugin_directdraw_close", "zqplugin_directdraw_open_framebuffer", nullptr};
STANDIN_HANDLERS(directdraw, g_log)
