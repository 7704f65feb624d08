#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqmrua_mp3_main(int, char **) { return corvex_not_available("mrua_mp3"); }
