/*
 * Caches host-name lookups, keyed by name, in a map guarded by the resolver's mutex, with one
 * worker thread per resolver doing the system calls. A lookup call reads the name's entry. Pending
 * means ask again later, failed is returned once and erased, and done is copied out while it is
 * younger than keep_ms. A missing or expired name gets a pending entry and is queued. The worker
 * pops names, calls the replaceable system lookup with the lock released, stores the result with a
 * monotonic stamp and then calls the done callback, also without the lock.
 */
#include "source/resolver.h"

#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "source.zqapi/exception.h"
#include "source/break.h"

namespace {

enum class entry_state { pending, done, failed };

// A name's cache slot. Addresses are filled only for done, and the stamp is in corvex_monotonic_ms
// milliseconds.
struct entry {
  entry_state state = entry_state::pending;
  std::int64_t stamp = 0;  // when the answer came
  std::vector<sockaddr_storage> addresses;
};

}  // namespace

// Every field is read and written under lock. Each queued name has a pending entry, so a name is
// queued at most once at a time.
struct ts_corvex_resolver {
  std::mutex lock;
  std::condition_variable wake;
  std::map<std::string, entry> entries;
  std::deque<std::string> queue;
  bool stop = false;
  std::int64_t keep_ms = 0;
  t_corvex_resolver_done done = nullptr;
  void *context = nullptr;
  std::thread worker;
};

// Asking only for stream sockets keeps one entry per address rather than one per socket type. The
// null service leaves the port at 0. Families other than IPv4 and IPv6 are skipped, and so are
// addresses too large for sockaddr_storage. The function returns 1 only when at least one address
// was kept.
t_zqapi_int corvex_resolver_system_default(const char *name, std::vector<sockaddr_storage> &out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  out.clear();
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return 0;
  for (addrinfo *a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    out.push_back(s);
  }
  freeaddrinfo(list);
  return out.empty() ? 0 : 1;
}

t_corvex_resolver_system g_corvex_resolver_system = corvex_resolver_system_default;

namespace {

// Stop is tested before the queue, so names still queued at close are dropped. The lock is
// released around the system call, so lookup callers are not held up by a slow lookup.
void work(ts_corvex_resolver *r) {
  std::unique_lock<std::mutex> hold(r->lock);
  for (;;) {
    r->wake.wait(hold, [r] { return r->stop || !r->queue.empty(); });
    if (r->stop) return;
    const std::string name = r->queue.front();
    r->queue.pop_front();
    hold.unlock();
    std::vector<sockaddr_storage> found;
    const bool ok = g_corvex_resolver_system(name.c_str(), found) == 1;
    hold.lock();
    entry &e = r->entries[name];
    e.state = ok ? entry_state::done : entry_state::failed;
    e.stamp = corvex_monotonic_ms();
    e.addresses = std::move(found);
    // The callback runs without the lock so that it can call corvex_resolver_lookup, which takes
    // the lock, for the answer.
    if (r->done != nullptr) {
      hold.unlock();
      r->done(r->context);
      hold.lock();
    }
  }
}

}  // namespace

// The worker starts at once. With keep_ms of 0 or less, no done answer counts as fresh, so every
// later ask erases it and queues the name again.
ts_corvex_resolver *corvex_open_resolver(t_zqapi_int64 keep_ms, t_corvex_resolver_done done, void *context) {
  auto *r = new ts_corvex_resolver;
  r->keep_ms = keep_ms;
  r->done = done;
  r->context = context;
  r->worker = std::thread(work, r);
  return r;
}

// Stop is set under the lock so the worker's wait predicate sees it. The join waits for a system
// lookup or done callback that is already running.
ts_corvex_resolver *corvex_close_resolver(ts_corvex_resolver *r) {
  if (r == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> hold(r->lock);
    r->stop = true;
  }
  r->wake.notify_all();
  if (r->worker.joinable()) r->worker.join();
  delete r;
  return nullptr;
}

// With keep_ms 5000 and an answer stamped at 1000, a call at 5999 copies the addresses and returns
// 1. A call at 6000 erases the entry, queues the name again and returns 0.
t_zqapi_int corvex_resolver_lookup(ts_corvex_resolver *r, const char *name, std::vector<sockaddr_storage> &addresses) {
  if (!ZQAPI_CHECK(r != nullptr && name != nullptr, "s_resolver != ((struct ts_corvex_resolver *)0)")) return -1;
  std::lock_guard<std::mutex> hold(r->lock);
  auto it = r->entries.find(name);
  if (it != r->entries.end()) {
    entry &e = it->second;
    if (e.state == entry_state::pending) return 0;
    if (e.state == entry_state::failed) {
      r->entries.erase(it);
      return -1;
    }
    if (corvex_monotonic_ms() - e.stamp < r->keep_ms) {
      addresses = e.addresses;
      return 1;
    }
    r->entries.erase(it);
  }
  // The pending mark goes in before the name is queued, so a repeat ask while the lookup runs
  // returns 0 and does not queue it twice.
  r->entries[name].state = entry_state::pending;
  r->queue.emplace_back(name);
  r->wake.notify_one();
  return 0;
}
