/*
 * Process entry point that hands its arguments unchanged to zavez_top_main.
 */
#include "source.zavez/zavez.h"

int main(int argc, char **argv) { return zavez_top_main(argc, argv); }
