/*
 * Runs the uptime applet by passing its arguments straight to the shared multicall uptime entry
 * point.
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zquptime_main(int argc, char **argv) { return corvex_multicall_uptime_main(argc, argv); }
