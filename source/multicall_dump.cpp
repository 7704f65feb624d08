#include "source/multicall.h"

int corvex_multicall_dump_main(int, char **) { return corvex_not_available("dump"); }
