/*
 * Ignores its arguments and always returns exit status 1, which is the result.
 */
#include "source.zavez/applets.h"

int zqfalse_main(int, char **) { return 1; }
