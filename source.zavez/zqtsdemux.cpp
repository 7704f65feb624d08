#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqtsdemux_main(int, char **) { return corvex_not_available("tsdemux"); }
