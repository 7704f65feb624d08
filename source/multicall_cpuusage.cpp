/*
 * Gives the cpuusage applet the shared not-available message and exit status 1.
 */
#include "source/multicall.h"

int corvex_multicall_cpuusage_main(int, char **) { return corvex_not_available("cpuusage"); }
