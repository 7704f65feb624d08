// The network layer's reference-counted start: the first open makes the shared
// name-resolver cache (empty; nothing is resolved and no thread is started).
#pragma once
#include "source.zqapi/types.h"

t_zqapi_int zqapi_open_network();
t_zqapi_int zqapi_close_network();
t_zqapi_int zqapi_network_open_count();
