#include "source/multicall.h"

int corvex_multicall_telnetd_main(int, char **) { return corvex_not_available("telnetd"); }
