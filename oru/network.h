// The platform network layer's reference-counted start: the first open makes
// the shared name-resolver cache (empty; nothing is resolved and no thread is
// started), the last close drops it.  Sessions that start the layer and the
// program start share one count.
#pragma once

int oru_xapi_open_network();
// 0 when the layer was not open (one close too many).
int oru_xapi_close_network();
int oru_xapi_network_open_count();
