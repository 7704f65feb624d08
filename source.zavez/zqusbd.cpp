/*
 * Answers the usbd applet with whatever corvex_not_available returns for the name "usbd".
 */
#include "source.zavez/applets.h"
#include "source/multicall.h"

int zqusbd_main(int, char **) { return corvex_not_available("usbd"); }
