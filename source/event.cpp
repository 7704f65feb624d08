/*
 * Runs a select-based event loop. Each base keeps a list of added events, a 4-ary deadline heap
 * for time-outs and one FIFO of ready events per priority level, all guarded by the base's mutex;
 * the loop thread releases the mutex while it waits and while it calls a handler. Each iteration
 * rebuilds the select set when it is marked dirty and waits. collect then turns descriptor
 * readiness, connection progress, signal counts and expired deadlines into result bits and queues
 * the events, and serve calls the handlers of the most urgent non-empty level. Other threads
 * change events under the same lock and wake the loop through a socketpair whose read end is
 * itself a persistent event. Connect events resolve a name, then try each address with a
 * non-blocking connect, while optional input and output buffers with watermarks decide read and
 * write interest.
 */
#include "source/event.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "source.zqapi/buffer.h"
#include "source.zqapi/exception.h"
#include "source/break.h"
#include "source/puts.h"
#include "source/resolver.h"
#include "source/select.h"
#include "source/thread.h"

namespace {

// Internal loop flag: the dispatch service keeps waiting with no events.
constexpr t_zqapi_int keep_running = 0x10000;

// Head and tail of one priority level's ready queue, linked through each event's m_active_prev and
// m_active_next; appending at the tail keeps the order of readiness within a level.
struct active_list {
  ts_corvex_event *head = nullptr;
  ts_corvex_event *tail = nullptr;
};

// One heap entry: a copy of the event's deadline and order, so that comparisons read only the
// vector, plus the event, whose m_timer_index timer_place keeps pointing at this slot.
struct timer_slot {
  t_zqapi_uint64 deadline;
  t_zqapi_uint order;
  ts_corvex_event *event;
};

}  // namespace

// State of one loop. lock guards the lists, the heap, the counts and running; the loop thread
// holds it except while it waits in select and while a handler runs.
struct ts_corvex_event_base {
  std::mutex lock;
  // Recorded while a loop runs so notify_locked can skip waking when the caller is the loop thread
  // itself, which looks at the lists again before its next wait.
  std::thread::id loop_thread;
  bool running = false;
  // exit_flag is never lowered in this file, so once raised it ends every later loop on the base
  // too; break_flag is exchanged to 0 by the loop that sees it, so it ends one loop only.
  std::atomic<t_zqapi_int> exit_flag{0};
  std::atomic<t_zqapi_int> break_flag{0};
  ts_corvex_select *select = nullptr;
  // The select set is rebuilt before a wait only when a watch set or the
  // event list changed, so a busy loop of persistent events does not pay
  // for it in every iteration.  Only the loop thread touches the set.
  bool select_dirty = true;
  // The event list, in order of adding, in two parts: events the loop looks
  // at in every iteration (a descriptor, a signal or a connection), and pure
  // time-outs, which only the deadline heap brings up.  Thousands of timers
  // then cost nothing per iteration.
  ts_corvex_event *event_head = nullptr;
  ts_corvex_event *event_tail = nullptr;
  ts_corvex_event *timeout_head = nullptr;
  ts_corvex_event *timeout_tail = nullptr;
  // Counts the events on both lists, including notify_event while it is added; the public counter
  // and the loop's end test subtract that one.
  t_zqapi_size m_event_count = 0;
  // A 4-ary min-heap of deadlines, ties broken by the order of setting.  The
  // keys sit in the heap itself, so that ordering it never reaches into the
  // events; each event knows its place, so removing one is as cheap as
  // adding it.
  std::vector<timer_slot> timers;
  // Incremented by each timer_insert, so two timers given the same deadline fire in the order they
  // were set.
  t_zqapi_uint timer_order = 0;
  t_zqapi_size m_timer_event_count = 0;
  std::vector<active_list> active;
  t_zqapi_size m_active_event_count = 0;
  // Number of priority levels and size of active. New events start at half of it (level 0 when
  // there is one level), and lower levels are served first.
  t_zqapi_int m_max_priority = 0;
  // Non-blocking socketpair: [0] is watched by notify_event, and [1] is written by wake and by the
  // signal handler.
  int notify_fd[2] = {-1, -1};
  ts_corvex_event notify_event{};
  // Raised by the first notify after the loop last drained the pair, so a burst of changes from
  // other threads writes one byte rather than one byte per change.
  std::atomic<bool> notify_pending{false};
  t_zqapi_int signal_events = 0;  // added signal events, for the signal service's wake list
  ts_corvex_resolver *resolver = nullptr;
  ts_corvex_service *dispatch_service = nullptr;
};

namespace {

// Process-wide switch for debug(), set by corvex_event_set_debug; a relaxed load is enough because
// it only decides whether to print.
std::atomic<t_zqapi_int> g_debug{0};

void debug(const char *format, ...) ZQAPI_PRINTF(1, 2);
// Formats into 256 bytes, so longer messages are cut, then writes the text to the error stream
// with the module prefix.
void debug(const char *format, ...) {
  if (g_debug.load(std::memory_order_relaxed) == 0) return;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  corvex_error_printf("corvex_event: [DEBUG] %s\n", text);
}

// Numeric form of an IPv4 or IPv6 address for debug messages; any other family prints "?".
std::string address_text(const sockaddr_storage &a) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&a)->sin_addr, text, sizeof text);
  else if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr, text, sizeof text);
  return text;
}

// ---- the signal service ------------------------------------------------------
// One handler for every signal an event waits for: it counts the arrival,
// wakes every base that has signal events through its notify pair, and then
// runs whatever handler was installed before (the foundation's signal table),
// so the break flag and the notices keep working.  Everything it touches is a
// lock-free atomic or an async-signal-safe call.

constexpr int max_signal = 65;
// Signal numbers 1..64 have a counter, saved handler and user count (index 0 is unused). At most
// 64 bases with signal events can be woken at once; wake_register fails beyond that.
constexpr int max_wake = 64;

// Arrival counters. An event compares the counter with the count it last saw, so several arrivals
// between two iterations show up as one signal result.
std::atomic<t_zqapi_uint> g_signal_count[max_signal];
std::atomic<int> g_wake_fd[max_wake];
// The disposition in place before signal_catch was installed; signal_catch chains to it, and
// signal_unregister restores it when the last user goes.
struct sigaction g_signal_previous[max_signal];
// How many added events wait on each signal: the handler is installed for the first one and
// removed after the last.
int g_signal_users[max_signal];  // guarded by g_signal_lock
std::mutex g_signal_lock;
std::once_flag g_wake_init;

void init_wake() {
  for (auto &fd : g_wake_fd) fd.store(-1);
}

// Saves and restores errno because the write and sigaction calls here may change the errno of the
// interrupted code. The wake descriptors are non-blocking, so a full pair drops the byte instead
// of stalling the handler.
void signal_catch(int signal, siginfo_t *info, void *ucontext) {
  const int saved = errno;
  if (signal > 0 && signal < max_signal) g_signal_count[signal].fetch_add(1);
  for (auto &slot : g_wake_fd) {
    const int fd = slot.load();
    if (fd < 0) continue;
    const char byte = 0;
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  if (signal > 0 && signal < max_signal) {
    struct sigaction &previous = g_signal_previous[signal];
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
      if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, ucontext);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
      previous.sa_handler(signal);
    }
    // The foundation's handler re-installs itself after the first delivery;
    // take it as the new one to chain to and stay in front.
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
        now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN) {
      struct sigaction mine {};
      mine.sa_sigaction = signal_catch;
      mine.sa_flags = SA_SIGINFO;
      sigemptyset(&mine.sa_mask);
      g_signal_previous[signal] = now;
      sigaction(signal, &mine, nullptr);
    }
  }
  errno = saved;
}

// Reference-counted: only the first registration of a signal saves the current disposition and
// installs signal_catch, and later ones just count. On failure the count is rolled back, so a
// retry installs again.
bool signal_register(int signal) {
  if (signal <= 0 || signal >= max_signal) return false;
  std::lock_guard<std::mutex> hold(g_signal_lock);
  if (g_signal_users[signal]++ > 0) return true;
  struct sigaction mine {};
  mine.sa_sigaction = signal_catch;
  mine.sa_flags = SA_SIGINFO;
  sigemptyset(&mine.sa_mask);
  struct sigaction previous {};
  if (sigaction(signal, nullptr, &previous) != 0) {
    --g_signal_users[signal];
    return false;
  }
  g_signal_previous[signal] = previous;
  if (sigaction(signal, &mine, nullptr) != 0) {
    --g_signal_users[signal];
    return false;
  }
  return true;
}

// Restores the saved disposition when the count drops to zero; a call with the count already at
// zero does nothing.
void signal_unregister(int signal) {
  if (signal <= 0 || signal >= max_signal) return;
  std::lock_guard<std::mutex> hold(g_signal_lock);
  if (g_signal_users[signal] <= 0 || --g_signal_users[signal] > 0) return;
  sigaction(signal, &g_signal_previous[signal], nullptr);
}

// Claims the first free slot by compare-exchange, so the handler, which reads the slots without
// the lock, sees either -1 or a whole descriptor. With all 64 slots taken, ZQAPI_FAIL is raised.
void wake_register(int fd) {
  std::call_once(g_wake_init, init_wake);
  for (auto &slot : g_wake_fd) {
    int expected = -1;
    if (slot.compare_exchange_strong(expected, fd)) return;
  }
  ZQAPI_FAIL("free wake slot for the signal service");
}

// Frees the slot that holds fd; a descriptor that is not present is ignored.
void wake_unregister(int fd) {
  std::call_once(g_wake_init, init_wake);
  for (auto &slot : g_wake_fd) {
    int expected = fd;
    if (slot.compare_exchange_strong(expected, -1)) return;
  }
}

// ---- lists -------------------------------------------------------------------

// Whether the loop must look at the event in every iteration.  What decides
// it does not change while the event is added.
bool looked_at(const ts_corvex_event *e) {
  // Example: a pure timer with m_fd -1 goes on the timeout list, while a signal event, whose m_fd
  // holds the signal number, goes on the event list.
  return e->m_fd >= 0 || (e->m_flags & (def_corvex_event_signal | def_corvex_event_connect)) != 0;
}

// Appends at the tail of the list looked_at picks and marks the event added. It does not test the
// added flag, so every caller checks it first, or the event would be linked twice.
void list_append(ts_corvex_event_base *b, ts_corvex_event *e) {
  ts_corvex_event *&head = looked_at(e) ? b->event_head : b->timeout_head;
  ts_corvex_event *&tail = looked_at(e) ? b->event_tail : b->timeout_tail;
  e->m_event_prev = tail;
  e->m_event_next = nullptr;
  if (tail != nullptr) tail->m_event_next = e;
  else head = e;
  tail = e;
  // Events without a descriptor to watch (timers, signals) leave the set as it is.
  if (e->m_watch != 0) b->select_dirty = true;
  e->m_flags |= def_corvex_event_added;
  ++b->m_event_count;
}

// Does nothing for an event that is not added, which lets detach_locked call it on any event.
void list_remove(ts_corvex_event_base *b, ts_corvex_event *e) {
  if ((e->m_flags & def_corvex_event_added) == 0) return;
  ts_corvex_event *&head = looked_at(e) ? b->event_head : b->timeout_head;
  ts_corvex_event *&tail = looked_at(e) ? b->event_tail : b->timeout_tail;
  if (e->m_event_prev != nullptr) e->m_event_prev->m_event_next = e->m_event_next;
  else head = e->m_event_next;
  if (e->m_event_next != nullptr) e->m_event_next->m_event_prev = e->m_event_prev;
  else tail = e->m_event_prev;
  e->m_event_prev = e->m_event_next = nullptr;
  if (e->m_watch != 0) b->select_dirty = true;
  e->m_flags &= ~def_corvex_event_added;
  --b->m_event_count;
}

// Earlier deadline first; equal deadlines in the order they were set.  The
// order counter wraps, so it is compared by difference.
bool timer_before(const timer_slot &x, const timer_slot &y) {
  // Example: x.order 0xFFFFFFFF and y.order 1 differ by 0xFFFFFFFE, which is -2 as int32, so x
  // comes first although it is numerically larger.
  if (x.deadline != y.deadline) return x.deadline < y.deadline;
  return static_cast<std::int32_t>(x.order - y.order) < 0;
}

// Four children per node: slot i has its parent at (i-1)/4 and its children at 4i+1..4i+4, which
// keeps the heap shallow when there are many timers.
constexpr t_zqapi_size timer_arity = 4;

// Every move inside the heap goes through here, so each event's m_timer_index names the slot that
// holds it.
void timer_place(ts_corvex_event_base *b, t_zqapi_size at, const timer_slot &slot) {
  b->timers[at] = slot;
  slot.event->m_timer_index = at;
}

// Holds the moving slot aside and shifts later parents down until a parent not after it is found,
// then writes the slot once.
void timer_sift_up(ts_corvex_event_base *b, t_zqapi_size at) {
  const timer_slot moving = b->timers[at];
  while (at > 0) {
    const t_zqapi_size parent = (at - 1) / timer_arity;
    if (!timer_before(moving, b->timers[parent])) break;
    timer_place(b, at, b->timers[parent]);
    at = parent;
  }
  timer_place(b, at, moving);
}

// Picks the earliest of up to four children and stops when that child is not before the moving
// slot, so an equal key stays above.
void timer_sift_down(ts_corvex_event_base *b, t_zqapi_size at) {
  const t_zqapi_size n = b->timers.size();
  const timer_slot moving = b->timers[at];
  for (;;) {
    const t_zqapi_size first = at * timer_arity + 1;
    if (first >= n) break;
    const t_zqapi_size last = std::min(first + timer_arity, n);
    t_zqapi_size child = first;
    for (t_zqapi_size c = first + 1; c < last; ++c)
      if (timer_before(b->timers[c], b->timers[child])) child = c;
    if (!timer_before(b->timers[child], moving)) break;
    timer_place(b, at, b->timers[child]);
    at = child;
  }
  timer_place(b, at, moving);
}

// Moves the last slot into the freed place, then sifts it up if it now beats its parent, else
// down; when the removed event was itself the last slot, popping is enough. Example: removing slot
// 2 of five moves slot 4 into slot 2, whose parent is slot 0.
void timer_remove(ts_corvex_event_base *b, ts_corvex_event *e) {
  if ((e->m_flags & def_corvex_event_timer) == 0) return;
  const t_zqapi_size at = e->m_timer_index;
  const timer_slot last = b->timers.back();
  b->timers.pop_back();
  if (last.event != e) {
    timer_place(b, at, last);
    if (at > 0 && timer_before(last, b->timers[(at - 1) / timer_arity])) timer_sift_up(b, at);
    else timer_sift_down(b, at);
  }
  e->m_flags &= ~def_corvex_event_timer;
  --b->m_timer_event_count;
}

// An event already on the heap is removed first, so an event has at most one deadline. The
// deadline is monotonic now plus timeout_ms. On allocation failure the event is left off the heap
// without its timer flag, and false is returned.
bool timer_insert(ts_corvex_event_base *b, ts_corvex_event *e, t_zqapi_int timeout_ms) {
  timer_remove(b, e);
  e->m_deadline = static_cast<t_zqapi_uint64>(corvex_monotonic_ms()) + static_cast<t_zqapi_uint64>(timeout_ms);
  e->m_timer_order = ++b->timer_order;
  try {
    b->timers.push_back(timer_slot{e->m_deadline, e->m_timer_order, e});
  } catch (const std::bad_alloc &) {
    corvex_error_printf("%s: [ERROR] \33[1;31mnot enough memory !\33[0m (timer heap)\n", __func__);
    return false;
  }
  timer_sift_up(b, b->timers.size() - 1);
  e->m_flags |= def_corvex_event_timer;
  ++b->m_timer_event_count;
  return true;
}

// Unlinks from the level named by m_priority; corvex_event_set_priority refuses changes while the
// event is queued, so this is the level it was appended to.
void active_remove(ts_corvex_event_base *b, ts_corvex_event *e) {
  if ((e->m_flags & def_corvex_event_active) == 0) return;
  active_list &l = b->active[static_cast<size_t>(e->m_priority)];
  if (e->m_active_prev != nullptr) e->m_active_prev->m_active_next = e->m_active_next;
  else l.head = e->m_active_next;
  if (e->m_active_next != nullptr) e->m_active_next->m_active_prev = e->m_active_prev;
  else l.tail = e->m_active_prev;
  e->m_active_prev = e->m_active_next = nullptr;
  e->m_flags &= ~def_corvex_event_active;
  --b->m_active_event_count;
}

void active_append(ts_corvex_event_base *b, ts_corvex_event *e) {
  if ((e->m_flags & def_corvex_event_active) != 0) return;
  // An m_priority outside the current levels, such as one kept across
  // corvex_event_base_init_priority with fewer levels, is moved to the middle level with a
  // warning.
  if (e->m_priority < 0 || e->m_priority >= b->m_max_priority) {
    corvex_error_printf("corvex_event: [WARNING] priority %d out of range, reset to %d\n",
                        static_cast<int>(e->m_priority), static_cast<int>(b->m_max_priority / 2));
    e->m_priority = b->m_max_priority / 2;
  }
  active_list &l = b->active[static_cast<size_t>(e->m_priority)];
  e->m_active_prev = l.tail;
  e->m_active_next = nullptr;
  if (l.tail != nullptr) l.tail->m_active_next = e;
  else l.head = e;
  l.tail = e;
  e->m_flags |= def_corvex_event_active;
  ++b->m_active_event_count;
}

// Undoes the signal part of corvex_add_event: the signal's user count drops, and when the base's
// last signal event goes, its wake descriptor leaves the handler's list.
void signal_release(ts_corvex_event_base *b, ts_corvex_event *e) {
  if (e->m_signal_registered == 0) return;
  e->m_signal_registered = 0;
  signal_unregister(e->m_fd);
  if (--b->signal_events == 0) wake_unregister(b->notify_fd[1]);
}

// Removes the event from every list; the base lock is held.
void detach_locked(ts_corvex_event_base *b, ts_corvex_event *e) {
  // Each step tests its own flag first, so calling this on an event that is only partly attached,
  // or already detached, does nothing extra.
  active_remove(b, e);
  timer_remove(b, e);
  signal_release(b, e);
  list_remove(b, e);
}

// Gives 0x1 for read and 0x2 for write, plus the except flag bit as it stands. An input buffer
// keeps read interest until it holds its watermark (0 means no limit), and an output buffer asks
// for write once it holds at least its watermark. Example: 3 bytes queued with output watermark 1
// give 0x2; with watermark 5 there is no write interest.
t_zqapi_int compute_watch(const ts_corvex_event *e) {
  if (e->m_fd_closed != 0) return 0;
  if ((e->m_flags & def_corvex_event_signal) != 0) return 0;
  if ((e->m_flags & def_corvex_event_connect) != 0 && (e->m_flags & def_corvex_event_connected) == 0)
    return (e->m_flags & def_corvex_event_connecting) != 0 ? 0x7 : 0;
  t_zqapi_int w = static_cast<t_zqapi_int>(e->m_flags & def_corvex_event_except);
  if (e->m_input != nullptr) {
    if (e->m_input_watermark == 0 || zqapi_get_buffer_size(e->m_input) < e->m_input_watermark) w |= 0x1;
  } else if ((e->m_flags & def_corvex_event_read) != 0) {
    w |= 0x1;
  }
  if ((e->m_flags & def_corvex_event_write) != 0 ||
      (e->m_output != nullptr && zqapi_get_buffer_size(e->m_output) >= e->m_output_watermark))
    w |= 0x2;
  return w;
}

// ---- waking ------------------------------------------------------------------

void wake(ts_corvex_event_base *b) {
  // Tries up to 128 times. EAGAIN means the pair is full, so the first 16 retries wait 50 µs and
  // later ones 1 ms; any other error gives up without a report.
  const char byte = 1;
  for (int attempt = 0; attempt < 128; ++attempt) {
    if (write(b->notify_fd[1], &byte, 1) == 1) return;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    // A full pipe means the loop has plenty to read already; back off a little.
    std::this_thread::sleep_for(std::chrono::microseconds(attempt < 16 ? 50 : 1000));
  }
}

// The base lock is held.
void notify_locked(ts_corvex_event_base *b) {
  // Skipped when no loop runs, because the next loop starts from the current lists anyway, and
  // when called from the loop thread, which is not inside the wait.
  if (!b->running || b->loop_thread == std::this_thread::get_id()) return;
  bool expected = false;
  if (!b->notify_pending.compare_exchange_strong(expected, true)) return;
  wake(b);
}

// Drains up to 1024 bytes, then lowers notify_pending so the next change from another thread
// writes again. Bytes still left only make the next wait return at once.
void notify_read(ts_corvex_event *, int fd, t_zqapi_int result, void *context) {
  if ((result & 0x1) == 0) return;
  auto *b = static_cast<ts_corvex_event_base *>(context);
  char bytes[1024];
  ssize_t ignored = read(fd, bytes, sizeof bytes);
  (void)ignored;
  b->notify_pending.store(false);
}

// Called by the resolver when a lookup finishes. Unlike notify_locked, it wakes whether or not a
// loop runs, so collect runs connect_step again and picks up the answer.
void resolver_done(void *context) {
  auto *b = static_cast<ts_corvex_event_base *>(context);
  std::lock_guard<std::mutex> hold(b->lock);
  b->notify_pending.store(true);
  wake(b);
}

ts_corvex_event_base *base_or_default(ts_corvex_event_base *base) {
  return base != nullptr ? base : corvex_get_default_event_base();
}

// Returns a malloc'd copy that corvex_unassign_event frees; null stays null, and a failed
// allocation also gives null.
char *copy_text(const char *text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text);
  auto *copy = static_cast<char *>(std::malloc(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

bool set_nonblocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// ---- connecting --------------------------------------------------------------

void close_own(ts_corvex_event *e) {
  // Closes the descriptor only while m_own_fd says this file created it; a descriptor passed in by
  // the caller, or handed over after connecting, is left open.
  if (e->m_own_fd != 0 && e->m_fd >= 0) {
    close(e->m_fd);
    e->m_fd = -1;
  }
  e->m_own_fd = 0;
}

// Binds each new socket before connecting. Without a bind address or port it binds the wildcard
// address with port 0, so the system picks both; SO_REUSEADDR is set only when a fixed port is
// asked for.
bool bind_local(const ts_corvex_event *e, int fd, int family) {
  const bool have_port = e->m_bind_port >= 0 && e->m_bind_port <= 65535;
  const auto port = htons(static_cast<std::uint16_t>(have_port ? e->m_bind_port : 0));
  if (have_port) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (e->m_bind_address != nullptr && *e->m_bind_address != 0 &&
        inet_pton(AF_INET, e->m_bind_address, &a.sin_addr) != 1)
      return false;
    return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = port;
  a.sin6_addr = in6addr_any;
  if (e->m_bind_address != nullptr && *e->m_bind_address != 0 &&
      inet_pton(AF_INET6, e->m_bind_address, &a.sin6_addr) != 1) {
    // An IPv4 bind address on an IPv6 socket: its mapped form.
    in_addr v4{};
    if (inet_pton(AF_INET, e->m_bind_address, &v4) != 1) return false;
    a.sin6_addr = in6_addr{};
    // Builds the IPv4-mapped form: ten zero bytes, two 0xff bytes, then the four IPv4 bytes, which
    // an IPv6 socket with V6ONLY off accepts.
    a.sin6_addr.s6_addr[10] = 0xff;
    a.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&a.sin6_addr.s6_addr[12], &v4, 4);
  }
  return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// Tries the addresses from the current one on; returns the result bits
// (0x4000 connected, 0x2000 connecting, 0x8000 all failed).
t_zqapi_uint try_connect(ts_corvex_event *e) {
  // list->next persists across calls, so a later call, after a refused connection, resumes at the
  // next address instead of the first.
  ts_corvex_event_addresses *list = e->m_addresses;
  for (; list->next < list->list.size(); ++list->next) {
    sockaddr_storage target = list->list[list->next];
    const int family = target.ss_family;
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const auto port = htons(static_cast<std::uint16_t>(e->m_resolver_port));
    if (family == AF_INET) reinterpret_cast<sockaddr_in *>(&target)->sin_port = port;
    else reinterpret_cast<sockaddr_in6 *>(&target)->sin6_port = port;
    if (e->m_fd < 0) {
      // A socket is made only when the event has none, with the family of the current address; a
      // descriptor given by the caller is reused for every address.
      const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      e->m_fd = fd;
      e->m_own_fd = 1;
      if (family == AF_INET6) {
        const int off = 0;
        // V6ONLY off lets the IPv6 socket reach IPv4-mapped addresses too.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      }
      if (!bind_local(e, fd, family)) {
        close_own(e);
        continue;
      }
    }
    // Non-blocking only around connect, so connect returns EINPROGRESS instead of holding up the
    // loop; the descriptor is back in blocking mode for the handler.
    set_nonblocking(e->m_fd, true);
    const int rc = connect(e->m_fd, reinterpret_cast<sockaddr *>(&target), length);
    const int error = errno;
    set_nonblocking(e->m_fd, false);
    debug("connect %s:%d (address %u of %u, fd=%d): %s", address_text(target).c_str(),
          static_cast<int>(e->m_resolver_port), static_cast<unsigned>(list->next + 1),
          static_cast<unsigned>(list->list.size()), e->m_fd, rc == 0 ? "connected" : std::strerror(error));
    if (rc == 0) {
      e->m_flags = (e->m_flags & ~def_corvex_event_connecting) | def_corvex_event_connected;
      e->m_own_fd = 0;  // the caller's now
      return def_corvex_event_connected;
    }
    // EINTR is treated like EINPROGRESS: the connection goes on, and its outcome is read from
    // SO_ERROR once the socket is ready.
    if (error == EINPROGRESS || error == EINTR) {
      e->m_flags |= def_corvex_event_connecting;
      return def_corvex_event_connecting;
    }
    close_own(e);
  }
  // Every address has failed: the event is marked as failed, and any socket created here is
  // closed.
  e->m_flags = (e->m_flags & ~def_corvex_event_connecting) | def_corvex_event_connect_failed;
  close_own(e);
  return def_corvex_event_connect_failed;
}

// Advances one connect event per iteration. First comes the lookup: rc 1 found, negative failed, 0
// pending, in which case the loop waits for resolver_done's wake. Then try_connect, then the
// SO_ERROR verdict once the socket is ready. Result bits for the handler gather in m_result, and
// the watch set is recomputed at the end, for example to 0x7 while connecting.
void connect_step(ts_corvex_event_base *b, ts_corvex_event *e, t_zqapi_int ready) {
  const t_zqapi_uint done = def_corvex_event_connected | def_corvex_event_connect_failed;
  if ((e->m_flags & done) != 0) return;
  if (e->m_addresses == nullptr && e->m_resolver_name != nullptr) {
    std::vector<sockaddr_storage> found;
    if (b->resolver == nullptr) b->resolver = corvex_open_resolver(def_corvex_event_resolver_keep_ms, resolver_done, b);
    const t_zqapi_int rc = corvex_resolver_lookup(b->resolver, e->m_resolver_name, found);
    if (rc != 0) debug("resolved \"%s\": %s", e->m_resolver_name, rc == 1 ? "found" : "failed");
    if (rc == 1) {
      e->m_addresses = new ts_corvex_event_addresses;
      e->m_addresses->list = std::move(found);
      e->m_result |= def_corvex_event_resolve;
    } else if (rc < 0) {
      e->m_flags |= def_corvex_event_connect_failed;
      e->m_result |= def_corvex_event_connect_failed;
      return;
    }
  }
  // With no addresses and no name to look up, nothing can be tried, so the event fails at once;
  // with a name, the lookup is still pending.
  if (e->m_addresses == nullptr) {
    if (e->m_resolver_name == nullptr) {
      e->m_flags |= def_corvex_event_connect_failed;
      e->m_result |= def_corvex_event_connect_failed;
    }
    return;
  }
  if ((e->m_flags & def_corvex_event_connecting) != 0) {
    // Still connecting and the socket was not reported ready: keep waiting.
    if (ready == 0) return;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(e->m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) {
      e->m_flags = (e->m_flags & ~def_corvex_event_connecting) | def_corvex_event_connected;
      e->m_own_fd = 0;
      e->m_result |= def_corvex_event_connected;
    } else {
      debug("connect (fd=%d) failed: %s, trying the next address", e->m_fd, std::strerror(error));
      // This address refused: the others may not.
      e->m_flags &= ~def_corvex_event_connecting;
      close_own(e);
      ++e->m_addresses->next;
      e->m_result |= try_connect(e);
    }
  } else {
    e->m_result |= try_connect(e);
  }
  e->m_watch = static_cast<std::uint8_t>(compute_watch(e));
  b->select_dirty = true;
}

// ---- the iteration -----------------------------------------------------------

bool descriptor_bad(int fd) { return fd < 0 || (fcntl(fd, F_GETFD) < 0 && errno == EBADF); }

// Puts every watched descriptor into the select set; an event whose
// descriptor cannot be watched is given 0x4 at once.  The base lock is held.
void build_select(ts_corvex_event_base *b) {
  // Clears the whole set and re-adds every looked-at event that has a descriptor and interest;
  // timeout-list events are never visited because they have no descriptor.
  if (!b->select_dirty) return;
  b->select_dirty = false;
  corvex_clear_select(b->select);
  for (ts_corvex_event *e = b->event_head; e != nullptr; e = e->m_event_next) {
    if (e->m_watch == 0 || e->m_fd < 0) continue;
    // A refused descriptor is marked closed, so later rebuilds skip it and collect keeps its
    // except result.
    if (corvex_add_select(b->select, e->m_fd, e->m_watch) != 1) {
      debug("descriptor %d cannot be watched: not watched", e->m_fd);
      e->m_fd_closed = 1;
      e->m_watch = 0;
      e->m_result |= def_corvex_event_except;
    }
  }
}

// After EBADF: find the events whose descriptor was closed under them.
void drop_closed(ts_corvex_event_base *b) {
  for (ts_corvex_event *e = b->event_head; e != nullptr; e = e->m_event_next) {
    // Only watched descriptors that fcntl reports as EBADF are dropped, so the next select runs
    // without them instead of failing again.
    if (e->m_watch == 0 || !descriptor_bad(e->m_fd)) continue;
    debug("descriptor %d was closed under its event: no longer watched", e->m_fd);
    e->m_fd_closed = 1;
    e->m_watch = 0;
    if ((e->m_flags & def_corvex_event_connecting) != 0) {
      e->m_flags = (e->m_flags & ~def_corvex_event_connecting) | def_corvex_event_connect_failed;
      e->m_own_fd = 0;
    }
    e->m_result |= def_corvex_event_except;
    b->select_dirty = true;
  }
}

// Waits on the select set.  While the process-wide break flag is up and this
// loop was not asked to stop on it, the select service refuses to wait; then
// the loop waits itself, in slices, rather than turn without end.
t_zqapi_int wait_ready(ts_corvex_event_base *b, t_zqapi_int timeout_ms, bool honour_break) {
  if (honour_break || corvex_get_global_break() == 0) return corvex_select_dispatch(b->select, timeout_ms);
  ts_corvex_select *s = b->select;
  // The timeout is capped at def_corvex_break_slice_ms, and an endless wait (-1) becomes one
  // slice, after which the loop checks again. Example: with a 100 ms slice, 250 waits 100 and -1
  // waits 100.
  const t_zqapi_int slice = timeout_ms < 0 || timeout_ms > def_corvex_break_slice_ms ? def_corvex_break_slice_ms : timeout_ms;
  fd_set *maps[3] = {nullptr, nullptr, nullptr};
  // select writes its answers over copies of the interest maps, so the interest stays intact for
  // the next wait; empty maps are passed as null.
  for (int m = 0; m < 3; ++m) {
    s->result[m] = s->interest[m];
    if (s->count[m] != 0) maps[m] = reinterpret_cast<fd_set *>(s->result[m].data());
  }
  timeval wait{slice / 1000, static_cast<suseconds_t>((slice % 1000) * 1000)};
  const int ready = select(s->highest + 1, maps[0], maps[1], maps[2], &wait);
  // On failure the result maps are zeroed so no stale bit reads as ready, and errno is restored
  // for the loop's EINTR and EBADF handling.
  if (ready < 0) {
    const int saved = errno;
    for (int m = 0; m < 3; ++m) std::fill(s->result[m].begin(), s->result[m].end(), 0U);
    errno = saved;
  }
  return ready;
}

// Skips events already queued, whose earlier result has not been served yet. For the others, the
// except bit of a descriptor found closed survives and everything else starts from 0. Readiness is
// read only after a wait that reported descriptors (waited), so a timeout or error adds no stale
// bits.
void collect(ts_corvex_event_base *b, bool waited) {
  const auto now = static_cast<t_zqapi_uint64>(corvex_monotonic_ms());
  for (ts_corvex_event *e = b->event_head; e != nullptr; e = e->m_event_next) {
    if ((e->m_flags & def_corvex_event_active) != 0) continue;
    const t_zqapi_uint carried = e->m_result & def_corvex_event_except;  // a bad descriptor, found before the wait
    e->m_result = e->m_fd_closed != 0 ? carried : 0;
    t_zqapi_int ready = 0;
    if (waited && e->m_watch != 0 && e->m_fd >= 0) {
      const t_zqapi_int r = corvex_is_select(b->select, e->m_fd, e->m_watch);
      if (r > 0) ready = r & 0x7;
    }
    // For a connect that has not finished, readiness drives connect_step instead of reaching the
    // handler as it is.
    if ((e->m_flags & def_corvex_event_connect) != 0 && (e->m_flags & def_corvex_event_connected) == 0) {
      connect_step(b, e, ready);
    } else {
      e->m_result |= static_cast<t_zqapi_uint>(ready);
    }
    if (e->m_signal_registered != 0) {
      // For a signal event, m_fd holds the signal number, so it indexes the counter directly.
      const t_zqapi_uint count = g_signal_count[e->m_fd].load();
      if (count != e->m_signal_seen) {
        e->m_signal_seen = count;
        e->m_result |= def_corvex_event_signal;
      }
    }
    if (e->m_result != 0) active_append(b, e);
  }
  // Time-outs leave the heap earliest first, so those due in the same
  // iteration are served in deadline order.  An event that has a result
  // already is served for that; a persistent one gets a fresh deadline then.
  while (!b->timers.empty() && b->timers.front().deadline <= now) {
    // timer_remove runs first, so the while condition then sees the next earliest slot, and a due
    // event leaves the heap whether or not it gets the timer result.
    ts_corvex_event *e = b->timers.front().event;
    timer_remove(b, e);
    if ((e->m_flags & def_corvex_event_active) != 0 || e->m_result != 0) continue;
    e->m_result = def_corvex_event_timer;
    active_append(b, e);
  }
}

void free_once(ts_corvex_event *e);

// Serves the most urgent non-empty level.  Takes the head of the list afresh
// after every handler, so an event a handler deleted or freed is never
// touched again.  Returns the number of handlers called.
t_zqapi_size serve(ts_corvex_event_base *b, std::unique_lock<std::mutex> &hold) {
  size_t level = 0;
  while (level < b->active.size() && b->active[level].head == nullptr) ++level;
  if (level == b->active.size()) return 0;
  t_zqapi_size served = 0;
  while (ts_corvex_event *e = b->active[level].head) {
    active_remove(b, e);
    // A persistent event stays added and, with a timeout, gets a fresh deadline counted from now
    // before its handler runs. A one-shot event is fully detached, so its handler may add it
    // again.
    if ((e->m_flags & def_corvex_event_persist) != 0) {
      if (e->m_timeout >= 0) timer_insert(b, e, e->m_timeout);
    } else {
      detach_locked(b, e);
    }
    // Everything the call needs is copied while the lock is held, because once it is released,
    // another thread or the handler itself may change or free the event.
    const t_zqapi_int result = static_cast<t_zqapi_int>(e->m_result);
    e->m_result = 0;
    // The internal notify event is not counted, so the loop-once mode ends only after a caller's
    // handler.
    if (e != &b->notify_event) ++served;
    const int fd = e->m_fd;
    t_corvex_event_handler handler = e->m_handler;
    void *context = e->m_context;
    const bool once = e->m_once != 0;
    hold.unlock();
    if (handler != nullptr) handler(e, fd, result, context);
    // Records from corvex_event_base_once are freed straight after their handler, outside the
    // lock, because corvex_unassign_event may reach corvex_del_event, which takes it.
    if (once) free_once(e);
    hold.lock();
    // A break request stops serving in the middle of a level; the events left stay queued for the
    // next loop.
    if (b->break_flag.load() != 0) break;
  }
  return served;
}

void free_once(ts_corvex_event *e) {
  corvex_unassign_event(e);
  std::free(e);
}

// Refuses an event still added or queued. Otherwise it wipes the record, keeping only m_once and
// whether it is heap memory (from the old flags or keep), and sets defaults: middle priority, no
// timeout, output watermark 1. A port out of range becomes -1 for binding and 0 for connecting.
// The handler is called before returning, with result def_corvex_event_assigned.
t_zqapi_int assign(ts_corvex_event_base *base, ts_corvex_event *e, int fd, t_zqapi_uint flags,
                   t_corvex_event_handler handler, void *context, const char *bind_address, t_zqapi_int bind_port,
                   const char *resolver_name, t_zqapi_int resolver_port, t_zqapi_uint keep) {
  if (!ZQAPI_CHECK(e != nullptr, "s_event != ((struct ts_corvex_event *)0)")) return 0;
  ts_corvex_event_base *b = base_or_default(base);
  if (b == nullptr) return 0;
  if ((e->m_flags & (def_corvex_event_added | def_corvex_event_active)) != 0) {
    ZQAPI_FAIL("s_event is already added !");
    return 0;
  }
  // A record assigned before first releases its strings, addresses, buffers and own socket, which
  // the memset would otherwise lose.
  if ((e->m_flags & def_corvex_event_assigned) != 0) corvex_unassign_event(e);
  const t_zqapi_uint allocated = (e->m_flags | keep) & def_corvex_event_allocated;
  const t_zqapi_int once = e->m_once;
  std::memset(static_cast<void *>(e), 0, sizeof *e);
  e->m_once = once;
  e->m_base = b;
  {
    std::lock_guard<std::mutex> hold(b->lock);
    e->m_priority = b->m_max_priority / 2;
  }
  e->m_timeout = -1;
  // Whether the record is ours to free is known here, never taken from the
  // caller: an embedded record marked 0x100 would be handed to free().
  e->m_flags = (flags & def_corvex_event_caller_mask & ~def_corvex_event_allocated) | def_corvex_event_assigned |
               allocated;
  e->m_fd = fd;
  e->m_handler = handler;
  e->m_context = context;
  e->m_bind_address = copy_text(bind_address);
  e->m_bind_port = bind_port >= 0 && bind_port <= 65535 ? bind_port : -1;
  e->m_resolver_name = copy_text(resolver_name);
  e->m_resolver_port = resolver_port >= 0 && resolver_port <= 65535 ? resolver_port : 0;
  e->m_output_watermark = 1;
  if (handler != nullptr) handler(e, fd, static_cast<t_zqapi_int>(def_corvex_event_assigned), context);
  return 1;
}

// The record comes from calloc and is marked allocated through keep, so corvex_free_event frees
// it; if assign fails, it is freed here.
ts_corvex_event *new_event(ts_corvex_event_base *base, int fd, t_zqapi_uint flags, t_corvex_event_handler handler,
                           void *context, const char *bind_address, t_zqapi_int bind_port, const char *resolver_name,
                           t_zqapi_int resolver_port) {
  auto *e = static_cast<ts_corvex_event *>(std::calloc(1, sizeof(ts_corvex_event)));
  if (e == nullptr) {
    corvex_error_printf("%s: [ERROR] \33[1;31mnot enough memory !\33[0m (s_event is null)\n", __func__);
    return nullptr;
  }
  if (assign(base, e, fd, flags, handler, context, bind_address, bind_port, resolver_name, resolver_port,
             def_corvex_event_allocated) == 0) {
    std::free(e);
    return nullptr;
  }
  return e;
}

// call_once runs the creation once; if it failed, every later call gets null.
std::once_flag g_default_once;
ts_corvex_event_base *g_default_base = nullptr;

// Acts only on a timer result, raising exit_flag, which ends this loop and every later one on the
// base.
void exit_handler(ts_corvex_event *, int, t_zqapi_int result, void *context) {
  if ((result & def_corvex_event_timer) == 0) return;
  static_cast<ts_corvex_event_base *>(context)->exit_flag.store(1);
}

}  // namespace

// ---- bases -----------------------------------------------------------------

ts_corvex_event_base *corvex_new_event_base() {
  // The select set and one priority level must exist before the notify event is assigned, since
  // assign reads m_max_priority; the pair must exist before that event is added. Any failure
  // closes whatever was opened and deletes the base.
  auto *b = new (std::nothrow) ts_corvex_event_base;
  if (b == nullptr) {
    corvex_error_printf("%s: [ERROR] \33[1;31mnot enough memory !\33[0m (s_base is null)\n", __func__);
    return nullptr;
  }
  auto fail = [b](const char *step) -> ts_corvex_event_base * {
    zqapi_assert_gateway(0, __FILE__, "corvex_new_event_base", __LINE__, step);
    for (int &fd : b->notify_fd)
      if (fd >= 0) close(fd);
    if (b->select != nullptr) corvex_close_select(b->select);
    delete b;
    return nullptr;
  };
  b->select = corvex_open_select();
  if (b->select == nullptr) return fail("corvex_open_select failed !");
  if (corvex_event_base_init_priority(b, 1) != 1) return fail("corvex_event_base_init_priority failed !");
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, b->notify_fd) != 0)
    return fail("corvex_socket_pipe for notify failed !");
  if (corvex_assign_event(b, &b->notify_event, b->notify_fd[0], def_corvex_event_read | def_corvex_event_persist,
                          notify_read, b) != 1)
    return fail("corvex_assign_event for notify failed !");
  // Persistent and added with no timeout (-1), it keeps the notify read end watched for the life
  // of the base.
  if (corvex_add_event(&b->notify_event, -1) != 1) return fail("corvex_add_event for notify failed !");
  return b;
}

// Stops the dispatch service first. A base whose loop still runs is refused and returned as it is.
// Events still inside are detached and lose their base pointer, and records from
// corvex_event_base_once are freed; the base itself is deleted and null returned.
ts_corvex_event_base *corvex_free_event_base(ts_corvex_event_base *b) {
  if (b == nullptr) return nullptr;
  corvex_event_base_stop_dispatch_service(b);
  {
    std::unique_lock<std::mutex> hold(b->lock);
    if (b->running) {
      ZQAPI_FAIL("s_base->m_running == 0");
      return b;
    }
    detach_locked(b, &b->notify_event);
    // Events still in the base would point at freed memory: the base's own
    // one-shot events go with it, the callers' are detached and reported.
    std::vector<ts_corvex_event *> left;
    for (ts_corvex_event *e = b->event_head; e != nullptr; e = e->m_event_next) left.push_back(e);
    for (ts_corvex_event *e = b->timeout_head; e != nullptr; e = e->m_event_next) left.push_back(e);
    // Also gathers events that sit on a level's queue without being on either list.
    for (auto &l : b->active)
      for (ts_corvex_event *e = l.head; e != nullptr; e = e->m_active_next)
        if ((e->m_flags & def_corvex_event_added) == 0) left.push_back(e);
    (void)ZQAPI_CHECK(b->m_event_count == 0, "s_base->m_event_count == ((size_t)0u)");
    (void)ZQAPI_CHECK(b->m_timer_event_count == 0, "s_base->m_timer_event_count == ((size_t)0u)");
    (void)ZQAPI_CHECK(b->m_active_event_count == 0, "s_base->m_active_event_count == ((size_t)0u)");
    for (ts_corvex_event *e : left) {
      debug("event %p (fd=%d) left in a freed base: %s", static_cast<void *>(e), e->m_fd,
            e->m_once != 0 ? "released" : "detached");
      detach_locked(b, e);
      e->m_base = nullptr;
      if (e->m_once != 0) {
        hold.unlock();
        free_once(e);
        hold.lock();
      }
    }
  }
  // notify_event is embedded in the base, so it is only unassigned here; its memory goes with the
  // base.
  corvex_unassign_event(&b->notify_event);
  if (b->resolver != nullptr) b->resolver = corvex_close_resolver(b->resolver);
  close(b->notify_fd[0]);
  close(b->notify_fd[1]);
  corvex_close_select(b->select);
  delete b;
  return nullptr;
}

ts_corvex_event_base *corvex_get_default_event_base() {
  std::call_once(g_default_once, [] { g_default_base = corvex_new_event_base(); });
  return g_default_base;
}

// Takes 1..65535 levels and replaces them all, so it is refused while any event is queued. Added
// events keep their m_priority, which active_append moves to the middle if it no longer fits.
t_zqapi_int corvex_event_base_init_priority(ts_corvex_event_base *base, t_zqapi_int levels) {
  ts_corvex_event_base *b = base_or_default(base);
  if (b == nullptr) return 0;
  if (!ZQAPI_CHECK(levels >= 1 && levels < 65536, "(levels >= 1) && (levels < 65536)")) return 0;
  std::lock_guard<std::mutex> hold(b->lock);
  if (b->m_active_event_count != 0) {
    ZQAPI_FAIL("active event to be zero !");
    return 0;
  }
  b->active.assign(static_cast<size_t>(levels), active_list{});
  b->m_max_priority = levels;
  return 1;
}

// Excludes the internal notify event, so a fresh base reports 0.
t_zqapi_size corvex_event_base_event_count(ts_corvex_event_base *base) {
  ts_corvex_event_base *b = base_or_default(base);
  std::lock_guard<std::mutex> hold(b->lock);
  const bool notify = (b->notify_event.m_flags & def_corvex_event_added) != 0;
  return b->m_event_count - (notify ? 1 : 0);
}

t_zqapi_size corvex_event_base_timer_count(ts_corvex_event_base *base) {
  ts_corvex_event_base *b = base_or_default(base);
  std::lock_guard<std::mutex> hold(b->lock);
  return b->m_timer_event_count;
}

t_zqapi_size corvex_event_base_active_count(ts_corvex_event_base *base) {
  ts_corvex_event_base *b = base_or_default(base);
  std::lock_guard<std::mutex> hold(b->lock);
  return b->m_active_event_count;
}

// ---- events ----------------------------------------------------------------

ts_corvex_event *corvex_new_event(ts_corvex_event_base *base, int fd, t_zqapi_uint flags,
                                  t_corvex_event_handler handler, void *context) {
  return new_event(base, fd, flags, handler, context, nullptr, -1, nullptr, 0);
}

t_zqapi_int corvex_assign_event(ts_corvex_event_base *base, ts_corvex_event *event, int fd, t_zqapi_uint flags,
                                t_corvex_event_handler handler, void *context) {
  return assign(base, event, fd, flags, handler, context, nullptr, -1, nullptr, 0, 0);
}

ts_corvex_event *corvex_new_event_with_resolver(ts_corvex_event_base *base, int fd, t_zqapi_uint flags,
                                                t_corvex_event_handler handler, void *context,
                                                const char *bind_address, t_zqapi_int bind_port,
                                                const char *resolver_name, t_zqapi_int resolver_port) {
  return new_event(base, fd, flags, handler, context, bind_address, bind_port, resolver_name, resolver_port);
}

t_zqapi_int corvex_assign_event_with_resolver(ts_corvex_event_base *base, ts_corvex_event *event, int fd,
                                              t_zqapi_uint flags, t_corvex_event_handler handler,
                                              void *context, const char *bind_address, t_zqapi_int bind_port,
                                              const char *resolver_name, t_zqapi_int resolver_port) {
  return assign(base, event, fd, flags, handler, context, bind_address, bind_port, resolver_name, resolver_port, 0);
}

// Also re-arms: for an event already added, only the timeout changes. An event with no descriptor,
// signal or connect and a negative timeout gets 0, so it fires on the next pass instead of never.
// Example: corvex_event_base_once(b, -1, 0, h, c, -1) runs h on the next pass with a timer result.
t_zqapi_int corvex_add_event(ts_corvex_event *e, t_zqapi_int timeout_ms) {
  if (!ZQAPI_CHECK(e != nullptr, "s_event != ((struct ts_corvex_event *)0)")) return 0;
  ts_corvex_event_base *b = e->m_base;
  if (!ZQAPI_CHECK(b != nullptr && (e->m_flags & def_corvex_event_assigned) != 0,
                   "s_event->m_base != ((struct ts_corvex_event_base *)0)"))
    return 0;
  // The loop lets go of the lock while it waits, so this never waits long.
  std::lock_guard<std::mutex> hold(b->lock);
  const bool no_descriptor = e->m_fd < 0 && (e->m_flags & (def_corvex_event_signal | def_corvex_event_connect)) == 0;
  if (timeout_ms < 0 && no_descriptor) timeout_ms = 0;
  e->m_timeout = timeout_ms < 0 ? -1 : timeout_ms;
  if ((e->m_flags & (def_corvex_event_added | def_corvex_event_active)) == 0) {
    e->m_fd_closed = 0;
    e->m_watch = static_cast<std::uint8_t>(compute_watch(e));
    // Registers the handler before listing the event, and records the current count so arrivals
    // from before the add do not fire it. The base's first signal event puts its wake descriptor
    // on the handler's list.
    if ((e->m_flags & def_corvex_event_signal) != 0 && e->m_signal_registered == 0) {
      if (!signal_register(e->m_fd)) {
        ZQAPI_FAIL("corvex_signal_register failed !");
        return 0;
      }
      e->m_signal_registered = 1;
      e->m_signal_seen = g_signal_count[e->m_fd].load();
      if (b->signal_events++ == 0) wake_register(b->notify_fd[1]);
    }
    list_append(b, e);
    // Starts the lookup at once so it runs while the loop waits; connect_step collects the answer.
    if ((e->m_flags & def_corvex_event_connect) != 0 && e->m_addresses == nullptr && e->m_resolver_name != nullptr) {
      if (b->resolver == nullptr) b->resolver = corvex_open_resolver(def_corvex_event_resolver_keep_ms, resolver_done, b);
      std::vector<sockaddr_storage> ignored;
      corvex_resolver_lookup(b->resolver, e->m_resolver_name, ignored);  // the answer is picked up by the loop
    }
  }
  // A timeout of 0 or more sets a new deadline; if the heap cannot grow, the event stays listed
  // without a timer and 0 is returned.
  if (timeout_ms >= 0 && !timer_insert(b, e, timeout_ms)) return 0;
  notify_locked(b);
  return 1;
}

t_zqapi_int corvex_del_event(ts_corvex_event *e) {
  if (!ZQAPI_CHECK(e != nullptr, "s_event != ((struct ts_corvex_event *)0)")) return 0;
  ts_corvex_event_base *b = e->m_base;
  // An event whose base was freed has already been detached, so there is nothing to do.
  if (b == nullptr) return 1;
  std::lock_guard<std::mutex> hold(b->lock);
  detach_locked(b, e);
  notify_locked(b);
  return 1;
}

// Detaches the event if needed, then releases what assign and later calls gave it: the owned
// socket, the strings, the resolved addresses and the buffers. The record itself stays;
// corvex_free_event frees it only when it is heap memory.
t_zqapi_int corvex_unassign_event(ts_corvex_event *e) {
  if (!ZQAPI_CHECK(e != nullptr, "s_event != ((struct ts_corvex_event *)0)")) return 0;
  if ((e->m_flags & (def_corvex_event_added | def_corvex_event_active | def_corvex_event_timer)) != 0)
    corvex_del_event(e);
  close_own(e);
  std::free(e->m_bind_address);
  std::free(e->m_resolver_name);
  e->m_bind_address = e->m_resolver_name = nullptr;
  delete e->m_addresses;
  e->m_addresses = nullptr;
  if (e->m_input != nullptr) e->m_input = zqapi_close_buffer(e->m_input);
  if (e->m_output != nullptr) e->m_output = zqapi_close_buffer(e->m_output);
  e->m_flags &= ~def_corvex_event_assigned;
  return 1;
}

// Reads the allocated bit first; unassign clears only the assigned bit, and the record is freed
// only if it came from new_event.
ts_corvex_event *corvex_free_event(ts_corvex_event *e) {
  if (e == nullptr) return nullptr;
  const bool allocated = (e->m_flags & def_corvex_event_allocated) != 0;
  corvex_unassign_event(e);
  if (allocated) std::free(e);
  return nullptr;
}

// Refused while queued, because active_remove relies on m_priority naming the level the event was
// queued on.
t_zqapi_int corvex_event_set_priority(ts_corvex_event *e, t_zqapi_int priority) {
  if (!ZQAPI_CHECK(e != nullptr && e->m_base != nullptr, "s_event != ((struct ts_corvex_event *)0)")) return 0;
  std::lock_guard<std::mutex> hold(e->m_base->lock);
  if ((e->m_flags & def_corvex_event_active) != 0 || priority < 0 || priority >= e->m_base->m_max_priority) return 0;
  e->m_priority = priority;
  return 1;
}

// ---- loop ------------------------------------------------------------------

t_zqapi_int corvex_event_base_loop(ts_corvex_event_base *base, t_zqapi_int flags) {
  // One loop per base at a time. loop_break ends on the global break flag, nonblock makes a single
  // pass without waiting, once ends after a pass that served a caller's handler and left nothing
  // queued, and keep_running goes on waiting with no events.
  ts_corvex_event_base *b = base_or_default(base);
  if (b == nullptr) return -1;
  std::unique_lock<std::mutex> hold(b->lock);
  if (b->running) {
    hold.unlock();
    ZQAPI_FAIL("reentrant invocation ! only one loop !");
    return -1;
  }
  b->running = true;
  b->loop_thread = std::this_thread::get_id();
  const bool honour_break = (flags & def_corvex_event_loop_break) != 0;
  t_zqapi_int rc = 0;
  for (;;) {
    if (b->exit_flag.load() != 0) break;
    if (b->break_flag.exchange(0) != 0) break;
    if (honour_break && corvex_get_global_break() != 0) {
      b->exit_flag.store(1);
      break;
    }
    // Wait time: 0 when something is queued or in nonblock mode, else until the earliest deadline
    // (capped at 0x7fffffff ms), else no limit (-1). Example: deadline 1500 and now 1200 give 300.
    t_zqapi_int wait_ms = -1;
    if (b->m_active_event_count != 0 || (flags & def_corvex_event_loop_nonblock) != 0) {
      wait_ms = 0;
    } else if (!b->timers.empty()) {
      const auto now = static_cast<t_zqapi_uint64>(corvex_monotonic_ms());
      const t_zqapi_uint64 first = b->timers.front().deadline;
      wait_ms = first <= now ? 0 : static_cast<t_zqapi_int>(std::min<t_zqapi_uint64>(first - now, 0x7fffffff));
    }
    const bool notify_added = (b->notify_event.m_flags & def_corvex_event_added) != 0;
    // Without keep_running, a base holding only its notify event and nothing queued ends the loop
    // with 0.
    if ((flags & keep_running) == 0 && b->m_event_count - (notify_added ? 1 : 0) == 0 &&
        b->m_active_event_count == 0)
      break;
    build_select(b);
    // The lock is released for the wait so other threads can add and delete events; their notify
    // wakes the wait.
    hold.unlock();
    t_zqapi_int ready = wait_ready(b, wait_ms, honour_break);
    const int error = errno;
    hold.lock();
    if (ready < 0) {
      debug("wait failed: %s", std::strerror(error));
      if (error == EINTR) {
        // A signal (or the break flag) cut the wait short: signal events are
        // due now, so the iteration goes on.
        if (honour_break && corvex_get_global_break() != 0) {
          b->exit_flag.store(1);
          break;
        }
      } else if (error == EBADF) {
        drop_closed(b);
      } else {
        ZQAPI_FAIL("corvex_select_dispatch failed !");
        rc = -1;
        break;
      }
    }
    collect(b, ready > 0);
    const t_zqapi_size served = serve(b, hold);
    if ((flags & def_corvex_event_loop_once) != 0 && served != 0 && b->m_active_event_count == 0) break;
    if ((flags & def_corvex_event_loop_nonblock) != 0) break;
    if (honour_break && corvex_get_global_break() != 0) {
      b->exit_flag.store(1);
      break;
    }
  }
  // Nothing here lowers exit_flag, so after an exit every later loop on this base ends at its
  // first check.
  b->running = false;
  b->loop_thread = std::thread::id();
  return rc;
}

t_zqapi_int corvex_event_base_dispatch(ts_corvex_event_base *base) { return corvex_event_base_loop(base, 0); }

// Ends the running loop after the handler in progress, or at its next check. Asked with no loop
// running, it ends the next loop at its start.
t_zqapi_int corvex_event_base_break_loop(ts_corvex_event_base *base) {
  ts_corvex_event_base *b = base_or_default(base);
  if (b == nullptr) return 0;
  std::lock_guard<std::mutex> hold(b->lock);
  b->break_flag.store(1);
  notify_locked(b);
  return 1;
}

// Schedules a one-shot timer on the base after timeout_ms (negative means 0); when it fires,
// exit_handler raises exit_flag. Returns 0 if the one-shot could not be set up.
t_zqapi_int corvex_event_base_exit_loop(ts_corvex_event_base *base, t_zqapi_int timeout_ms) {
  ts_corvex_event_base *b = base_or_default(base);
  if (b == nullptr) return 0;
  return corvex_event_base_once(b, -1, 0, exit_handler, b, timeout_ms < 0 ? 0 : timeout_ms);
}

t_zqapi_int corvex_event_base_get_exit(ts_corvex_event_base *base) {
  ts_corvex_event_base *b = base_or_default(base);
  return b == nullptr ? 0 : b->exit_flag.load();
}

// m_once is set before assign, which keeps it, so serve frees the record after its handler;
// persist is stripped so the event runs only once. On failure the half-built record is released
// here.
t_zqapi_int corvex_event_base_once_with_resolver(ts_corvex_event_base *base, int fd, t_zqapi_uint flags,
                                                 t_corvex_event_handler handler, void *context,
                                                 t_zqapi_int timeout_ms, const char *bind_address,
                                                 t_zqapi_int bind_port, const char *resolver_name,
                                                 t_zqapi_int resolver_port) {
  auto *e = static_cast<ts_corvex_event *>(std::calloc(1, sizeof(ts_corvex_event)));
  if (e == nullptr) {
    corvex_error_printf("%s: [ERROR] \33[1;31mnot enough memory !\33[0m (s_event is null)\n", __func__);
    return 0;
  }
  e->m_once = 1;
  if (assign(base, e, fd, flags & ~def_corvex_event_persist, handler, context, bind_address, bind_port,
             resolver_name, resolver_port, 0) != 1 ||
      corvex_add_event(e, timeout_ms) != 1) {
    corvex_unassign_event(e);
    std::free(e);
    return 0;
  }
  return 1;
}

t_zqapi_int corvex_event_base_once(ts_corvex_event_base *base, int fd, t_zqapi_uint flags,
                                   t_corvex_event_handler handler, void *context, t_zqapi_int timeout_ms) {
  return corvex_event_base_once_with_resolver(base, fd, flags, handler, context, timeout_ms, nullptr, -1, nullptr, 0);
}

// ---- the dispatch service ----------------------------------------------------

namespace {

// Runs the loop with keep_running until the service is asked to stop or exit_flag rises; a loop
// error is retried after 10 ms instead of spinning.
void dispatch_service(ts_corvex_service *service, void *argument) {
  auto *b = static_cast<ts_corvex_event_base *>(argument);
  corvex_ack_service(service);
  while (corvex_break_service(service) == 0 && b->exit_flag.load() == 0) {
    if (corvex_event_base_loop(b, keep_running) < 0) corvex_sleep_ms(10);
  }
}

// When the service is closed, a zero-delay exit timer wakes the loop and ends it, so
// dispatch_service's while condition sees exit_flag and returns.
t_zqapi_int dispatch_close_notify(ts_corvex_service *, void *context) {
  corvex_event_base_exit_loop(static_cast<ts_corvex_event_base *>(context), 0);
  return 0;
}

}  // namespace

// A service already running is kept, and 1 is returned.
t_zqapi_int corvex_event_base_start_dispatch_service(ts_corvex_event_base *base) {
  ts_corvex_event_base *b = base_or_default(base);
  if (b == nullptr) return 0;
  if (b->dispatch_service != nullptr) return 1;
  b->dispatch_service = corvex_open_service_ex("event_base_dispatch service", dispatch_service, b);
  if (b->dispatch_service == nullptr) return 0;
  corvex_set_service_close_notify(b->dispatch_service, dispatch_close_notify, b);
  return 1;
}

t_zqapi_int corvex_event_base_stop_dispatch_service(ts_corvex_event_base *base) {
  ts_corvex_event_base *b = base_or_default(base);
  if (b == nullptr || b->dispatch_service == nullptr) return 0;
  b->dispatch_service = corvex_close_service(b->dispatch_service);
  return 1;
}

// ---- buffers -----------------------------------------------------------------

namespace {

// Only the exact value def_corvex_event_input or def_corvex_event_output picks a buffer; any other
// value, both bits together included, gives null, and the calls below then return -1.
ts_zqapi_buffer **buffer_of(ts_corvex_event *e, t_zqapi_int which) {
  if (which == def_corvex_event_input) return &e->m_input;
  if (which == def_corvex_event_output) return &e->m_output;
  return nullptr;
}

// Runs `change` on the event under its base's lock and recomputes the watch set.
template <class F>
auto with_event(ts_corvex_event *e, F change) {
  // Without a base, the change runs unlocked. With one, a change in the watch set marks the select
  // set dirty and wakes the loop so it waits on the new interest. Example: pushing the first byte
  // into an output buffer with watermark 1 turns on write interest.
  if (e->m_base == nullptr) {
    auto r = change();
    e->m_watch = static_cast<std::uint8_t>(compute_watch(e));
    return r;
  }
  std::lock_guard<std::mutex> hold(e->m_base->lock);
  auto r = change();
  const t_zqapi_int watch = compute_watch(e);
  if (watch != e->m_watch) {
    e->m_watch = static_cast<std::uint8_t>(watch);
    e->m_base->select_dirty = true;
    notify_locked(e->m_base);
  }
  return r;
}

}  // namespace

// Opens each missing buffer named in which and keeps existing ones; returns 0 if any open failed,
// with the others still open.
t_zqapi_int corvex_event_enable_buffer(ts_corvex_event *e, t_zqapi_int which) {
  if (!ZQAPI_CHECK(e != nullptr, "s_event != ((struct ts_corvex_event *)0)")) return 0;
  return with_event(e, [&] {
    t_zqapi_int ok = 1;
    for (t_zqapi_int w : {def_corvex_event_input, def_corvex_event_output}) {
      if ((which & w) == 0) continue;
      ts_zqapi_buffer **slot = buffer_of(e, w);
      if (*slot == nullptr) *slot = zqapi_open_buffer();
      if (*slot == nullptr) ok = 0;
    }
    return ok;
  });
}

// Closing an input or output buffer drops the watermark rules, so interest falls back to the read
// and write flags.
t_zqapi_int corvex_event_disable_buffer(ts_corvex_event *e, t_zqapi_int which) {
  if (!ZQAPI_CHECK(e != nullptr, "s_event != ((struct ts_corvex_event *)0)")) return 0;
  return with_event(e, [&] {
    for (t_zqapi_int w : {def_corvex_event_input, def_corvex_event_output})
      if ((which & w) != 0 && *buffer_of(e, w) != nullptr) *buffer_of(e, w) = zqapi_close_buffer(*buffer_of(e, w));
    return 1;
  });
}

t_zqapi_ssize corvex_event_push_buffer(ts_corvex_event *e, t_zqapi_int which, const void *data, t_zqapi_size size) {
  if (!ZQAPI_CHECK(e != nullptr, "s_event != ((struct ts_corvex_event *)0)")) return -1;
  return with_event(e, [&]() -> t_zqapi_ssize {
    ts_zqapi_buffer **slot = buffer_of(e, which);
    if (slot == nullptr || *slot == nullptr) return -1;
    return zqapi_push_buffer(*slot, data, size);
  });
}

// args is consumed by the push, so a caller that needs it again must copy it first;
// corvex_event_push_printf builds it from its own arguments.
t_zqapi_ssize corvex_event_push_vprintf(ts_corvex_event *e, t_zqapi_int which, const char *format, va_list args) {
  if (!ZQAPI_CHECK(e != nullptr, "s_event != ((struct ts_corvex_event *)0)")) return -1;
  return with_event(e, [&]() -> t_zqapi_ssize {
    ts_zqapi_buffer **slot = buffer_of(e, which);
    if (slot == nullptr || *slot == nullptr) return -1;
    return zqapi_push_vprintf(*slot, format, args);
  });
}

t_zqapi_ssize corvex_event_push_printf(ts_corvex_event *e, t_zqapi_int which, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const t_zqapi_ssize r = corvex_event_push_vprintf(e, which, format, args);
  va_end(args);
  return r;
}

t_zqapi_ssize corvex_event_pop_buffer(ts_corvex_event *e, t_zqapi_int which, void *data, t_zqapi_size size) {
  if (!ZQAPI_CHECK(e != nullptr, "s_event != ((struct ts_corvex_event *)0)")) return -1;
  return with_event(e, [&]() -> t_zqapi_ssize {
    ts_zqapi_buffer **slot = buffer_of(e, which);
    if (slot == nullptr || *slot == nullptr) return -1;
    // Popping removes bytes, which can turn read interest back on under an input watermark, or
    // write interest off under an output one.
    return zqapi_pop_buffer_ex(*slot, data, size, 0);
  });
}

t_zqapi_ssize corvex_event_peek_buffer(ts_corvex_event *e, t_zqapi_int which, void *data, t_zqapi_size size) {
  if (!ZQAPI_CHECK(e != nullptr, "s_event != ((struct ts_corvex_event *)0)")) return -1;
  return with_event(e, [&]() -> t_zqapi_ssize {
    ts_zqapi_buffer **slot = buffer_of(e, which);
    if (slot == nullptr || *slot == nullptr) return -1;
    return zqapi_peek_buffer_ex(*slot, data, size, 0, 0);
  });
}

t_zqapi_ssize corvex_event_get_buffer_size(ts_corvex_event *e, t_zqapi_int which) {
  if (!ZQAPI_CHECK(e != nullptr, "s_event != ((struct ts_corvex_event *)0)")) return -1;
  return with_event(e, [&]() -> t_zqapi_ssize {
    ts_zqapi_buffer **slot = buffer_of(e, which);
    if (slot == nullptr || *slot == nullptr) return -1;
    return static_cast<t_zqapi_ssize>(zqapi_get_buffer_size(*slot));
  });
}

// Input watermark 0 means reading without limit; output watermark 0 makes write interest
// permanent, even with an empty buffer.
t_zqapi_int corvex_event_set_watermark(ts_corvex_event *e, t_zqapi_int which, t_zqapi_size watermark) {
  if (!ZQAPI_CHECK(e != nullptr, "s_event != ((struct ts_corvex_event *)0)")) return 0;
  return with_event(e, [&]() -> t_zqapi_int {
    if (which == def_corvex_event_input) e->m_input_watermark = watermark;
    else if (which == def_corvex_event_output) e->m_output_watermark = watermark;
    else return 0;
    return 1;
  });
}

// Returns the previous setting.
t_zqapi_int corvex_event_set_debug(t_zqapi_int on) { return g_debug.exchange(on != 0 ? 1 : 0); }

// The bits compute_watch gives for the event now, not the stored m_watch.
t_zqapi_int corvex_event_watch_set(const ts_corvex_event *e) { return e == nullptr ? 0 : compute_watch(e); }
