#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqudp_main(int, char **) { return corvex_not_available("udp"); }
