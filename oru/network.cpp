/*
 * Keeps a process-wide count of network openings under a mutex: the first open makes the resolver
 * cache, the last close frees it, and a close with the count at zero returns 0 without changing
 * anything.
 */
#include "oru/network.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {
struct resolver_cache {
  std::mutex lock;
  std::map<std::string, std::vector<unsigned char>> entries;
};
std::mutex g_network_lock;
int g_network_count = 0;
std::unique_ptr<resolver_cache> g_resolver_cache;
}  // namespace

int oru_xapi_open_network() {
  std::lock_guard<std::mutex> lock(g_network_lock);
  if (g_network_count++ == 0) g_resolver_cache = std::make_unique<resolver_cache>();
  return 1;
}

int oru_xapi_close_network() {
  std::lock_guard<std::mutex> lock(g_network_lock);
  if (g_network_count <= 0) return 0;
  if (--g_network_count == 0) g_resolver_cache.reset();
  return 1;
}

int oru_xapi_network_open_count() {
  std::lock_guard<std::mutex> lock(g_network_lock);
  return g_network_count;
}
