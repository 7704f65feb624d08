// The interrupt tty: a pseudo-terminal put between the applet and the real
// terminal, relayed by a service thread.
#pragma once
#include "source.zqapi/types.h"

struct ts_zqapi_interrupt_tty;

ts_zqapi_interrupt_tty *zqapi_open_interrupt_tty();
// Starts the relay; 1 on success.
t_zqapi_int zqapi_start_interrupt_tty(ts_zqapi_interrupt_tty *tty);
ts_zqapi_interrupt_tty *zqapi_close_interrupt_tty(ts_zqapi_interrupt_tty *tty);
