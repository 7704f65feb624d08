#include "source.zqapi/interrupt_tty.h"

struct ts_zqapi_interrupt_tty {
  int unused;
};

ts_zqapi_interrupt_tty *zqapi_open_interrupt_tty() { return nullptr; }
t_zqapi_int zqapi_start_interrupt_tty(ts_zqapi_interrupt_tty *) { return 0; }
ts_zqapi_interrupt_tty *zqapi_close_interrupt_tty(ts_zqapi_interrupt_tty *) { return nullptr; }
