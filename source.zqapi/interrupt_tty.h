// The interrupt tty: a pseudo-terminal put between the applet and the real
// terminal, relayed by a service thread.
#pragma once
#include "source.zqapi/types.h"

struct ts_zqapi_interrupt_tty;

ts_zqapi_interrupt_tty *zqapi_open_interrupt_tty();
// Starts the relay; 1 on success.
t_zqapi_int zqapi_start_interrupt_tty(ts_zqapi_interrupt_tty *tty);
ts_zqapi_interrupt_tty *zqapi_close_interrupt_tty(ts_zqapi_interrupt_tty *tty);

// The real terminal's input while standard input is the interrupt tty's
// pseudo-terminal, else -1.  That inner terminal is nobody's controlling
// terminal, so the key reader asks the real one whether the process is in the
// foreground, and sets its modes too, so keys reach the applet one at a time.
int zqapi_interrupt_tty_outer_input();
