#include "source.zqapi/exception.h"
#include "source.zqapi/stream.h"

t_zqapi_int zqapi_stream_wmls_start(ts_zqapi_stream *) {
  ZQAPI_FAIL("wmls not available in this build");
  return 0;
}
ts_zqapi_stream_packet *zqapi_stream_wmls_get_packet(ts_zqapi_stream *) { return nullptr; }
