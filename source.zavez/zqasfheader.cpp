#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqasfheader_main(int, char **) { return corvex_not_available("asfheader"); }
