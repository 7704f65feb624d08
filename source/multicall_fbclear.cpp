/*
 * Entry point for fbclear: ignores its arguments and returns corvex_not_available's result.
 */
#include "source/multicall.h"

int corvex_multicall_fbclear_main(int, char **) { return corvex_not_available("fbclear"); }
