// The applet table, in registration (and listing) order, made from the list
// in applets.h.
#pragma once
#include "source.zavez/applets.h"
#include "source.zqapi/main_context.h"

struct ts_zavez_applet {
  const char *name;
  t_zqapi_main main;
  bool hidden;
};

inline constexpr bool def_zavez_applet_shown = false;
inline constexpr bool def_zavez_applet_hidden = true;

#define ZAVEZ_APPLET_ROW(name, entry, visibility) {#name, entry, def_zavez_applet_##visibility},
inline constexpr ts_zavez_applet g_zavez_applets[] = {ZAVEZ_APPLETS(ZAVEZ_APPLET_ROW)};
#undef ZAVEZ_APPLET_ROW
