#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqifconfig_main(int argc, char **argv) { return corvex_multicall_ifconfig_main(argc, argv); }
