#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqmixer_main(int, char **) { return corvex_not_available("mixer"); }
