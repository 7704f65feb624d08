/*
 * Forwards its arguments to the multicall fbcolorbar entry point and returns its status.
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqfbcolorbar_main(int argc, char **argv) { return corvex_multicall_fbcolorbar_main(argc, argv); }
