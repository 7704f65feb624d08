/*
 * Tests the service threads in source/thread.h. corvex_open_service_ex starts a named thread and
 * waits for its function to call corvex_ack_service. If the function reports an error or returns
 * without acknowledging, open joins the thread and returns nullptr. corvex_close_service requests
 * a stop, which the function sees through corvex_break_service, then calls any close-notify
 * handler, joins, and returns nullptr. Long waits print warning banners through the error puts
 * handler, which the tests capture, as they capture the assertion gateway to see a self-close
 * refused.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "source.zqapi/exception.h"
#include "source/break.h"
#include "source/puts.h"
#include "source/thread.h"

namespace {

// The start paths a probe can take; every one ends by setting returned.
enum class behaviour { ack_then_wait_stop, ack_then_return, error, return_without_ack, error_after_delay };

struct probe {
  behaviour how = behaviour::ack_then_wait_stop;
  std::atomic<int> saw_stop{0};
  std::atomic<int> returned{0};
  // Receives the OS thread name the function runs under.
  char os_name[32] = {};
};

void probe_function(ts_corvex_service *service, void *argument) {
  auto *p = static_cast<probe *>(argument);
  pthread_getname_np(pthread_self(), p->os_name, sizeof p->os_name);
  switch (p->how) {
    case behaviour::ack_then_wait_stop:
      corvex_ack_service(service);
      // Polls for the stop request every 10 ms for up to 5 s, then records whether it came.
      for (int i = 0; i < 500 && corvex_break_service(service) == 0; ++i) corvex_sleep_ms(10);
      p->saw_stop = corvex_break_service(service);
      break;
    case behaviour::ack_then_return:
      corvex_ack_service(service);
      break;
    case behaviour::error:
      corvex_error_service(service);
      break;
    case behaviour::return_without_ack:
      break;
    case behaviour::error_after_delay:
      corvex_sleep_ms(50);
      corvex_error_service(service);
      break;
  }
  p->returned = 1;
}

// Waits (bounded) for a service's status to settle on `status`.
bool status_becomes(ts_corvex_service *service, t_zqapi_int status) {
  // Polls every 5 ms for up to 2 s.
  for (int i = 0; i < 400; ++i) {
    if (corvex_get_service_status(service) == status) return true;
    corvex_sleep_ms(5);
  }
  return false;
}

}  // namespace

TEST(CorvexService, StartPaths) {
  struct {
    const char *what;
    behaviour how;
    bool opens;
  } const cases[] = {
      {"acknowledges", behaviour::ack_then_wait_stop, true},
      {"acknowledges and returns at once", behaviour::ack_then_return, true},
      {"reports an error", behaviour::error, false},
      {"reports an error later", behaviour::error_after_delay, false},
      {"returns without acknowledging", behaviour::return_without_ack, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    probe p;
    p.how = c.how;
    ts_corvex_service *service = corvex_open_service_ex("probe", probe_function, &p);
    // Only the two acknowledging paths give a service.
    EXPECT_EQ(service != nullptr, c.opens);
    if (service == nullptr) {
      EXPECT_EQ(p.returned.load(), 1);  // joined before the open gave up
      continue;
    }
    EXPECT_STREQ(corvex_service_name(service), "probe");
    EXPECT_EQ(corvex_service_argument(service), &p);
    if (c.how == behaviour::ack_then_return) {
      // This function returns right after acknowledging, so the status is polled until it settles
      // on finished.
      EXPECT_TRUE(status_becomes(service, def_corvex_service_finished));
    } else {
      EXPECT_EQ(corvex_get_service_status(service), def_corvex_service_running);
      // No stop has been requested before close.
      EXPECT_EQ(corvex_break_service(service), 0);
    }
    EXPECT_EQ(corvex_close_service(service), nullptr);
    EXPECT_EQ(p.returned.load(), 1);
  }
}

TEST(CorvexService, StopRequestAndOsName) {
  probe p;
  // A Linux thread name holds 15 bytes plus its terminator, so this longer service name is cut.
  ts_corvex_service *service = corvex_open_service_ex("stream_udp_receiver_239.1.1.1", probe_function, &p);
  ASSERT_NE(service, nullptr);
  EXPECT_STREQ(p.os_name, "stream_udp_rece");  // 15 bytes
  const std::int64_t start = corvex_monotonic_ms();
  EXPECT_EQ(corvex_close_service(service), nullptr);
  // The probe polls every 10 ms, so close should return soon after requesting the stop.
  EXPECT_LT(corvex_monotonic_ms() - start, 1000);
  EXPECT_EQ(p.saw_stop.load(), 1);
  EXPECT_EQ(p.returned.load(), 1);
}

namespace {

// A service that only its close-notify handler can wake; the handler fails
// its first two tries.
struct sleeper {
  std::mutex lock;
  std::condition_variable wake;
  bool woken = false;
  std::atomic<int> notify_calls{0};
  std::atomic<int> returned{0};
};

void sleeper_function(ts_corvex_service *service, void *argument) {
  auto *s = static_cast<sleeper *>(argument);
  corvex_ack_service(service);
  std::unique_lock<std::mutex> hold(s->lock);
  // Waits up to 5 s for the notify handler to wake it; a close that never notified would take that
  // long.
  s->wake.wait_for(hold, std::chrono::seconds(5), [s] { return s->woken; });
  s->returned = 1;
}

t_zqapi_int sleeper_notify(ts_corvex_service *service, void *context) {
  auto *s = static_cast<sleeper *>(context);
  EXPECT_EQ(corvex_break_service(service), 1);  // the stop was requested first
  // Fails the first two calls with -1; the third wakes the thread and returns 0.
  if (++s->notify_calls < 3) return -1;
  std::lock_guard<std::mutex> hold(s->lock);
  s->woken = true;
  s->wake.notify_all();
  return 0;
}

}  // namespace

TEST(CorvexService, CloseNotifyIsRetriedWhileItFails) {
  sleeper s;
  ts_corvex_service *service = corvex_open_service_ex("sleeper", sleeper_function, &s);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(corvex_set_service_close_notify(service, sleeper_notify, &s), nullptr);
  const std::int64_t start = corvex_monotonic_ms();
  // Close calls the handler again while it returns -1, then joins; the 2000 ms bound shows the
  // thread was woken rather than timing out.
  EXPECT_EQ(corvex_close_service(service), nullptr);
  EXPECT_EQ(s.notify_calls.load(), 3);  // and not once more after it succeeded
  EXPECT_EQ(s.returned.load(), 1);
  EXPECT_LT(corvex_monotonic_ms() - start, 2000);
}

namespace {

std::mutex g_banner_lock;
std::string g_banners;
// Error puts handler for the banner tests: appends under g_banner_lock, since the service code can
// print from another thread while the test reads.
t_zqapi_int record_banner(const char *text) {
  std::lock_guard<std::mutex> hold(g_banner_lock);
  if (text != nullptr) g_banners += text;
  return 0;
}

// Acknowledges only after 300 ms and takes another 300 ms to return after the stop, so both open
// and close wait long enough for banners.
void slow_function(ts_corvex_service *service, void *) {
  corvex_sleep_ms(300);
  corvex_ack_service(service);
  while (corvex_break_service(service) == 0) corvex_sleep_ms(5);
  corvex_sleep_ms(300);  // slow to stop too
}

std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  // Counts every occurrence, starting each search one byte past the last match.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(CorvexService, SlowStartAndStopBanners) {
  // Sets the first warning to 100 ms and repeats to every 60 ms; the old values are put back after
  // close.
  const t_zqapi_int after = g_corvex_service_banner_after_ms.exchange(100);
  const t_zqapi_int every = g_corvex_service_banner_every_ms.exchange(60);
  g_banners.clear();
  const t_corvex_puts_handler previous = corvex_set_error_puts_handler(record_banner);
  ts_corvex_service *service = corvex_open_service_ex("slowpoke", slow_function, nullptr);
  ASSERT_NE(service, nullptr);
  std::string start_text;
  {
    std::lock_guard<std::mutex> hold(g_banner_lock);
    start_text = g_banners;
    g_banners.clear();
  }
  corvex_close_service(service);
  corvex_set_error_puts_handler(previous);
  g_corvex_service_banner_after_ms = after;
  g_corvex_service_banner_every_ms = every;

  const std::string rule = "-=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=- -=*=-";
  // Matches one whole banner: a rule line, the warning with the service name and a seconds value
  // below one, then a second rule, each ended by a newline. The asterisks are escaped for the
  // regex.
  const std::regex one("\n" + std::regex_replace(rule, std::regex(R"([*])"), R"(\*)") +
                       "\ncorvex_kel: \\[WARNING\\] wait for (start|stop) service \\(name=\"slowpoke\", "
                       "0\\.[0-9]{3} sec\\)\n" +
                       std::regex_replace(rule, std::regex(R"([*])"), R"(\*)") + "\n");
  // 300 ms, first complaint after 100 ms, then every 60 ms: about 4 of them.
  const std::size_t starts = count_of(start_text, "wait for start service");
  EXPECT_GE(starts, 2U) << start_text;
  EXPECT_LE(starts, 6U) << start_text;
  EXPECT_EQ(count_of(start_text, "wait for stop service"), 0U);
  EXPECT_TRUE(std::regex_search(start_text, one)) << start_text;
  // Removing every match must leave nothing, so only whole banners were printed.
  EXPECT_EQ(std::regex_replace(start_text, one, ""), "");  // nothing but whole banners
  const std::size_t stops = count_of(g_banners, "wait for stop service");
  EXPECT_GE(stops, 2U) << g_banners;
  EXPECT_LE(stops, 6U) << g_banners;
  EXPECT_EQ(std::regex_replace(g_banners, one, ""), "");
}

TEST(CorvexService, QuickServicesPrintNoBanner) {
  g_banners.clear();
  const t_corvex_puts_handler previous = corvex_set_error_puts_handler(record_banner);
  probe p;
  // The probe acknowledges at once and stops within about 10 ms, so no wait runs long enough for a
  // banner.
  corvex_close_service(corvex_open_service_ex("quick", probe_function, &p));
  corvex_set_error_puts_handler(previous);
  EXPECT_EQ(g_banners, "");
}

namespace {
std::atomic<int> g_many_returned{0};
void busy_function(ts_corvex_service *service, void *argument) {
  // Tags whose remainder by 5 is 4 fail to start: 20 of the 100 tags.
  if ((reinterpret_cast<std::uintptr_t>(argument) % 5) == 4) {
    corvex_error_service(service);  // some fail to start
  } else {
    corvex_ack_service(service);
    while (corvex_break_service(service) == 0) corvex_sleep_ms(2);
  }
  g_many_returned.fetch_add(1);
}
}  // namespace

TEST(CorvexService, ManyOpenedAndClosedConcurrently) {
  g_many_returned = 0;
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> opened{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < kThreads; ++t) {
    openers.emplace_back([t, &opened] {
      std::vector<ts_corvex_service *> mine;
      for (int i = 0; i < kEach; ++i) {
        const auto tag = static_cast<std::uintptr_t>(t * kEach + i);
        ts_corvex_service *s = corvex_open_service_ex("many", busy_function, reinterpret_cast<void *>(tag));
        if (s != nullptr) {
          mine.push_back(s);
          opened.fetch_add(1);
        }
        // Keeps at most three open per thread, closing the oldest while new ones start.
        if (mine.size() > 3) {  // keep a few running while others start
          corvex_close_service(mine.front());
          mine.erase(mine.begin());
        }
      }
      for (ts_corvex_service *s : mine) corvex_close_service(s);
    });
  }
  for (auto &t : openers) t.join();
  // 80 services open, and all 100 functions return, failed starts included, since a failed open
  // joins its thread.
  EXPECT_EQ(opened.load(), kThreads * kEach * 4 / 5);
  EXPECT_EQ(g_many_returned.load(), kThreads * kEach);
}

namespace {
std::vector<std::string> g_reports;
// Keeps the expression text of each report sent with a null pointer, and returns 0.
t_zqapi_int record_report(const void *pointer, const char *, const char *, unsigned long, const char *expression) {
  if (pointer == nullptr) g_reports.emplace_back(expression);
  return 0;
}
std::atomic<int> g_self_close_stop{0};
void self_closing_function(ts_corvex_service *service, void *) {
  corvex_ack_service(service);
  corvex_close_service(service);  // a thread cannot join itself: refused
  g_self_close_stop = corvex_break_service(service);
}
}  // namespace

TEST(CorvexService, ClosingFromItsOwnThreadIsRefused) {
  g_reports.clear();
  g_self_close_stop = 0;
  const t_zqapi_assert_handler saved = g_zqapi_assert_gateway_handler;
  g_zqapi_assert_gateway_handler = record_report;
  ts_corvex_service *service = corvex_open_service_ex("self", self_closing_function, nullptr);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(corvex_close_service(service), nullptr);  // the owner's close frees it
  g_zqapi_assert_gateway_handler = saved;
  // The only report is the refused self-join, sent with a null pointer.
  EXPECT_EQ(g_reports, std::vector<std::string>{"s_service->thread != pthread_self()"});
  EXPECT_EQ(g_self_close_stop.load(), 1);
}
