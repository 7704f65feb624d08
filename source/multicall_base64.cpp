#include "source/multicall.h"

int corvex_multicall_base64_main(int, char **) { return corvex_not_available("base64"); }
