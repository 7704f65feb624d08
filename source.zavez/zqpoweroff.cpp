/*
 * Runs poweroff by handing its arguments to the multicall poweroff entry.
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqpoweroff_main(int argc, char **argv) { return corvex_multicall_poweroff_main(argc, argv); }
