/*
 * Ignores its arguments and returns what corvex_not_available gives for "fbdraw".
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqfbdraw_main(int, char **) { return corvex_not_available("fbdraw"); }
