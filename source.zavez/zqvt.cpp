// Prints the codes each key sends, until Ctrl-C.
#include <cctype>
#include <string>

#include "source.zavez/applets.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/vt.h"
#include "source/break.h"

int zqvt_main(int, char **) {
  ts_zqapi_vt *reader = zqapi_open_vt(0);
  if (reader == nullptr) {
    zqapi_puts("vt: [ERROR] standard input is not a terminal in the foreground\n");
    return 1;
  }
  while (corvex_get_global_break() == 0) {
    t_zqapi_size length = 0;
    // A null result means no keys came in during this read, so the loop goes back and checks the
    // break flag again without printing an empty line.
    const char *keys = zqapi_get_vt(reader, &length, 1000);
    if (keys == nullptr) continue;
    std::string line = "VT CODE=\"";
    for (t_zqapi_size i = 0; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(keys[i]);
      // ESC (27) is shown by name, because writing it raw would start an escape sequence on the
      // terminal itself.
      if (byte == 27) {
        line += "\33[1;33mESC\33[0m";
      } else if (std::isprint(byte)) {
        line += zqapi_format("\33[1;32m%c\33[0m", byte);
      } else {
        // Control bytes and bytes above 0x7E print as two hex digits, so Tab (9) shows as (09H).
        line += zqapi_format("\33[1;37m(%02XH)\33[0m", byte);
      }
    }
    line += "\"\n";
    zqapi_puts(line.c_str());
  }
  zqapi_close_vt(reader);
  zqapi_puts("End of vt.\n");
  return 0;
}
