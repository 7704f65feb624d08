// Stand-in "png" image plug-in: real picture size, gradient pixels.
#include "plugins/image_standin.h"

namespace {
// Named "png", so this log writes only when ZQSTUB_PNG_LOG holds a path.
standin::call_log g_log("png");
}

ZQAPI_PLUGIN_EXPORT void *zqplugin_png_decode(t_zqapi_int flags, const char *source, t_zqapi_uint format,
                                              t_zqapi_int *width, t_zqapi_int *height) {
  return standin::decode_image("png", g_log, image_probe::png_size, flags, source, format, width, height);
}

// Null-terminated list of the exported entry names.
ZQAPI_PLUGIN_NAME_TABLE(p_zqapi_name_table_png) = {"zqplugin_png_decode", nullptr};
// Adds open, close and control; open refuses when ZQSTUB_PNG_FAIL_OPEN is set.
STANDIN_HANDLERS(png, g_log)
