/*
 * Tests the plug-in loader against fixture shared libraries. The tests parse loader specs into
 * dlopen flags, open and close plug-ins, and check four things: the handle's address table, use
 * counts, the results of the open, close and control handlers, and whether the library is still
 * mapped afterwards. A reports object swaps the global assert gateway handler, so each test can
 * compare the exact report strings raised while that object lives. is_loaded asks the dynamic
 * loader through RTLD_NOLOAD without taking a lasting reference. Before any test runs, a
 * namespace-scope initializer makes bare-name lookup of standard plug-ins work, re-running the
 * process if it has to.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "source.zqapi/dynamic_loader.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/plugin.h"

namespace {

// Standard plug-ins are found through the loader's search path.  The test
// program's run path names the plug-in folders, but a sanitizer that wraps
// dlopen hides it (the search then starts from the sanitizer's library), so
// such a build runs itself again with LD_LIBRARY_PATH set.
bool ensure_search_path() {
  // If the fixture opens by bare name, the search path already works. The handle is closed at once
  // so that this probe holds no reference, because later tests assert the library is unloaded.
  if (void *h = dlopen("zqplugin_fixture.so", RTLD_LAZY)) {
    dlclose(h);
    return true;
  }
  // The marker set below stops an endless loop of re-runs. A re-run that still cannot find the
  // fixture returns false, and StandardPluginTriesBothPrefixes then fails on its ASSERT.
  if (std::getenv("ZAVEZ_PLUGIN_TEST_REEXEC") != nullptr) return false;
  // /proc/self/cmdline holds the arguments separated by NULs, so "prog\0-x\0" splits into "prog"
  // and "-x". The last NUL ends the loop without adding an empty word.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  for (std::size_t at = 0; at < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', at);
    words.push_back(cmdline.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (words.empty()) return false;
  // The plug-in folder comes first, then the fixture folder, then any existing LD_LIBRARY_PATH. An
  // empty old value is not appended, so no empty entry is added.
  std::string path = std::string(ZAVEZ_PLUGIN_DIR) + ":" + ZAVEZ_PLUGIN_FIXTURE_DIR;
  if (const char *old = std::getenv("LD_LIBRARY_PATH"); old != nullptr && *old != '\0') path += std::string(":") + old;
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  setenv("ZAVEZ_PLUGIN_TEST_REEXEC", "1", 1);
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The dynamic loader reads LD_LIBRARY_PATH when the program starts, so the new value only takes
  // effect in a fresh image of the same executable with the same arguments. Control returns here
  // only if execv fails.
  execv("/proc/self/exe", argv.data());
  return false;
}
// Namespace-scope initialization runs before main, so the path is settled before any test starts.
const bool g_search_path_ready = ensure_search_path();

// These two vectors grow in step: entry i of each belongs to the same report.
std::vector<std::string> g_reports;
std::vector<std::string> g_report_functions;

// Only reports whose first argument is null are recorded, and a null text is stored as "". The
// second argument is ignored.
t_zqapi_int record_report(const void *pointer, const char *, const char *function, unsigned long,
                          const char *expression) {
  if (pointer == nullptr) {
    g_reports.emplace_back(expression != nullptr ? expression : "");
    g_report_functions.emplace_back(function != nullptr ? function : "");
  }
  return 0;
}

// Collects the gateway's reports for the life of the object.
class reports {
 public:
  // The constructor saves the previous handler and clears both vectors, so each scope starts
  // empty. The destructor restores the handler, but the vectors are global and keep their contents
  // until the next reports object is made.
  reports() : saved_(g_zqapi_assert_gateway_handler) {
    g_reports.clear();
    g_report_functions.clear();
    g_zqapi_assert_gateway_handler = record_report;
  }
  ~reports() { g_zqapi_assert_gateway_handler = saved_; }
  const std::vector<std::string> &list() const { return g_reports; }

 private:
  t_zqapi_assert_handler saved_;
};

// For example, fixture("fixture_basic") gives ZAVEZ_PLUGIN_FIXTURE_DIR + "/fixture_basic.so".
std::string fixture(const char *name) { return std::string(ZAVEZ_PLUGIN_FIXTURE_DIR) + "/" + name + ".so"; }

// Whether the dynamic loader still has the library mapped.
bool is_loaded(const std::string &path) {
  // With RTLD_NOLOAD, dlopen only finds an already mapped library and raises its reference count,
  // so the handle must be closed again.
  void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// The function type is built from R and the deduced argument types, so the arguments must match
// the entry's real signature. For example, call_entry<int>(h, 0, 2, 3) calls an int(int, int).
template <class R, class... A>
R call_entry(void *handle, int index, A... args) {
  auto f = reinterpret_cast<R (*)(A...)>(zqapi_get_plugin_entry(handle, index));
  return f(args...);
}

// Per the table, the part before "://" picks the binding, case-insensitively, and an unknown word
// gives RTLD_NOW. The part after "@" adds a scope flag; "local" or an unknown scope adds nothing.
// A spec without "://" is a plain path bound lazily.
TEST(PluginDynamicLoader, SpecSelectsBindingAndScope) {
  struct row {
    const char *spec;
    int flags;
    const char *path;
  };
  const row rows[] = {
      {"/lib/a.so", RTLD_LAZY, "/lib/a.so"},
      {"lazy://a.so", RTLD_LAZY, "a.so"},
      {"LaZy://a.so", RTLD_LAZY, "a.so"},
      {"now://a.so", RTLD_NOW, "a.so"},
      {"lazy@global://dir/a.so", RTLD_LAZY | RTLD_GLOBAL, "dir/a.so"},
      {"now@GLOBAL://a.so", RTLD_NOW | RTLD_GLOBAL, "a.so"},
      {"lazy@deepbind://a.so", RTLD_LAZY | RTLD_DEEPBIND, "a.so"},
      {"lazy@local://a.so", RTLD_LAZY, "a.so"},
      {"whatever@other://a.so", RTLD_NOW, "a.so"},
  };
  for (const row &r : rows) {
    const ts_zqapi_dynamic_loader_spec s = zqapi_parse_dynamic_loader_spec(r.spec);
    EXPECT_EQ(s.flags, r.flags) << r.spec;
    EXPECT_EQ(s.path, r.path) << r.spec;
  }
}

TEST(PluginDynamicLoader, ImportReportsNullArguments) {
  reports r;
  EXPECT_EQ(zqapi_import_dynamic_loader(nullptr, "x"), nullptr);
  // dlopen(nullptr) returns a valid handle to the main program, so only the null symbol is at
  // fault in the second call.
  void *self = dlopen(nullptr, RTLD_LAZY);
  EXPECT_EQ(zqapi_import_dynamic_loader(self, nullptr), nullptr);
  dlclose(self);
  EXPECT_EQ(r.list(), (std::vector<std::string>{"s_handle != ((void *)0)", "s_symbol != __zqapi_null_string__"}));
}

TEST(PluginLoader, RefusedLibrariesAreReportedAndUnloaded) {
  struct row {
    const char *spec_name;  // fixture, or null for a spec that is itself null
    std::vector<std::string> expected;
  };
  const row rows[] = {
      {"fixture_no_table", {"s_temp.name_table != ((__t_zqapi_ptr__)0)"}},
      {"fixture_bad_name", {"undefined symbol - invalid name table [import_name=fixture_missing_function]"}},
      {"fixture_not_there", {}},
      {nullptr, {"s_plugin_name != __zqapi_null_string__"}},
  };
  // Each case gets a fresh reports scope. A refused library must be unmapped again, while a
  // missing file yields no report at all.
  for (const row &c : rows) {
    reports r;
    const std::string path = c.spec_name != nullptr ? fixture(c.spec_name) : "";
    void *h = zqapi_open_plugin_ex(c.spec_name != nullptr ? path.c_str() : nullptr, 1, nullptr, nullptr, nullptr,
                                   nullptr);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(r.list(), c.expected) << path;
    if (c.spec_name != nullptr) {
      EXPECT_FALSE(is_loaded(path)) << path;
    }
  }
}

TEST(PluginLoader, ImmediateBindingRefusesWhatLazyBindingAccepts) {
  const std::string path = fixture("fixture_lazy");
  (void)zqapi_error_message_dynamic_loader();
  // With immediate binding, dlopen itself fails on the fixture's unresolvable reference, which the
  // error message names.
  EXPECT_EQ(zqapi_open_plugin_ex(("now://" + path).c_str(), 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  const char *error = zqapi_error_message_dynamic_loader();
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error).find("fixture_nowhere"), std::string::npos) << error;
  EXPECT_FALSE(is_loaded(path));

  void *h = zqapi_open_plugin_ex(path.c_str(), 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(call_entry<int>(h, 0), 7);  // the resolvable part works; entry 1 is never called
  EXPECT_EQ(zqapi_close_plugin(h), nullptr);
  EXPECT_FALSE(is_loaded(path));
}

TEST(PluginLoader, GlobalScopeLetsLaterLibrariesBind) {
  const std::string consumer = "now://" + fixture("fixture_consumer");
  // The provider is opened with its own name-table symbol. With local scope its symbols stay
  // invisible, so the consumer, bound immediately, cannot resolve them and is refused.
  void *local = zqapi_open_plugin_ex(("lazy@local://" + fixture("fixture_provider")).c_str(), 1, "p_zqapi_name_table_provider",
                                     nullptr, nullptr, nullptr);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(zqapi_open_plugin_ex(consumer.c_str(), 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  local = zqapi_close_plugin(local);

  // Global scope exports the provider's symbols, so the same consumer spec now opens and its entry
  // 0 answers 43.
  void *global = zqapi_open_plugin_ex(("lazy@global://" + fixture("fixture_provider")).c_str(), 1,
                                      "p_zqapi_name_table_provider", nullptr, nullptr, nullptr);
  ASSERT_NE(global, nullptr);
  void *h = zqapi_open_plugin_ex(consumer.c_str(), 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(call_entry<int>(h, 0), 43);
  h = zqapi_close_plugin(h);
  global = zqapi_close_plugin(global);
  // The consumer is closed before the provider, and both must end unmapped.
  EXPECT_FALSE(is_loaded(fixture("fixture_provider")));
  EXPECT_FALSE(is_loaded(fixture("fixture_consumer")));
}

TEST(PluginLoader, HandleIsTheAddressTableWithDummySpares) {
  const std::string path = fixture("fixture_basic");
  void *h = zqapi_open_plugin_ex(path.c_str(), 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(zqapi_get_plugin_name(h), path.c_str());
  EXPECT_EQ(zqapi_get_plugin_argument(h), 1);
  EXPECT_EQ(zqapi_get_plugin_use_count(h), 1);
  // The count is the fixture's three names plus sixteen spare slots.
  EXPECT_EQ(zqapi_get_plugin_entry_count(h), 3 + 16);
  EXPECT_EQ(call_entry<int>(h, 0, 2, 3), 5);
  EXPECT_EQ(call_entry<int>(h, 2, 21), 42);
  // The handle itself is the table callers index.
  auto *table = static_cast<t_zqapi_plugin_address *>(h);
  EXPECT_EQ(table[0], zqapi_get_plugin_entry(h, 0));
  // Index 18 is the last spare slot, and it holds the dummy handler's address.
  EXPECT_EQ(table[18], reinterpret_cast<t_zqapi_plugin_address>(&zqapi_plugin_dummy_handler));
  {
    reports r;
    // An empty name, the spares and anything past them answer with the dummy handler.
    for (int index : {1, 3, 18, 19, 200, -1}) EXPECT_EQ(call_entry<t_zqapi_int64>(h, index), 0) << index;
    EXPECT_EQ(r.list().size(), 6u);
    for (std::size_t i = 0; i < r.list().size(); ++i) {
      EXPECT_EQ(r.list()[i], "fatal error: invalid plugin map or missing version - please bug report !");
      EXPECT_EQ(g_report_functions[i], "__zqapi_plugin_dummy_handler__");
    }
  }
  // Control request 0 answers with the library's version code.
  EXPECT_EQ(zqapi_control_plugin(h, 0), static_cast<t_zqapi_int>(g_zqapi_version_code));
  EXPECT_EQ(zqapi_close_plugin(h), nullptr);
  EXPECT_FALSE(is_loaded(path));
}

TEST(PluginLoader, OpenHandlerResult) {
  const std::string path = fixture("fixture_basic");
  {
    reports r;
    // With fixture_basic, the open argument steers the open handler's answer. An argument of 0 is
    // refused, unloaded and reported twice.
    EXPECT_EQ(zqapi_open_plugin_ex(path.c_str(), 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(r.list(), (std::vector<std::string>{"s_check_open == __zqapi_true__",
                                                  "failed open " + path + " plugin handler"}));
    EXPECT_FALSE(is_loaded(path));
  }
  reports r;
  // An argument of -1 gives the check report but still returns a usable handle.
  void *h = zqapi_open_plugin_ex(path.c_str(), -1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(r.list(), (std::vector<std::string>{"s_check_open == __zqapi_true__"}));
  EXPECT_EQ(zqapi_control_plugin(h, 2), 1);  // opens seen by the plug-in
  h = zqapi_close_plugin(h);
}

TEST(PluginLoader, CloseHandlerResult) {
  const std::string path = fixture("fixture_basic");
  struct row {
    int result;
    std::vector<std::string> expected;
  };
  // The value passed to control request 1 becomes the close handler's answer: 1 is clean, 0 gives
  // two reports, and -1 gives one.
  const row rows[] = {{1, {}},
                      {0, {"s_check_close == __zqapi_true__", "failed close " + path + " plugin handler"}},
                      {-1, {"s_check_close == __zqapi_true__"}}};
  for (const row &c : rows) {
    void *h = zqapi_open_plugin_ex(path.c_str(), 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zqapi_control_plugin(h, 1, c.result), 1);
    reports r;
    EXPECT_EQ(zqapi_close_plugin(h), nullptr);
    EXPECT_EQ(r.list(), c.expected) << c.result;
    EXPECT_FALSE(is_loaded(path)) << "unloaded whatever close answers";
  }
  reports r;
  // Closing a null handle is reported and returns null.
  EXPECT_EQ(zqapi_close_plugin(nullptr), nullptr);
  EXPECT_EQ(r.list(), (std::vector<std::string>{"s_handle != ((void *)0)"}));
}

TEST(PluginLoader, ControlNeedsHandleAndHandler) {
  reports r;
  // A null handle answers -1 with a report. The provider fixture has no control handler, so it
  // also answers -1 and is reported.
  EXPECT_EQ(zqapi_control_plugin(nullptr, 0), -1);
  void *h = zqapi_open_plugin_ex(fixture("fixture_provider").c_str(), 1, "p_zqapi_name_table_provider", nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(zqapi_control_plugin(h, 0), -1);
  h = zqapi_close_plugin(h);
  EXPECT_EQ(r.list(), (std::vector<std::string>{"s_handle != ((void *)0)", "s_plugin->control_handler != ((void *)0)"}));
}

TEST(PluginLoader, SameSpecSharesOneLibrary) {
  const std::string path = fixture("fixture_basic");
  // Opening the same spec twice gives two distinct handles that share one record, so both see a
  // use count of 2.
  void *a = zqapi_open_plugin_ex(path.c_str(), 1, nullptr, nullptr, nullptr, nullptr);
  void *b = zqapi_open_plugin_ex(path.c_str(), 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(zqapi_get_plugin_use_count(a), 2);
  EXPECT_EQ(zqapi_get_plugin_use_count(b), 2);
  EXPECT_EQ(zqapi_control_plugin(b, 2), 2) << "one library saw both opens";
  a = zqapi_close_plugin(a);
  // The first close only drops the count to 1. The library stays mapped until the second close.
  EXPECT_TRUE(is_loaded(path));
  EXPECT_EQ(zqapi_get_plugin_use_count(b), 1);
  b = zqapi_close_plugin(b);
  EXPECT_FALSE(is_loaded(path));
}

TEST(PluginLoader, StandardPluginTriesBothPrefixes) {
  ASSERT_TRUE(g_search_path_ready);
  reports r;
  // A null spec and the short name "fixture" resolve to the bare file name zqplugin_fixture.so.
  void *h = zqapi_open_std_plugin_ex(nullptr, "fixture", 0);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(zqapi_get_plugin_name(h), "zqplugin_fixture.so");
  EXPECT_EQ(call_entry<int>(h, 0), 1) << "its open handler ran";
  // A spec prefix makes a different name and so a separate record with its own use count, even
  // though the file is the same.
  void *g = zqapi_open_std_plugin_ex("lazy@global", "fixture", 0);
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(zqapi_get_plugin_name(g), "lazy@global://zqplugin_fixture.so");
  EXPECT_EQ(zqapi_get_plugin_use_count(g), 1) << "another spec is another record";
  g = zqapi_close_plugin(g);
  h = zqapi_close_plugin(h);
  // Both records map the same file, so it is unmapped only once both are closed.
  EXPECT_FALSE(is_loaded("zqplugin_fixture.so"));
  // A plug-in that cannot be found returns null without a report, but a null name is reported.
  EXPECT_EQ(zqapi_open_std_plugin_ex(nullptr, "no_such_plugin", 0), nullptr);
  EXPECT_TRUE(r.list().empty());
  EXPECT_EQ(zqapi_open_std_plugin_ex(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(r.list(), (std::vector<std::string>{"s_plugin_name != __zqapi_null_string__"}));
}

TEST(PluginLoader, EveryStandInLoadsWithTheCurrentVersion) {
  for (const char *name : {"mrua", "directdraw", "verimatrix", "tcu", "inbr", "jpeg", "png"}) {
    void *h = zqapi_open_std_plugin_ex(std::string(name) == "mrua" ? "lazy@global" : nullptr, name, 0);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_EQ(std::string(zqapi_get_plugin_name(h)).find("zqapi_plugin_"), std::string(name) == "mrua" ? 14u : 0u);
    EXPECT_EQ(static_cast<t_zqapi_uint>(zqapi_control_plugin(h, 0)), g_zqapi_version_code) << name;
    h = zqapi_close_plugin(h);
    EXPECT_FALSE(is_loaded(std::string("zqapi_plugin_") + name + ".so")) << name;
  }
}

// Opens and closes from many threads: the record is made once per load, the
// count never exceeds the live handles and the library goes with the last one.
TEST(PluginLoader, ConcurrentOpensKeepUseCountsRight) {
  constexpr int k_threads = 6;
  constexpr int k_rounds = 150;
  // The holder keeps the library mapped during the first phase, so every thread's open shares its
  // record.
  void *holder = zqapi_open_std_plugin_ex(nullptr, "fixture", 0);
  ASSERT_NE(holder, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < k_rounds; ++i) {
        void *h = zqapi_open_std_plugin_ex(nullptr, "fixture", 0);
        if (h == nullptr) {
          ++failures;
          continue;
        }
        const t_zqapi_int count = zqapi_get_plugin_use_count(h);
        // A live handle counts itself and the holder, so the count is at least 2 and at most 7
        // (the holder plus one handle per thread).
        if (count < 2 || count > k_threads + 1) ++failures;
        if (call_entry<int>(h, 0) < 1) ++failures;
        zqapi_close_plugin(h);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(zqapi_get_plugin_use_count(holder), 1);
  // Entry 0 answers with the opens the plug-in has seen. After all the threads are done, only the
  // holder's open remains, giving 1.
  EXPECT_EQ(call_entry<int>(holder, 0), 1) << "every open was matched by its close";
  holder = zqapi_close_plugin(holder);
  EXPECT_FALSE(is_loaded("zqplugin_fixture.so"));

  // Without a holder the library comes and goes; it must end unloaded.
  threads.clear();
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < k_rounds / 3; ++i) {
        void *h = zqapi_open_std_plugin_ex(nullptr, "fixture", 0);
        if (h == nullptr) ++failures;
        if (h != nullptr) zqapi_close_plugin(h);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(is_loaded("zqplugin_fixture.so"));
}

}  // namespace
