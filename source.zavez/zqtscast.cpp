// tscast: re-sends transport streams as UDP unicast or multicast, paced by
// each stream's own program clock.
#include <climits>
#include <string>
#include <vector>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/consumer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/option.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream.h"
#include "source.zqapi/stream_cast.h"
#include "source.zqapi/tscast.h"
#include "source/break.h"

namespace {

constexpr const char *def_usage =
    "Usage: %s <file> [<file> [...]] [-target <address>[:<port>] [...]] [-loop [<count>]] [-bind <bind "
    "address>[:<port>]] [-ttl <value>] [-packet_size <size>] [-debug_level <level>]\n";
// A pass that sent nothing while looping for ever waits this long before the next.

struct settings {
  t_zqapi_int verbosity = 100000;
  t_zqapi_int64 loop = 1;  // passes; -1 until interrupted
  const char *bind = nullptr;
  t_zqapi_int ttl = -1;
  t_zqapi_uint packet_size = 0;
  std::vector<const char *> targets;
};

struct cast_job {
  ts_zqapi_tscast *tscast;
  t_zqapi_int result = 1;
  t_zqapi_uint64 read = 0;

  static t_zqapi_int on_packet(void *context, ts_zqapi_stream *, const ts_zqapi_stream_packet *packet) {
    auto &job = *static_cast<cast_job *>(context);
    job.read += packet->size;
    job.result = job.tscast->push(job.tscast, packet->data, packet->size);
    return job.result == 1 ? 1 : 0;
  }
};

// Casts one stream to every target: 1 when it was cast to its end (or the
// break flag stopped it), 0 when it could not be opened, started or read,
// or a push failed.
int cast_stream(const char *name, const settings &s, t_zqapi_uint64 &read) {
  zqapi_printf("cast \"\33[1;32m%s\33[0m\"", name);
  zqapi_puts(" to");
  for (const char *target : s.targets) zqapi_printf(" \"\33[1;37m%s\33[0m\"", target);
  zqapi_puts("\n");
  ts_zqapi_stream *stream = zqapi_open_stream(name);
  if (!ZQAPI_CHECK(stream != nullptr, "can not start stream")) return 0;
  if (!ZQAPI_CHECK(stream->start(stream) == 1, "can not start stream")) {
    zqapi_close_stream(stream);
    return 0;
  }
  int result = 1;
  ts_zqapi_tscast *tscast = zqapi_open_tscast();
  if (tscast == nullptr) {
    result = 0;
  } else {
    tscast->verbosity = s.verbosity;
    for (const char *target : s.targets) {
      if (tscast->add(tscast, s.bind, -1, target, def_zqapi_tscast_remote_port, s.ttl) != 1) result = 0;
    }
    tscast->part_size = s.packet_size;
    if (result == 1) {
      cast_job job{tscast};
      // The consumer waits on the stream in slices that see the break flag:
      // a live source with nothing to give costs no processor.
      zqapi_consume_stream(stream, ts_zqapi_consumer{&job, cast_job::on_packet, nullptr, nullptr, 0});
      read += job.read;
      if (job.result != 1) {
        zqapi_printf("tscast: [ERROR] cast of \"%s\" failed\n", name);
        result = 0;
      } else if (zqapi_get_stream_error(stream) != 0) {
        zqapi_printf("tscast: [ERROR] can not read \"%s\"\n", name);
        result = 0;
      }
    }
    zqapi_close_tscast(tscast);
  }
  stream->stop(stream);
  zqapi_close_stream(stream);
  return result;
}

// The targets and the bind address as the cast engine will read them, so a
// bad one is a usage error before anything is sent.
bool addresses_valid(const settings &s) {
  bool good = true;
  std::string host;
  t_zqapi_int64 port = -1;
  for (const char *target : s.targets) {
    if (zqapi_split_cast_address(target, host, port) != 1 || port == 0) {
      zqapi_printf("tscast: [ERROR] invalid -target \"%s\" (an address, and a port from 1 to 65535 after \":\")\n",
                   target);
      good = false;
    }
  }
  if (s.bind != nullptr && zqapi_split_cast_address(s.bind, host, port) != 1) {
    zqapi_printf("tscast: [ERROR] invalid -bind \"%s\" (an address, and a port up to 65535 after \":\")\n", s.bind);
    good = false;
  }
  return good;
}

// Every target can be set up (names resolve, the bind port is free): tried
// once with a caster that sends nothing.
bool targets_usable(const settings &s) {
  ts_zqapi_tscast *probe = zqapi_open_tscast();
  if (probe == nullptr) return false;
  bool good = true;
  for (const char *target : s.targets) {
    if (zqapi_add_stream_cast_node(probe->stream_cast, s.bind, -1, target, def_zqapi_tscast_remote_port, s.ttl) !=
        1) {
      zqapi_printf("tscast: [ERROR] can not cast to \"%s\"\n", target);
      good = false;
    }
  }
  zqapi_close_tscast(probe);
  return good;
}

}  // namespace

int zqtscast_main(int argc, char **argv) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (!ZQAPI_CHECK(list != nullptr, "s_argument != ((void *)0)")) return 1;
  settings s;
  const ts_zqapi_option options[] = {
      zqapi_option_texts("target", s.targets),
      zqapi_option_text("bind", s.bind),
      zqapi_option_optional_number("loop", s.loop, 1, INT_MAX, -1),
      zqapi_option_number("ttl", s.ttl, -1, 255),
      zqapi_option_number("packet_size", s.packet_size, 0, def_zqapi_tscast_max_part_size),
      zqapi_option_number("debug_level|debug", s.verbosity, INT_MIN, INT_MAX),
  };
  const bool valid = zqapi_read_options(list, options, "tscast") == 1;
  const std::vector<const char *> names = zqapi_notouch_arguments(list);
  bool usable = valid;
  if (valid && s.packet_size != 0 && s.packet_size < def_zqapi_tscast_packet) {
    // A part is whole packets: fewer bytes than one cannot be cast.
    zqapi_printf("tscast: [ERROR] invalid -packet_size \"%u\" (0, or a number from %u to %u)\n",
                 static_cast<unsigned>(s.packet_size), static_cast<unsigned>(def_zqapi_tscast_packet),
                 static_cast<unsigned>(def_zqapi_tscast_max_part_size));
    usable = false;
  }
  if (usable && !names.empty() && s.targets.empty()) {
    zqapi_puts("tscast: [ERROR] no -target given: nowhere to cast to\n");
    usable = false;
  }
  if (usable && !names.empty()) usable = addresses_valid(s) && targets_usable(s);
  if (!usable || names.empty()) {
    zqapi_printf(def_usage, zqapi_argument_program_name(list));
    zqapi_close_argument(list);
    return 1;
  }
  if (s.packet_size != 0) s.packet_size = zqapi_tscast_part_size(s.packet_size);
  // A stream that fails ends the casting once its pass is done.
  const int status = zqapi_run_input_passes(names, s.loop, true, [&](const char *name) {
    t_zqapi_uint64 read = 0;
    const bool ok = cast_stream(name, s, read) == 1;
    return ts_zqapi_input_result{!ok, read != 0, false};
  });
  zqapi_close_argument(list);
  return status;
}
