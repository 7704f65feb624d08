/*
 * Exercises the corvex event loop through its C interface: timers, descriptor and signal events,
 * priority levels, loop exits and breaks, the background dispatch service, connect events with a
 * swappable resolver, and per-event buffers. Small RAII helpers (socket_pair, listener,
 * base_holder, signal_guard, fake_resolver) own descriptors, bases and process-wide hooks and
 * release or restore them on scope exit. Handlers receive a recorder or a test-local ctx as their
 * context pointer and log what they saw, so each test checks which results arrived and in what
 * order. Where the loop runs on a second thread, the shared results are kept behind a mutex or in
 * atomics.
 */
#include "source/event.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "source.zqapi/exception.h"
#include "source/break.h"
#include "source/puts.h"
#include "source/resolver.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A connected pair of UNIX stream sockets; writing on b makes a readable, which is how the tests
// make read events fire on demand.
class socket_pair {
 public:
  socket_pair() {
    // On failure both ends are set to -1, so the destructor closes nothing and later calls see an
    // invalid descriptor.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_) != 0) fd_[0] = fd_[1] = -1;
  }
  ~socket_pair() {
    for (int fd : fd_)
      if (fd >= 0) close(fd);
  }
  int a() const { return fd_[0]; }
  int b() const { return fd_[1]; }
  // Setting fd_[0] to -1 after closing keeps the destructor from closing the same number twice,
  // which could hit a descriptor reused by then.
  void close_a() {
    close(fd_[0]);
    fd_[0] = -1;
  }
  // The default end is b, so the byte becomes readable on a, the end the tests register. ASSERT_EQ
  // in a void function only returns from send_byte; the test itself goes on.
  void send_byte(int which = 1) const {
    const char byte = 'x';
    ASSERT_EQ(write(fd_[which], &byte, 1), 1);
  }

 private:
  int fd_[2];
};

// Records every result a handler sees, except the one from the assign.
struct recorder {
  // Guards results and fds, because handlers may run on the dispatch-service or loop thread while
  // the test thread reads them through seen().
  std::mutex lock;
  std::vector<t_zqapi_int> results;
  std::vector<int> fds;
  std::atomic<int> calls{0};
  // When set, every recorded call breaks that base's loop, which lets threaded tests end a
  // dispatch after the first served event.
  ts_corvex_event_base *break_base = nullptr;  // break this loop from the handler
  // Counts the 0x80 calls made during assign; it is plain int because those calls happen on the
  // thread that creates the event.
  int assigned = 0;

  static void handle(ts_corvex_event *, int fd, t_zqapi_int result, void *context) {
    auto *r = static_cast<recorder *>(context);
    // 0x80 is the result a handler gets once while the event is being assigned; it is counted
    // apart so results holds only results from the loop.
    if (result == 0x80) {
      ++r->assigned;
      return;
    }
    {
      std::lock_guard<std::mutex> hold(r->lock);
      r->results.push_back(result);
      r->fds.push_back(fd);
    }
    ++r->calls;
    if (r->break_base != nullptr) corvex_event_base_break_loop(r->break_base);
  }
  // Returns a copy taken under the lock, so the caller can inspect it while handlers keep
  // appending.
  std::vector<t_zqapi_int> seen() {
    std::lock_guard<std::mutex> hold(lock);
    return results;
  }
};

struct base_holder {
  // Each holder creates its own base on construction and frees it on scope exit, so no two tests
  // share a base.
  ts_corvex_event_base *base = corvex_new_event_base();
  ~base_holder() { corvex_free_event_base(base); }
};

// Binds a TCP socket to an ephemeral port of 127.0.0.1; returns the port.
int bind_loopback(int fd) {
  // Zero-initialising leaves sin_port at 0, so bind lets the kernel pick a free port; getsockname
  // then reads the chosen port back into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0)
    return -1;
  // -1 above marks a failed bind or lookup; otherwise the port is converted from network to host
  // order.
  return ntohs(a.sin_port);
}

// A loopback port that refuses: bound once, then closed.
int refused_port() {
  // The socket is closed right after binding without listening, so in the common case nothing
  // accepts on that port when a test connects to it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int port = bind_loopback(fd);
  close(fd);
  return port;
}

// A TCP server bound to an ephemeral loopback port with a backlog of 8; it never accepts, yet a
// client connect completes once the kernel queues the connection.
class listener {
 public:
  listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = bind_loopback(fd_);
    listen(fd_, 8);
  }
  ~listener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs the loop until `done` or a bound of iterations/time is reached.
template <class F>
void spin_until(ts_corvex_event_base *base, F done, int max_ms = 3000) {
  // The deadline bounds the whole spin, so a condition that never becomes true ends the test after
  // max_ms instead of hanging it.
  const auto end = clock_type::now() + std::chrono::milliseconds(max_ms);
  while (!done() && clock_type::now() < end) {
    // Each pass serves at most one ready iteration without blocking; the 1 ms sleep that follows
    // keeps the spin from burning a core.
    corvex_event_base_loop(base, def_corvex_event_loop_once | def_corvex_event_loop_nonblock);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(corvex_event, assign_calls_the_handler_once_and_masks_the_flags) {
  base_holder h;
  recorder r;
  // The flags 0xFFFF ask for every bit; the check below shows the library keeps only those in
  // 0x181F and adds 0x80 and 0x100 itself to a record it allocated.
  ts_corvex_event *e = corvex_new_event(h.base, -1, 0xFFFF, recorder::handle, &r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(r.assigned, 1);
  EXPECT_EQ(e->m_flags, 0x181FU | 0x80U | 0x100U);
  // 0x100 from a caller would let corvex_free_event free an embedded record.
  ts_corvex_event embedded{};
  // An embedded record passed with 0x100 must come back with only 0x80, so freeing it returns
  // nullptr without releasing stack memory.
  ASSERT_EQ(corvex_assign_event(h.base, &embedded, -1, 0x100, nullptr, nullptr), 1);
  EXPECT_EQ(embedded.m_flags, 0x80U);
  EXPECT_EQ(corvex_free_event(&embedded), nullptr);  // ASan: no free() of the stack
  EXPECT_EQ(e->m_priority, 0);
  // A fresh event starts at priority 0 on a base without levels and with an output watermark of 1.
  EXPECT_EQ(e->m_output_watermark, 1U);
  // An added event cannot be assigned again.
  ts_corvex_event *t = corvex_new_event(h.base, -1, 0, recorder::handle, &r);
  ASSERT_EQ(corvex_add_event(t, 1000), 1);
  // Assigning an event that is already added must fail with 0 and bump the library's assert
  // counter by exactly one.
  const int asserts = g_zqapi_assert_count.load();
  EXPECT_EQ(corvex_assign_event(h.base, t, -1, 0, recorder::handle, &r), 0);
  EXPECT_EQ(g_zqapi_assert_count.load(), asserts + 1);
  corvex_free_event(t);
  corvex_free_event(e);
  // After freeing both events the base counts no events and no timers, so freeing also removes the
  // added timer t.
  EXPECT_EQ(corvex_event_base_event_count(h.base), 0U);
  EXPECT_EQ(corvex_event_base_timer_count(h.base), 0U);
}

TEST(corvex_event, an_event_without_descriptor_fires_once_with_timeout) {
  // Both an immediate timeout of 0 and no timeout (-1) make a descriptor-less event fire exactly
  // once, with result 0x20.
  for (const t_zqapi_int timeout : {0, -1}) {
    SCOPED_TRACE(timeout);
    base_holder h;
    recorder r;
    ts_corvex_event *e = corvex_new_event(h.base, -1, 0, recorder::handle, &r);
    ASSERT_EQ(corvex_add_event(e, timeout), 1);
    // Dispatch returns 0 once no events remain, which also shows the fired event was removed
    // rather than kept added.
    EXPECT_EQ(corvex_event_base_dispatch(h.base), 0);  // leaves when nothing is left
    EXPECT_EQ(r.seen(), std::vector<t_zqapi_int>{0x20});
    EXPECT_EQ(corvex_event_base_event_count(h.base), 0U);
    corvex_free_event(e);
  }
}

TEST(corvex_event, timers_fire_in_deadline_order) {
  base_holder h;
  std::vector<int> order;
  struct ctx {
    std::vector<int> *order;
    int id;
  };
  ctx c[3] = {{&order, 0}, {&order, 1}, {&order, 2}};
  // The lambda has no captures, so it converts to the plain function pointer the once call needs;
  // results other than 0x20, such as the assign call, are ignored.
  auto handle = [](ts_corvex_event *, int, t_zqapi_int result, void *context) {
    if (result != 0x20) return;
    auto *x = static_cast<ctx *>(context);
    x->order->push_back(x->id);
  };
  // Deadlines 60, 20 and 40 ms give the firing order ids 1, 2, 0.
  const t_zqapi_int timeouts[3] = {60, 20, 40};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(corvex_event_base_once(h.base, -1, 0, handle, &c[i], timeouts[i]), 1);
  EXPECT_EQ(corvex_event_base_dispatch(h.base), 0);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
  // All due in the same iteration: still in deadline order, not in order of adding.
  order.clear();
  // Quarter timeouts are 15, 5 and 10 ms; after the 40 ms sleep all three are due, and one
  // nonblocking pass must still fire 1 (5 ms), 2 (10 ms), 0 (15 ms).
  for (int i = 0; i < 3; ++i) ASSERT_EQ(corvex_event_base_once(h.base, -1, 0, handle, &c[i], timeouts[i] / 4), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(corvex_event_base_loop(h.base, def_corvex_event_loop_nonblock), 0);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
}

// Many timers set in random order, some deleted again (from anywhere in the
// deadline heap) and some set anew: the rest fire by deadline, ties in the
// order they were set, and the deleted never.
TEST(corvex_event, many_timers_fire_by_deadline_and_deleted_ones_never) {
  base_holder h;
  constexpr int count = 300;
  struct timer {
    std::vector<int> *fired;
    int id;
    ts_corvex_event *event;
  };
  std::vector<int> fired;
  std::vector<timer> timers(count);
  auto handle = [](ts_corvex_event *, int, t_zqapi_int result, void *context) {
    if (result != 0x20) return;
    auto *t = static_cast<timer *>(context);
    t->fired->push_back(t->id);
  };
  // A fixed seed keeps the sequence of timeouts the same on every run.
  std::srand(18);
  for (int i = 0; i < count; ++i) {
    // Each timer's context is its own slot in timers, which was sized up front so these addresses
    // stay valid while the vector is untouched.
    timers[i] = {&fired, i, corvex_new_event(h.base, -1, 0, handle, &timers[i])};
    ASSERT_EQ(corvex_add_event(timers[i].event, std::rand() % 40), 1);
  }
  // Deletes every seventh timer, 0, 7, ..., 294, from wherever it sits in the heap.
  for (int i = 0; i < count; i += 7) ASSERT_EQ(corvex_del_event(timers[i].event), 1);
  // Every eleventh timer from 3 is re-added with a new random timeout unless it was deleted;
  // re-adding replaces its deadline and adds no second entry.
  for (int i = 3; i < count; i += 11)  // set anew
    if (i % 7 != 0) {
      ASSERT_EQ(corvex_add_event(timers[i].event, std::rand() % 40), 1);
    }
  // 300 timers less 43 deleted ((300 + 6) / 7 = 43) leaves 257 armed timers.
  EXPECT_EQ(corvex_event_base_timer_count(h.base), static_cast<t_zqapi_size>(count - (count + 6) / 7));
  std::vector<int> expected;
  for (int i = 0; i < count; ++i)
    if (i % 7 != 0) expected.push_back(i);
  // The expected order is built from the events' own deadlines; stable_sort keeps index order only
  // where deadline and timer order are both equal.
  std::stable_sort(expected.begin(), expected.end(), [&](int x, int y) {
    const ts_corvex_event *a = timers[x].event, *b = timers[y].event;
    if (a->m_deadline != b->m_deadline) return a->m_deadline < b->m_deadline;
    // Subtracting the unsigned orders and casting to a signed 32-bit value compares them correctly
    // across wraparound, for example order 2 after 0xFFFFFFFF.
    return static_cast<std::int32_t>(a->m_timer_order - b->m_timer_order) < 0;
  });
  EXPECT_EQ(corvex_event_base_dispatch(h.base), 0);
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(corvex_event_base_timer_count(h.base), 0U);
  for (timer &t : timers) corvex_free_event(t.event);
}

TEST(corvex_event, a_persistent_read_event_fires_every_iteration_while_data_waits) {
  base_holder h;
  socket_pair p;
  recorder r;
  ts_corvex_event *e = corvex_new_event(h.base, p.a(), 0x1 | 0x10, recorder::handle, &r);
  ASSERT_EQ(corvex_add_event(e, -1), 1);
  // A pass with no data waiting must not call the handler.
  corvex_event_base_loop(h.base, def_corvex_event_loop_nonblock);
  EXPECT_EQ(r.calls.load(), 0);
  p.send_byte();
  // The byte is never read, so a persistent event stays ready and fires on each of the three
  // passes, giving three 0x1 results.
  for (int i = 0; i < 3; ++i) corvex_event_base_loop(h.base, def_corvex_event_loop_nonblock);
  EXPECT_EQ(r.seen(), (std::vector<t_zqapi_int>{0x1, 0x1, 0x1}));
  EXPECT_EQ(r.fds.at(0), p.a());
  // The persistent event stays added after firing, so the base still counts it.
  EXPECT_EQ(corvex_event_base_event_count(h.base), 1U);
  corvex_free_event(e);
}

TEST(corvex_event, a_non_persistent_event_is_deleted_after_it_fired) {
  base_holder h;
  socket_pair p;
  recorder r;
  ts_corvex_event *e = corvex_new_event(h.base, p.a(), 0x1, recorder::handle, &r);
  ASSERT_EQ(corvex_add_event(e, -1), 1);
  p.send_byte();
  EXPECT_EQ(corvex_event_base_dispatch(h.base), 0);
  EXPECT_EQ(r.calls.load(), 1);
  // After its one call the non-persistent event must have none of the bits 0x200, 0x400 or 0x20
  // left set.
  EXPECT_EQ(e->m_flags & (0x200U | 0x400U | 0x20U), 0U);
  corvex_free_event(e);
}

TEST(corvex_event, only_the_most_urgent_level_is_served) {
  base_holder h;
  ASSERT_EQ(corvex_event_base_init_priority(h.base, 2), 1);
  recorder urgent, later;
  ts_corvex_event *u = corvex_new_event(h.base, -1, 0, recorder::handle, &urgent);
  ts_corvex_event *l = corvex_new_event(h.base, -1, 0, recorder::handle, &later);
  // With 2 levels a new event defaults to 2 / 2 = 1; setting 0 works and 2 is rejected because
  // only 0 and 1 exist.
  EXPECT_EQ(u->m_priority, 1);  // levels / 2
  ASSERT_EQ(corvex_event_set_priority(u, 0), 1);
  EXPECT_EQ(corvex_event_set_priority(u, 2), 0);
  ASSERT_EQ(corvex_add_event(l, 0), 1);
  ASSERT_EQ(corvex_add_event(u, 0), 1);
  // Both events are due, but one pass serves only level 0, the most urgent; the level-1 event
  // stays active and is served on the next pass.
  corvex_event_base_loop(h.base, def_corvex_event_loop_nonblock);
  EXPECT_EQ(urgent.calls.load(), 1);
  EXPECT_EQ(later.calls.load(), 0);
  EXPECT_EQ(corvex_event_base_active_count(h.base), 1U);
  // Levels cannot change while an event is active.
  EXPECT_EQ(corvex_event_base_init_priority(h.base, 3), 0);
  corvex_event_base_loop(h.base, def_corvex_event_loop_nonblock);
  EXPECT_EQ(later.calls.load(), 1);
  corvex_free_event(u);
  corvex_free_event(l);
}

TEST(corvex_event, init_priority_bounds) {
  base_holder h;
  // Level counts outside 1..65535 are rejected; 65535 itself is accepted.
  for (const t_zqapi_int levels : {0, 65536, -1}) EXPECT_EQ(corvex_event_base_init_priority(h.base, levels), 0);
  EXPECT_EQ(corvex_event_base_init_priority(h.base, 65535), 1);
}

TEST(corvex_event, exit_loop_ends_dispatch_after_its_timeout) {
  base_holder h;
  socket_pair p;
  recorder r;
  // A persistent read event with no data keeps the base busy, so only the exit timer can end
  // dispatch.
  ts_corvex_event *e = corvex_new_event(h.base, p.a(), 0x1 | 0x10, recorder::handle, &r);
  ASSERT_EQ(corvex_add_event(e, -1), 1);
  ASSERT_EQ(corvex_event_base_exit_loop(h.base, 500), 1);
  const auto start = clock_type::now();
  EXPECT_EQ(corvex_event_base_dispatch(h.base), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
  // The bounds allow 50 ms early wake-up and generous scheduling delay around the 500 ms exit
  // timeout.
  EXPECT_GE(ms, 450);
  EXPECT_LT(ms, 1500);
  EXPECT_EQ(corvex_event_base_get_exit(h.base), 1);
  corvex_free_event(e);
}

TEST(corvex_event, break_loop_stops_after_the_running_handler) {
  base_holder h;
  recorder first, second;
  // The first handler breaks the loop, so the second event, due in the same pass, is not served
  // yet.
  first.break_base = h.base;
  ts_corvex_event *a = corvex_new_event(h.base, -1, 0, recorder::handle, &first);
  ts_corvex_event *b = corvex_new_event(h.base, -1, 0, recorder::handle, &second);
  ASSERT_EQ(corvex_add_event(a, 0), 1);
  ASSERT_EQ(corvex_add_event(b, 0), 1);
  EXPECT_EQ(corvex_event_base_dispatch(h.base), 0);
  EXPECT_EQ(first.calls.load(), 1);
  EXPECT_EQ(second.calls.load(), 0);
  // A break leaves the exit flag at 0, unlike exit_loop in the test above.
  EXPECT_EQ(corvex_event_base_get_exit(h.base), 0);
  EXPECT_EQ(corvex_event_base_dispatch(h.base), 0);  // the break was used up
  EXPECT_EQ(second.calls.load(), 1);
  corvex_free_event(a);
  corvex_free_event(b);
}

TEST(corvex_event, loop_once_leaves_after_serving) {
  base_holder h;
  socket_pair p;
  recorder r;
  ts_corvex_event *e = corvex_new_event(h.base, p.a(), 0x1 | 0x10, recorder::handle, &r);
  ASSERT_EQ(corvex_add_event(e, -1), 1);
  p.send_byte();
  EXPECT_EQ(corvex_event_base_loop(h.base, def_corvex_event_loop_once), 0);
  EXPECT_EQ(r.calls.load(), 1);
  corvex_free_event(e);
}

TEST(corvex_event, only_one_loop_runs_a_base) {
  base_holder h;
  struct ctx {
    ts_corvex_event_base *base;
    t_zqapi_int inner = 1;
  } c{h.base};
  // Calls the loop from inside a handler of the same base; the nested call must refuse with -1 and
  // report through the assert counter.
  auto handle = [](ts_corvex_event *, int, t_zqapi_int result, void *context) {
    if (result == 0x80) return;
    auto *x = static_cast<ctx *>(context);
    x->inner = corvex_event_base_loop(x->base, 0);
  };
  ASSERT_EQ(corvex_event_base_once(h.base, -1, 0, handle, &c, 0), 1);
  const int asserts = g_zqapi_assert_count.load();
  EXPECT_EQ(corvex_event_base_dispatch(h.base), 0);
  EXPECT_EQ(c.inner, -1);
  EXPECT_EQ(g_zqapi_assert_count.load(), asserts + 1);
}

TEST(corvex_event, the_break_flag_stops_only_a_loop_that_asked_for_it) {
  base_holder h;
  socket_pair p;
  recorder r;
  ts_corvex_event *e = corvex_new_event(h.base, p.a(), 0x1 | 0x10, recorder::handle, &r);
  ASSERT_EQ(corvex_add_event(e, -1), 1);
  // The global break stops only loops run with def_corvex_event_loop_break; it is reset at the end
  // so later tests are unaffected.
  corvex_set_global_break(1);
  EXPECT_EQ(corvex_event_base_loop(h.base, def_corvex_event_loop_break), 0);
  EXPECT_EQ(corvex_event_base_get_exit(h.base), 1);
  // A loop that did not ask waits on and serves its events.
  base_holder other;
  recorder timer;
  ts_corvex_event *t = corvex_new_event(other.base, -1, 0, recorder::handle, &timer);
  ASSERT_EQ(corvex_add_event(t, 150), 1);
  const auto start = clock_type::now();
  EXPECT_EQ(corvex_event_base_dispatch(other.base), 0);
  // The other base still waits for its 150 ms timer; the 120 ms bound leaves room for timer slack.
  EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(120));
  EXPECT_EQ(timer.calls.load(), 1);
  corvex_set_global_break(0);
  corvex_free_event(t);
  corvex_free_event(e);
}

// ---- faults ------------------------------------------------------------------

std::atomic<int> g_previous_calls{0};
// Counts calls to the action installed before the library's, to prove the library chains to it.
void previous_handler(int) { ++g_previous_calls; }

// Replaces a signal's action with previous_handler and restores the saved action on scope exit,
// even if an assertion ends the test early.
struct signal_guard {
  explicit signal_guard(int s) : signal(s) {
    struct sigaction a {};
    a.sa_handler = previous_handler;
    sigemptyset(&a.sa_mask);
    sigaction(signal, &a, &saved);
  }
  ~signal_guard() { sigaction(signal, &saved, nullptr); }
  int signal;
  struct sigaction saved {};
};

TEST(corvex_event, an_interrupted_wait_serves_the_signal_and_goes_on) {
  signal_guard guard(SIGUSR1);
  g_previous_calls = 0;
  base_holder h;
  recorder r;
  r.break_base = h.base;
  // A signal event uses the signal number where other events take a descriptor, and the handler
  // receives that number as fd.
  ts_corvex_event *e = corvex_new_event(h.base, SIGUSR1, 0x8 | 0x10, recorder::handle, &r);
  ASSERT_EQ(corvex_add_event(e, -1), 1);
  std::atomic<pthread_t> loop_thread{};
  std::atomic<int> rc{1};
  std::thread loop([&] {
    loop_thread = pthread_self();
    rc = corvex_event_base_dispatch(h.base);
  });
  // The sleep lets the thread start, store its id and enter its wait before the signal is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The signal lands on the loop's own thread and cuts its wait short.
  pthread_kill(loop_thread.load(), SIGUSR1);
  loop.join();
  EXPECT_EQ(rc.load(), 0);
  // Exactly one 0x8 result shows the interrupted wait served the signal; the handler's break then
  // ends dispatch so join returns.
  EXPECT_EQ(r.seen(), std::vector<t_zqapi_int>{0x8});
  EXPECT_EQ(r.fds.at(0), SIGUSR1);
  EXPECT_EQ(g_previous_calls.load(), 1);  // chained to the handler installed before
  corvex_free_event(e);
}

TEST(corvex_event, a_signal_on_another_thread_wakes_the_loop_through_the_notify_pair) {
  signal_guard guard(SIGUSR2);
  base_holder h;
  recorder r;
  r.break_base = h.base;
  ts_corvex_event *e = corvex_new_event(h.base, SIGUSR2, 0x8 | 0x10, recorder::handle, &r);
  ASSERT_EQ(corvex_add_event(e, -1), 1);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  std::atomic<bool> waiting{false};
  clock_type::time_point served;
  std::thread loop([&] {
    // Blocking SIGUSR2 on the loop thread forces delivery to another thread, so only the library's
    // notify pair can wake this wait.
    pthread_sigmask(SIG_BLOCK, &block, nullptr);  // the signal cannot interrupt this wait
    waiting = true;
    EXPECT_EQ(corvex_event_base_dispatch(h.base), 0);
    served = clock_type::now();
  });
  while (!waiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto sent = clock_type::now();
  // raise runs the signal action on the calling test thread, the only thread here that has SIGUSR2
  // unblocked.
  raise(SIGUSR2);  // handled on this thread
  const auto end = sent + std::chrono::seconds(1);
  while (r.calls.load() == 0 && clock_type::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Breaking here lets join return when the loop was never woken, so the failure is reported
  // instead of hanging the test run.
  if (r.calls.load() == 0) corvex_event_base_break_loop(h.base);  // never woken: end the test, not the run
  loop.join();
  EXPECT_EQ(r.calls.load(), 1);
  // 60 ms from sending to serving shows the wake-up came from the notify pair rather than a later
  // timeout.
  EXPECT_LT(served - sent, std::chrono::milliseconds(60));
  corvex_free_event(e);
}

TEST(corvex_event, a_descriptor_closed_under_its_event_gets_an_exception) {
  base_holder h;
  socket_pair closed, open;
  recorder gone, alive;
  ts_corvex_event *g = corvex_new_event(h.base, closed.a(), 0x1 | 0x10, recorder::handle, &gone);
  ts_corvex_event *a = corvex_new_event(h.base, open.a(), 0x1 | 0x10, recorder::handle, &alive);
  ASSERT_EQ(corvex_add_event(g, -1), 1);
  ASSERT_EQ(corvex_add_event(a, -1), 1);
  // Closing a while its event is added makes the next wait see an invalid descriptor.
  closed.close_a();
  open.send_byte();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(corvex_event_base_loop(h.base, def_corvex_event_loop_nonblock), 0);
  EXPECT_EQ(gone.seen(), std::vector<t_zqapi_int>{0x4});  // once, then no longer watched
  // The open pair's event keeps working beside the closed one, so one bad descriptor does not stop
  // the loop.
  EXPECT_GE(alive.calls.load(), 1);
  corvex_free_event(g);
  corvex_free_event(a);
}

std::mutex g_errors_lock;
std::string g_errors;
// Collects every error line the library prints; it returns the number of bytes taken and 0 for a
// null text.
t_zqapi_int keep_errors(const char *text) {
  if (text == nullptr) return 0;
  std::lock_guard<std::mutex> hold(g_errors_lock);
  g_errors += text;
  return static_cast<t_zqapi_int>(std::strlen(text));
}

// The debug mode says what the loop did besides calling handlers; off, it
// says nothing.
TEST(corvex_event, debug_mode_reports_a_descriptor_no_longer_watched) {
  for (const t_zqapi_int on : {1, 0}) {
    SCOPED_TRACE(on);
    base_holder h;
    socket_pair closed;
    recorder gone;
    ts_corvex_event *g = corvex_new_event(h.base, closed.a(), 0x1 | 0x10, recorder::handle, &gone);
    ASSERT_EQ(corvex_add_event(g, -1), 1);
    const int fd = closed.a();
    closed.close_a();
    g_errors.clear();
    // The previous handler and debug setting are saved and restored right after the pass, so other
    // tests keep their own output settings.
    const t_corvex_puts_handler previous = corvex_set_error_puts_handler(keep_errors);
    const t_zqapi_int was = corvex_event_set_debug(on);
    corvex_event_base_loop(h.base, def_corvex_event_loop_nonblock);
    corvex_event_set_debug(was);
    corvex_set_error_puts_handler(previous);
    const std::string said =
        "corvex_event: [DEBUG] descriptor " + std::to_string(fd) + " was closed under its event: no longer watched\n";
    // The debug line must appear only when debug is on; the 0x4 delivery below is expected in both
    // modes.
    EXPECT_EQ(g_errors.find(said) != std::string::npos, on != 0) << g_errors;
    EXPECT_EQ(gone.seen(), std::vector<t_zqapi_int>{0x4});
    corvex_free_event(g);
  }
}

TEST(corvex_event, the_dispatch_service_survives_a_closed_descriptor) {
  base_holder h;
  socket_pair closed;
  recorder gone;
  ts_corvex_event *g = corvex_new_event(h.base, closed.a(), 0x1 | 0x10, recorder::handle, &gone);
  ASSERT_EQ(corvex_add_event(g, -1), 1);
  // From here the loop runs on the service's thread, so the test only polls counters and never
  // calls the loop itself.
  ASSERT_EQ(corvex_event_base_start_dispatch_service(h.base), 1);
  closed.close_a();
  recorder later;
  ts_corvex_event *t = corvex_new_event(h.base, -1, 0, recorder::handle, &later);
  ASSERT_EQ(corvex_add_event(t, 0), 1);
  const auto end = clock_type::now() + std::chrono::seconds(3);
  // Waits for both the immediate timer and the closed descriptor to be served, bounded to 3
  // seconds.
  while ((later.calls.load() == 0 || gone.calls.load() == 0) && clock_type::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(corvex_event_base_stop_dispatch_service(h.base), 1);
  EXPECT_EQ(later.calls.load(), 1);
  // A wait in progress when the descriptor went may still call it readable;
  // the next wait finds it closed, says so once and stops watching it.
  std::vector<t_zqapi_int> seen = gone.seen();
  ASSERT_FALSE(seen.empty());
  // The last result must be 0x4 and it must appear once, showing the closed descriptor is dropped
  // after it is reported.
  EXPECT_EQ(seen.back(), 0x4);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0x4), 1);
  corvex_free_event(t);
  corvex_free_event(g);
}

TEST(corvex_event, a_handler_may_free_another_active_event) {
  base_holder h;
  struct ctx {
    ts_corvex_event *victim = nullptr;
    int calls = 0;
  } killer, victim;
  auto handle = [](ts_corvex_event *, int, t_zqapi_int result, void *context) {
    if (result == 0x80) return;
    auto *x = static_cast<ctx *>(context);
    ++x->calls;
    // corvex_free_event returns nullptr, so the victim pointer is cleared and a second call frees
    // nothing.
    if (x->victim != nullptr) x->victim = corvex_free_event(x->victim);
  };
  ts_corvex_event *k = corvex_new_event(h.base, -1, 0, handle, &killer);
  ts_corvex_event *v = corvex_new_event(h.base, -1, 0, handle, &victim);
  killer.victim = v;
  ASSERT_EQ(corvex_add_event(k, 0), 1);
  ASSERT_EQ(corvex_add_event(v, 0), 1);
  // Both events are due in the same pass; the killer frees the victim before the victim's turn, so
  // the loop must skip the freed record.
  corvex_event_base_loop(h.base, def_corvex_event_loop_nonblock);  // both active in one iteration
  EXPECT_EQ(killer.calls, 1);
  EXPECT_EQ(victim.calls, 0);  // ASan would see a use after free here
  EXPECT_EQ(corvex_event_base_active_count(h.base), 0U);
  corvex_free_event(k);
}

TEST(corvex_event, freeing_a_base_with_events_detaches_them) {
  recorder r;
  ts_corvex_event_base *base = corvex_new_event_base();
  ts_corvex_event *e = corvex_new_event(base, -1, 0, recorder::handle, &r);
  ASSERT_EQ(corvex_add_event(e, 1000), 1);
  // Adds a once-event and an exit timer as well, so the base is freed while holding three pending
  // entries.
  ASSERT_EQ(corvex_event_base_once(base, -1, 0, recorder::handle, &r, 1000), 1);
  ASSERT_EQ(corvex_event_base_exit_loop(base, 1000), 1);
  const int asserts = g_zqapi_assert_count.load();
  EXPECT_EQ(corvex_free_event_base(base), nullptr);
  // Freeing a base that still holds events is reported through the assert counter but still
  // completes.
  EXPECT_GT(g_zqapi_assert_count.load(), asserts);  // reported
  EXPECT_EQ(e->m_base, nullptr);
  // The surviving event is detached: no base pointer and neither 0x200 nor 0x20 left set.
  EXPECT_EQ(e->m_flags & (0x200U | 0x20U), 0U);
  corvex_free_event(e);  // no access to the freed base (ASan)
}

TEST(corvex_event, an_adder_is_not_held_up_by_a_waiting_loop) {
  base_holder h;
  socket_pair idle;
  recorder keep;
  // A persistent read event on an idle socket keeps the service waiting indefinitely with no timer
  // to wake it.
  ts_corvex_event *k = corvex_new_event(h.base, idle.a(), 0x1 | 0x10, recorder::handle, &keep);
  ASSERT_EQ(corvex_add_event(k, -1), 1);
  ASSERT_EQ(corvex_event_base_start_dispatch_service(h.base), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop waits without timers: each add must be quick and served at once.
  std::vector<ts_corvex_event *> added;
  recorder r;
  for (int i = 0; i < 20; ++i) {
    ts_corvex_event *e = corvex_new_event(h.base, -1, 0, recorder::handle, &r);
    added.push_back(e);
    const auto start = clock_type::now();
    // Each add from this thread must return quickly and wake the waiting service, which must serve
    // it within 80 ms.
    ASSERT_EQ(corvex_add_event(e, 0), 1);
    EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(50));
    const auto end = start + std::chrono::seconds(2);
    while (r.calls.load() < i + 1 && clock_type::now() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(80));
  }
  // Deleting from another thread: a deleted timer never fires.
  ts_corvex_event *d = corvex_new_event(h.base, -1, 0, recorder::handle, &r);
  // A 100 ms timer deleted at once must not fire; the 200 ms sleep outlasts its deadline and the
  // count stays at 20.
  ASSERT_EQ(corvex_add_event(d, 100), 1);
  ASSERT_EQ(corvex_del_event(d), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(r.calls.load(), 20);
  EXPECT_EQ(corvex_event_base_stop_dispatch_service(h.base), 1);
  // Stopping the service leaves the exit flag at 1.
  EXPECT_EQ(corvex_event_base_get_exit(h.base), 1);
  for (ts_corvex_event *e : added) corvex_free_event(e);
  corvex_free_event(d);
  corvex_free_event(k);
}

// ---- connect events ----------------------------------------------------------

std::vector<sockaddr_storage> g_fake_addresses;
std::atomic<int> g_fake_lookups{0};
// Stands in for the system lookup: the name nowhere.invalid fails with 0, any other name yields
// the shared address list, and each call is counted.
t_zqapi_int fake_lookup(const char *name, std::vector<sockaddr_storage> &out) {
  ++g_fake_lookups;
  if (std::string(name) == "nowhere.invalid") return 0;
  out = g_fake_addresses;
  return 1;
}

// Builds an IPv4 address with port 0 in a sockaddr_storage from dotted text.
sockaddr_storage v4(const char *text) {
  sockaddr_storage s{};
  auto *a = reinterpret_cast<sockaddr_in *>(&s);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, text, &a->sin_addr);
  return s;
}

// Installs fake_lookup as the process-wide resolver with the given answers and restores the
// default on scope exit.
struct fake_resolver {
  explicit fake_resolver(std::vector<sockaddr_storage> list) {
    g_fake_addresses = std::move(list);
    g_fake_lookups = 0;
    g_corvex_resolver_system = fake_lookup;
  }
  ~fake_resolver() { g_corvex_resolver_system = corvex_resolver_system_default; }
};

// ORs together every result seen, so tests can ask whether a bit arrived at any call.
t_zqapi_int final_result(recorder &r) {
  std::vector<t_zqapi_int> seen = r.seen();
  t_zqapi_int all = 0;
  for (t_zqapi_int x : seen) all |= x;
  return all;
}

TEST(corvex_event, connect_to_a_refused_port_fails) {
  base_holder h;
  recorder r;
  // 70000 is passed as the bind port; being above 65535 it is ignored, as the check below shows.
  ts_corvex_event *e = corvex_new_event_with_resolver(h.base, -1, 0x1000 | 0x10, recorder::handle, &r, nullptr, 70000,
                                                      "127.0.0.1", refused_port());
  EXPECT_EQ(e->m_bind_port, -1);  // above 65535: ignored
  ASSERT_EQ(corvex_add_event(e, -1), 1);
  // Spins until 0x8000 arrives, the result expect_connects treats as failure; 0x800 must also have
  // arrived and the success bit 0x4000 must not.
  spin_until(h.base, [&] { return (final_result(r) & 0x8000) != 0; });
  EXPECT_NE(final_result(r) & 0x800, 0);
  EXPECT_NE(final_result(r) & 0x8000, 0);
  EXPECT_EQ(final_result(r) & 0x4000, 0);
  corvex_free_event(e);
}

// Connects a persistent connect event to name:port and checks that the
// address at `index` of the resolved list is the one that connected.
void expect_connects(const char *name, int port, size_t index) {
  base_holder h;
  recorder r;
  // Adding 0x800 to the flags; the test waits for either 0x4000 (connected) or 0x8000 (failed).
  ts_corvex_event *e = corvex_new_event_with_resolver(h.base, -1, 0x1000 | 0x800 | 0x10, recorder::handle, &r,
                                                      nullptr, -1, name, port);
  ASSERT_EQ(corvex_add_event(e, -1), 1);
  spin_until(h.base, [&] { return (final_result(r) & (0x4000 | 0x8000)) != 0; });
  EXPECT_EQ(final_result(r) & 0x8000, 0);
  ASSERT_NE(final_result(r) & 0x4000, 0);
  EXPECT_NE(final_result(r) & 0x800, 0);
  ASSERT_NE(e->m_addresses, nullptr);
  // next in the address list must equal index, the position of the address that connected; for two
  // addresses with the second listening, that is 1.
  EXPECT_EQ(e->m_addresses->next, index);
  // The descriptor of the last call is the connected socket, which getpeername then checks against
  // the server's port.
  const int fd = r.fds.back();
  sockaddr_storage peer{};
  socklen_t n = sizeof peer;
  ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &n), 0);
  // sin_port and sin6_port lie at the same offset, so this read is correct for IPv4 and IPv6
  // peers.
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&peer)->sin_port), port);  // same place in IPv6
  close(fd);  // handed over with 0x4000
  corvex_free_event(e);
}

TEST(corvex_event, connect_tries_each_address_after_an_asynchronous_refusal) {
  listener server;
  fake_resolver fake({v4("127.0.0.2"), v4("127.0.0.1")});  // nothing listens on the first
  g_errors.clear();
  const t_corvex_puts_handler previous = corvex_set_error_puts_handler(keep_errors);
  // Debug output is on so the log shows the pending connect and the step to the next address.
  const t_zqapi_int was = corvex_event_set_debug(1);
  expect_connects("two.example", server.port(), 1);
  corvex_event_set_debug(was);
  corvex_set_error_puts_handler(previous);
  // The refusal came after the connect was under way, not from the call.
  EXPECT_NE(g_errors.find("Operation now in progress"), std::string::npos) << g_errors;
  // (the emulator hands the pending error over untranslated, so only the words around it)
  EXPECT_NE(g_errors.find(", trying the next address"), std::string::npos) << g_errors;
}

TEST(corvex_event, the_resolver_keeps_answers_but_not_failures) {
  fake_resolver fake({v4("127.0.0.1")});
  std::atomic<int> done{0};
  // Opens a resolver with the default keep time; the callback counts finished lookups, which the
  // test waits on.
  ts_corvex_resolver *cache = corvex_open_resolver(
      def_corvex_event_resolver_keep_ms, [](void *c) { ++*static_cast<std::atomic<int> *>(c); }, &done);
  std::vector<sockaddr_storage> out;
  auto wait_for = [&](int n) {
    const auto end = clock_type::now() + std::chrono::seconds(2);
    while (done.load() < n && clock_type::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // A first lookup returns 0 while the answer is being fetched; once it lands, two lookups hit the
  // cache with 1, and the fake was called only once.
  EXPECT_EQ(corvex_resolver_lookup(cache, "box.example", out), 0);
  wait_for(1);
  EXPECT_EQ(corvex_resolver_lookup(cache, "box.example", out), 1);
  EXPECT_EQ(corvex_resolver_lookup(cache, "box.example", out), 1);
  EXPECT_EQ(out.size(), 1U);
  EXPECT_EQ(g_fake_lookups.load(), 1);
  // A failed lookup returns 0, then -1 exactly once, and is not kept, so the next call starts a
  // new lookup: 1 + 2 = 3 calls to the fake.
  EXPECT_EQ(corvex_resolver_lookup(cache, "nowhere.invalid", out), 0);
  wait_for(2);
  EXPECT_EQ(corvex_resolver_lookup(cache, "nowhere.invalid", out), -1);
  EXPECT_EQ(corvex_resolver_lookup(cache, "nowhere.invalid", out), 0);  // asked again
  wait_for(3);
  EXPECT_EQ(g_fake_lookups.load(), 3);
  corvex_close_resolver(cache);
}

// A real name with two addresses: /etc/hosts maps it to ::1 (nothing listens
// there) and 127.0.0.1, inside a private mount namespace.
bool in_hosts_namespace() { return std::getenv("ZQ_EVENT_HOSTS_NS") != nullptr; }

TEST(corvex_event, connect_through_a_hosts_file_name_with_two_addresses) {
#ifdef ZAVEZ_TEST_EMULATED
  GTEST_SKIP() << "re-runs itself in a namespace: native builds only";
#endif
  if (in_hosts_namespace()) GTEST_SKIP() << "already inside";
  // Probes whether unshare may create user and mount namespaces; when CI is exactly "true" a
  // refusal fails the test, otherwise it is skipped.
  if (std::system("unshare -rm true 2>/dev/null") != 0) {
    const char *ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "unshare -rm is not permitted";
    GTEST_SKIP() << "unshare -rm is not permitted here";
  }
  char dir_template[] = "/tmp/zq_event_XXXXXX";
  // mkdtemp fills in the XXXXXX suffix in place, so the template buffer must be writable.
  const char *dir = mkdtemp(dir_template);
  ASSERT_NE(dir, nullptr);
  const std::string hosts = std::string(dir) + "/hosts", log_path = std::string(dir) + "/log";
  FILE *f = std::fopen(hosts.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("::1 twohost.test\n127.0.0.1 twohost.test\n", f);
  std::fclose(f);
  char self[4096] = {};
  // One byte is kept back so the zero-filled buffer stays NUL-terminated, since readlink does not
  // terminate it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // The child bind-mounts the temp hosts file over /etc/hosts inside its own mount namespace, sets
  // the marker variable and re-executes this binary on the corvex_event_hosts tests only; timeout
  // caps it at 60 seconds.
  const std::string command = "timeout 60 unshare -rm sh -c 'mount --bind \"$1\" /etc/hosts && ZQ_EVENT_HOSTS_NS=1 "
                              "exec \"$0\" --gtest_filter=corvex_event_hosts.* --gtest_brief=1' " +
                              std::string(self) + " " + hosts + " > " + log_path + " 2>&1";
  const int status = std::system(command.c_str());
  std::string log;
  if (FILE *l = std::fopen(log_path.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, l)) > 0) log.append(buffer, n);
    std::fclose(l);
  }
  // The temp files are removed before the checks, so a failing expectation still leaves nothing
  // behind.
  std::remove(hosts.c_str());
  std::remove(log_path.c_str());
  rmdir(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  // Exit status 0 alone would pass if every child test skipped; PASSED in the log confirms a test
  // ran.
  EXPECT_NE(log.find("PASSED"), std::string::npos) << log;
}

TEST(corvex_event_hosts, tries_both_addresses_in_order) {
  if (!in_hosts_namespace()) GTEST_SKIP() << "runs inside the namespace of the test above";
  std::vector<sockaddr_storage> system;
  // The system resolver must see both hosts entries, showing the bind mount took effect.
  ASSERT_EQ(corvex_resolver_system_default("twohost.test", system), 1);
  ASSERT_EQ(system.size(), 2U);
  listener server;  // 127.0.0.1 only
  expect_connects("twohost.test", server.port(), 1);
}

// ---- buffers -----------------------------------------------------------------

TEST(corvex_event, buffers_steer_the_watch_set) {
  // Buffer 1 is input and 2 is output; the watch set counts the always-kept 0x4 and adds 0x1 or
  // 0x2 only when a buffer can take or give data.
  base_holder h;
  socket_pair p;
  ts_corvex_event *e = corvex_new_event(h.base, p.a(), 0x4, nullptr, nullptr);
  EXPECT_EQ(corvex_event_watch_set(e), 0x4);
  ASSERT_EQ(corvex_event_enable_buffer(e, 1 | 2), 1);
  EXPECT_EQ(corvex_event_watch_set(e), 0x4 | 0x1);  // input without watermark reads; empty output does not write
  // An input watermark of 4 bytes: once input holds 4 bytes reading stops until the buffer drains
  // below it.
  ASSERT_EQ(corvex_event_set_watermark(e, 1, 4), 1);
  EXPECT_EQ(corvex_event_push_buffer(e, 1, "abcd", 4), 4);
  EXPECT_EQ(corvex_event_watch_set(e), 0x4);  // input full up to its watermark
  // Formats "7" into the output buffer, one byte, which makes the event watch for writability.
  EXPECT_EQ(corvex_event_push_printf(e, 2, "%d", 7), 1);
  EXPECT_EQ(corvex_event_watch_set(e), 0x4 | 0x2);
  char out[8] = {};
  // Peek copies without removing, so the size stays 1 until pop takes the byte.
  EXPECT_EQ(corvex_event_peek_buffer(e, 2, out, 1), 1);
  EXPECT_EQ(corvex_event_get_buffer_size(e, 2), 1);
  EXPECT_EQ(corvex_event_pop_buffer(e, 2, out, sizeof out), 1);
  EXPECT_EQ(out[0], '7');
  // Popping 2 of the 4 input bytes drops below the watermark, so reading is watched again.
  EXPECT_EQ(corvex_event_pop_buffer(e, 1, out, 2), 2);
  EXPECT_EQ(corvex_event_watch_set(e), 0x4 | 0x1);
  ASSERT_EQ(corvex_event_disable_buffer(e, 1 | 2), 1);
  EXPECT_EQ(corvex_event_watch_set(e), 0x4);
  // Pushing to a disabled buffer fails with -1.
  EXPECT_EQ(corvex_event_push_buffer(e, 1, "x", 1), -1);
  corvex_free_event(e);
}

TEST(corvex_event, connect_watch_set_follows_its_state) {
  // An embedded record with no handler lets the test set state bits by hand and inspect the watch
  // set directly.
  ts_corvex_event e{};
  base_holder h;
  ASSERT_EQ(corvex_assign_event_with_resolver(h.base, &e, -1, 0x1000 | 0x1, nullptr, nullptr, nullptr, -1, "x", 1), 1);
  // Before 0x2000 is set the connect event watches nothing; with 0x2000 it watches 0x7; after
  // swapping to 0x4000 only 0x1.
  EXPECT_EQ(corvex_event_watch_set(&e), 0);
  e.m_flags |= 0x2000;
  EXPECT_EQ(corvex_event_watch_set(&e), 0x7);
  e.m_flags = (e.m_flags & ~0x2000U) | 0x4000;
  EXPECT_EQ(corvex_event_watch_set(&e), 0x1);
  // The record lives on the stack, so it is unassigned rather than freed.
  corvex_unassign_event(&e);
}

}  // namespace
