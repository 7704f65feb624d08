#pragma once

int zavez_main(int argc, char **argv);
int zavez_top_main(int argc, char **argv);
// Makes DIR/<name> and DIR/zq<name> links to this executable for every applet.
int zavez_install_links(const char *directory);
