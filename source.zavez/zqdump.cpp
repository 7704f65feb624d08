/*
 * Forwards its arguments to the multicall dump entry point and returns its status.
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqdump_main(int argc, char **argv) { return corvex_multicall_dump_main(argc, argv); }
