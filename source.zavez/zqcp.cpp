#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqcp_main(int, char **) { return corvex_not_available("cp"); }
