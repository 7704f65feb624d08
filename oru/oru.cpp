/*
 * Returns the library version text and core version handles require.
 */
#include "oru/oru.h"

const char *oru_xapi_version() { return "1"; }
int oru_xapi_get_core_version() { return 2; }
