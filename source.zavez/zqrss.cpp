/*
 * Reports rss as not available and returns what corvex_not_available gives.
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqrss_main(int, char **) { return corvex_not_available("rss"); }
