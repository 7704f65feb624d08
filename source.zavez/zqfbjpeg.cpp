/*
 * Ignores its arguments and returns what corvex_not_available gives for "fbjpeg".
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqfbjpeg_main(int, char **) { return corvex_not_available("fbjpeg"); }
