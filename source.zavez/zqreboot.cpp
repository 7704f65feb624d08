/*
 * Hands its arguments to the multicall reboot entry and returns its status.
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqreboot_main(int argc, char **argv) { return corvex_multicall_reboot_main(argc, argv); }
