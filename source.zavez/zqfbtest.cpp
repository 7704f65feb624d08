/*
 * Ignores its arguments and returns what corvex_not_available gives for "fbtest".
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqfbtest_main(int, char **) { return corvex_not_available("fbtest"); }
