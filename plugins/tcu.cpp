// Stand-in control unit: power state and volume levels kept in a state file
// (ZQSTUB_TCU_STATE), so a later run or a test sees what an earlier one set.
// Units 1, 4 and 15 are known; volume is 0..100.
#include <cstdio>
#include <string>

#include "plugins/standin.h"
#include "source.zqapi/plugin_interface.h"

namespace {

// Writes only while ZQSTUB_TCU_LOG names a file.
standin::call_log g_log("tcu");
// Held across each load, change and save, so two threads in this process cannot lose each other's
// update. It does not guard against another process using the same file.
std::mutex g_state_lock;

// Handles given to callers are units. of() casts back and is valid only for pointers made by
// open_unit.
struct unit : ts_zqapi_tcu {
  unit() : ts_zqapi_tcu{} {}
  // Unit number given to open. The volume calls compare it against the unit they serve.
  int code = 0;
  std::string device;
};
unit *of(ts_zqapi_tcu *t) { return static_cast<unit *>(t); }

// Values used when there is no state file, or when the file has no valid line for a field.
struct state {
  int power = 0;
  int volume4 = 50;
  int volume15 = 50;
};

// Each line is tried against all three patterns. A volume outside 0..100 is ignored, so
// "volume4=120" keeps 50, and any nonzero power reads as 1. With no path, or a file that cannot be
// read, the defaults come back.
state load_state() {
  state s;
  const char *path = standin::env_text("tcu", "STATE");
  if (path == nullptr) return s;
  if (FILE *f = std::fopen(path, "re")) {
    char line[64];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      int value = 0;
      if (std::sscanf(line, "power=%d", &value) == 1) s.power = value != 0 ? 1 : 0;
      if (std::sscanf(line, "volume4=%d", &value) == 1 && value >= 0 && value <= 100) s.volume4 = value;
      if (std::sscanf(line, "volume15=%d", &value) == 1 && value >= 0 && value <= 100) s.volume15 = value;
    }
    std::fclose(f);
  }
  return s;
}

// With no path set, reports success without writing. Otherwise it writes path.tmp and renames it
// over the path, so a reader sees the whole old file or the whole new one. It returns false if the
// temp file cannot be opened, the close fails or the rename fails.
bool save_state(const state &s) {
  const char *path = standin::env_text("tcu", "STATE");
  if (path == nullptr) return true;
  const std::string temp = std::string(path) + ".tmp";
  FILE *f = std::fopen(temp.c_str(), "we");
  if (f == nullptr) return false;
  std::fprintf(f, "power=%d\nvolume4=%d\nvolume15=%d\n", s.power, s.volume4, s.volume15);
  const bool ok = std::fclose(f) == 0;
  return ok && std::rename(temp.c_str(), path) == 0;
}

// Read-modify-write under the lock. If f returns false, nothing is saved and 0 comes back;
// otherwise the result is whether the save worked.
template <class F>
t_zqapi_int change(F f) {
  std::lock_guard<std::mutex> lock(g_state_lock);
  state s = load_state();
  if (!f(s)) return 0;
  return save_state(s) ? 1 : 0;
}

// The log entry carries the caller's name ("power_on" or "power_off"), not a shared one.
t_zqapi_int set_power(ts_zqapi_tcu *, int on, const char *call) {
  standin::json_line line(call);
  g_log.write(line);
  return change([on](state &s) {
    s.power = on;
    return true;
  });
}

// Reads the file each time, so it sees values set by earlier runs.
t_zqapi_int get_power(ts_zqapi_tcu *, t_zqapi_int *out) {
  if (out == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_state_lock);
  *out = load_state().power;
  return 1;
}

// Each unit answers only its own volume positions.
t_zqapi_int set_volume_of(ts_zqapi_tcu *t, int unit_code, int state::*field, t_zqapi_int channel, t_zqapi_int level) {
  standin::json_line line("set_volume");
  g_log.write(line.num("unit", of(t)->code).num("channel", channel).num("level", level));
  // Logs even calls that are refused. Example: unit 1 calling set_volume gets 0, because its code
  // 1 is not 4. Channel must be 1.
  if (of(t)->code != unit_code || channel != 1 || level < 0 || level > 100) return 0;
  return change([field, level](state &s) {
    s.*field = level;
    return true;
  });
}

t_zqapi_int get_volume_of(ts_zqapi_tcu *t, int unit_code, int state::*field, t_zqapi_int channel, t_zqapi_int *out) {
  if (of(t)->code != unit_code || channel != 1 || out == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_state_lock);
  *out = load_state().*field;
  return 1;
}

// The call is logged before fault injection and the unit check, so refused opens still appear in
// the log.
ts_zqapi_tcu *open_unit(t_zqapi_int code, const char *device) {
  standin::json_line line("open");
  g_log.write(line.num("unit", code).str("device", device));
  if (standin::env_flag("tcu", "FAIL_INSTANCE")) return nullptr;
  if (code != def_zqapi_tcu_unit_1 && code != def_zqapi_tcu_unit_4 && code != def_zqapi_tcu_unit_15) return nullptr;
  auto *u = new unit;
  u->debug_level = 100000;
  u->code = code;
  // A null device is kept as an empty string.
  u->device = device != nullptr ? device : "";
  u->power_on = [](ts_zqapi_tcu *t) { return set_power(t, 1, "power_on"); };
  u->power_off = [](ts_zqapi_tcu *t) { return set_power(t, 0, "power_off"); };
  u->get_power = get_power;
  // Plain volume belongs to unit 4 and the extended volume to unit 15. Every volume call on any
  // other unit answers 0.
  u->set_volume = [](ts_zqapi_tcu *t, t_zqapi_int c, t_zqapi_int l) { return set_volume_of(t, 4, &state::volume4, c, l); };
  u->get_volume = [](ts_zqapi_tcu *t, t_zqapi_int c, t_zqapi_int *l) { return get_volume_of(t, 4, &state::volume4, c, l); };
  u->set_volume_ex = [](ts_zqapi_tcu *t, t_zqapi_int c, t_zqapi_int l) { return set_volume_of(t, 15, &state::volume15, c, l); };
  u->get_volume_ex = [](ts_zqapi_tcu *t, t_zqapi_int c, t_zqapi_int *l) { return get_volume_of(t, 15, &state::volume15, c, l); };
  return u;
}

}  // namespace

ZQAPI_PLUGIN_EXPORT ts_zqapi_tcu *zqplugin_tcu_open(t_zqapi_int code, const char *device) { return open_unit(code, device); }
// A null handle is only logged, because deleting null does nothing. Returns null so the caller can
// clear its pointer.
ZQAPI_PLUGIN_EXPORT ts_zqapi_tcu *zqplugin_tcu_close(ts_zqapi_tcu *t) {
  standin::json_line line("close");
  g_log.write(line);
  delete of(t);
  return nullptr;
}

ZQAPI_PLUGIN_NAME_TABLE(p_zqapi_name_table_tcu) = {"zqplugin_tcu_open", "zqplugin_tcu_close", nullptr};
// Open refuses when ZQSTUB_TCU_FAIL_OPEN is set.
STANDIN_HANDLERS(tcu, g_log)
