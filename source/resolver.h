// A cache of host-name lookups.  Lookups run on the cache's own worker
// thread, never on the caller's, and a completion callback lets an event loop
// wake up for the answer.  Answers are kept for a fixed time; failures are
// reported once and not kept, so the next ask tries again.
#pragma once
#include <sys/socket.h>

#include <vector>

#include "source.zqapi/types.h"

struct ts_corvex_resolver;
using t_corvex_resolver_done = void (*)(void *context);

// The system lookup the worker calls (getaddrinfo by default), replaceable so
// tests can map names to addresses of their choosing.  Returns 1 and fills
// `addresses` (port 0) or returns 0.
using t_corvex_resolver_system = t_zqapi_int (*)(const char *name, std::vector<sockaddr_storage> &addresses);
extern t_corvex_resolver_system g_corvex_resolver_system;
t_zqapi_int corvex_resolver_system_default(const char *name, std::vector<sockaddr_storage> &addresses);

ts_corvex_resolver *corvex_open_resolver(t_zqapi_int64 keep_ms, t_corvex_resolver_done done, void *context);
// Joins the worker (a lookup in progress is waited for).  Returns null.
ts_corvex_resolver *corvex_close_resolver(ts_corvex_resolver *resolver);

// 1: addresses filled (TCP, in the system's order, port 0); 0: the lookup is
// started or still running; -1: it failed (said once, then forgotten).
t_zqapi_int corvex_resolver_lookup(ts_corvex_resolver *resolver, const char *name,
                                   std::vector<sockaddr_storage> &addresses);
