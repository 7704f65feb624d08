// The fixture of the RTSP and HTTP client tests: console and reports
// captured, and a session that hears nothing gives up after 400 ms (the
// program's own idle time restored afterwards).
#pragma once
#include "source.zqapi/stream_isma.h"
#include "tests/support/stream_test_util.h"

namespace stream_test {

class short_idle : public captured {
 protected:
  void SetUp() override {
    captured::SetUp();
    saved_idle_ = g_zqapi_stream_isma_idle_ms;
    g_zqapi_stream_isma_idle_ms = 400;
  }
  void TearDown() override {
    g_zqapi_stream_isma_idle_ms = saved_idle_;
    captured::TearDown();
  }

 private:
  t_zqapi_int saved_idle_ = 0;
};

}  // namespace stream_test
