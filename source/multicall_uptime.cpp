/*
 * Multicall entry for uptime that only reports the command as not available.
 */
#include "source/multicall.h"

int corvex_multicall_uptime_main(int, char **) { return corvex_not_available("uptime"); }
