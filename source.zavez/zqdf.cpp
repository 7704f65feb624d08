/*
 * Ignores its arguments and returns what corvex_not_available gives for "df".
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqdf_main(int, char **) { return corvex_not_available("df"); }
