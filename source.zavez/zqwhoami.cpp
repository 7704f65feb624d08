/*
 * Answers the whoami applet with whatever corvex_not_available returns for the name "whoami".
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqwhoami_main(int, char **) { return corvex_not_available("whoami"); }
