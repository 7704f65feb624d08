#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqplugin_main(int, char **) { return corvex_not_available("plugin"); }
