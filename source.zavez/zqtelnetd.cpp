/*
 * Hands its arguments to the multicall telnetd entry and returns its status.
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqtelnetd_main(int argc, char **argv) { return corvex_multicall_telnetd_main(argc, argv); }
