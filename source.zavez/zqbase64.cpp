/*
 * Applet entry that passes its arguments straight to the shared base64 multi-call routine.
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqbase64_main(int argc, char **argv) { return corvex_multicall_base64_main(argc, argv); }
