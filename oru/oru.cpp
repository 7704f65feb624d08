#include "oru/oru.h"

const char *oru_xapi_version() { return "1"; }
