/*
 * Ignores its arguments and returns what corvex_not_available gives for "eject".
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqeject_main(int, char **) { return corvex_not_available("eject"); }
