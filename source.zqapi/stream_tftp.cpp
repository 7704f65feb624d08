#include "source.zqapi/exception.h"
#include "source.zqapi/stream.h"

t_zqapi_int zqapi_stream_service_tftp(ts_zqapi_stream_service *service, ts_zqapi_stream *) {
  ZQAPI_FAIL("tftp not available in this build");
  zqapi_error_stream_service(service);
  return -1;
}
