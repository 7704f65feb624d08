// tsdemux: runs the transport stream demultiplexer over streams, prints
// their tables and writes the transport packets, the PES contents or the
// video or audio elementary stream to files.  Input may be decrypted first
// (a local SEED key, bit inversion, or the Verimatrix client per packet).
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "source.zavez/applets.h"
#include "source.zqapi/argument.h"
#include "source.zqapi/buffer.h"
#include "source.zqapi/consumer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/option.h"
#include "source.zqapi/plugin.h"
#include "source.zqapi/plugin_interface.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream.h"
#include "source.zqapi/ts.h"
#include "source.zqapi/uri.h"
#include "source.zqapi/vt.h"
#include "source/break.h"
#include "source/seed.h"

namespace {

constexpr const char *def_usage =
    "Usage: %s <file> [<file>...] [-loop] [-f <capture es>] [-t <trans file>] [-v <video es>] [-a <audio es>] "
    "[-reverse_bits]\n";

constexpr t_zqapi_int def_default_verbosity = 100000;
// The trans file's packets wait for the next payload so that they go out in
// bursts; a stream that completes no payload (unknown PIDs only) must not
// hold more than this before it is written anyway.
constexpr t_zqapi_size def_packet_buffer_limit = 0x100000;
// Every output goes through a gather of this size and is written a whole
// gather at a time: the page cache takes large writes that end on a page
// boundary for much less than one write per picture, which ends mid-page,
// and that difference is larger than copying the bytes once more.
constexpr t_zqapi_size def_write_gather = 0x40000;
// A slow stream (audio alone, a low-rate channel) still reaches its file
// within about this long.
constexpr std::int64_t def_gather_age_ms = 1000;
// A local file is read in large blocks, each demultiplexed as it comes, so
// that reads stay few.
constexpr t_zqapi_int def_file_read_size = 0x20000;

// Verimatrix client settings: this box's head end.
constexpr const char *def_verimatrix_company = "zavez";
constexpr const char *def_verimatrix_server = "vcas.zavez.local";
constexpr t_zqapi_int def_verimatrix_port = 12697;
constexpr const char *def_verimatrix_key_server = "vcas.zavez.local/12699";

enum output_kind { def_trans = 0, def_capture = 1, def_video = 2, def_audio = 3, def_output_count = 4 };

// What the run was told, and what it keeps across its streams.
struct tsdemux_option {
  t_zqapi_int verbosity = def_default_verbosity;
  t_zqapi_int64 loop = 1;  // passes; -1 until the break
  const char *file[def_output_count] = {nullptr, nullptr, nullptr, nullptr};  // trans, capture, video, audio
  ts_zqapi_plugin_verimatrix *plugin_verimatrix = nullptr;
  ts_zqapi_verimatrix *verimatrix = nullptr;
  bool reverse_bits = false;
  t_zqapi_uint local_key = 0;
  ts_corvex_seed_key seed_key{};
  // Each output file is created (truncated) once per run; later streams and
  // passes append to it.
  bool created[def_output_count] = {false, false, false, false};
  // An output file could not be created or written: the run stops.
  bool output_failed = false;
  // "q" ended the run: the user's own way to stop a live source, unlike a
  // signal, which interrupts work that was not finished.
  bool quit = false;
};

// One stream's outputs: created at its first packet or payload, closed with
// its demultiplexer.
struct tsdemux_output {
  ts_zqapi_buffer *packet_fifo = nullptr;
  int fd[def_output_count] = {-1, -1, -1, -1};
  // Bytes gathered for each file, and when the oldest of them came.
  std::vector<unsigned char> pending[def_output_count];
  std::int64_t pending_since_ms[def_output_count] = {0, 0, 0, 0};
};

tsdemux_option *option_of(ts_zqapi_ts *ts) { return static_cast<tsdemux_option *>(ts->context); }

tsdemux_output *open_output(ts_zqapi_ts *ts) {
  if (ts->context2 != nullptr) return static_cast<tsdemux_output *>(ts->context2);
  auto *output = new tsdemux_output;
  ts->context2 = output;
  if (option_of(ts)->verbosity > 0) zqapi_puts("open ts context\n");
  return output;
}

// The descriptor of one output file, opened on first use: the run's first
// opening creates it, later streams append.
int output_fd(tsdemux_option *option, tsdemux_output *output, int kind) {
  if (output->fd[kind] >= 0) return output->fd[kind];
  if (option->output_failed) return -1;
  const int mode = option->created[kind] ? O_APPEND : O_TRUNC;
  output->fd[kind] = zqapi_open_output(option->file[kind], O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644);
  if (output->fd[kind] < 0) {
    zqapi_printf("tsdemux: [ERROR] can not create \"%s\" (%s)\n", option->file[kind], std::strerror(errno));
    option->output_failed = true;
    return -1;
  }
  option->created[kind] = true;
  return output->fd[kind];
}

bool flush_output(tsdemux_option *option, tsdemux_output *output, int kind) {
  std::vector<unsigned char> &pending = output->pending[kind];
  if (pending.empty()) return true;
  const t_zqapi_size size = pending.size();
  const bool written = output->fd[kind] >= 0 &&
                       zqapi_write_all(output->fd[kind], pending.data(), size) == static_cast<t_zqapi_ssize>(size);
  pending.clear();
  if (!written) {
    if (!option->output_failed) {
      zqapi_printf("tsdemux: [ERROR] can not write \"%s\" (%s)\n", option->file[kind], std::strerror(errno));
    }
    option->output_failed = true;
  }
  return written;
}

// Appends to one output; the file is opened (and created) on first use, so a
// name that cannot be created is reported at once.
bool write_output(tsdemux_option *option, tsdemux_output *output, int kind, const void *data, t_zqapi_size size) {
  if (output_fd(option, output, kind) < 0) return false;
  std::vector<unsigned char> &pending = output->pending[kind];
  if (pending.capacity() == 0) pending.reserve(def_write_gather);
  const auto *bytes = static_cast<const unsigned char *>(data);
  while (size != 0) {
    if (pending.empty()) output->pending_since_ms[kind] = corvex_monotonic_ms();
    const t_zqapi_size n = std::min(size, def_write_gather - pending.size());
    pending.insert(pending.end(), bytes, bytes + n);
    bytes += n;
    size -= n;
    if (pending.size() == def_write_gather && !flush_output(option, output, kind)) return false;
  }
  if (!pending.empty() && corvex_monotonic_ms() - output->pending_since_ms[kind] >= def_gather_age_ms) {
    return flush_output(option, output, kind);
  }
  return true;
}

// Everything the packet buffer holds goes to the trans file.
void write_packets(tsdemux_option *option, tsdemux_output *output) {
  if (output->packet_fifo == nullptr) return;
  const t_zqapi_size buffered = zqapi_get_buffer_size(output->packet_fifo);
  if (buffered == 0) return;
  t_zqapi_size written = 0;
  const unsigned char *span = nullptr;
  t_zqapi_size length = 0;
  while (written < buffered && zqapi_get_buffer_span(output->packet_fifo, written, &span, &length) == 1 && length != 0) {
    if (!write_output(option, output, def_trans, span, length)) break;
    written += length;
  }
  if (option->verbosity > 0) {
    zqapi_printf("trans block %ld/%lu bytes\n", static_cast<long>(written), static_cast<unsigned long>(buffered));
  }
  // What could not be written is not kept: the run ends on the failure.
  zqapi_flush_buffer(output->packet_fifo);
}

void close_output(ts_zqapi_ts *ts) {
  auto *output = static_cast<tsdemux_output *>(ts->context2);
  if (output == nullptr) return;
  tsdemux_option *option = option_of(ts);
  // Packets after the last payload are still the stream's: they go out now.
  write_packets(option, output);
  if (output->packet_fifo != nullptr) {
    (void)ZQAPI_CHECK(zqapi_get_buffer_size(output->packet_fifo) <= 0,
                "zqapi_get_buffer_size(s_context->packet_fifo) <= ((__t_zqapi_size__)0)");
    zqapi_close_buffer(output->packet_fifo);
  }
  for (int kind = 0; kind < def_output_count; ++kind) {
    flush_output(option, output, kind);
    if (output->fd[kind] >= 0) close(output->fd[kind]);
    output->fd[kind] = -1;
  }
  delete output;
  ts->context2 = nullptr;
  if (option->verbosity > 0) zqapi_puts("close ts context\n");
}

t_zqapi_int on_packet(ts_zqapi_ts *ts, ts_zqapi_ts_packet *packet) {
  if (packet == nullptr) {
    close_output(ts);
    return 1;
  }
  tsdemux_option *option = option_of(ts);
  tsdemux_output *output = open_output(ts);
  if (ts_zqapi_verimatrix *client = option->verimatrix) {
    if (client->transform(client, packet->data, def_zqapi_ts_packet_body) < 0) ZQAPI_FAIL("decrypt error - verimatrix");
  }
  // Only a trans file takes the packets; without one nothing would ever
  // empty the buffer.
  if (option->file[def_trans] != nullptr && !option->output_failed) {
    if (output->packet_fifo == nullptr) output->packet_fifo = zqapi_open_buffer();
    if (ZQAPI_CHECK(output->packet_fifo != nullptr, "s_context->packet_fifo != __zqapi_null__")) {
      zqapi_push_buffer(output->packet_fifo, packet->slot, ts->ts_packet_size);
      if (zqapi_get_buffer_size(output->packet_fifo) >= def_packet_buffer_limit) write_packets(option, output);
    }
  }
  return 1;
}

t_zqapi_int on_payload(ts_zqapi_ts *ts, ts_zqapi_ts_payload *payload) {
  if (payload == nullptr) {
    close_output(ts);
    return 1;
  }
  tsdemux_option *option = option_of(ts);
  tsdemux_output *output = open_output(ts);
  if (option->file[def_trans] != nullptr) write_packets(option, output);
  const t_zqapi_uint from = std::min(payload->es_offset, payload->size);
  const unsigned char *es = payload->data + from;
  const t_zqapi_size es_size = payload->size - from;
  for (int kind : {def_capture, def_video, def_audio}) {
    if (option->file[kind] == nullptr) continue;
    if (kind == def_video && payload->codec_type != 1) continue;
    if (kind == def_audio && payload->codec_type != 2) continue;
    if (!write_output(option, output, kind, es, es_size)) continue;
    if (option->verbosity <= 0) continue;
    const unsigned long n = static_cast<unsigned long>(es_size);
    if (kind == def_capture) zqapi_printf("capture es block %lu bytes\n", n);
    else if (kind == def_video) zqapi_printf("video es block %lu bytes\n", n);
    else zqapi_printf("audio es block %lu bytes\n", n);
  }
  return 1;
}

// ---- tables -----------------------------------------------------------------
void print_dump(const unsigned char *data, t_zqapi_size size, int indent) {
  for (t_zqapi_size at = 0; at < size; at += 16) {
    const t_zqapi_size n = std::min<t_zqapi_size>(16, size - at);
    char line[128];
    int used = std::snprintf(line, sizeof line, "%*s%04lX:", indent, "", static_cast<unsigned long>(at));
    for (t_zqapi_size k = 0; k < 16; ++k) {
      if (k < n) used += std::snprintf(line + used, sizeof line - static_cast<t_zqapi_size>(used), " %02X", data[at + k]);
      else used += std::snprintf(line + used, sizeof line - static_cast<t_zqapi_size>(used), "   ");
    }
    used += std::snprintf(line + used, sizeof line - static_cast<t_zqapi_size>(used), "  [");
    for (t_zqapi_size k = 0; k < n; ++k) {
      const unsigned char c = data[at + k];
      line[used++] = c >= 32 && c <= 126 ? static_cast<char>(c) : '.';
    }
    line[used++] = ']';
    line[used++] = '\n';
    line[used] = '\0';
    zqapi_puts(line);
  }
}

void print_tables(const ts_zqapi_ts *ts) {
  zqapi_puts("\n\n\33[1;33mprogram association table information\33[0m\n~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n");
  for (const ts_zqapi_ts_pat *p = ts->pat; p != nullptr; p = p->next) {
    zqapi_printf("  - program_number=\33[1;37m%u\33[0m(\33[1;37m%02XH\33[0m), pmt_pid=\33[1;37m%u\33[0m(\33[1;37m%04XH\33[0m)\n",
                 p->program_number, p->program_number, p->pid, p->pid);
  }
  zqapi_puts("\n\n\33[1;33mprogram map table information\33[0m\n~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n");
  for (const ts_zqapi_ts_pmt *m = ts->pmt; m != nullptr; m = m->next) {
    zqapi_printf("  - program_number=\33[1;37m%u\33[0m(\33[1;37m%02XH\33[0m), pcr_pid=\33[1;37m%u\33[0m(\33[1;37m%04XH\33[0m), "
                 "program_info_length=\33[1;37m%u\33[0m\n",
                 m->program_number, m->program_number, m->pcr_pid, m->pcr_pid, m->program_info_length);
    if (m->program_info != nullptr) print_dump(m->program_info, m->program_info_length, 4);
    for (const ts_zqapi_ts_stream *s = m->streams; s != nullptr; s = s->next) {
      zqapi_printf("    > stream_type=\33[1;37m%02XH\33[0m(\33[1;37m%s\33[0m), elementary_pid=\33[1;37m%u\33[0m(\33[1;37m%04XH\33[0m), "
                   "es_info_length=\33[1;37m%u\33[0m, codec_type=\33[1;37m%08XH\33[0m, codec_id=\33[1;37m%06XH\33[0m\n",
                   s->stream_type, s->class_name != nullptr ? s->class_name : "UNKNOWN", s->elementary_pid,
                   s->elementary_pid, s->es_info_length, s->codec_type, s->codec_id);
      if (s->es_info != nullptr) print_dump(s->es_info, s->es_info_length, 6);
    }
  }
}

// ---- one stream -------------------------------------------------------------
struct tsdemux_run {
  tsdemux_option *option;
  ts_zqapi_ts *ts;
  t_zqapi_uint64 read;  // bytes the sources gave in this pass
};

void drain(ts_zqapi_ts *ts) {
  while (ts_zqapi_ts_payload *payload = ts->get_payload(ts)) ts->free_payload(payload);
}

t_zqapi_int push_chunk(void *context, ts_zqapi_stream *, const ts_zqapi_stream_packet *packet) {
  auto *run = static_cast<tsdemux_run *>(context);
  tsdemux_option *option = run->option;
  unsigned char *data = packet->data;
  const t_zqapi_size size = packet->size;
  run->read += size;
  if (data == nullptr || size == 0) return 1;
  if (option->local_key != 0) corvex_seed_decrypt_ecb(&option->seed_key, data, size);
  if (option->reverse_bits) {
    for (t_zqapi_size k = 0; k < size; ++k) data[k] = static_cast<unsigned char>(~data[k]);
  }
  ts_zqapi_ts *ts = run->ts;
  if (ts->push(ts, data, size) == 1) drain(ts);
  else ZQAPI_FAIL("ts demux error");
  return option->output_failed ? 0 : 1;
}

void on_key(void *context, ts_zqapi_stream *, char key) {
  auto *run = static_cast<tsdemux_run *>(context);
  if (key == 'p') {
    print_tables(run->ts);
  } else if (key == 'q') {
    run->option->quit = true;
    corvex_set_global_break(1);
  }
}

struct file_identity;
bool is_local_file(const char *name);

// 1 when the stream was opened and read to its end (or to the break).
t_zqapi_int demux_one(const char *name, tsdemux_option &option, ts_zqapi_vt *keys, t_zqapi_uint64 &read) {
  // A local file is read in this thread: the demultiplexer takes each chunk
  // while it is still in this core's cache, with no hand-over per chunk.
  const bool local = is_local_file(name);
  ts_zqapi_stream *stream = zqapi_open_input_stream("file", name, local ? def_file_read_size : 0, local);
  if (stream == nullptr) return 0;
  t_zqapi_int ok = 1;
  ts_zqapi_ts *ts = zqapi_open_ts();
  if (ZQAPI_CHECK(ts != nullptr, "s_ts != ((struct ts_zqapi_ts *)0)")) {
    ts->verbosity = option.verbosity;
    ts->context = &option;
    ts->packet_callback = on_packet;
    ts->payload_callback = on_payload;
    tsdemux_run run{&option, ts, 0};
    ts_zqapi_consumer consumer{&run, push_chunk, nullptr, keys, 0};
    consumer.key = on_key;
    const t_zqapi_int outcome = zqapi_consume_stream(stream, consumer);
    read += run.read;
    // The unit open at the end of the input is whole: nothing more can
    // belong to it.
    if (outcome == def_zqapi_consume_end && !option.output_failed) {
      zqapi_flush_ts(ts);
      drain(ts);
    }
    print_tables(ts);
    zqapi_close_ts(ts);
  } else {
    ok = 0;
  }
  if (zqapi_get_stream_error(stream) != 0) ok = 0;
  stream->stop(stream);
  zqapi_close_stream(stream);
  zqapi_puts("\n");
  return ok;
}

// ---- Verimatrix ---------------------------------------------------------------
void open_verimatrix(tsdemux_option &option) {
  option.plugin_verimatrix = zqapi_open_std_plugin<ts_zqapi_plugin_verimatrix>(nullptr, "verimatrix", 0);
  if (!ZQAPI_CHECK(option.plugin_verimatrix != nullptr,
                   "s_option->plugin_verimatrix != ((struct ts_zqapi_plugin_verimatrix *)0)")) {
    return;
  }
  ts_zqapi_verimatrix *client = option.plugin_verimatrix->open();
  if (!ZQAPI_CHECK(client != nullptr, "s_option->verimatrix != ((struct ts_zqapi_verimatrix *)0)")) return;
  client->set_use_ini(client, 0);
  client->set_ini_path(client, nullptr);
  client->set_company(client, def_verimatrix_company);
  client->set_server(client, def_verimatrix_server);
  client->set_port(client, def_verimatrix_port);
  client->set_use_ipv6(client, 0);
  client->set_use_logging(client, 0);
  client->set_timeout(client, 10);
  client->set_store_path(client, nullptr);
  client->set_root_cert(client, "rootcert.pem");
  client->set_error_level(client, 5);
  client->set_key_server(client, def_verimatrix_key_server);
  if (client->apply(client) != 1) {
    // Without a ready client the streams are read as they come.
    ZQAPI_FAIL("apply error - verimatrix");
    option.plugin_verimatrix->close(client);
    return;
  }
  option.verimatrix = client;
}

void close_verimatrix(tsdemux_option &option) {
  if (option.verimatrix != nullptr) option.verimatrix = option.plugin_verimatrix->close(option.verimatrix);
  if (option.plugin_verimatrix != nullptr) {
    zqapi_close_plugin(option.plugin_verimatrix);
    option.plugin_verimatrix = nullptr;
  }
}

// ---- outputs that would overwrite what the run reads or writes -------------------
constexpr const char *def_output_option[def_output_count] = {"-t", "-f", "-v", "-a"};

// Which file a name stands for: an existing regular file by its device and
// inode, a file yet to be made by its folder and its last component.  Devices
// and FIFOs (/dev/null, a pipe) may take several outputs and are not listed.
struct file_identity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string leaf;
  bool known = false;
};

bool operator==(const file_identity &a, const file_identity &b) {
  return a.known && b.known && a.dev == b.dev && a.ino == b.ino && a.leaf == b.leaf;
}

file_identity identity_of(const char *path) {
  file_identity id;
  struct stat info {};
  if (path == nullptr || *path == '\0') return id;
  if (::stat(path, &info) == 0) {
    if (!S_ISREG(info.st_mode)) return id;
    id.dev = info.st_dev;
    id.ino = info.st_ino;
    id.known = true;
    return id;
  }
  std::string folder(path);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::size_t slash = folder.rfind('/');
  id.leaf = slash == std::string::npos ? folder : folder.substr(slash + 1);
  folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : folder.substr(0, slash);
  if (id.leaf.empty() || id.leaf == "." || id.leaf == ".." || ::stat(folder.c_str(), &info) != 0) return id;
  id.dev = info.st_dev;
  id.ino = info.st_ino;
  id.known = true;
  return id;
}

// The local file a stream name reads, when it reads one.
file_identity input_identity(const char *name) {
  file_identity id;
  ts_zqapi_uri *uri = zqapi_open_uri(name);
  if (uri == nullptr) return id;
  const char *type = uri->type;
  if (type == nullptr || strcasecmp(type, "file") == 0 || strcasecmp(type, "tsindexer") == 0) {
    struct stat info {};
    if (uri->alt_path != nullptr && ::stat(uri->alt_path, &info) == 0 && S_ISREG(info.st_mode)) {
      id.dev = info.st_dev;
      id.ino = info.st_ino;
      id.known = true;
    }
  }
  zqapi_close_uri(uri);
  return id;
}

bool is_local_file(const char *name) { return input_identity(name).known; }

// Every output is created (truncated) at its first use, so an output that is
// one of the inputs would destroy it before it is read, and two outputs on
// one file would overwrite each other: refused before anything is opened.
bool outputs_are_distinct(ts_zqapi_argument *list, const tsdemux_option &option) {
  file_identity output[def_output_count];
  for (int kind = 0; kind < def_output_count; ++kind) output[kind] = identity_of(option.file[kind]);
  for (int kind = 0; kind < def_output_count; ++kind) {
    for (int other = 0; other < kind; ++other) {
      if (output[kind] == output[other]) {
        zqapi_printf("tsdemux: [ERROR] %s \"%s\" and %s \"%s\" are the same file\n", def_output_option[other],
                     option.file[other], def_output_option[kind], option.file[kind]);
        return false;
      }
    }
  }
  for (t_zqapi_int index = 0;; ++index) {
    const char *name = zqapi_notouch_argument(list, index);
    if (name == nullptr) return true;
    const file_identity input = input_identity(name);
    for (int kind = 0; kind < def_output_count; ++kind) {
      if (output[kind] == input) {
        zqapi_printf("tsdemux: [ERROR] %s \"%s\" is the input \"%s\"\n", def_output_option[kind],
                     option.file[kind], name);
        return false;
      }
    }
  }
}

}  // namespace

int zqtsdemux_main(int argc, char **argv) {
  ts_zqapi_argument *list = zqapi_open_argument(argc, argv);
  if (!ZQAPI_CHECK(list != nullptr, "s_argument != ((void *)0)")) return 1;
  tsdemux_option option;
  bool use_verimatrix = false;
  const ts_zqapi_option rows[] = {
      zqapi_option_number("debug_level", option.verbosity, INT_MIN, INT_MAX),
      zqapi_option_optional_number("loop", option.loop, 1, INT_MAX, -1),
      zqapi_option_text("t", option.file[def_trans]),
      zqapi_option_text("f", option.file[def_capture]),
      zqapi_option_text("v|video", option.file[def_video]),
      zqapi_option_text("a|audio", option.file[def_audio]),
      zqapi_option_flag("verimatrix|use_verimatrix", use_verimatrix),
      zqapi_option_flag("reverse_bits", option.reverse_bits),
      zqapi_option_number("local_key|lk", option.local_key, 0, 0xFFFFFFFFu, def_zqapi_option_hexadecimal),
  };
  if (zqapi_read_options(list, rows, "tsdemux") != 1 || zqapi_notouch_argument(list, 0) == nullptr) {
    zqapi_printf(def_usage, zqapi_argument_program_name(list));
    zqapi_close_argument(list);
    return 1;
  }
  if (!outputs_are_distinct(list, option)) {
    zqapi_close_argument(list);
    return 1;
  }
  if (option.local_key != 0) {
    corvex_seed_set_key_xor(&option.seed_key, g_corvex_seed_local_base_key,
                            static_cast<unsigned char>(option.local_key & 0xFF));
    zqapi_puts("decrypt packet: enable\n");
  }
  if (use_verimatrix) open_verimatrix(option);
  ts_zqapi_vt *keys = zqapi_open_vt(0);
  int status = zqapi_run_input_passes(zqapi_notouch_arguments(list), option.loop, false, [&](const char *name) {
    t_zqapi_uint64 read = 0;
    const bool ok = demux_one(name, option, keys, read) == 1;
    // An output that failed ends the run: nothing more could be written.
    return ts_zqapi_input_result{!ok, read != 0, option.output_failed};
  });
  if (option.output_failed) status = 1;
  // Ctrl-C or another signal: the streams were not read to their end.
  if (corvex_get_global_break() != 0 && !option.quit) status = 1;
  if (keys != nullptr) zqapi_close_vt(keys);
  close_verimatrix(option);
  zqapi_close_argument(list);
  return status;
}
