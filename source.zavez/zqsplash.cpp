/*
 * Runs as the fbjpeg applet, with the same arguments and the same status.
 */
#include "source.zavez/applets.h"

int zqsplash_main(int argc, char **argv) { return zqfbjpeg_main(argc, argv); }
