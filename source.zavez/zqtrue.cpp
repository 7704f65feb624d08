/*
 * Ignores its arguments and returns 0, the success status.
 */
#include "source.zavez/applets.h"

int zqtrue_main(int, char **) { return 0; }
