#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqmrua_channel_main(int, char **) { return corvex_not_available("mrua_channel"); }
