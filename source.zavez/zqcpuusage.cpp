/*
 * Forwards its arguments to the multicall cpuusage entry point and returns its status.
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqcpuusage_main(int argc, char **argv) { return corvex_multicall_cpuusage_main(argc, argv); }
