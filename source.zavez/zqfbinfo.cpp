/*
 * Forwards its arguments to the multicall fbinfo entry point and returns its status.
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqfbinfo_main(int argc, char **argv) { return corvex_multicall_fbinfo_main(argc, argv); }
