#include "source.zqapi/network.h"

#include "oru/network.h"

// The count lives in the portable layer, whose sessions start the network
// themselves.
t_zqapi_int zqapi_open_network() { return oru_xapi_open_network(); }
t_zqapi_int zqapi_close_network() { return oru_xapi_close_network(); }
t_zqapi_int zqapi_network_open_count() { return oru_xapi_network_open_count(); }
