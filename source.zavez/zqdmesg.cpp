/*
 * Ignores its arguments and returns what corvex_not_available gives for "dmesg".
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqdmesg_main(int, char **) { return corvex_not_available("dmesg"); }
