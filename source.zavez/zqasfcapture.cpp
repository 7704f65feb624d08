#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqasfcapture_main(int, char **) { return corvex_not_available("asfcapture"); }
