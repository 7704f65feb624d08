#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqasfinfo_main(int, char **) { return corvex_not_available("asfinfo"); }
