#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqterminal_size_main(int, char **) { return corvex_not_available("terminal_size"); }
