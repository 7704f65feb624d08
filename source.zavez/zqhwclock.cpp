#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqhwclock_main(int, char **) { return corvex_not_available("hwclock"); }
