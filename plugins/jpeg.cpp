// Stand-in "jpeg" image plug-in: real picture size, gradient pixels.
#include "plugins/image_standin.h"

namespace {
// One call log for this plug-in, passed both to decode_image on every decode and to
// STANDIN_HANDLERS.
standin::call_log g_log("jpeg");
}

// Reads at most the file's first 64 KiB, takes the size from the JPEG markers, and returns a
// malloc'd gradient map in the asked format, or null.
ZQAPI_PLUGIN_EXPORT void *zqplugin_jpeg_decode(t_zqapi_int flags, const char *source, t_zqapi_uint format,
                                              t_zqapi_int *width, t_zqapi_int *height) {
  return standin::decode_image("jpeg", g_log, image_probe::jpeg_size, flags, source, format, width, height);
}

ZQAPI_PLUGIN_NAME_TABLE(p_zqapi_name_table_jpeg) = {"zqplugin_jpeg_decode", nullptr};
STANDIN_HANDLERS(jpeg, g_log)
