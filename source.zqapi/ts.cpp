/*
 * Demultiplexes an MPEG transport stream pushed in as raw bytes into per-PID payload units. push
 * finds the sync byte and the packet size (188, 192 or 204), and take_packet parses each header
 * and adaptation field into a pooled block on a packet queue. get_payload drains that queue
 * through process_packet, which checks continuity counters, gathers payload bytes on each PID's
 * entry and hands complete units to release. PAT and PMT sections rebuild the program tables and
 * the PID routes; PES units become payload records carrying the program's PCR and the PTS/DTS a PS
 * parser reads. zqapi_flush_ts releases units still open at the end of the input.
 */
#include "source.zqapi/ts.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"

namespace {

// Maps a PMT stream_type byte to a class name, codec type, codec id and codec format. The last row
// answers every type not listed, and release_pes drops the units of any stream whose codec_format
// differs from def_zqapi_ts_codec_format, so a row with a different format only names the stream.
constexpr ts_zqapi_ts_stream_type def_stream_types[] = {
    {0x00, "RESERVED", 0xFFFF, 0, 0},
    {0x01, "VIDEO", 1, 0x10000100, 0x60000003},
    {0x02, "VIDEO", 1, 0x10000200, 0x60000003},
    {0x03, "AUDIO", 2, 0x20000200, 0x60000003},
    {0x04, "AUDIO", 2, 0x20000200, 0x60000003},
    {0x06, "AUDIO", 2, 0x20001100, 0x60000003},
    {0x0F, "AUDIO", 2, 0x20000204, 0x60000003},
    {0x10, "VIDEO", 1, 0x10000402, 0x60000003},
    {0x11, "AUDIO", 2, 0x20000400, 0x60000003},
    {0x12, "SUB", 7, 0, 0},
    {0x1B, "VIDEO", 1, 0x1000040A, 0x60000003},
    {0x24, "VIDEO", 1, 0x10000500, 0x60000003},
    {0x80, "VIDEO", 1, 0x10000200, 0x60000003},
    {0x81, "AUDIO", 2, 0x20001200, 0x60000003},
    {0x82, "SUB", 7, 0, 0},
    {0x83, "AUDIO", 2, 0x20000010, 0x60000003},
    {0x84, "AUDIO", 2, 0, 0x60000003},
    {0x85, "AUDIO", 2, 0x20001100, 0x60000003},
    {0x91, "AUDIO", 2, 0x20001200, 0x60000003},
    {0x92, "SUB", 7, 0, 0},
    {0x93, "AUDIO", 2, 0x20000010, 0x60000003},
    {0x94, "AUDIO", 2, 0, 0x60000003},
    {0xA0, "VIDEO", 1, 0x10001000, 0x60000003},
    {0xE6, "AUDIO", 2, 0x20001000, 0},
    {0xEA, "VIDEO", 1, 0x10001010, 0},
    {0xFF, "UNKNOWN", 0xFFFF, 0, 0},  // every type not above
};
constexpr t_zqapi_size def_stream_type_rows = sizeof def_stream_types / sizeof def_stream_types[0];
// Pins the row count, so adding or removing a row also means changing this number.
static_assert(def_stream_type_rows == 26);

}  // namespace

const ts_zqapi_ts_stream_type &zqapi_ts_stream_type(std::uint8_t stream_type) {
  // Searches every row but the last; the bound k + 1 keeps the catch-all row out of the match, so
  // 0xFF reaches it only through the fallback below, with the same result.
  for (t_zqapi_size k = 0; k + 1 < def_stream_type_rows; ++k) {
    if (def_stream_types[k].stream_type == stream_type) return def_stream_types[k];
  }
  return def_stream_types[def_stream_type_rows - 1];
}

namespace {

// Print thresholds: a message is printed only when the demultiplexer's verbosity is above the
// threshold it uses.
constexpr t_zqapi_int def_verbose = 99999;
constexpr t_zqapi_int def_notice = 9999;
// The size probe reads up to p[2 * 204], so it needs at least 409 bytes in view; demux waits for
// this many before probing.
constexpr t_zqapi_size def_probe_bytes = 613;
constexpr t_zqapi_uint def_body = def_zqapi_ts_packet_body;

// Route of a PID, kept in ts->pid_kind and read by release to choose how a gathered unit is
// handled.
enum pid_kind : std::uint8_t { def_kind_unknown = 0, def_kind_psi = 1, def_kind_es = 2, def_kind_pcr = 3 };

inline t_zqapi_uint be16(const std::uint8_t *p) { return (t_zqapi_uint(p[0]) << 8) | p[1]; }

// ---- packet memory ----------------------------------------------------------
// Every packet of a stream is allocated and freed once, and the general
// allocator costs more than the demultiplexing itself.  Packet records all
// take one block size (the largest slot with an adaptation field) and freed
// blocks wait in a small per-thread list for the next packet.  Builds with
// the address sanitizer skip the list so that it still sees every use after
// free.
#if defined(__SANITIZE_ADDRESS__)
#define ZQAPI_TS_PACKET_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQAPI_TS_PACKET_POOL 0
#endif
#endif
#ifndef ZQAPI_TS_PACKET_POOL
#define ZQAPI_TS_PACKET_POOL 1
#endif

// One block holds the packet record, an optional adaptation-field record and the slot; 204 is the
// largest slot, so every packet size and either layout fits in the same block.
constexpr t_zqapi_size def_packet_block = sizeof(ts_zqapi_ts_packet) + sizeof(ts_zqapi_ts_adaptation_field) + 204;

#if ZQAPI_TS_PACKET_POOL
// About as many packets as one large picture spans; more blocks than this
// go back to the allocator, so the list never holds more than ~350 KB.
constexpr t_zqapi_uint def_pool_limit = 1024;

// Singly linked list of free blocks threaded through each packet's next field; the destructor runs
// at thread exit and returns every waiting block to the allocator.
struct packet_pool {
  ts_zqapi_ts_packet *head = nullptr;
  t_zqapi_uint count = 0;
  ~packet_pool() {
    while (head != nullptr) {
      ts_zqapi_ts_packet *next = head->next;
      std::free(head);
      head = next;
    }
  }
};

// Per thread, so no locking is needed; a block freed on a thread other than the one that allocated
// it joins the freeing thread's list.
thread_local packet_pool g_zqapi_ts_packet_pool;
#endif

// Returns a raw block of def_packet_block bytes, from the list when it holds one and from malloc
// otherwise; the caller constructs the packet record in it and treats null as out of memory.
void *alloc_packet_block() {
#if ZQAPI_TS_PACKET_POOL
  packet_pool &pool = g_zqapi_ts_packet_pool;
  if (ts_zqapi_ts_packet *block = pool.head; block != nullptr) {
    pool.head = block->next;
    --pool.count;
    // The next packet takes the next block: its line is on its way while
    // this packet is parsed, not fetched when that packet waits for it.
    if (pool.head != nullptr) __builtin_prefetch(pool.head, 1);
    return block;
  }
#endif
  return std::malloc(def_packet_block);
}

// Keeps the block for reuse while the list is under its limit; past it, or for null, the block
// goes to std::free, which ignores null.
void free_packet_block(ts_zqapi_ts_packet *packet) {
#if ZQAPI_TS_PACKET_POOL
  packet_pool &pool = g_zqapi_ts_packet_pool;
  if (packet != nullptr && pool.count < def_pool_limit) {
    packet->next = pool.head;
    pool.head = packet;
    ++pool.count;
    return;
  }
#endif
  std::free(packet);
}

// ---- lists ------------------------------------------------------------------
ts_zqapi_ts_packet *free_packets(ts_zqapi_ts_packet *packet) {
  while (packet != nullptr) {
    ts_zqapi_ts_packet *next = packet->next;
    free_packet_block(packet);
    packet = next;
  }
  return nullptr;
}

// A whole list whose end and length are known goes back in one step: a walk
// would reach every block once more, long after it left the cache.
void free_packet_list(ts_zqapi_ts_packet *head, ts_zqapi_ts_packet *tail, t_zqapi_uint count) {
#if ZQAPI_TS_PACKET_POOL
  packet_pool &pool = g_zqapi_ts_packet_pool;
  // The splice happens only when the whole list fits under the limit; otherwise the walk below
  // puts blocks in the list until it is full and frees the rest.
  if (head != nullptr && tail != nullptr && count != 0 && pool.count + count <= def_pool_limit) {
    tail->next = pool.head;
    pool.head = head;
    pool.count += count;
    return;
  }
#else
  (void)tail;
  (void)count;
#endif
  free_packets(head);
}

// Each payload record and its copied data share one malloc (see copy_out_unit), so one free
// releases both, after its packet list goes back.
ts_zqapi_ts_payload *free_payloads(ts_zqapi_ts_payload *payload) {
  while (payload != nullptr) {
    ts_zqapi_ts_payload *next = payload->next;
    free_packet_list(payload->packets, payload->packets_tail, payload->packet_count);
    std::free(payload);
    payload = next;
  }
  return nullptr;
}

// es_info comes from malloc and the stream record from new, so each is released with its own
// partner.
void free_streams(ts_zqapi_ts_stream *stream) {
  while (stream != nullptr) {
    ts_zqapi_ts_stream *next = stream->next;
    std::free(stream->es_info);
    delete stream;
    stream = next;
  }
}

void free_program(ts_zqapi_ts_pmt *program) {
  free_streams(program->streams);
  std::free(program->program_info);
  delete program;
}

// Unlinks programs from the head one at a time, leaving ts->pmt null at the end.
void free_programs(ts_zqapi_ts *ts) {
  while (ts->pmt != nullptr) {
    ts_zqapi_ts_pmt *next = ts->pmt->next;
    free_program(ts->pmt);
    ts->pmt = next;
  }
}

void free_pat(ts_zqapi_ts *ts) {
  while (ts->pat != nullptr) {
    ts_zqapi_ts_pat *next = ts->pat->next;
    delete ts->pat;
    ts->pat = next;
  }
}

// The bitmap has 8192 bits in 1024 bytes; the mask keeps any PID inside it, e.g. PID 0x100 sets
// bit 0 of byte 32.
void set_bit(ts_zqapi_ts *ts, t_zqapi_uint pid) { ts->pid_map[(pid >> 3) & 0x3FF] |= std::uint8_t(1u << (pid & 7)); }

// Where each PID's data goes; rebuilt after every table change.
void rebuild_routes(ts_zqapi_ts *ts) {
  // Only pid_kind is cleared; pid_stream and pid_program keep stale entries, but release reads
  // them only for PIDs marked def_kind_es, which this pass sets together with them.
  std::memset(ts->pid_kind, def_kind_unknown, def_zqapi_ts_pid_count);
  ts->pid_kind[0] = def_kind_psi;
  ts->pid_kind[1] = def_kind_psi;
  // The PIDs named in the PAT carry PMT sections (or the NIT for program 0), so they are PSI.
  for (const ts_zqapi_ts_pat *p = ts->pat; p != nullptr; p = p->next) ts->pid_kind[p->pid] = def_kind_psi;
  for (const ts_zqapi_ts_pmt *program = ts->pmt; program != nullptr; program = program->next) {
    for (const ts_zqapi_ts_stream *s = program->streams; s != nullptr; s = s->next) {
      // The first claim wins: a PID that is already PSI never becomes elementary, and a PID listed
      // by two programs is routed to the first program in the list.
      if (ts->pid_kind[s->elementary_pid] == def_kind_unknown) {
        ts->pid_kind[s->elementary_pid] = def_kind_es;
        ts->pid_stream[s->elementary_pid] = s;
        ts->pid_program[s->elementary_pid] = program;
      }
    }
  }
  for (const ts_zqapi_ts_pmt *program = ts->pmt; program != nullptr; program = program->next) {
    // PCR PIDs are marked last, so a PCR carried on a video or audio PID stays routed as that
    // stream.
    if (ts->pid_kind[program->pcr_pid] == def_kind_unknown) ts->pid_kind[program->pcr_pid] = def_kind_pcr;
  }
}

// ---- PID entries ------------------------------------------------------------
void drop_unit(ts_zqapi_ts_stack *st) {
  st->head = free_packets(st->head);
  st->tail = nullptr;
  st->fifo_size = 0;
  st->pes_unit = 0;
  st->packet_count = 0;
}

// Full reset of an entry except pid, last_cc and the touched flag: state 0 means the entry accepts
// packets again.
void free_stack(ts_zqapi_ts_stack *st) {
  drop_unit(st);
  st->has_fifo = 0;
  st->state = 0;
  st->pcr_valid = 0;
  st->pcr = 0;
  st->pcr_bit32 = 0;
}

// Entries no packet has reached are still as created, so only the touched
// ones need resetting (a continuity loss resets them all, and random input
// loses continuity at nearly every packet).
void reset_all_stacks(ts_zqapi_ts *ts, bool report) {
  // Sorted only when reporting, so the leftover messages come out in PID order; the list is a set,
  // so its order does not matter otherwise.
  if (report) std::sort(ts->touched, ts->touched + ts->touched_count);
  for (t_zqapi_uint k = 0; k < ts->touched_count; ++k) {
    const t_zqapi_uint pid = ts->touched[k];
    ts_zqapi_ts_stack *st = &ts->stack[pid];
    if (report && st->fifo_size != 0 && ts->verbosity > def_verbose) {
      zqapi_printf("ts: [MESSAGE] remain stack fifo is %lu bytes (pid=%u[%04XH])\n",
                   static_cast<unsigned long>(st->fifo_size), pid, pid);
    }
    // Entries that already hold nothing are skipped, so a loss on random input costs only the
    // last_cc store per touched PID.
    if (st->head != nullptr || st->state != 0 || st->pcr_valid != 0 || st->has_fifo != 0) free_stack(st);
    // 255 means no counter seen, so the next packet on this PID is accepted whatever its counter.
    st->last_cc = 255;
  }
}

// Copies count bytes of the collected payload, from byte `from` on.
void copy_unit(const ts_zqapi_ts_stack *st, t_zqapi_size from, std::uint8_t *out, t_zqapi_size count) {
  // Walks the packet list skipping `from` bytes first: with 184-byte payloads and from = 190, the
  // first packet is skipped, from becomes 6 and copying starts at byte 6 of the second.
  for (const ts_zqapi_ts_packet *p = st->head; p != nullptr && count != 0; p = p->next) {
    t_zqapi_size n = p->payload_size;
    if (from >= n) {
      from -= n;
      continue;
    }
    const std::uint8_t *src = p->data + p->payload_offset + from;
    n -= from;
    from = 0;
    if (n > count) n = count;
    std::memcpy(out, src, n);
    out += n;
    count -= n;
  }
}

// The whole unit copied out behind its record T, in one allocation; null
// when there is no memory (the caller reports it and drops the unit).
template <class T>
T *copy_out_unit(const ts_zqapi_ts_stack *st, t_zqapi_size size) {
  void *memory = std::malloc(sizeof(T) + size);
  if (memory == nullptr) return nullptr;
  auto *record = new (memory) T{};
  record->data = reinterpret_cast<std::uint8_t *>(record + 1);
  copy_unit(st, 0, record->data, size);
  return record;
}

// ---- PSI --------------------------------------------------------------------
void parse_pat(ts_zqapi_ts *ts, ts_zqapi_ts_stack *st, const std::uint8_t *body, t_zqapi_uint length) {
  // Body offsets: 0..1 transport stream id, 2 version, 3..4 section numbers, programs from 5, and
  // the last 4 bytes of section_length are the CRC, so 8 or fewer bytes leave no program entry.
  if (length <= 8) {
    ZQAPI_FAILF("invalid section_length [name=\"%s\", section_length=%lu]", "PAT", static_cast<unsigned long>(length));
    return;
  }
  const std::uint8_t version = (body[2] >> 1) & 0x1F;
  // 255 means no PAT seen yet, so the first PAT never counts as a change; a new version wipes the
  // PID map, every program and every PAT entry before the new list is read.
  if (version != ts->pat_version && ts->pat_version != 255) {
    ZQAPI_FAIL("pat changed");
    std::memset(ts->pid_map, 0, sizeof ts->pid_map);
    set_bit(ts, 0);
    free_programs(ts);
    ts->pmt_version = 255;
    free_pat(ts);
    ++ts->pat_change_count;
    ts->video_pid = 0;
    ts->audio_pid = 0;
  }
  ts->pat_version = version;
  // The raw packets of the latest PAT are kept on ts; taking st->head here leaves release_psi's
  // later drop_unit nothing to free.
  free_packets(ts->pat_packets);
  ts->pat_packets = st->head;
  st->head = st->tail = nullptr;
  st->packet_count = 0;
  // Four bytes per program up to the CRC: with section_length 13 there is exactly one entry at
  // offset 5, since 9 <= 9 passes and 13 <= 9 ends the loop.
  for (t_zqapi_uint off = 5; off + 4 <= length - 4; off += 4) {
    const std::uint16_t number = static_cast<std::uint16_t>(be16(body + off));
    const std::uint16_t pid = static_cast<std::uint16_t>(be16(body + off + 2) & 0x1FFF);
    set_bit(ts, pid);
    ts_zqapi_ts_pat *found = nullptr;
    ts_zqapi_ts_pat *last = nullptr;
    for (ts_zqapi_ts_pat *p = ts->pat; p != nullptr; p = p->next) {
      if (p->program_number == number) found = p;
      last = p;
    }
    // An existing program number keeps its entry and only takes the new PMT PID.
    if (found != nullptr) {
      if (ts->verbosity > def_verbose) {
        zqapi_printf("  - already pat (program_number=%04XH, pid=%04XH)\n", number, pid);
      }
      found->pid = pid;
      continue;
    }
    auto *entry = new (std::nothrow) ts_zqapi_ts_pat{nullptr, number, pid};
    // With no memory this program is skipped and the rest of the section is still read.
    if (!ZQAPI_CHECK(entry != nullptr, "s_trace != ((struct ts_zqapi_ts_pat *)0)")) continue;
    if (last != nullptr) last->next = entry;
    else ts->pat = entry;
    if (ts->verbosity > def_verbose) zqapi_printf("  - add pat (program_number=%04XH, pid=%04XH)\n", number, pid);
  }
}

// Heap copy of a descriptor loop; null both for zero length and when allocation fails, so a null
// pointer with a non-zero stored length is possible.
std::uint8_t *copy_descriptors(const std::uint8_t *data, t_zqapi_uint length, const char *expression) {
  if (length == 0) return nullptr;
  auto *copy = static_cast<std::uint8_t *>(std::malloc(length));
  if (!ZQAPI_CHECK(copy != nullptr, expression)) return nullptr;
  std::memcpy(copy, data, length);
  return copy;
}

void parse_pmt(ts_zqapi_ts *ts, ts_zqapi_ts_stack *st, const std::uint8_t *body, t_zqapi_uint length) {
  // Body offsets: 0..1 program number, 2 version, 5..6 PCR PID, 7..8 program_info_length,
  // descriptors from 9; 9 fixed bytes plus the 4-byte CRC make 13 the smallest section.
  if (length < 13) {
    ZQAPI_FAILF("invalid section_length [name=\"%s\", section_length=%lu]", "PMT", static_cast<unsigned long>(length));
    return;
  }
  const std::uint16_t number = static_cast<std::uint16_t>(be16(body));
  const std::uint8_t version = (body[2] >> 1) & 0x1F;
  const std::uint16_t pcr_pid = static_cast<std::uint16_t>(be16(body + 5) & 0x1FFF);
  const t_zqapi_uint info_length = be16(body + 7) & 0xFFF;
  // The program descriptors must end before the CRC; otherwise the whole section is ignored.
  if (9 + info_length > length - 4) {
    ZQAPI_FAIL("(s_offset + ((__t_zqapi_size__)s_program_info_length)) <= (s_ts_psi->section_length - ((__t_zqapi_size__)4))");
    return;
  }
  ts_zqapi_ts_pmt *program = nullptr;
  ts_zqapi_ts_pmt **link = &ts->pmt;
  // link is left pointing at the pointer that holds the found program, so the program can be
  // unlinked without a second walk.
  for (; *link != nullptr; link = &(*link)->next) {
    if ((*link)->program_number == number) {
      program = *link;
      break;
    }
  }
  if (program != nullptr && program->version != version) {
    // Only this program's map is replaced; the other programs keep theirs.
    ZQAPI_FAIL("pmt changed");
    *link = program->next;
    free_program(program);
    program = nullptr;
    ++ts->pmt_change_count;
    ts->video_pid = 0;
    ts->audio_pid = 0;
    // The PID map is rebuilt from what survives: PID 0, every PAT entry and the remaining
    // programs' PCR and stream PIDs, plus this PMT's own PID; this program's PIDs are added back
    // as its new map is read below.
    std::memset(ts->pid_map, 0, sizeof ts->pid_map);
    set_bit(ts, 0);
    for (const ts_zqapi_ts_pat *p = ts->pat; p != nullptr; p = p->next) set_bit(ts, p->pid);
    for (const ts_zqapi_ts_pmt *other = ts->pmt; other != nullptr; other = other->next) {
      set_bit(ts, other->pcr_pid);
      for (const ts_zqapi_ts_stream *s = other->streams; s != nullptr; s = s->next) set_bit(ts, s->elementary_pid);
    }
    set_bit(ts, st->pid);
  }
  // A single version for all programs: it holds whichever PMT was read last.
  ts->pmt_version = version;
  // Keeps the raw packets of the latest PMT, as parse_pat does for the PAT.
  free_packets(ts->pmt_packets);
  ts->pmt_packets = st->head;
  st->head = st->tail = nullptr;
  st->packet_count = 0;
  set_bit(ts, pcr_pid);
  if (program != nullptr) {
    if (ts->verbosity > def_verbose) {
      zqapi_printf("  - already pmt (program_number=%u[%04XH], pcr_pid=%u[%04XH], program_info_length=%lu)\n", number,
                   number, pcr_pid, pcr_pid, static_cast<unsigned long>(info_length));
    }
    program->pcr_pid = pcr_pid;
    // Descriptors are copied again only when their length changes; same-length new content keeps
    // the old copy.
    if (program->program_info_length != info_length) {
      std::free(program->program_info);
      program->program_info = copy_descriptors(body + 9, info_length, "s_trace->program_info != __zqapi_null__");
      program->program_info_length = static_cast<std::uint16_t>(info_length);
    }
  } else {
    program = new (std::nothrow) ts_zqapi_ts_pmt{};
    if (!ZQAPI_CHECK(program != nullptr, "s_trace != ((struct ts_zqapi_ts_pmt *)0)")) return;
    program->program_number = number;
    program->pcr_pid = pcr_pid;
    program->version = version;
    program->program_info_length = static_cast<std::uint16_t>(info_length);
    program->program_info = copy_descriptors(body + 9, info_length, "s_trace->program_info != __zqapi_null__");
    // New programs are appended, so rebuild_routes resolves PID clashes in the order programs
    // first appeared.
    ts_zqapi_ts_pmt **tail = &ts->pmt;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = program;
    if (ts->verbosity > def_verbose) {
      zqapi_printf("  - add pmt (program_number=%u[%04XH], pcr_pid=%u[%04XH], program_info_length=%lu)\n", number,
                   number, pcr_pid, pcr_pid, static_cast<unsigned long>(info_length));
    }
  }
  // Each stream entry is 5 bytes plus its es_info: with section_length 23 and no program
  // descriptors, entries sit at 9 and 14, and at 19 the loop ends because 24 > 19.
  for (t_zqapi_uint off = 9 + info_length; off + 5 <= length - 4;) {
    const std::uint8_t type = body[off];
    const std::uint16_t pid = static_cast<std::uint16_t>(be16(body + off + 1) & 0x1FFF);
    const t_zqapi_uint es_length = be16(body + off + 3) & 0xFFF;
    // An entry whose descriptors run into the CRC ends the loop; the entries before it are kept.
    if (off + 5 + es_length > length - 4) {
      ZQAPI_FAIL("(s_offset + ((__t_zqapi_size__)s_es_info_length)) <= (s_ts_psi->section_length - ((__t_zqapi_size__)4))");
      break;
    }
    const ts_zqapi_ts_stream_type &row = zqapi_ts_stream_type(type);
    ts_zqapi_ts_stream *stream = nullptr;
    ts_zqapi_ts_stream **tail = &program->streams;
    // Streams are matched by elementary PID within this program only; a match is updated in place.
    for (; *tail != nullptr; tail = &(*tail)->next) {
      if ((*tail)->elementary_pid == pid) {
        stream = *tail;
        break;
      }
    }
    const char *verb = stream != nullptr ? "already" : "add";
    if (stream == nullptr) {
      stream = new (std::nothrow) ts_zqapi_ts_stream{};
      if (ZQAPI_CHECK(stream != nullptr, "s_trace != ((struct ts_zqapi_ts_stream *)0)")) {
        set_bit(ts, pid);
        stream->elementary_pid = pid;
        // The complement always differs from type, so the table mapping below runs for every new
        // stream.
        stream->stream_type = static_cast<std::uint8_t>(~type);  // forces the mapping below
        *tail = stream;
      }
    }
    if (stream != nullptr) {
      if (stream->stream_type != type) {
        stream->stream_type = type;
        stream->class_name = row.class_name;
        stream->codec_type = row.codec_type;
        stream->codec_id = row.codec_id;
        stream->codec_format = row.codec_format;
      }
      // A zero-length es_info copies to null, so such a stream takes this branch each time and
      // stays null.
      if (stream->es_info == nullptr || stream->es_info_length != es_length) {
        std::free(stream->es_info);
        stream->es_info = copy_descriptors(body + off + 5, es_length, "s_trace->es_info != __zqapi_null__");
        stream->es_info_length = static_cast<std::uint16_t>(es_length);
      }
      if (ts->verbosity > def_verbose) {
        zqapi_printf("  - %s stream (stream_type=%02XH[\33[1;37m%s\33[0m], elementary_pid=%u[%04XH], es_info_length=%lu, "
                     "codec_type=%08XH, codec_id=%08XH)\n",
                     verb, type, stream->class_name, pid, pid, static_cast<unsigned long>(es_length),
                     stream->codec_type, stream->codec_id);
      }
    }
    off += 5 + es_length;
  }
}

void release_psi(ts_zqapi_ts *ts, ts_zqapi_ts_stack *st) {
  // Nothing is done until the unit has bytes; a section that is not complete yet is left
  // gathering.
  if (st->fifo_size == 0 || st->head == nullptr) return;
  // Bytes joined in the middle of a section are not a section.
  if (st->head->payload_unit_start_indicator == 0) {
    drop_unit(st);
    st->state = 1;
    return;
  }
  // Unit layout: pointer_field byte, pointer_field bytes to skip, then table_id and the 12-bit
  // section_length; the checks below wait until the whole section is in the unit.
  std::uint8_t head[4] = {0, 0, 0, 0};
  copy_unit(st, 0, head, 1);
  const t_zqapi_uint pointer = head[0];
  // Needs the pointer byte, the skipped bytes, the table id and two length bytes: with pointer 0
  // that is 4 bytes, and a section_length of 13 makes the whole section 17 bytes.
  if (st->fifo_size < pointer + 4) return;
  copy_unit(st, pointer + 1, head + 1, 3);
  const std::uint8_t table_id = head[1];
  const t_zqapi_uint length = be16(head + 2) & 0xFFF;
  if (st->fifo_size < pointer + 4 + length) return;

  // The whole unit is copied out, including any bytes after the section.
  const t_zqapi_size size = st->fifo_size;
  ts_zqapi_ts_psi *psi = copy_out_unit<ts_zqapi_ts_psi>(st, size);
  if (!ZQAPI_CHECK(psi != nullptr, "s_ts_psi != ((struct ts_zqapi_ts_psi *)0)")) {
    drop_unit(st);
    st->state = 1;
    return;
  }
  st->fifo_size = 0;
  const t_zqapi_uint pid = st->pid;
  const ts_zqapi_ts_pat *program = nullptr;
  for (const ts_zqapi_ts_pat *p = ts->pat; p != nullptr; p = p->next) {
    if (p->pid == pid) {
      program = p;
      break;
    }
  }
  // Name for messages only; a PID whose PAT entry has program number 0 is reported as NIT.
  psi->name = pid == 0 ? "PAT" : pid == 1 ? "CAT" : (program != nullptr && program->program_number == 0) ? "NIT" : "PMT";
  psi->pointer_field = pointer;
  psi->table_id = table_id;
  psi->section_length = length;
  psi->offset = pointer + 4;
  if (ts->verbosity > def_verbose) {
    zqapi_printf("ts: [MESSAGE] \33[1;32mPSI\33[0m[\33[1;33m%s\33[0m] (pointer_field=%lu, table_id=%02XH, "
                 "section_length=%lu, offset=%lu)\n",
                 psi->name, static_cast<unsigned long>(pointer), table_id, static_cast<unsigned long>(length),
                 static_cast<unsigned long>(psi->offset));
  }
  // body starts right after section_length, which is where parse_pat and parse_pmt put their
  // offset 0.
  const std::uint8_t *body = psi->data + psi->offset;
  // A table counts only on the PID that carries it.
  if (table_id == 0 && pid == 0) {
    parse_pat(ts, st, body, length);
    rebuild_routes(ts);
  } else if (table_id == 2 && program != nullptr && program->program_number != 0) {
    parse_pmt(ts, st, body, length);
    rebuild_routes(ts);
  }
  // The parsers keep only copies and the gathered packets, never pointers into the copied unit, so
  // it can go now.
  std::free(psi);
  // Only the first section of a unit is read; the rest waits for the next
  // unit start.
  drop_unit(st);
  st->state = 1;
}

// ---- PES --------------------------------------------------------------------
void release_pes(ts_zqapi_ts *ts, ts_zqapi_ts_stack *st, bool flush) {
  // Only called for PIDs routed def_kind_es, so pid_stream and pid_program hold this PID's stream
  // and program.
  const t_zqapi_uint pid = st->pid;
  const ts_zqapi_ts_stream *stream = ts->pid_stream[pid];
  const ts_zqapi_ts_pmt *program = ts->pid_program[pid];
  // A stream whose format is not the one handled loses what it gathered on every call; free_stack
  // leaves state 0, so later packets still arrive and are dropped the same way.
  if (stream->codec_format != def_zqapi_ts_codec_format) {
    free_stack(st);
    return;
  }
  if (st->fifo_size == 0 || st->head == nullptr) return;
  // A unit must begin with a unit-start packet; bytes joined mid-unit are dropped and state 1
  // ignores the PID until the next unit start.
  if (st->head->payload_unit_start_indicator == 0) {
    if (ts->verbosity > def_verbose) {
      zqapi_printf("ts: [MESSAGE] probe payload_unit_start_indicator (pid=%04XH, program_number=%02XH)\n", pid,
                   program->program_number);
    }
    drop_unit(st);
    st->state = 1;
    return;
  }
  if (st->fifo_size < 6) return;  // the prefix and length are not all here yet
  constexpr t_zqapi_uint unbounded = UINT32_MAX;
  std::uint8_t prefix[6];
  // The start code and length are read once per unit and the size kept in pes_unit, so later
  // packets only compare sizes.
  if (st->pes_unit == 0) {
    copy_unit(st, 0, prefix, 6);
    if (prefix[0] != 0 || prefix[1] != 0 || prefix[2] != 1) {
      ZQAPI_FAILF("broken pes header [fourcc=%08lXH, pid=%04XH, program_number=%02XH]",
                  (static_cast<unsigned long>(prefix[0]) << 24) | (static_cast<unsigned long>(prefix[1]) << 16) |
                      (static_cast<unsigned long>(prefix[2]) << 8) | prefix[3],
                  pid, program->program_number);
      drop_unit(st);
      st->state = 1;
      return;
    }
    const t_zqapi_uint length = be16(prefix + 4);
    // PES_packet_length counts the bytes after the 6-byte prefix: a length of 256 makes a 262-byte
    // unit, and 0 makes the size unknown.
    st->pes_unit = length != 0 ? length + 6 : unbounded;
  }
  t_zqapi_size unit;
  if (st->pes_unit != unbounded) {
    unit = st->pes_unit;
  } else {
    // A unit of unknown size ends only when flushed: at the next unit start on this PID or in
    // zqapi_flush_ts.
    if (!flush) return;
    unit = st->fifo_size;
  }
  if (st->fifo_size < unit) return;
  // prefix[3] holds the stream id; it is read again because on later calls the prefix block above
  // is skipped and prefix is uninitialised.
  copy_unit(st, 3, prefix + 3, 1);

  ts_zqapi_ts_payload *payload = copy_out_unit<ts_zqapi_ts_payload>(st, unit);
  if (!ZQAPI_CHECK(payload != nullptr, "s_ts_payload != ((struct ts_zqapi_ts_payload *)0)")) {
    drop_unit(st);
    st->state = 1;
    return;
  }
  payload->program_number = program->program_number;
  payload->pid = static_cast<std::uint16_t>(pid);
  payload->pcr_pid = program->pcr_pid;
  payload->stream_type = stream->stream_type;
  payload->stream_id = prefix[3];
  payload->codec_type = stream->codec_type;
  payload->codec_id = stream->codec_id;
  // The PCR is the last one seen on the program's PCR PID when this unit is released, not at its
  // first packet.
  const ts_zqapi_ts_stack *pcr = &ts->stack[program->pcr_pid];
  payload->pcr_valid = pcr->pcr_valid;
  payload->pcr = pcr->pcr;
  payload->pcr_bit32 = pcr->pcr_bit32;
  payload->size = static_cast<t_zqapi_uint>(unit);
  // Bytes past the unit stay in the copied packets but not in the payload data; a non-zero count
  // is reported below.
  const t_zqapi_uint remain = static_cast<t_zqapi_uint>(st->fifo_size - unit);
  const t_zqapi_uint64 entry_offset = st->head->stream_offset;
  // The whole packet list moves to the payload, so free_payloads returns it to the pool in one
  // splice.
  payload->packets = st->head;
  payload->packets_tail = st->tail;
  payload->packet_count = st->packet_count;
  st->head = st->tail = nullptr;
  st->fifo_size = 0;
  st->pes_unit = 0;
  st->packet_count = 0;

  // One PS parser per PID, opened on first use and closed in give_back_pid_tables; without one the
  // payload goes out with no timestamps.
  if (st->pes_parser == nullptr) {
    st->pes_parser = zqapi_open_ps();
    if (st->pes_parser != nullptr) {
      st->pes_parser->verbosity = ts->verbosity;
      st->pes_parser->once = 1;
      st->pes_parser->copy = 0;
    }
  }
  if (ts_zqapi_ps *parser = st->pes_parser) {
    parser->push(parser, payload->data, unit);
    bool mapped = false;
    // Every parsed packet is freed, but only the first whose stream id matches gives the PTS, DTS
    // and elementary-stream offset; a second match is reported.
    while (ts_zqapi_ps_packet *parsed = parser->get_packet(parser)) {
      if (parsed->stream_id == payload->stream_id) {
        if (!mapped) {
          mapped = true;
          payload->pts_valid = parsed->pts_valid;
          payload->pts = parsed->pts;
          payload->dts_valid = parsed->dts_valid;
          payload->dts = parsed->dts;
          payload->es_offset = parsed->es_offset;
        } else {
          ZQAPI_FAIL("s_mapped == __zqapi_false__");
        }
      }
      parser->free_packet(parsed);
    }
  }

  if (ts->payload_tail != nullptr) ts->payload_tail->next = payload;
  else ts->payload_head = payload;
  ts->payload_tail = payload;
  ts->payload_bytes += payload->size;
  ++ts->payload_count;
  if (ts->verbosity > def_verbose) {
    zqapi_printf("ts: [MESSAGE] program_number=%04XH, pid=%u(%04XH), pcr_pid=%u(%04XH), pcr_valid=%s, pcr=%01lX%08lXH, "
                 "stream_type=%02XH, stream_id=%02XH, size=%lu, loss=%lu, entry_offset=%lu\n",
                 payload->program_number, pid, pid, payload->pcr_pid, payload->pcr_pid,
                 payload->pcr_valid != 0 ? "YES" : "NO", static_cast<unsigned long>(payload->pcr_bit32),
                 static_cast<unsigned long>(payload->pcr), payload->stream_type, payload->stream_id,
                 static_cast<unsigned long>(unit), static_cast<unsigned long>(ts->loss_count),
                 static_cast<unsigned long>(entry_offset & 0xFFFFFFFFu));
  }
  if (remain != 0) {
    ZQAPI_FAILF("remained buffer [stream=%02XH, pid=%04XH, program_number=%02XH, %s_pcr_pid=%04XH, size=%lu, "
                "remain_size=%lu]\n",
                payload->stream_id, pid, program->program_number, program->pcr_pid == pid ? "with" : "diff",
                program->pcr_pid, static_cast<unsigned long>(unit), static_cast<unsigned long>(remain));
  }
  // The first PIDs with codec_type 1 and 2 to deliver a unit become video_pid and audio_pid, which
  // filtered_out compares against; a PAT or PMT change resets both.
  if (ts->video_pid == 0 && stream->codec_type == 1) {
    ts->video_pid = static_cast<std::uint16_t>(pid);
  } else if (ts->audio_pid == 0 && stream->codec_type == 2) {
    ts->audio_pid = static_cast<std::uint16_t>(pid);
  }
  // Readies the entry for the next unit: pes_unit is already 0, and state and PCR return to their
  // defaults.
  free_stack(st);
}

void release(ts_zqapi_ts *ts, ts_zqapi_ts_stack *st, bool flush) {
  // A non-zero state means the current unit is being discarded until the next unit start.
  if (st->state != 0) return;
  switch (ts->pid_kind[st->pid]) {
    case def_kind_psi:
      release_psi(ts, st);
      break;
    case def_kind_es:
      release_pes(ts, st, flush);
      break;
    // PCR-only PIDs keep their bytes gathered; their PCR was taken from the adaptation field and
    // the bytes go at the next unit start.
    case def_kind_pcr:
      if (ts->verbosity > def_verbose) {
        zqapi_printf("ts: [MESSAGE] pcr (pid=%04XH, fifo=%lu)\n", st->pid, static_cast<unsigned long>(st->fifo_size));
      }
      break;
    default:
      // An unrouted PID drops its data and state 1 ignores it until a unit start, when the routes
      // may have changed.
      if (st->fifo_size == 0) break;
      if (ts->verbosity > def_verbose) {
        zqapi_printf("ts: [MESSAGE] unknown pid (pid=%04XH, fifo=%lu)\n", st->pid,
                     static_cast<unsigned long>(st->fifo_size));
      }
      drop_unit(st);
      st->state = 1;
      break;
  }
}

ts_zqapi_ts_packet *dequeue_packet(ts_zqapi_ts *ts) {
  ts_zqapi_ts_packet *packet = ts->packet_head;
  if (packet == nullptr) return nullptr;
  ts->packet_head = packet->next;
  if (ts->packet_head == nullptr) ts->packet_tail = nullptr;
  packet->next = nullptr;
  // take_packet added ts_packet_size per packet, so subtracting it keeps packet_bytes exact.
  ts->packet_bytes -= ts->ts_packet_size;
  --ts->packet_count;
  return packet;
}

// The continuity counter advances only with payload, so a packet without payload is never a
// repeat; with payload, the same counter as the last accepted packet means a repeat.
bool is_duplicate(const ts_zqapi_ts *ts, const ts_zqapi_ts_packet *packet) {
  if (packet->has_payload == 0) return false;
  const std::uint8_t last = ts->stack[packet->pid].last_cc;
  return last != 255 && last == packet->continuity_counter;
}

// One queued packet through its PID entry.
void process_packet(ts_zqapi_ts *ts) {
  ts_zqapi_ts_packet *packet = ts->packet_head;
  const t_zqapi_uint pid = packet->pid;
  // PIDs 2 to 15 and 0x1FFF never reach a PID entry; their packets still go to packet_callback
  // below.
  const bool routed = !((pid >= 2 && pid <= 15) || pid == 0x1FFF);
  // A repeated packet carries nothing new; it must neither end the unit it
  // repeats the start of nor add its bytes a second time.
  if (routed && is_duplicate(ts, packet)) {
    free_packet_block(dequeue_packet(ts));
    return;
  }
  ts_zqapi_ts_stack *st = &ts->stack[pid];
  // Each PID enters the touched list once, so the list never exceeds the PID count its array
  // holds.
  if (st->touched == 0) {
    st->touched = 1;
    ts->touched[ts->touched_count++] = static_cast<std::uint16_t>(pid);
  }
  // A unit start closes the previous unit before this packet joins: release with flush emits a PES
  // unit of unknown length, and free_stack clears a discard state.
  if (packet->payload_unit_start_indicator != 0) {
    release(ts, st, true);
    free_stack(st);
  }
  dequeue_packet(ts);
  // A callback result other than 1 drops the packet; its counter has not been checked, so the next
  // packet on the PID is compared with the one before it.
  if (ts->packet_callback != nullptr && ts->packet_callback(ts, packet) != 1) {
    free_packet_block(packet);
    return;
  }
  if (!routed) {
    free_packet_block(packet);
    return;
  }
  if (packet->has_payload != 0) {
    const std::uint8_t cc = packet->continuity_counter;
    if (st->last_cc == 255) {
      st->last_cc = cc;
    } else {
      // Counts forward modulo 16: last 15 and cc 0 give (0 - 15) & 0xF = 1, which is in sequence.
      const t_zqapi_uint diff = (cc - st->last_cc) & 0xF;
      if (diff == 1) {
        st->last_cc = cc;
      } else if (packet->adaptation_field != nullptr && packet->adaptation_field->discontinuity_indicator != 0) {
        if (ts->verbosity > def_notice) {
          zqapi_printf("ts: [MESSAGE] discontinuity (have_payload=%s, cc=%u, last_cc=%u, diff_cc=%u)\n", "YES", cc,
                       st->last_cc, diff);
        }
        st->last_cc = cc;
      } else {
        if (ts->quiet_loss != 1) {
          ZQAPI_FAILF("packet loss [have_payload=%s, pid=%04XH, cc=%u, last_cc=%u, diff_cc=%u, ts_packet_count=%lu]",
                      "YES", pid, cc, st->last_cc, diff, static_cast<unsigned long>(ts->packet_count));
        }
        // A loss clears every touched PID, not just this one; this PID then restarts from the
        // current counter.
        reset_all_stacks(ts, false);
        st->last_cc = cc;
        ++ts->loss_count;
      }
    }
  }
  // A discarding entry still had its counter and PCR bookkeeping checked before its bytes are
  // dropped.
  if (st->state != 0) {
    free_packet_block(packet);
    return;
  }
  // Recorded before the payload check, so a packet carrying only an adaptation field still updates
  // the PCR that release_pes copies.
  if (const ts_zqapi_ts_adaptation_field *af = packet->adaptation_field; af != nullptr && af->PCR_flag != 0) {
    st->pcr_valid = 1;
    st->pcr = af->program_clock_reference_base;
    st->pcr_bit32 = af->program_clock_reference_base_bit32;
  }
  if (packet->payload_size == 0) {
    free_packet_block(packet);
    return;
  }
  st->has_fifo = 1;
  if (static_cast<t_zqapi_uint64>(st->fifo_size) + packet->payload_size > def_zqapi_ts_max_stack_size) {
    // The unit is dropped whole and nothing more is kept until the next
    // unit start, so one PID never holds more than the cap.
    ZQAPI_FAIL("overflow ts stack");
    drop_unit(st);
    // State -1 makes release skip this PID until a unit start runs free_stack.
    st->state = -1;
    free_packet_block(packet);
    return;
  }
  st->fifo_size += packet->payload_size;
  if (st->tail != nullptr) st->tail->next = packet;
  else st->head = packet;
  st->tail = packet;
  ++st->packet_count;
  // Tries to close the unit as soon as it could be complete: a section or a PES unit of known
  // length goes out without waiting for the next unit start.
  release(ts, st, false);
}

// ---- packetizer -------------------------------------------------------------
// Parses the adaptation field of p into af; false when the packet is invalid.
bool parse_adaptation(const std::uint8_t *p, ts_zqapi_ts_adaptation_field *af, t_zqapi_int verbosity,
                      t_zqapi_uint pid) {
  // p[4] is the adaptation_field_length; end is one past its last byte, and every optional field
  // is bounds-checked against it before it is read.
  const t_zqapi_uint length = p[4];
  af->adaptation_field_length = static_cast<std::uint8_t>(length);
  if (length == 0) return true;
  const t_zqapi_size end = 5 + static_cast<t_zqapi_size>(length);
  const std::uint8_t flags = p[5];
  af->discontinuity_indicator = flags >> 7;
  af->random_access_indicator = (flags >> 6) & 1;
  af->elementary_stream_priority_indicator = (flags >> 5) & 1;
  af->PCR_flag = (flags >> 4) & 1;
  af->OPCR_flag = (flags >> 3) & 1;
  af->splicing_point_flag = (flags >> 2) & 1;
  af->transport_private_data_flag = (flags >> 1) & 1;
  af->adaptation_field_extension_flag = flags & 1;
  t_zqapi_size off = 6;
  // Reads a 33-bit clock base and 9-bit extension from 6 bytes; bytes 80 00 00 00 00 give value
  // 2^32, so base 0 and bit32 1.
  auto clock = [&](t_zqapi_uint &base, std::uint8_t &bit32, std::uint16_t &extension) {
    const std::uint8_t *b = p + off;
    const t_zqapi_uint64 value = (t_zqapi_uint64(b[0]) << 25) | (t_zqapi_uint64(b[1]) << 17) |
                                 (t_zqapi_uint64(b[2]) << 9) | (t_zqapi_uint64(b[3]) << 1) | (b[4] >> 7);
    base = static_cast<t_zqapi_uint>(value);
    bit32 = static_cast<std::uint8_t>(value >> 32);
    extension = static_cast<std::uint16_t>(((b[4] & 1) << 8) | b[5]);
    off += 6;
  };
  if (af->PCR_flag != 0) {
    if (off + 6 > end) return false;
    clock(af->program_clock_reference_base, af->program_clock_reference_base_bit32,
          af->program_clock_reference_extension);
  }
  if (af->OPCR_flag != 0) {
    if (off + 6 > end) return false;
    clock(af->original_program_clock_reference_base, af->original_program_clock_reference_base_bit32,
          af->original_program_clock_reference_extension);
  }
  if (af->splicing_point_flag != 0) {
    if (off + 1 > end) return false;
    af->splice_countdown = static_cast<std::int8_t>(p[off++]);
  }
  if (af->transport_private_data_flag != 0) {
    if (off + 1 > end) return false;
    af->transport_private_data_length = p[off++];
    if (off + af->transport_private_data_length > end) return false;
    // The offset from the packet start is stored in the pointer field; take_packet turns it into a
    // pointer into the block's copy of the packet.
    af->transport_private_data = reinterpret_cast<const std::uint8_t *>(off);  // offset until copied
    off += af->transport_private_data_length;
  }
  if (af->adaptation_field_extension_flag != 0) {
    if (off + 2 > end) {
      ZQAPI_FAILF("broken ts packet - adaptation_field_extension [private_data_length=%u, local_offset=%lu]",
                  af->transport_private_data_length, static_cast<unsigned long>(off));
      return false;
    }
    const t_zqapi_size extension_start = off;
    af->adaptation_field_extension_length = p[off++];
    // The extension's own length bounds its fields, which must also fit in the adaptation field.
    const t_zqapi_size extension_end = extension_start + 1 + af->adaptation_field_extension_length;
    if (extension_end > end) {
      ZQAPI_FAILF("broken ts packet - adaptation_field_extension [private_data_length=%u, local_offset=%lu]",
                  af->transport_private_data_length, static_cast<unsigned long>(extension_end));
      return false;
    }
    const std::uint8_t ext = p[off++];
    af->ltw_flag = ext >> 7;
    af->piecewise_rate_flag = (ext >> 6) & 1;
    af->seamless_splice_flag = (ext >> 5) & 1;
    if (af->ltw_flag != 0) {
      if (off + 2 > extension_end) {
        ZQAPI_FAIL("broken ts packet - ltw");
        return false;
      }
      af->ltw_valid_flag = p[off] >> 7;
      af->ltw_offset = static_cast<std::uint16_t>(be16(p + off) & 0x7FFF);
      off += 2;
    }
    if (af->piecewise_rate_flag != 0) {
      if (off + 3 > extension_end) {
        ZQAPI_FAIL("broken ts packet - piecewise_rate");
        return false;
      }
      af->piecewise_rate = ((t_zqapi_uint(p[off]) & 0x3F) << 16) | (t_zqapi_uint(p[off + 1]) << 8) | p[off + 2];
      off += 3;
    }
    if (af->seamless_splice_flag != 0) {
      if (off + 5 > extension_end) {
        ZQAPI_FAIL("broken ts packet - seamless_splice");
        return false;
      }
      const std::uint8_t *b = p + off;
      af->splice_type = b[0] >> 4;
      // The marker bits between the DTS_next_AU pieces must be set; a clear one rejects the whole
      // packet.
      if ((b[0] & 1) == 0) {
        ZQAPI_FAIL("DTS_next_AU mark #1");
        return false;
      }
      if ((b[2] & 1) == 0) {
        ZQAPI_FAIL("DTS_next_AU mark #2");
        return false;
      }
      af->DTS_next_AU = (t_zqapi_uint64((b[0] >> 1) & 7) << 30) | (t_zqapi_uint64(b[1]) << 22) |
                        (t_zqapi_uint64(b[2] >> 1) << 15) | (t_zqapi_uint64(b[3]) << 7) | (b[4] >> 1);
      off += 5;
    }
    // Jumping to the declared end skips reserved bytes after the known fields.
    off = extension_end;  // reserved bytes of the extension
  }
  // Every bounds check above stops off from passing end, so this comparison alone is not expected
  // to fail.
  if (end < off) {
    ZQAPI_FAIL("ts packet oversize - local_offset");
    return false;
  }
  // Bytes between the parsed fields and end are stuffing; only at higher verbosity are non-0xFF
  // bytes counted and reported, and the packet is accepted either way.
  if (verbosity > 1) {
    int others = 0;
    for (t_zqapi_size k = off; k < end; ++k) others += p[k] != 0xFF ? 1 : 0;
    if (others != 0) ZQAPI_FAILF("stuffing is not 0xff [count=%d, pid=%lu]", others, static_cast<unsigned long>(pid));
  }
  return true;
}

// Result of take_packet: queued, rejected so demux resynchronises, or allocation failure so the
// packet is skipped.
enum class cut { queued, invalid, no_memory };

// p points at the sync byte; prefix is the 4 bytes before it in a 192-byte slot, or null when they
// are not in view; offset is the sync byte's position in the whole input.
cut take_packet(ts_zqapi_ts *ts, const std::uint8_t *p, const std::uint8_t *prefix, t_zqapi_uint64 offset) {
  const t_zqapi_uint size = ts->ts_packet_size;
  ts_zqapi_ts_packet h{};
  h.transport_error_indicator = p[1] >> 7;
  h.payload_unit_start_indicator = (p[1] >> 6) & 1;
  h.transport_priority = (p[1] >> 5) & 1;
  h.pid = static_cast<std::uint16_t>(be16(p + 1) & 0x1FFF);
  h.transport_scrambling_control = p[3] >> 6;
  h.adaptation_field_control = (p[3] >> 4) & 3;
  h.continuity_counter = p[3] & 0xF;
  // Null packets must have no unit start, no scrambling and payload only; anything else counts as
  // a false sync byte.
  if (h.pid == 0x1FFF &&
      (h.payload_unit_start_indicator != 0 || h.transport_scrambling_control != 0 || h.adaptation_field_control != 1)) {
    return cut::invalid;
  }
  ts_zqapi_ts_adaptation_field af{};
  const bool has_field = h.adaptation_field_control >= 2;
  h.payload_offset = 4;
  if (has_field) {
    const t_zqapi_uint length = p[4];
    // The header, adaptation field and payload live in the first 188 bytes
    // whatever the slot size.
    if (h.adaptation_field_control == 2 && length != def_body - 5) return cut::invalid;
    if (h.adaptation_field_control == 3 && length >= def_body - 5) return cut::invalid;
    if (!parse_adaptation(p, &af, ts->verbosity, h.pid)) return cut::invalid;
    h.payload_offset = length + 5;
  }
  // Without an adaptation field the payload starts at byte 4 and fills the rest of the body.
  h.payload_size = h.payload_offset < def_body ? def_body - h.payload_offset : 0;
  h.has_payload = (h.adaptation_field_control & 1) != 0 ? 1 : 0;
  if (h.has_payload == 0) h.payload_size = 0;
  h.stream_offset = offset;

  // Packets without a field put the slot right after the record, so the block layout differs by
  // packet kind.
  const t_zqapi_size extra = has_field ? sizeof(ts_zqapi_ts_adaptation_field) : 0;
  void *memory = alloc_packet_block();
  if (memory == nullptr) {
    ZQAPI_FAIL("not enough memory");
    return cut::no_memory;
  }
  auto *packet = new (memory) ts_zqapi_ts_packet(h);
  std::uint8_t *slot = static_cast<std::uint8_t *>(memory) + sizeof(ts_zqapi_ts_packet) + extra;
  std::uint8_t *data = slot;
  // A 192-byte slot keeps its prefix ahead of the packet, zero-filled when no prefix was in view;
  // data always points at the sync byte.
  if (size == 192) {
    if (prefix != nullptr) std::memcpy(slot, prefix, 4);
    else std::memset(slot, 0, 4);
    data = slot + 4;
    std::memcpy(data, p, def_body);
  } else {
    std::memcpy(slot, p, size);
  }
  packet->data = data;
  packet->slot = slot;
  if (has_field) {
    auto *field = new (static_cast<std::uint8_t *>(memory) + sizeof(ts_zqapi_ts_packet)) ts_zqapi_ts_adaptation_field(af);
    if (field->transport_private_data_flag != 0) {
      // Rebases the offset set in parse_adaptation onto data, so the pointer stays valid as long
      // as the block.
      field->transport_private_data = data + reinterpret_cast<std::uintptr_t>(af.transport_private_data);
    }
    packet->adaptation_field = field;
  }
  if (ts->packet_tail != nullptr) ts->packet_tail->next = packet;
  else ts->packet_head = packet;
  ts->packet_tail = packet;
  // Counts the full slot size, which dequeue_packet subtracts, and which the max_buffer_size check
  // in demux compares.
  ts->packet_bytes += size;
  ++ts->packet_count;
  return cut::queued;
}

// Cuts packets out of a view of the input; `used` bytes left the input.
void demux(ts_zqapi_ts *ts, const std::uint8_t *d, t_zqapi_size n, t_zqapi_uint64 base, t_zqapi_size &used) {
  t_zqapi_size i = 0;
  t_zqapi_uint64 skipped = 0;
  for (;;) {
    const t_zqapi_size avail = n - i;
    const bool slot_start = ts->ts_packet_size == 192 && ts->slot_aligned != 0;
    // Before the size is known, and for a 192-byte slot that is not aligned, only a 188-byte body
    // is needed at the sync byte; aligned slots and other sizes need the whole packet.
    const t_zqapi_size need = ts->ts_packet_size == 0 || (ts->ts_packet_size == 192 && !slot_start)
                                  ? def_body
                                  : ts->ts_packet_size;
    if (avail < need) break;
    const std::uint8_t *p = d + i;
    // Once aligned, a slot is checked by its sync byte at offset 4; a miss drops alignment and
    // moves one byte, so the sync search below takes over.
    if (slot_start && p[4] != 0x47) {
      ts->slot_aligned = 0;
      ++i;
      ++skipped;
      continue;
    }
    if (!slot_start && p[0] != 0x47) {
      // Jumps to the next 0x47 in view, or past the whole view when there is none.
      const void *sync = std::memchr(p, 0x47, avail);
      const t_zqapi_size k = sync != nullptr ? static_cast<t_zqapi_size>(static_cast<const std::uint8_t *>(sync) - p) : avail;
      i += k;
      skipped += k;
      continue;
    }
    if (ts->ts_packet_size == 0) {
      if (avail < def_probe_bytes) break;
      // A size is accepted when sync bytes also sit one and two packets on: for 188, at p[188] and
      // p[376]; with no match the search moves on one byte.
      for (t_zqapi_uint size : {188u, 192u, 204u}) {
        if (p[size] == 0x47 && p[2 * size] == 0x47) {
          ts->ts_packet_size = size;
          break;
        }
      }
      if (ts->ts_packet_size == 0) {
        ++i;
        ++skipped;
        continue;
      }
      if (ts->verbosity > def_notice) {
        zqapi_printf("ts: [MESSAGE] probe ts packet size is %lu bytes\n", static_cast<unsigned long>(ts->ts_packet_size));
      }
      continue;
    }
    const t_zqapi_uint size = ts->ts_packet_size;
    // A 192-byte slot is a 4-byte prefix and the packet: once aligned the
    // prefix comes first, so the last packet of a stream is whole without
    // the next slot's prefix.
    const bool aligned = size == 192 && ts->slot_aligned != 0;
    const t_zqapi_size step = size == 192 ? (aligned ? 192 : def_body) : size;
    // While the queued packets exceed max_buffer_size, arriving packets are skipped whole rather
    // than queued.
    if (ts->max_buffer_size != 0 && ts->packet_bytes > ts->max_buffer_size) {
      ZQAPI_FAILF("buffer overflow [ts_packet_size=%lu, max_buffer_size=%lu]\n",
                  static_cast<unsigned long>(ts->packet_bytes), static_cast<unsigned long>(ts->max_buffer_size));
      i += step;
      skipped += step;
      if (size == 192) ts->slot_aligned = 1;
      continue;
    }
    // Out of step (the start of the input, or after a resynchronisation) the
    // slot's prefix is the 4 bytes before the sync byte, when this view still
    // holds them.
    const std::uint8_t *prefix = aligned ? p : (size == 192 && i >= 4 ? p - 4 : nullptr);
    // The recorded offset is that of the sync byte, 4 bytes into an aligned slot.
    switch (take_packet(ts, aligned ? p + 4 : p, prefix, base + i + (aligned ? 4 : 0))) {
      case cut::queued:
        i += step;
        if (size == 192) ts->slot_aligned = 1;
        break;
      case cut::invalid:
        // Search the next sync byte after this one.
        i += aligned ? 5 : 1;
        skipped += aligned ? 5 : 1;
        ts->slot_aligned = 0;
        break;
      // The packet is lost but the stream stays in step, as after a valid packet.
      case cut::no_memory:
        i += step;
        skipped += step;
        if (size == 192) ts->slot_aligned = 1;
        break;
    }
  }
  if (skipped != 0) {
    ts->skipped += skipped;
    if (ts->verbosity > def_notice) zqapi_printf("ts: [MESSAGE] skip %lu bytes\n", static_cast<unsigned long>(skipped));
  }
  used = i;
}

// Returns 1 once bytes are taken in, including an empty push, and -1 for a null pointer with a
// non-zero size.
t_zqapi_int push_view(ts_zqapi_ts *ts, const void *data, t_zqapi_size size) {
  if (size == 0) return 1;
  if (data == nullptr) {
    ZQAPI_FAIL("not enough memory");
    return -1;
  }
  t_zqapi_size used = 0;
  // With nothing waiting, packets are cut straight from the caller's bytes; advance moves the
  // input offset past the consumed bytes so later offsets stay continuous, and only the incomplete
  // tail is copied into the queue.
  if (ts->fifo->size() == 0) {
    // Cut packets straight from the caller's bytes; only an incomplete
    // tail is kept.
    demux(ts, static_cast<const std::uint8_t *>(data), size, ts->fifo->offset(), used);
    ts->fifo->advance(used);
    ts->fifo->push(static_cast<const std::uint8_t *>(data) + used, size - used);
    return 1;
  }
  // Bytes already waiting must come first, so the new ones are appended and the joined bytes are
  // cut.
  ts->fifo->push(data, size);
  demux(ts, ts->fifo->data(), ts->fifo->size(), ts->fifo->offset(), used);
  ts->fifo->pop(used);
  return 1;
}

// ---- methods ----------------------------------------------------------------
t_zqapi_int zqapi_ts_push(ts_zqapi_ts *ts, const void *data, t_zqapi_size size) {
  if (!ZQAPI_CHECK(ts != nullptr, "s_ts != ((struct ts_zqapi_ts *)0)")) return -1;
  return push_view(ts, data, size);
}

// Takes ownership of data: it is freed on every path, even when ts is null.
t_zqapi_int zqapi_ts_push_alloced(ts_zqapi_ts *ts, void *data, t_zqapi_size size) {
  t_zqapi_int result = -1;
  if (ZQAPI_CHECK(ts != nullptr, "s_ts != ((struct ts_zqapi_ts *)0)")) result = push_view(ts, data, size);
  std::free(data);
  return result;
}

ts_zqapi_ts_packet *zqapi_ts_free_packet(ts_zqapi_ts_packet *packet) { return free_packets(packet); }
ts_zqapi_ts_payload *zqapi_ts_free_payload(ts_zqapi_ts_payload *payload) { return free_payloads(payload); }

// Hands out raw packets, each shown to packet_callback first; a packet taken here never reaches a
// PID entry and adds nothing to any payload.
ts_zqapi_ts_packet *zqapi_ts_pop_packet(ts_zqapi_ts *ts) {
  if (!ZQAPI_CHECK(ts != nullptr, "s_ts != ((struct ts_zqapi_ts *)0)")) return nullptr;
  while (ts_zqapi_ts_packet *packet = dequeue_packet(ts)) {
    if (ts->packet_callback == nullptr || ts->packet_callback(ts, packet) == 1) return packet;
    free_packet_block(packet);
  }
  return nullptr;
}

// With video_only or audio_only set, units of the same codec type from any PID other than the
// first one found are dropped; before that PID is known, every unit passes.
bool filtered_out(const ts_zqapi_ts *ts, const ts_zqapi_ts_payload *payload) {
  if (ts->video_only == 1 && payload->codec_type == 1 && ts->video_pid != 0 && payload->pid != ts->video_pid) return true;
  if (ts->audio_only == 1 && payload->codec_type == 2 && ts->audio_pid != 0 && payload->pid != ts->audio_pid) return true;
  return false;
}

// Queued packets are processed only when no payload is waiting, and all of them at once; payloads
// then go out in the order they were released, and null means none are left.
ts_zqapi_ts_payload *zqapi_ts_get_payload(ts_zqapi_ts *ts) {
  if (!ZQAPI_CHECK(ts != nullptr, "s_ts != ((struct ts_zqapi_ts *)0)")) return nullptr;
  for (;;) {
    if (ts->payload_head == nullptr) {
      while (ts->packet_head != nullptr) process_packet(ts);
      if (ts->payload_head == nullptr) return nullptr;
    }
    ts_zqapi_ts_payload *payload = ts->payload_head;
    ts->payload_head = payload->next;
    if (ts->payload_head == nullptr) ts->payload_tail = nullptr;
    payload->next = nullptr;
    ts->payload_bytes -= payload->size;
    --ts->payload_count;
    if (filtered_out(ts, payload)) {
      free_payloads(payload);
      continue;
    }
    // A payload_callback result other than 1 drops the payload and the next one is tried.
    if (ts->payload_callback == nullptr || ts->payload_callback(ts, payload) == 1) return payload;
    free_payloads(payload);
  }
}

// Reads one bit of the PID map; an out-of-range PID or a null demultiplexer reads as 0.
t_zqapi_int zqapi_ts_test_pid(ts_zqapi_ts *ts, t_zqapi_uint pid) {
  if (ts == nullptr || pid >= def_zqapi_ts_pid_count) return 0;
  return (ts->pid_map[pid >> 3] >> (pid & 7)) & 1;
}
// Returns 1 even when the PID is out of range or ts is null and nothing is set.
t_zqapi_int zqapi_ts_set_pid(ts_zqapi_ts *ts, t_zqapi_uint pid) {
  if (ts != nullptr && pid < def_zqapi_ts_pid_count) set_bit(ts, pid);
  return 1;
}
t_zqapi_int zqapi_ts_clear_pid(ts_zqapi_ts *ts, t_zqapi_uint pid) {
  if (ts != nullptr && pid < def_zqapi_ts_pid_count) ts->pid_map[pid >> 3] &= std::uint8_t(~(1u << (pid & 7)));
  return 1;
}
t_zqapi_int zqapi_ts_clear_pid_map(ts_zqapi_ts *ts) {
  if (ts != nullptr) std::memset(ts->pid_map, 0, sizeof ts->pid_map);
  return 1;
}

// Every remaining packet is shown to packet_callback and then freed, whatever the callback
// returns.
void drain_packets(ts_zqapi_ts *ts) {
  while (ts_zqapi_ts_packet *packet = dequeue_packet(ts)) {
    if (ts->packet_callback != nullptr && ts->packet_callback(ts, packet) != 1) {
      free_packet_block(packet);
      continue;
    }
    free_packet_block(packet);
  }
}

t_zqapi_int zqapi_ts_reset(ts_zqapi_ts *ts) {
  if (!ZQAPI_CHECK(ts != nullptr, "s_ts != ((struct ts_zqapi_ts *)0)")) return 0;
  // A null argument tells each callback that the stream starts over.
  if (ts->payload_callback != nullptr) ts->payload_callback(ts, nullptr);
  if (ts->packet_callback != nullptr) ts->packet_callback(ts, nullptr);
  // Back to the opening tables: only PID 0 in the map, no programs and no PAT entries, and
  // versions 255 so the next PAT and PMT are not counted as changes.
  std::memset(ts->pid_map, 0, sizeof ts->pid_map);
  set_bit(ts, 0);
  free_programs(ts);
  free_pat(ts);
  ts->pat_version = 255;
  ts->pmt_version = 255;
  rebuild_routes(ts);
  // The routes are rebuilt before the stacks are reset, and the loss count starts again from zero.
  reset_all_stacks(ts, false);
  ts->loss_count = 0;
  drain_packets(ts);
  ts->fifo->flush();
  // Without alignment the next push searches for a sync byte again.
  ts->slot_aligned = 0;
  return 1;
}

// The per-PID tables of one demultiplexer in one block.  Zeroing 600 KB
// costs more than demultiplexing a short stream, so a closed demultiplexer
// leaves its block, back in its opening state, for the next one opened on
// the same thread.
struct pid_tables {
  // stack comes first so that ts->stack is the address of the whole block; give_back_pid_tables
  // relies on it and the static_assert in zqapi_open_ts pins it.
  ts_zqapi_ts_stack stack[def_zqapi_ts_pid_count];  // first: ts->stack leads back here
  std::uint8_t kind[def_zqapi_ts_pid_count];
  const ts_zqapi_ts_stream *stream[def_zqapi_ts_pid_count];
  const ts_zqapi_ts_pmt *program[def_zqapi_ts_pid_count];
  // One slot per PID, enough because each PID enters the touched list at most once.
  std::uint16_t touched[def_zqapi_ts_pid_count];
};

// Holds at most one spare block per thread; its destructor frees the block at thread exit.
struct pid_tables_cache {
  pid_tables *spare = nullptr;
  ~pid_tables_cache() { delete spare; }
};
thread_local pid_tables_cache g_zqapi_ts_pid_tables;

// A spare is already in the opening state; a new block is value-initialised and then given each
// entry's PID and last_cc 255, the same state.
pid_tables *take_pid_tables() {
  if (pid_tables *tables = g_zqapi_ts_pid_tables.spare) {
    g_zqapi_ts_pid_tables.spare = nullptr;
    return tables;
  }
  auto *tables = new (std::nothrow) pid_tables();
  if (tables == nullptr) return nullptr;
  for (t_zqapi_uint pid = 0; pid < def_zqapi_ts_pid_count; ++pid) {
    tables->stack[pid].pid = static_cast<std::uint16_t>(pid);
    tables->stack[pid].last_cc = 255;
  }
  return tables;
}

// The entries are reset already; what the touched ones still hold goes.
void give_back_pid_tables(ts_zqapi_ts *ts) {
  // Entries outside the touched list were never changed, so only touched ones are closed and
  // reinitialised; a second block while a spare already waits is deleted.
  if (ts->stack == nullptr) return;
  auto *tables = reinterpret_cast<pid_tables *>(ts->stack);
  for (t_zqapi_uint k = 0; k < ts->touched_count; ++k) {
    const std::uint16_t pid = ts->touched[k];
    ts_zqapi_ts_stack *st = &tables->stack[pid];
    zqapi_close_ps(st->pes_parser);
    *st = ts_zqapi_ts_stack{};
    st->pid = pid;
    st->last_cc = 255;
  }
  if (g_zqapi_ts_pid_tables.spare == nullptr) g_zqapi_ts_pid_tables.spare = tables;
  else delete tables;
  ts->stack = nullptr;
}

}  // namespace

ts_zqapi_ts *zqapi_open_ts() {
  auto *ts = new (std::nothrow) ts_zqapi_ts{};
  if (!ZQAPI_CHECK(ts != nullptr, "s_ts != ((struct ts_zqapi_ts *)0)")) return nullptr;
  ts->fifo = new (std::nothrow) zqapi_byte_queue();
  pid_tables *tables = take_pid_tables();
  // Any failed allocation undoes them all, delete of null being a no-op.
  if (!ZQAPI_CHECK(ts->fifo != nullptr && tables != nullptr, "s_ts->fifo != __zqapi_null__")) {
    delete tables;
    delete ts->fifo;
    delete ts;
    return nullptr;
  }
  static_assert(offsetof(pid_tables, stack) == 0);
  ts->stack = tables->stack;
  ts->pid_kind = tables->kind;
  ts->pid_stream = tables->stream;
  ts->pid_program = tables->program;
  ts->touched = tables->touched;
  ts->max_buffer_size = def_zqapi_ts_max_buffer_size;
  ts->pat_version = 255;
  ts->pmt_version = 255;
  // Before any table is seen, only PID 0 is marked and PIDs 0 and 1 are routed as PSI.
  set_bit(ts, 0);
  rebuild_routes(ts);
  ts->free_packet = zqapi_ts_free_packet;
  ts->pop_packet = zqapi_ts_pop_packet;
  ts->reset = zqapi_ts_reset;
  ts->push = zqapi_ts_push;
  ts->push_alloced = zqapi_ts_push_alloced;
  // push_map is the same function as push: with nothing queued, push already parses the caller's
  // bytes in place.
  ts->push_map = zqapi_ts_push;  // the input is parsed in place whenever nothing waits
  ts->free_payload = zqapi_ts_free_payload;
  ts->get_payload = zqapi_ts_get_payload;
  ts->test_pid = zqapi_ts_test_pid;
  ts->set_pid = zqapi_ts_set_pid;
  ts->clear_pid = zqapi_ts_clear_pid;
  ts->clear_pid_map = zqapi_ts_clear_pid_map;
  return ts;
}

ts_zqapi_ts *zqapi_close_ts(ts_zqapi_ts *ts) {
  if (ts == nullptr) return nullptr;
  // Callbacks get null first, as in zqapi_ts_reset, while the demultiplexer is still whole.
  if (ts->payload_callback != nullptr) ts->payload_callback(ts, nullptr);
  if (ts->packet_callback != nullptr) ts->packet_callback(ts, nullptr);
  ts->pmt_packets = free_packets(ts->pmt_packets);
  free_programs(ts);
  ts->pat_packets = free_packets(ts->pat_packets);
  free_pat(ts);
  // Reports each touched PID's leftover bytes in PID order before freeing them; the queue counts
  // below are read before their queues are freed.
  reset_all_stacks(ts, true);
  if (ts->verbosity > def_verbose) {
    if (ts->payload_count != 0) {
      zqapi_printf("ts: [MESSAGE] remain payload count is %lu\n", static_cast<unsigned long>(ts->payload_count));
    }
    if (ts->packet_count != 0) {
      zqapi_printf("ts: [MESSAGE] remain packet count is %lu\n", static_cast<unsigned long>(ts->packet_count));
    }
    if (ts->fifo->size() != 0) {
      zqapi_printf("ts: [MESSAGE] remain fifo is %lu bytes\n", static_cast<unsigned long>(ts->fifo->size()));
    }
  }
  free_payloads(ts->payload_head);
  free_packets(ts->packet_head);
  // The PID tables go back last, after every stack has been reset and every packet has returned to
  // the pool.
  give_back_pid_tables(ts);
  delete ts->fifo;
  delete ts;
  // Always returns null, so callers can clear their pointer in the same statement.
  return nullptr;
}

t_zqapi_int zqapi_flush_ts(ts_zqapi_ts *ts) {
  if (!ZQAPI_CHECK(ts != nullptr, "s_ts != ((struct ts_zqapi_ts *)0)")) return -1;
  while (ts->packet_head != nullptr) process_packet(ts);
  // Units come out in the order they began, as they would have had the
  // stream gone on.
  // Sorted in place among the touched PIDs' slots: no stack array of 8192
  // entries on a small thread stack, no allocation.
  t_zqapi_uint count = 0;
  // Moves the elementary PIDs with an open unit to the front of touched by swapping; the list is a
  // set, so the reordering loses nothing.
  for (t_zqapi_uint k = 0; k < ts->touched_count; ++k) {
    const std::uint16_t pid = ts->touched[k];
    const ts_zqapi_ts_stack *st = &ts->stack[pid];
    if (st->state == 0 && st->head != nullptr && ts->pid_kind[pid] == def_kind_es) {
      std::swap(ts->touched[count++], ts->touched[k]);
    }
  }
  std::uint16_t *pending = ts->touched;
  // Sorted by the input offset of each unit's first packet: units starting at 5000 on one PID and
  // 3000 on another go out 3000 first.
  std::sort(pending, pending + count, [ts](std::uint16_t a, std::uint16_t b) {
    return ts->stack[a].head->stream_offset < ts->stack[b].head->stream_offset;
  });
  // release with flush emits units of unknown length; a unit of known length that is still short
  // stays on its PID and is cleared here.
  for (t_zqapi_uint k = 0; k < count; ++k) {
    ts_zqapi_ts_stack *st = &ts->stack[pending[k]];
    release(ts, st, true);
    // What is left could only be a unit cut short.
    if (st->head != nullptr) free_stack(st);
  }
  return 1;
}
