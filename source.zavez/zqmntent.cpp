#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqmntent_main(int, char **) { return corvex_not_available("mntent"); }
