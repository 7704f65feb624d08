/*
 * Forwards its arguments to the multicall fbruler entry point and returns its status.
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqfbruler_main(int argc, char **argv) { return corvex_multicall_fbruler_main(argc, argv); }
