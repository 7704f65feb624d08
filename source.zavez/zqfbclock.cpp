/*
 * Forwards its arguments to the multicall fbclock entry point and returns its status.
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqfbclock_main(int argc, char **argv) { return corvex_multicall_fbclock_main(argc, argv); }
