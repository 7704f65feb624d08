#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqftp_main(int, char **) { return corvex_not_available("cftp"); }
