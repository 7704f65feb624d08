/*
 * Answers the version applet with whatever corvex_not_available returns for the name "version".
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqversion_main(int, char **) { return corvex_not_available("version"); }
