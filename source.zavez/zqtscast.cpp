#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqtscast_main(int, char **) { return corvex_not_available("tscast"); }
