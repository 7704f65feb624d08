/*
 * Forwards its arguments to the multicall fbclear entry point and returns its status.
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqfbclear_main(int argc, char **argv) { return corvex_multicall_fbclear_main(argc, argv); }
