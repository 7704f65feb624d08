/*
 * Entry point for poweroff: ignores its arguments and returns corvex_not_available's result.
 */
#include "source/multicall.h"

int corvex_multicall_poweroff_main(int, char **) { return corvex_not_available("poweroff"); }
