#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqpsdemux_main(int, char **) { return corvex_not_available("psdemux"); }
