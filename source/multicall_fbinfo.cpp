/*
 * Entry point for fbinfo: ignores its arguments and returns corvex_not_available's result.
 */
#include "source/multicall.h"

int corvex_multicall_fbinfo_main(int, char **) { return corvex_not_available("fbinfo"); }
