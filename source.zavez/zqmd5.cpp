#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqmd5_main(int argc, char **argv) { return corvex_multicall_md5_main(argc, argv); }
