/*
 * Entry point for reboot: ignores its arguments and returns corvex_not_available's result.
 */
#include "source/multicall.h"

int corvex_multicall_reboot_main(int, char **) { return corvex_not_available("reboot"); }
