#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqravo_main(int, char **) { return corvex_not_available("ravo"); }
