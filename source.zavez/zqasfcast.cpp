#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqasfcast_main(int, char **) { return corvex_not_available("asfcast"); }
