#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqnscinfo_main(int, char **) { return corvex_not_available("nscinfo"); }
