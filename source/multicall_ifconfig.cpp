/*
 * Entry point for ifconfig: ignores its arguments and returns corvex_not_available's result.
 */
#include "source/multicall.h"

int corvex_multicall_ifconfig_main(int, char **) { return corvex_not_available("ifconfig"); }
