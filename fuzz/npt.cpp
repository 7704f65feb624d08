// NPT times and ranges on arbitrary text: no crash and no overflow (UBSan),
// the formatted and the plain forms agree, and a range is well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "source.zqapi/exception.h"
#include "source.zqapi/npt.h"

namespace {
t_zqapi_int64 fixed_clock_ms() { return 1700000000123; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  g_zqapi_npt_clock_ms = fixed_clock_ms;
  const std::string text(reinterpret_cast<const char *>(data), size);
  t_zqapi_int milliseconds = -1;
  const t_zqapi_int64 seconds = zqapi_npt_string_to_time(std::string_view(text), &milliseconds);
  if (milliseconds < 0 || milliseconds > 999) std::abort();
  // The formatted form stops at a NUL byte, as C text does.
  const std::string c_text(text.c_str());
  t_zqapi_int formatted_ms = -1;
  const t_zqapi_int64 formatted = zqapi_npt_string_to_time(&formatted_ms, "%s", c_text.c_str());
  if (c_text.size() == text.size() && (formatted != seconds || formatted_ms != milliseconds)) std::abort();
  t_zqapi_int64 start = -1;
  t_zqapi_int64 end = -1;
  const t_zqapi_int found = zqapi_npt_range_string_to_time(std::string_view(text), &start, &end);
  if (found != 1 && found != -1) std::abort();
  if (found == -1 && (start != 0 || end != 0)) std::abort();
  zqapi_npt_format_thousandths(seconds);
  return 0;
}
