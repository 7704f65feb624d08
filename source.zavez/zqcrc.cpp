/*
 * Forwards its arguments to the multicall crc entry point and returns its status.
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqcrc_main(int argc, char **argv) { return corvex_multicall_crc_main(argc, argv); }
