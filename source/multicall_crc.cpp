#include "source/multicall.h"

int corvex_multicall_crc_main(int, char **) { return corvex_not_available("crc"); }
