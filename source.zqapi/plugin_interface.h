// The calling interface between zavez and its run-time plug-ins: the entry
// tables the loader hands out, the objects the plug-ins create, and the codes
// both sides share.  Plug-ins are built against this header alone, so it stays
// free of anything but the scalar types.
//
// A handle or plug-in object is a table of machine words: position N lives at
// N * sizeof(void *), on the 32-bit box and on the 64-bit build machine alike.
// Data words are pointer-sized too, so the positions never drift.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "source.zqapi/types.h"

// Gives a definition C linkage and default visibility, so the loader can find it by its plain name
// even in a library built with hidden visibility.
#define ZQAPI_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
// Defines an exported name table: ZQAPI_PLUGIN_NAME_TABLE(p_zqapi_name_table) = {..., nullptr};
#define ZQAPI_PLUGIN_NAME_TABLE(symbol) \
  ZQAPI_PLUGIN_EXPORT const char *symbol[]; \
  const char *symbol[]

// One word of a plug-in's address table as the loader sees it.
using t_zqapi_plugin_address = void (*)(void);
// A pointer-sized plain word in a plug-in object.
using t_zqapi_plugin_word = std::intptr_t;

// plugin.cpp defines g_zqapi_version_code from this, and control command 0 is how a plug-in
// answers with its own copy.
inline constexpr t_zqapi_uint def_zqapi_plugin_version_code = 0x05000200;  // 5.0.2 build 0
// Extra dummy entries appended after the name-table ones. The size checks at the end keep every
// typed table within this count.
inline constexpr t_zqapi_int def_zqapi_plugin_spare_entries = 16;

// ---- plug-in side handlers ----------------------------------------------------
// open(handle, argument) and close(handle): 1 success, 0 failure, other values
// are reported and otherwise ignored.  control(handle, command, arguments):
// command 0 answers the version code.
using t_zqapi_plugin_open_handler = t_zqapi_int (*)(void *handle, t_zqapi_int argument);
using t_zqapi_plugin_close_handler = t_zqapi_int (*)(void *handle);
using t_zqapi_plugin_control_handler = t_zqapi_int (*)(void *handle, t_zqapi_int command, va_list args);
// Command number passed to zqapi_control_plugin, which forwards it to the plug-in's control
// handler.
inline constexpr t_zqapi_int def_zqapi_plugin_control_version = 0;

// ---- codes ----------------------------------------------------------------------
inline constexpr t_zqapi_uint def_zqapi_mrua_video_none = 0x10000000;
// Video codes go to set_video's codec, audio codes to set_audio's codec, and container codes to
// set_format.
inline constexpr t_zqapi_uint def_zqapi_mrua_video_external = 0x10000001;
inline constexpr t_zqapi_uint def_zqapi_mrua_video_mpeg2 = 0x10000200;
inline constexpr t_zqapi_uint def_zqapi_mrua_video_h264 = 0x1000040A;
inline constexpr t_zqapi_uint def_zqapi_mrua_audio_none = 0x20000000;
inline constexpr t_zqapi_uint def_zqapi_mrua_audio_external = 0x20000001;
inline constexpr t_zqapi_uint def_zqapi_mrua_audio_mpeg = 0x20000200;
inline constexpr t_zqapi_uint def_zqapi_mrua_audio_aac = 0x20000204;
inline constexpr t_zqapi_uint def_zqapi_mrua_audio_mpeg4 = 0x20000400;
inline constexpr t_zqapi_uint def_zqapi_mrua_audio_dts = 0x20001100;
inline constexpr t_zqapi_uint def_zqapi_mrua_audio_ac3 = 0x20001200;
inline constexpr t_zqapi_uint def_zqapi_mrua_container_external = 0x60000000;
inline constexpr t_zqapi_uint def_zqapi_mrua_container_raw = 0x60000001;
inline constexpr t_zqapi_uint def_zqapi_mrua_container_ps = 0x60000002;
inline constexpr t_zqapi_uint def_zqapi_mrua_container_ts = 0x60000004;
inline constexpr t_zqapi_uint def_zqapi_mrua_container_asf = 0x60000005;

// Values for the mode argument of set_trick_mode.
inline constexpr t_zqapi_int def_zqapi_mrua_trick_normal = 0;
inline constexpr t_zqapi_int def_zqapi_mrua_trick_asf = 1;
inline constexpr t_zqapi_int def_zqapi_mrua_trick_fast = 3;
inline constexpr t_zqapi_int def_zqapi_mrua_push_header_more = 2;  // push_header: send more

// Colour interface codes of the drawing surfaces (most significant component first).
inline constexpr t_zqapi_uint def_zqapi_pixel_argb8888 = 0x18485868;
// Values for a surface's pixel_format, for the format arguments of convert_color, and for
// pixel_format in the image decoders and directdraw open.
inline constexpr t_zqapi_uint def_zqapi_pixel_rgb888 = 0x00485868;
inline constexpr t_zqapi_uint def_zqapi_pixel_rgb565 = 0x00455665;

// Display connectors, in the order callers walk them.
inline constexpr const char *g_zqapi_mrua_connectors[] = {"svideo", "dvi", "lvds", "digital", "vga", "scart",
                                                          "component"};

// Unit codes the control unit plug-in is opened with.
inline constexpr t_zqapi_int def_zqapi_tcu_unit_1 = 1;
// In ts_zqapi_tcu, unit 4 pairs with the volume calls at positions 42 and 43, and unit 15 with
// those at 100 and 101.
inline constexpr t_zqapi_int def_zqapi_tcu_unit_4 = 4;
inline constexpr t_zqapi_int def_zqapi_tcu_unit_15 = 15;

// ---- raw packet descriptor of push_raw ---------------------------------------
// On the box these are fourteen 32-bit words; the payload pointer is a real
// pointer field so a 64-bit build carries it whole.  Times are split into
// low and high words to keep the 32-bit layout free of padding.
struct ts_zqapi_mrua_raw_packet {
  t_zqapi_uint stream_kind;  // 1 or 2
  t_zqapi_uint stream_id;
  // Reserved words keep the later fields at their positions.
  t_zqapi_uint reserved0;
  t_zqapi_uint size;
  // The only pointer field, placed after four 32-bit words on both builds; on a 64-bit build
  // everything after it shifts up by 4 bytes.
  const void *data;
  // zqapi_mrua_raw_set_times sets this flag to 1 together with the two time words that follow it;
  // dts_flag works the same way.
  t_zqapi_uint pts_flag;
  t_zqapi_uint pts_low;
  t_zqapi_uint pts_high;
  t_zqapi_uint dts_flag;
  t_zqapi_uint dts_low;
  t_zqapi_uint dts_high;
  // Three reserved words end the descriptor: 4 + 1 + 6 + 3 = 14 words on a 32-bit build.
  t_zqapi_uint reserved1[3];
};
static_assert(std::is_standard_layout_v<ts_zqapi_mrua_raw_packet>);
// data sits at byte 16, which is already pointer-aligned on both builds, so no padding comes
// before it.
static_assert(offsetof(ts_zqapi_mrua_raw_packet, data) == (sizeof(void *) == 4 ? 16 : 16));
// The fourteen-word size is enforced only where pointers are 4 bytes; a 64-bit build is larger.
static_assert(sizeof(void *) != 4 || sizeof(ts_zqapi_mrua_raw_packet) == 14 * 4);
// pts_flag follows data directly: at byte 20 on a 32-bit build and at byte 24 on a 64-bit one.
static_assert(offsetof(ts_zqapi_mrua_raw_packet, pts_flag) == 16 + sizeof(void *));

// Sets both flags and splits each 64-bit time into 32-bit halves; for example, pts 0x100000002
// gives pts_low 2 and pts_high 1.
inline void zqapi_mrua_raw_set_times(ts_zqapi_mrua_raw_packet *raw, t_zqapi_uint64 pts, t_zqapi_uint64 dts) {
  raw->pts_flag = 1;
  raw->pts_low = static_cast<t_zqapi_uint>(pts);
  raw->pts_high = static_cast<t_zqapi_uint>(pts >> 32);
  raw->dts_flag = 1;
  raw->dts_low = static_cast<t_zqapi_uint>(dts);
  raw->dts_high = static_cast<t_zqapi_uint>(dts >> 32);
}
// Rejoins the halves, so any value stored by zqapi_mrua_raw_set_times comes back unchanged.
inline t_zqapi_uint64 zqapi_mrua_raw_pts(const ts_zqapi_mrua_raw_packet *raw) {
  return (static_cast<t_zqapi_uint64>(raw->pts_high) << 32) | raw->pts_low;
}
inline t_zqapi_uint64 zqapi_mrua_raw_dts(const ts_zqapi_mrua_raw_packet *raw) {
  return (static_cast<t_zqapi_uint64>(raw->dts_high) << 32) | raw->dts_low;
}

// Position N of a plug-in table or object.
#define ZQAPI_PLUGIN_AT(type, field, position) \
  static_assert(offsetof(type, field) == (position) * sizeof(void *), #type "." #field " at " #position)
// Unused positions first..last (inclusive).
#define ZQAPI_PLUGIN_GAP(first, last) t_zqapi_plugin_address reserved_##first##_##last[(last) - (first) + 1]

// ---- "mrua": the decoder ---------------------------------------------------------
struct ts_zqapi_mrua;
using t_zqapi_mrua_setter = t_zqapi_int (*)(ts_zqapi_mrua *mrua, t_zqapi_int value);
using t_zqapi_mrua_string_setter = t_zqapi_int (*)(ts_zqapi_mrua *mrua, const char *value);
using t_zqapi_mrua_action = t_zqapi_int (*)(ts_zqapi_mrua *mrua);
using t_zqapi_mrua_time_getter = t_zqapi_int (*)(ts_zqapi_mrua *mrua, t_zqapi_uint64 *value);
using t_zqapi_mrua_bytes_getter = t_zqapi_uint64 (*)(ts_zqapi_mrua *mrua);

// Decoder object returned by a mrua plug-in's open. It spans 104 words, and each function takes
// the object itself as its first argument. Positions not named by a field are reserved gaps.
struct ts_zqapi_mrua {
  // alignas widens slot 0 to a full word, so the gap after it starts at position 1 on both 32-bit
  // and 64-bit builds.
  alignas(void *) t_zqapi_int debug_level;  // 0: written by the caller right after open
  // Expands to an array of ten function-pointer words covering positions 1 to 10.
  ZQAPI_PLUGIN_GAP(1, 10);
  t_zqapi_int (*set_video)(ts_zqapi_mrua *mrua, t_zqapi_uint codec, t_zqapi_int hd);  // 11
  t_zqapi_int (*set_audio)(ts_zqapi_mrua *mrua, t_zqapi_uint codec);                  // 12
  t_zqapi_mrua_setter set_bank;                                                        // 13
  t_zqapi_mrua_setter set_task;                                                        // 14
  t_zqapi_mrua_setter set_video_engine;                                                // 15
  t_zqapi_mrua_setter set_audio_engine;                                                // 16
  t_zqapi_mrua_setter set_video_decoder;                                               // 17
  t_zqapi_mrua_setter set_audio_decoder;                                               // 18
  t_zqapi_mrua_action apply;                                                           // 19: 1 = running
  t_zqapi_int (*get_screen_size)(ts_zqapi_mrua *mrua, t_zqapi_int *width, t_zqapi_int *height);  // 20
  t_zqapi_int (*set_screen_size)(ts_zqapi_mrua *mrua, t_zqapi_int width, t_zqapi_int height);    // 21
  t_zqapi_int (*get_video_window)(ts_zqapi_mrua *mrua, t_zqapi_int *x, t_zqapi_int *y, t_zqapi_int *w,
                                  t_zqapi_int *h);  // 22
  t_zqapi_int (*set_video_window)(ts_zqapi_mrua *mrua, t_zqapi_int x, t_zqapi_int y, t_zqapi_int w,
                                  t_zqapi_int h);  // 23
  t_zqapi_int (*set_source_window)(ts_zqapi_mrua *mrua, t_zqapi_int enable, t_zqapi_int x, t_zqapi_int y,
                                   t_zqapi_int w, t_zqapi_int h);                      // 24
  t_zqapi_int (*set_aspect_ratio)(ts_zqapi_mrua *mrua, t_zqapi_int x, t_zqapi_int y);  // 25
  t_zqapi_int (*get_picture)(ts_zqapi_mrua *mrua, t_zqapi_int *contrast, t_zqapi_int *saturation_cb,
                             t_zqapi_int *saturation_cr, t_zqapi_int *brightness, t_zqapi_int *hue);  // 26
  t_zqapi_int (*set_picture)(ts_zqapi_mrua *mrua, t_zqapi_int contrast, t_zqapi_int saturation_cb,
                             t_zqapi_int saturation_cr, t_zqapi_int brightness, t_zqapi_int hue);  // 27
  t_zqapi_int (*set_alpha)(ts_zqapi_mrua *mrua, t_zqapi_int alpha0, t_zqapi_int alpha1);       // 28
  t_zqapi_int (*set_volume)(ts_zqapi_mrua *mrua, t_zqapi_int channel, t_zqapi_int db);         // 29
  t_zqapi_int (*set_format)(ts_zqapi_mrua *mrua, t_zqapi_uint container);                      // 30
  t_zqapi_int (*push_raw)(ts_zqapi_mrua *mrua, const ts_zqapi_mrua_raw_packet *raw, t_zqapi_int,
                          t_zqapi_int);  // 31
  // Positions 32 to 35 are unused, which keeps push_header at 36.
  ZQAPI_PLUGIN_GAP(32, 35);
  t_zqapi_int (*push_header)(ts_zqapi_mrua *mrua, const void *data, t_zqapi_uint size);  // 36: 2 = more
  t_zqapi_int (*push)(ts_zqapi_mrua *mrua, const void *data, t_zqapi_uint size);         // 37: 1 = accepted
  // The time comes back through value, while the return stays an int.
  t_zqapi_mrua_time_getter get_stc;                                                       // 38
  t_zqapi_mrua_time_getter get_dpts;                                                      // 39
  t_zqapi_mrua_time_getter get_dts;                                                       // 40
  t_zqapi_int (*get_frame_count)(ts_zqapi_mrua *mrua, t_zqapi_uint *frames);              // 41
  t_zqapi_mrua_time_getter get_dts2;                                                      // 42
  t_zqapi_mrua_time_getter get_lpts;                                                      // 43
  t_zqapi_mrua_time_getter get_lpts2;                                                     // 44
  // Byte counters come back directly as 64-bit values rather than through a pointer.
  t_zqapi_mrua_bytes_getter get_video_bytes;                                              // 45
  t_zqapi_mrua_bytes_getter get_audio_bytes;                                              // 46
  t_zqapi_int (*wait_eos)(ts_zqapi_mrua *mrua, t_zqapi_int milliseconds);                 // 47: 1 = end
  t_zqapi_mrua_setter set_frame_rate;                                                     // 48
  t_zqapi_mrua_action set_live;                                                           // 49
  t_zqapi_mrua_setter set_prebuffer;                                                      // 50
  t_zqapi_int (*set_trick_mode)(ts_zqapi_mrua *mrua, t_zqapi_int mode, t_zqapi_int, t_zqapi_int);  // 51
  // Positions 52 to 54 are unused.
  ZQAPI_PLUGIN_GAP(52, 54);
  t_zqapi_mrua_setter set_sample_rate;                                          // 55
  const char *(*get_standard_name)(ts_zqapi_mrua *mrua, t_zqapi_int index);     // 56: null past the last
  t_zqapi_mrua_string_setter set_standard;                                      // 57
  // Position 58, between set_standard and set_nsc_file, is unused.
  ZQAPI_PLUGIN_GAP(58, 58);
  t_zqapi_mrua_string_setter set_nsc_file;                                      // 59
  t_zqapi_mrua_setter set_video_delay;                                          // 60
  t_zqapi_mrua_setter set_audio_delay;                                          // 61
  t_zqapi_mrua_setter stop_ex;                                                  // 62: 1 = black frame
  t_zqapi_mrua_setter set_ignore_packet_loss;                                   // 63
  t_zqapi_mrua_setter set_probe_stc_timeout;                                    // 64
  t_zqapi_mrua_setter set_dac;                                                  // 65
  t_zqapi_mrua_setter set_hwdemux;                                              // 66
  t_zqapi_int (*set_multi_standard)(ts_zqapi_mrua *mrua, const char *digital, const char *component,
                                    const char *analog, const char *composite);  // 67
  t_zqapi_mrua_action stop;                                                      // 68
  t_zqapi_mrua_setter set_verimatrix;                                            // 69
  t_zqapi_mrua_setter set_verimatrix_use_ini;                                    // 70
  t_zqapi_mrua_string_setter set_verimatrix_ini_path;                            // 71
  t_zqapi_mrua_string_setter set_verimatrix_company;                             // 72
  t_zqapi_mrua_string_setter set_verimatrix_server;                              // 73
  t_zqapi_mrua_setter set_verimatrix_port;                                       // 74
  t_zqapi_mrua_setter set_verimatrix_use_ipv6;                                   // 75
  t_zqapi_mrua_setter set_verimatrix_use_logging;                                // 76
  t_zqapi_mrua_setter set_verimatrix_timeout;                                    // 77
  t_zqapi_mrua_string_setter set_verimatrix_store_path;                          // 78
  t_zqapi_mrua_string_setter set_verimatrix_root_cert;                           // 79
  t_zqapi_mrua_setter set_verimatrix_error_level;                                // 80
  t_zqapi_mrua_string_setter set_verimatrix_key_server;                          // 81
  t_zqapi_mrua_time_getter get_rlpts;                                            // 82
  t_zqapi_mrua_time_getter get_rlpts2;                                           // 83
  // Position 84 is unused.
  ZQAPI_PLUGIN_GAP(84, 84);
  t_zqapi_mrua_setter set_tasks;  // 85
  // Positions 86 to 88 are unused, so get_display_signal lands at 89.
  ZQAPI_PLUGIN_GAP(86, 88);
  // connector names an output, such as those in g_zqapi_mrua_connectors; the five picture values
  // come back through the pointers.
  t_zqapi_int (*get_display_signal)(ts_zqapi_mrua *mrua, const char *connector, t_zqapi_int *contrast,
                                    t_zqapi_int *saturation_cb, t_zqapi_int *saturation_cr,
                                    t_zqapi_int *brightness, t_zqapi_int *hue);  // 89
  // Setter counterpart of position 89, taking the same five values by value.
  t_zqapi_int (*set_display_signal)(ts_zqapi_mrua *mrua, const char *connector, t_zqapi_int contrast,
                                    t_zqapi_int saturation_cb, t_zqapi_int saturation_cr,
                                    t_zqapi_int brightness, t_zqapi_int hue);  // 90
  t_zqapi_mrua_action pause;                                                   // 91
  t_zqapi_mrua_action resume;                                                  // 92
  t_zqapi_mrua_setter set_min_detect_stc_delay;                                // 93
  t_zqapi_mrua_setter set_max_detect_stc_delay;                                // 94
  t_zqapi_mrua_setter set_audio_sync_stc;                                      // 95
  t_zqapi_mrua_setter set_master;                                              // 96: 0 STC, 1 audio
  t_zqapi_mrua_setter set_video_pts_delay;                                     // 97
  t_zqapi_mrua_setter set_audio_pts_delay;                                     // 98
  t_zqapi_mrua_setter set_scaling_mode;                                        // 99
  t_zqapi_int (*set_cursor)(ts_zqapi_mrua *mrua, const void *bitmap, t_zqapi_uint size, t_zqapi_int x,
                            t_zqapi_int y, t_zqapi_int width, t_zqapi_int height);   // 100
  t_zqapi_int (*move_cursor)(ts_zqapi_mrua *mrua, t_zqapi_int x, t_zqapi_int y);   // 101
  t_zqapi_int (*set_decoder_mode)(ts_zqapi_mrua *mrua, t_zqapi_uint code);          // 102
  // Position 103 is the last one; the size check below allows nothing after it.
  t_zqapi_int (*set_private_audio)(ts_zqapi_mrua *mrua, t_zqapi_int mode, t_zqapi_uint codec);  // 103
};
// Standard layout is what makes offsetof well defined in the position checks.
static_assert(std::is_standard_layout_v<ts_zqapi_mrua>);
// 104 words means positions 0 to 103 with no trailing slack, so adding or dropping a field
// anywhere fails at compile time.
static_assert(sizeof(ts_zqapi_mrua) == 104 * sizeof(void *));
// Each check pins one field to its position, so a miscounted gap fails the build instead of
// calling the wrong function.
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, set_video, 11);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, apply, 19);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, set_format, 30);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, push_raw, 31);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, push_header, 36);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, push, 37);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, get_dts2, 42);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, wait_eos, 47);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, set_trick_mode, 51);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, set_sample_rate, 55);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, set_nsc_file, 59);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, stop, 68);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, set_verimatrix_use_ini, 70);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, set_verimatrix_key_server, 81);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, get_rlpts2, 83);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, set_tasks, 85);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, get_display_signal, 89);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, pause, 91);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, set_scaling_mode, 99);
ZQAPI_PLUGIN_AT(ts_zqapi_mrua, set_private_audio, 103);

// Typed view of a mrua handle: field N is handle entry N, so the plug-in's name table must list
// open first and close second. The entries in the gaps are never called through this view.
struct ts_zqapi_plugin_mrua {
  ts_zqapi_mrua *(*open)(t_zqapi_int board);           // 0
  ts_zqapi_mrua *(*close)(ts_zqapi_mrua *mrua);        // 1: returns null
  ZQAPI_PLUGIN_GAP(2, 3);
  t_zqapi_int (*initialize)(void);                     // 4: once after the plug-in is opened
  ZQAPI_PLUGIN_GAP(5, 5);
  t_zqapi_int (*uninitialize)(void);                   // 6: once before it is closed
};
// Only these two positions are checked; open and close are first and second by declaration order.
ZQAPI_PLUGIN_AT(ts_zqapi_plugin_mrua, initialize, 4);
ZQAPI_PLUGIN_AT(ts_zqapi_plugin_mrua, uninitialize, 6);

// ---- "directdraw": on-screen drawing ---------------------------------------------
struct ts_zqapi_directdraw;
using t_zqapi_directdraw_event = t_zqapi_int (*)(ts_zqapi_directdraw *surface, t_zqapi_int event, void *data);

// Drawing surface made of pointer-sized data words at fixed positions, followed by the drawing
// functions from position 40 on.
struct ts_zqapi_directdraw {
  // Declared as a full word, so unlike ts_zqapi_mrua it needs no alignas to keep position 1 in
  // place.
  t_zqapi_plugin_word debug_level;      // 0
  // Start of the pixel memory, which is size bytes long.
  void *pixels;                         // 1
  t_zqapi_plugin_word size;             // 2: bytes of pixel memory
  t_zqapi_plugin_word bits_per_pixel;   // 3
  t_zqapi_plugin_word line_length;      // 4: bytes per line
  ZQAPI_PLUGIN_GAP(5, 11);
  t_zqapi_plugin_word pixel_format;     // 12: colour interface code
  ZQAPI_PLUGIN_GAP(13, 15);
  t_zqapi_plugin_word width;            // 16
  t_zqapi_plugin_word height;           // 17
  ZQAPI_PLUGIN_GAP(18, 23);
  t_zqapi_plugin_word text_background;  // 24: 1 fill text cells, 0 transparent
  ZQAPI_PLUGIN_GAP(25, 30);
  t_zqapi_plugin_word text_scale_x;     // 31
  t_zqapi_plugin_word text_scale_y;     // 32
  ZQAPI_PLUGIN_GAP(33, 39);
  // The destination format comes before the source format; both take the def_zqapi_pixel_ codes.
  t_zqapi_uint (*convert_color)(ts_zqapi_directdraw *surface, t_zqapi_uint to_format, t_zqapi_uint from_format,
                                t_zqapi_uint color);                     // 40
  t_zqapi_int (*clear)(ts_zqapi_directdraw *surface, t_zqapi_uint color);  // 41
  ZQAPI_PLUGIN_GAP(42, 44);
  t_zqapi_int (*draw_hline)(ts_zqapi_directdraw *surface, t_zqapi_uint color, t_zqapi_int x, t_zqapi_int y,
                            t_zqapi_int length);  // 45
  ZQAPI_PLUGIN_GAP(46, 47);
  t_zqapi_int (*draw_vline)(ts_zqapi_directdraw *surface, t_zqapi_uint color, t_zqapi_int x, t_zqapi_int y,
                            t_zqapi_int length);  // 48
  ZQAPI_PLUGIN_GAP(49, 50);
  t_zqapi_int (*fill_box)(ts_zqapi_directdraw *surface, t_zqapi_uint color, t_zqapi_int x, t_zqapi_int y,
                          t_zqapi_int width, t_zqapi_int height);  // 51
  ZQAPI_PLUGIN_GAP(52, 63);
  t_zqapi_int (*draw_text)(ts_zqapi_directdraw *surface, t_zqapi_uint foreground, t_zqapi_uint background,
                           t_zqapi_int x, t_zqapi_int y, const char *text);  // 64
  ZQAPI_PLUGIN_GAP(65, 65);
  // ZQAPI_PRINTF(6, 7) names format as parameter 6 and the variable arguments as starting at 7,
  // counting surface as 1.
  t_zqapi_int (*printf_text)(ts_zqapi_directdraw *surface, t_zqapi_uint foreground, t_zqapi_uint background,
                             t_zqapi_int x, t_zqapi_int y, const char *format, ...)
      ZQAPI_PRINTF(6, 7);  // 66
  // 67: writes the surface as a binary PPM picture (the project's own addition).
  t_zqapi_int (*dump)(ts_zqapi_directdraw *surface, const char *path);
};
// No total size is asserted here; dump at 67 is the last position checked.
static_assert(std::is_standard_layout_v<ts_zqapi_directdraw>);
ZQAPI_PLUGIN_AT(ts_zqapi_directdraw, pixel_format, 12);
ZQAPI_PLUGIN_AT(ts_zqapi_directdraw, width, 16);
ZQAPI_PLUGIN_AT(ts_zqapi_directdraw, height, 17);
ZQAPI_PLUGIN_AT(ts_zqapi_directdraw, text_background, 24);
ZQAPI_PLUGIN_AT(ts_zqapi_directdraw, text_scale_x, 31);
ZQAPI_PLUGIN_AT(ts_zqapi_directdraw, text_scale_y, 32);
ZQAPI_PLUGIN_AT(ts_zqapi_directdraw, convert_color, 40);
ZQAPI_PLUGIN_AT(ts_zqapi_directdraw, clear, 41);
ZQAPI_PLUGIN_AT(ts_zqapi_directdraw, draw_hline, 45);
ZQAPI_PLUGIN_AT(ts_zqapi_directdraw, draw_vline, 48);
ZQAPI_PLUGIN_AT(ts_zqapi_directdraw, fill_box, 51);
ZQAPI_PLUGIN_AT(ts_zqapi_directdraw, draw_text, 64);
ZQAPI_PLUGIN_AT(ts_zqapi_directdraw, printf_text, 66);
ZQAPI_PLUGIN_AT(ts_zqapi_directdraw, dump, 67);

inline constexpr t_zqapi_int def_zqapi_directdraw_cell_width = 8;
inline constexpr t_zqapi_int def_zqapi_directdraw_cell_height = 16;

// Entry 0 wraps memory supplied by the caller as a surface, and entry 2 opens one on a device.
struct ts_zqapi_plugin_directdraw {
  ts_zqapi_directdraw *(*open)(void *buffer, t_zqapi_uint size, t_zqapi_int bits_per_pixel,
                               t_zqapi_uint pixel_format, t_zqapi_int line_length, t_zqapi_int width,
                               t_zqapi_int height, t_zqapi_directdraw_event event);  // 0 (line_length -1 = packed)
  ts_zqapi_directdraw *(*close)(ts_zqapi_directdraw *surface);                        // 1: returns null
  ts_zqapi_directdraw *(*open_framebuffer)(const char *device, t_zqapi_directdraw_event event);  // 2
};
// Positions 0 and 1 follow from declaration order; only open_framebuffer is checked.
ZQAPI_PLUGIN_AT(ts_zqapi_plugin_directdraw, open_framebuffer, 2);

// ---- "jpeg" and "png": image decoding ------------------------------------------------
// decode(flags, source path, pixel format, out width, out height): a pixel map
// from malloc that the caller frees, or null.
struct ts_zqapi_plugin_jpeg {
  void *(*decode)(t_zqapi_int flags, const char *source, t_zqapi_uint pixel_format, t_zqapi_int *width,
                  t_zqapi_int *height);  // 0
};
using ts_zqapi_plugin_png = ts_zqapi_plugin_jpeg;

// ---- "tcu": control unit on a serial line ----------------------------------------------
struct ts_zqapi_tcu;
using t_zqapi_tcu_action = t_zqapi_int (*)(ts_zqapi_tcu *tcu);
using t_zqapi_tcu_set_volume = t_zqapi_int (*)(ts_zqapi_tcu *tcu, t_zqapi_int channel, t_zqapi_int level);
using t_zqapi_tcu_get_volume = t_zqapi_int (*)(ts_zqapi_tcu *tcu, t_zqapi_int channel, t_zqapi_int *level);

// Control-unit object with function words at sparse positions, separated by large reserved gaps.
struct ts_zqapi_tcu {
  // Same full-word slot 0 as in ts_zqapi_mrua.
  alignas(void *) t_zqapi_int debug_level;  // 0
  ZQAPI_PLUGIN_GAP(1, 7);
  t_zqapi_tcu_action power_on;   // 8: 1 = done
  t_zqapi_tcu_action power_off;  // 9: 1 = done
  ZQAPI_PLUGIN_GAP(10, 18);
  t_zqapi_int (*get_power)(ts_zqapi_tcu *tcu, t_zqapi_int *state);  // 19: state 1 = on
  // Positions 20 to 41 are unused.
  ZQAPI_PLUGIN_GAP(20, 41);
  t_zqapi_tcu_set_volume set_volume;  // 42: unit 4
  t_zqapi_tcu_get_volume get_volume;  // 43: unit 4
  // Positions 44 to 99, fifty-six words, are unused before the unit 15 pair.
  ZQAPI_PLUGIN_GAP(44, 99);
  t_zqapi_tcu_set_volume set_volume_ex;  // 100: unit 15
  t_zqapi_tcu_get_volume get_volume_ex;  // 101: unit 15
};
// No total size check; get_volume_ex at 101 is the last position.
static_assert(std::is_standard_layout_v<ts_zqapi_tcu>);
ZQAPI_PLUGIN_AT(ts_zqapi_tcu, power_on, 8);
ZQAPI_PLUGIN_AT(ts_zqapi_tcu, get_power, 19);
ZQAPI_PLUGIN_AT(ts_zqapi_tcu, set_volume, 42);
ZQAPI_PLUGIN_AT(ts_zqapi_tcu, get_volume, 43);
ZQAPI_PLUGIN_AT(ts_zqapi_tcu, set_volume_ex, 100);
ZQAPI_PLUGIN_AT(ts_zqapi_tcu, get_volume_ex, 101);

// Typed view of a tcu handle: name-table entries 0 and 1 must be open and close. Neither position
// is checked here, but the size is checked against the spare entries below.
struct ts_zqapi_plugin_tcu {
  ts_zqapi_tcu *(*open)(t_zqapi_int unit, const char *device);  // 0
  ts_zqapi_tcu *(*close)(ts_zqapi_tcu *tcu);                    // 1: returns null
};

// ---- "verimatrix": conditional access -------------------------------------------------
struct ts_zqapi_verimatrix;
using t_zqapi_verimatrix_setter = t_zqapi_int (*)(ts_zqapi_verimatrix *client, t_zqapi_int value);
using t_zqapi_verimatrix_string_setter = t_zqapi_int (*)(ts_zqapi_verimatrix *client, const char *value);

// Client object whose settings at positions 4 to 15 follow the same order as the mrua setters at
// 70 to 81, so each client position is the matching mrua position minus 66.
struct ts_zqapi_verimatrix {
  alignas(void *) t_zqapi_int debug_level;  // 0
  // Position 1 is unused.
  ZQAPI_PLUGIN_GAP(1, 1);
  t_zqapi_int (*apply)(ts_zqapi_verimatrix *client);  // 2: 1 = ready
  // Position 3 is unused.
  ZQAPI_PLUGIN_GAP(3, 3);
  t_zqapi_verimatrix_setter set_use_ini;               // 4
  t_zqapi_verimatrix_string_setter set_ini_path;       // 5
  t_zqapi_verimatrix_string_setter set_company;        // 6
  t_zqapi_verimatrix_string_setter set_server;         // 7
  t_zqapi_verimatrix_setter set_port;                  // 8
  t_zqapi_verimatrix_setter set_use_ipv6;              // 9
  t_zqapi_verimatrix_setter set_use_logging;           // 10
  t_zqapi_verimatrix_setter set_timeout;               // 11
  t_zqapi_verimatrix_string_setter set_store_path;     // 12
  t_zqapi_verimatrix_string_setter set_root_cert;      // 13
  t_zqapi_verimatrix_setter set_error_level;           // 14
  t_zqapi_verimatrix_string_setter set_key_server;     // 15
  // 16: the project's own addition: decrypts (or encrypts, it is its own
  // inverse) bytes in place with the session's key; 1 = done.
  t_zqapi_int (*transform)(ts_zqapi_verimatrix *client, void *data, t_zqapi_uint size);
};
// transform at 16 is the last field and is checked below.
static_assert(std::is_standard_layout_v<ts_zqapi_verimatrix>);
ZQAPI_PLUGIN_AT(ts_zqapi_verimatrix, apply, 2);
ZQAPI_PLUGIN_AT(ts_zqapi_verimatrix, set_use_ini, 4);
ZQAPI_PLUGIN_AT(ts_zqapi_verimatrix, set_key_server, 15);
ZQAPI_PLUGIN_AT(ts_zqapi_verimatrix, transform, 16);

struct ts_zqapi_plugin_verimatrix {
  ts_zqapi_verimatrix *(*open)(void);                          // 0
  ts_zqapi_verimatrix *(*close)(ts_zqapi_verimatrix *client);  // 1: returns null
};

// ---- "inbr": an extra stream source ------------------------------------------------------
// Entry 2 is a stream service in the shape of a service thread function.
// Entries 0, 1 and 3 reach the same source without the stream engine.
struct ts_zqapi_inbr;
using t_zqapi_inbr_service = t_zqapi_int (*)(void *service, void *argument);

// Typed view of an inbr handle with four entries. Entry 2 has the shape of a service function and
// does not take a ts_zqapi_inbr.
struct ts_zqapi_plugin_inbr {
  ts_zqapi_inbr *(*open)(const char *url);                                    // 0
  ts_zqapi_inbr *(*close)(ts_zqapi_inbr *source);                             // 1: returns null
  t_zqapi_inbr_service service;                                               // 2
  t_zqapi_ssize (*read)(ts_zqapi_inbr *source, void *buffer, t_zqapi_size size);  // 3: 0 = end, -1 error
};
// Only position 2 is checked; entries 0, 1 and 3 follow from declaration order.
ZQAPI_PLUGIN_AT(ts_zqapi_plugin_inbr, service, 2);

// Every typed handle fits in the spare entries, so even a plug-in whose name
// table is empty gives callers dummy handlers rather than memory past the table.
static_assert(sizeof(ts_zqapi_plugin_mrua) <= def_zqapi_plugin_spare_entries * sizeof(void *));
static_assert(sizeof(ts_zqapi_plugin_directdraw) <= def_zqapi_plugin_spare_entries * sizeof(void *));
static_assert(sizeof(ts_zqapi_plugin_jpeg) <= def_zqapi_plugin_spare_entries * sizeof(void *));
static_assert(sizeof(ts_zqapi_plugin_tcu) <= def_zqapi_plugin_spare_entries * sizeof(void *));
static_assert(sizeof(ts_zqapi_plugin_verimatrix) <= def_zqapi_plugin_spare_entries * sizeof(void *));
static_assert(sizeof(ts_zqapi_plugin_inbr) <= def_zqapi_plugin_spare_entries * sizeof(void *));
