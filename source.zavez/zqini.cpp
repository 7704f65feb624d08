#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqini_main(int, char **) { return corvex_not_available("ini"); }
