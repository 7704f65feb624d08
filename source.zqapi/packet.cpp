/*
 * Keeps, for each packet object, a growable byte buffer and a queue of finished records, guarded
 * by one mutex. Bytes come in through zqapi_push_packet. zqapi_encode_packet then wraps everything
 * buffered into one record with a header. zqapi_decode_packet instead cuts complete records out of
 * the buffer and leaves a trailing partial one in place. Either way the records are appended to
 * the head/tail list and taken oldest first with zqapi_get_packet, after which the caller owns
 * each one until zqapi_free_packet. The state field survives from one decode call to the next only
 * as the broken mark -1, which lasts until reset or close.
 */
#include "source.zqapi/packet.h"

#include <cstdlib>
#include <new>

#include "source.zqapi/exception.h"

// Checks that hold are not passed through the gateway: these sit on hot paths.
#define ZQAPI_PACKET_EXPECT(cond, expression) (__builtin_expect(!!(cond), 1) || (ZQAPI_FAIL(expression), false))

namespace {

// Failure text shared by every null-object check below; it reaches the failure path only when a
// check fails.
constexpr const char *def_null_packet = "s_packet != ((struct ts_zqapi_packet *)0)";

// Walks the next chain to its end, freeing each record's layer and then the record itself. A null
// item does nothing, and a calloc'd record whose layer is still null also frees cleanly, because
// free ignores null.
void free_items(ts_zqapi_packet_item *item) {
  while (item != nullptr) {
    ts_zqapi_packet_item *next = item->next;
    std::free(item->layer);
    std::free(item);
    item = next;
  }
}

// Drops everything the object owns but keeps max_record and the mutex: queued records, a
// half-built decode item and the buffer. Setting state back to 0 also lifts the broken mark -1.
// The caller holds the lock.
void clear(ts_zqapi_packet *p) {
  free_items(p->head);
  free_items(p->new_item);
  p->head = p->tail = p->new_item = nullptr;
  if (p->buffer != nullptr) p->buffer = zqapi_close_buffer(p->buffer);
  p->state = 0;
}

// Adds item at the tail in constant time. Clearing item->next first stops a stale link from
// chaining other records in. With an empty queue (tail null) the item also becomes the head.
void append(ts_zqapi_packet *p, ts_zqapi_packet_item *item) {
  item->next = nullptr;
  if (p->tail != nullptr) {
    p->tail->next = item;
  } else {
    p->head = item;
  }
  p->tail = item;
}

// Header of a record in wire form; returns its length (2, 4, 8 or 12).
t_zqapi_size write_header(unsigned char *out, t_zqapi_uint identifier, t_zqapi_uint length) {
  // n counts the bytes written and is the return value, so out needs room for 12.
  t_zqapi_size n = 0;
  // Writes the low bytes of v, least significant first; for example put(0x1234, 2) gives 34 12.
  auto put = [&](t_zqapi_uint v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[n++] = static_cast<unsigned char>(v >> (8 * i));
  };
  // The end marker with no payload is written as the lone word FE FF and nothing else, which is
  // the form the decoder's 0xFFFE branch reads.
  if (identifier == def_zqapi_packet_end_marker && length == 0) {
    put(identifier, 2);
    return n;
  }
  // 0xFFFE and 0xFFFF are reserved header words, so identifiers from 0xFFFE up take the escape:
  // identifier 0x12345 becomes FF FF 45 23 01 00.
  if (identifier < 0xFFFE) {
    put(identifier, 2);
  } else {
    put(0xFFFF, 2);
    put(identifier, 4);
  }
  // Same escape for the length. Length 3 gives 03 00, so identifier 5 with length 3 has the 4-byte
  // header 05 00 03 00. Length 0x10000 gives FF FF 00 00 01 00, which is why the largest header is
  // 12 bytes.
  if (length < 0xFFFF) {
    put(length, 2);
  } else {
    put(0xFFFF, 2);
    put(length, 4);
  }
  return n;
}

// The decoder proper, with the queue's lock held.
t_zqapi_int decode_locked(ts_zqapi_packet *p) {
  // Only an over-long length or an unknown state sets -1, and only clear() resets it.
  if (p->state == -1) return def_zqapi_packet_error;  // stays broken until reset
  t_zqapi_int result = 0;
  t_zqapi_uint64 count = 0;  // header bytes known so far
  // Parsing restarts at byte 0 of the buffer on every call. The peeks below consume nothing, so a
  // record cut off last time is simply read again now that more bytes may have arrived.
  p->state = 0;
  // Each case advances state and breaks back into the loop. The loop ends only through a return:
  // when the buffer runs short or on error.
  for (;;) {
    ts_zqapi_buffer *b = p->buffer;
    switch (p->state) {
      case 0:
        free_items(p->new_item);
        // calloc leaves next and layer null, so freeing this item in state 0 or in
        // zqapi_decode_packet is harmless even if it never got a layer.
        p->new_item = static_cast<ts_zqapi_packet_item *>(std::calloc(1, sizeof(ts_zqapi_packet_item)));
        if (!ZQAPI_PACKET_EXPECT(p->new_item != nullptr, "s_packet->new_item != ((struct ts_zqapi_packet_item *)0)")) {
          return result | def_zqapi_packet_error;
        }
        count = 0;
        p->state = 1;
        break;
      case 1: {
        // A missing buffer is treated like one too short for a word. A negative peek means
        // need-more, combined with any record bits already gathered.
        const t_zqapi_int word = b != nullptr ? zqapi_peek_buffer_leword(b, 0) : -1;
        if (word < 0) return result | def_zqapi_packet_need_more;
        // The lone end marker has no length word. Count 2 and length 0 go straight to taking, and
        // the successful peek already proves both bytes are buffered.
        if (word == 0xFFFE) {
          p->new_item->identifier = def_zqapi_packet_end_marker;
          p->new_item->length = 0;
          count = 2;
          p->state = 4;
          break;
        }
        if (word == 0xFFFF) {
          t_zqapi_uint id = 0;
          // Escaped identifier: the 32-bit value follows the FF FF word, so the header read so far
          // is 6 bytes.
          if (zqapi_peek_buffer_ledword(b, 2, &id) != 1) return result | def_zqapi_packet_need_more;
          p->new_item->identifier = id;
          count = 6;
        } else {
          p->new_item->identifier = static_cast<t_zqapi_uint>(word);
          count = 2;
        }
        p->state = 2;
        break;
      }
      case 2: {
        // count is where the length word starts: 2 after a plain identifier, 6 after an escaped
        // one.
        const t_zqapi_int word = zqapi_peek_buffer_leword(b, static_cast<t_zqapi_size>(count));
        if (word < 0) return result | def_zqapi_packet_need_more;
        t_zqapi_uint length = static_cast<t_zqapi_uint>(word);
        if (word == 0xFFFF) {
          if (zqapi_peek_buffer_ledword(b, static_cast<t_zqapi_size>(count + 2), &length) != 1) {
            return result | def_zqapi_packet_need_more;
          }
          // The escape word plus the 32-bit length add 6, so count ends as the full header size,
          // from 4 up to 12.
          count += 6;
        } else {
          count += 2;
        }
        // Lengths come from input: past the cap the stream cannot be framed
        // any more, and nothing that large is allocated.
        if (!ZQAPI_PACKET_EXPECT(length <= p->max_record, "s_packet->new_item->length <= s_packet->max_record")) {
          p->state = -1;
          return result | def_zqapi_packet_error;
        }
        p->new_item->length = length;
        p->state = 3;
        break;
      }
      case 3:
        // A record is taken only once its header and payload are both buffered. For example, count
        // 4 with length 3 waits for 7 bytes, so the all-or-nothing pop in state 4 always gets its
        // full size.
        if (zqapi_get_buffer_size(b) < count + p->new_item->length) return result | def_zqapi_packet_need_more;
        p->state = 4;
        break;
      case 4: {
        ts_zqapi_packet_item *item = p->new_item;
        const t_zqapi_uint64 total = count + item->length;
        // layer keeps the header bytes as well, so total_size covers the record exactly as it came
        // off the wire.
        item->layer = static_cast<unsigned char *>(std::malloc(static_cast<t_zqapi_size>(total)));
        if (!ZQAPI_PACKET_EXPECT(item->layer != nullptr, "s_packet->new_item->layer != __zqapi_null__")) {
          return result | def_zqapi_packet_error;
        }
        zqapi_pop_buffer_ex(b, item->layer, static_cast<t_zqapi_size>(total), def_zqapi_buffer_all_or_nothing);
        item->total_size = static_cast<t_zqapi_size>(total);
        // payload points past the header inside layer and is never freed on its own.
        item->payload = item->length != 0 ? item->layer + count : nullptr;
        // Clearing new_item before queueing stops the cleanup in state 0 and in
        // zqapi_decode_packet from freeing a record the queue now owns.
        p->new_item = nullptr;
        append(p, item);
        // Bits accumulate across the loop: two whole records followed by half of a third return
        // 0x2 | 0x1 = 3.
        result |= def_zqapi_packet_record;
        p->state = 0;
        break;
      }
      default:
        ZQAPI_FAIL("packet sequence error");
        p->state = -1;
        return result | def_zqapi_packet_error;
    }
  }
}

}  // namespace

// Fields take their in-class defaults. If allocation fails, the check reports it and null goes
// back to the caller.
ts_zqapi_packet *zqapi_open_packet() {
  auto *p = new (std::nothrow) ts_zqapi_packet;
  (void)ZQAPI_PACKET_EXPECT(p != nullptr, def_null_packet);
  return p;
}

// The guard sits in its own block so the mutex is unlocked before delete destroys it along with
// the object. The null return lets a caller write p = zqapi_close_packet(p).
ts_zqapi_packet *zqapi_close_packet(ts_zqapi_packet *p) {
  if (!ZQAPI_PACKET_EXPECT(p != nullptr, def_null_packet)) return nullptr;
  {
    std::lock_guard<std::mutex> guard(p->lock);
    clear(p);
  }
  delete p;
  return nullptr;
}

t_zqapi_int zqapi_reset_packet(ts_zqapi_packet *p) {
  if (!ZQAPI_PACKET_EXPECT(p != nullptr, def_null_packet)) return 0;
  std::lock_guard<std::mutex> guard(p->lock);
  clear(p);
  return 1;
}

t_zqapi_int zqapi_set_packet_max_record(ts_zqapi_packet *p, t_zqapi_uint max_record) {
  if (!ZQAPI_PACKET_EXPECT(p != nullptr, def_null_packet)) return 0;
  std::lock_guard<std::mutex> guard(p->lock);
  p->max_record = max_record;
  return 1;
}

// A zero size is refused before the lock is taken, and the buffer is created on the first push.
// Returns what zqapi_push_buffer returns, or 0 when a check fails.
t_zqapi_ssize zqapi_push_packet(ts_zqapi_packet *p, const void *data, t_zqapi_size size) {
  if (!ZQAPI_PACKET_EXPECT(p != nullptr, def_null_packet)) return 0;
  if (!ZQAPI_PACKET_EXPECT(size > 0, "s_size > ((__t_zqapi_size__)0)")) return 0;
  std::lock_guard<std::mutex> guard(p->lock);
  if (p->buffer == nullptr) p->buffer = zqapi_open_buffer();
  if (!ZQAPI_PACKET_EXPECT(p->buffer != nullptr, "s_packet->buffer != __zqapi_null__")) return 0;
  return zqapi_push_buffer(p->buffer, data, size);
}

// Nothing buffered, or no buffer yet, gives a header-only record: identifier 7 yields 07 00 00 00
// with a null payload. After 3 pushed bytes it yields 07 00 03 00 plus those bytes, with
// total_size 7.
t_zqapi_int zqapi_encode_packet(ts_zqapi_packet *p, t_zqapi_uint identifier) {
  if (!ZQAPI_PACKET_EXPECT(p != nullptr, def_null_packet)) return def_zqapi_packet_error;
  std::lock_guard<std::mutex> guard(p->lock);
  const t_zqapi_size length = p->buffer != nullptr ? zqapi_get_buffer_size(p->buffer) : 0;
  // Checked before anything is allocated. It also keeps the cast of length to 32 bits below
  // lossless, since max_record is a 32-bit value.
  if (!ZQAPI_PACKET_EXPECT(length <= p->max_record, "s_length <= s_packet->max_record")) return def_zqapi_packet_error;
  auto *item = static_cast<ts_zqapi_packet_item *>(std::calloc(1, sizeof(ts_zqapi_packet_item)));
  if (!ZQAPI_PACKET_EXPECT(item != nullptr, "s_item != ((struct ts_zqapi_packet_item *)0)")) return def_zqapi_packet_error;
  unsigned char header[12];
  const t_zqapi_size h = write_header(header, identifier, static_cast<t_zqapi_uint>(length));
  item->layer = static_cast<unsigned char *>(std::malloc(h + length));
  if (!ZQAPI_PACKET_EXPECT(item->layer != nullptr, "s_item->layer != __zqapi_null__")) {
    std::free(item);
    return def_zqapi_packet_error;
  }
  for (t_zqapi_size i = 0; i < h; ++i) item->layer[i] = header[i];
  // Guarded because p->buffer may still be null when length is 0.
  if (length > 0) zqapi_pop_buffer_ex(p->buffer, item->layer + h, length, def_zqapi_buffer_all_or_nothing);
  item->identifier = identifier;
  item->length = static_cast<t_zqapi_uint>(length);
  item->payload = length > 0 ? item->layer + h : nullptr;
  item->total_size = h + length;
  append(p, item);
  return def_zqapi_packet_record;
}

t_zqapi_int zqapi_decode_packet(ts_zqapi_packet *p) {
  if (!ZQAPI_PACKET_EXPECT(p != nullptr, def_null_packet)) return def_zqapi_packet_error;
  std::lock_guard<std::mutex> guard(p->lock);
  const t_zqapi_int result = decode_locked(p);
  // A partial record is read again from the buffer on the next call.
  free_items(p->new_item);
  p->new_item = nullptr;
  return result;
}

ts_zqapi_packet_item *zqapi_get_packet(ts_zqapi_packet *p) {
  if (!ZQAPI_PACKET_EXPECT(p != nullptr, def_null_packet)) return nullptr;
  std::lock_guard<std::mutex> guard(p->lock);
  ts_zqapi_packet_item *item = p->head;
  if (item == nullptr) return nullptr;
  p->head = item->next;
  if (p->head == nullptr) p->tail = nullptr;
  item->next = nullptr;  // freeing it must not free what is still queued
  return item;
}

ts_zqapi_packet_item *zqapi_free_packet(ts_zqapi_packet_item *item) {
  free_items(item);
  return nullptr;
}
