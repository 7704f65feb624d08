#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqtsindexer_main(int, char **) { return corvex_not_available("tsindexer"); }
