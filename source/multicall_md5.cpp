#include "source/multicall.h"

int corvex_multicall_md5_main(int, char **) { return corvex_not_available("md5"); }
