#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqvt_main(int, char **) { return corvex_not_available("vt"); }
