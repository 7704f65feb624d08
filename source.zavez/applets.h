// The applets: one list, in registration (and listing) order, that gives
// both the entry declarations and the registry table (applet_table.h).  A
// new applet is one row here and its own file.  Columns: the name (also the
// link name, with or without "zq"), the entry, and whether the usage listing
// shows it; a second name of an applet repeats its entry.
#pragma once

#define ZAVEZ_APPLETS(X) \
  X(asfcapture, zqasfcapture_main, shown)       \
  X(asfcast, zqasfcast_main, shown)             \
  X(asfheader, zqasfheader_main, shown)         \
  X(asfinfo, zqasfinfo_main, shown)             \
  X(asfdemux, zqasfinfo_main, hidden)           \
  X(base64, zqbase64_main, shown)               \
  X(crc, zqcrc_main, shown)                     \
  X(cp, zqcp_main, shown)                       \
  X(cpuusage, zqcpuusage_main, shown)           \
  X(df, zqdf_main, shown)                       \
  X(dmesg, zqdmesg_main, shown)                 \
  X(dump, zqdump_main, shown)                   \
  X(eject, zqeject_main, shown)                 \
  X(false, zqfalse_main, shown)                 \
  X(fbinfo, zqfbinfo_main, shown)               \
  X(fbclear, zqfbclear_main, shown)             \
  X(fbclock, zqfbclock_main, shown)             \
  X(fbjpeg, zqfbjpeg_main, shown)               \
  X(fbcolorbar, zqfbcolorbar_main, shown)       \
  X(fbtest, zqfbtest_main, shown)               \
  X(fbruler, zqfbruler_main, shown)             \
  X(fbdraw, zqfbdraw_main, shown)               \
  X(cftp, zqftp_main, hidden)                   \
  X(splash, zqsplash_main, shown)               \
  X(hwclock, zqhwclock_main, shown)             \
  X(ravo, zqravo_main, shown)                   \
  X(ifconfig, zqifconfig_main, shown)           \
  X(ini, zqini_main, shown)                     \
  X(md5, zqmd5_main, shown)                     \
  X(mixer, zqmixer_main, shown)                 \
  X(mntent, zqmntent_main, shown)               \
  X(mrua, zqmrua_main, shown)                   \
  X(mrua_trick, zqmrua_trick_main, shown)       \
  X(mrua_mp3, zqmrua_mp3_main, shown)           \
  X(mrua_channel, zqmrua_channel_main, shown)   \
  X(mrua_standard, zqmrua_standard_main, shown) \
  X(nscinfo, zqnscinfo_main, shown)             \
  X(plugin, zqplugin_main, shown)               \
  X(poweroff, zqpoweroff_main, shown)           \
  X(ps, zqps_main, shown)                       \
  X(psdemux, zqpsdemux_main, shown)             \
  X(rdate, zqrdate_main, shown)                 \
  X(readlink, zqreadlink_main, shown)           \
  X(reboot, zqreboot_main, shown)               \
  X(rss, zqrss_main, shown)                     \
  X(stream, zqstream_main, shown)               \
  X(telnetd, zqtelnetd_main, shown)             \
  X(terminal_size, zqterminal_size_main, shown) \
  X(test, zqtest_main, shown)                   \
  X(true, zqtrue_main, shown)                   \
  X(tscast, zqtscast_main, shown)               \
  X(tsdemux, zqtsdemux_main, shown)             \
  X(tsindexer, zqtsindexer_main, shown)         \
  X(udp, zqudp_main, shown)                     \
  X(uptime, zquptime_main, shown)               \
  X(usbd, zqusbd_main, shown)                   \
  X(version, zqversion_main, shown)             \
  X(vt, zqvt_main, shown)                       \
  X(whoami, zqwhoami_main, shown)               \
  X(dalmor, zqdalmor_main, hidden)              \
  X(tavrel, zqtavrel_main, hidden)             

#define ZAVEZ_DECLARE_APPLET(name, entry, visibility) int entry(int argc, char **argv);
ZAVEZ_APPLETS(ZAVEZ_DECLARE_APPLET)
#undef ZAVEZ_DECLARE_APPLET

// Run by the global option "update" rather than from the table; 1 = updated.
int zqupdate_main(int argc, char **argv);
// Called by the update just before the downloaded program replaces this
// process (null: nothing to do).  The entry point sets it while an
// interrupt terminal stands between the applet and the real one: its relay
// dies at the exec, so the program must get the real descriptors back.
extern void (*g_zqupdate_before_exec)();
// The product's update server (plain FTP on its default port, "kvf" on 2211).
inline constexpr const char *def_zqupdate_host = "update.zavez.net";
inline constexpr int def_zqupdate_kvf_port = 2211;
