// Multi-call bodies kept in the corvex library; the applets of the same
// names only forward to them.
#pragma once

int corvex_multicall_base64_main(int argc, char **argv);
int corvex_multicall_cpuusage_main(int argc, char **argv);
int corvex_multicall_crc_main(int argc, char **argv);
int corvex_multicall_dump_main(int argc, char **argv);
int corvex_multicall_fbclear_main(int argc, char **argv);
int corvex_multicall_fbclock_main(int argc, char **argv);
int corvex_multicall_fbcolorbar_main(int argc, char **argv);
int corvex_multicall_fbinfo_main(int argc, char **argv);
int corvex_multicall_fbruler_main(int argc, char **argv);
int corvex_multicall_ifconfig_main(int argc, char **argv);
int corvex_multicall_md5_main(int argc, char **argv);
int corvex_multicall_poweroff_main(int argc, char **argv);
int corvex_multicall_ps_main(int argc, char **argv);
int corvex_multicall_reboot_main(int argc, char **argv);
int corvex_multicall_telnetd_main(int argc, char **argv);
int corvex_multicall_uptime_main(int argc, char **argv);

// Body of an applet this build does not carry: says so and fails.
int corvex_not_available(const char *name);
