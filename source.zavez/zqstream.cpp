#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqstream_main(int, char **) { return corvex_not_available("stream"); }
