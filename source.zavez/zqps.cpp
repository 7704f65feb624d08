/*
 * Hands its arguments to the multicall ps entry and returns its status.
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqps_main(int argc, char **argv) { return corvex_multicall_ps_main(argc, argv); }
