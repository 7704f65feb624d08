/*
 * Strips telnet commands from received bytes and escapes outgoing 255 bytes.
 * corvex_telnet_filter_push feeds each input byte through a state machine (data, iac, verb,
 * sb_option, sb, sb_iac) kept in the filter struct, so a command split across calls resumes where
 * it stopped; only data bytes reach `out`. finish_sb hands a 4-byte window-size payload to the
 * callback. For partial sends, corvex_telnet_escape_into fills a bounded chunk, and
 * corvex_telnet_escape_sent maps the bytes actually sent back to raw bytes; its `owed_after`
 * becomes the next call's `owed`.
 */
#include "source/telnet_filter.h"

// Value-initialising gives the header defaults: data state, no pending CR, empty sub-negotiation
// buffer.
void corvex_telnet_filter_reset(ts_corvex_telnet_filter *filter) { *filter = ts_corvex_telnet_filter{}; }

namespace {

using state = t_corvex_telnet_state;

// A sub-negotiation ended with IAC SE: only a well-formed window size acts.
void finish_sb(ts_corvex_telnet_filter *f, t_corvex_telnet_window window, void *context) {
  // A window-size payload that is longer, shorter or overflowed is ignored as a whole.
  if (f->sb_option == def_corvex_telnet_naws && !f->sb_overflow && f->sb_size == 4 && window != nullptr) {
    // Each value is two bytes, high byte first: sb = {0, 80, 0, 24} gives 80 columns and 24 rows.
    const auto columns = static_cast<std::uint16_t>(f->sb[0] << 8 | f->sb[1]);
    const auto rows = static_cast<std::uint16_t>(f->sb[2] << 8 | f->sb[3]);
    window(context, columns, rows);
  }
  // Cleared whether or not the callback ran.
  f->sb_size = 0;
  f->sb_overflow = false;
}

void sb_append(ts_corvex_telnet_filter *f, std::uint8_t byte) {
  // Bytes past the buffer are dropped, and the flag makes finish_sb reject the whole
  // sub-negotiation.
  if (f->sb_size < def_corvex_telnet_sb_max) {
    f->sb[f->sb_size++] = byte;
  } else {
    f->sb_overflow = true;
  }
}

}  // namespace

std::size_t corvex_telnet_filter_push(ts_corvex_telnet_filter *f, const std::uint8_t *in, std::size_t size,
                                      std::uint8_t *out, t_corvex_telnet_window window, void *context) {
  // n never passes i, which is what lets `out` alias `in`.
  std::size_t n = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t byte = in[i];
    switch (f->state) {
      case state::data:
        if (byte == def_corvex_telnet_iac) {
          f->state = state::iac;
          break;
        }
      // Reached by falling through from the data case and by the goto for an escaped 255 (IAC
      // IAC).
      data_byte:
        // Enter is CR NUL or CR LF on the wire; the terminal turns the CR into
        // a newline itself, so the second byte would be a stray or a second Enter.
        if (f->carriage_return && (byte == 0 || byte == '\n')) {
          // Only the first NUL or LF after a CR is dropped: CR LF LF outputs CR then LF.
          f->carriage_return = false;
          break;
        }
        // Any other byte, including an escaped 255, clears the pending CR. The flag survives
        // between calls, so a CR at the end of one receive still swallows an LF at the start of
        // the next.
        f->carriage_return = byte == '\r';
        out[n++] = byte;
        break;
      case state::iac:
        f->state = state::data;
        // IAC IAC is one 255 data byte and goes through the same CR check.
        if (byte == def_corvex_telnet_iac) goto data_byte;
        // 251 through 254 take one option byte, which is then skipped in the verb state; 255 was
        // handled above.
        if (byte >= def_corvex_telnet_will) {
          f->state = state::verb;
        } else if (byte == def_corvex_telnet_sb) {
          f->state = state::sb_option;
        }
        // Any other command (NOP, AYT, GA, a stray SE...) is two bytes.
        break;
      // The option byte is dropped and no reply is generated here.
      case state::verb:
        f->state = state::data;
        break;
      case state::sb_option:
        f->sb_option = byte;
        f->sb_size = 0;
        f->sb_overflow = false;
        f->state = state::sb;
        break;
      case state::sb:
        // An IAC inside a sub-negotiation defers the decision to the next byte.
        if (byte == def_corvex_telnet_iac) {
          f->state = state::sb_iac;
        } else {
          sb_append(f, byte);
        }
        break;
      case state::sb_iac:
        // IAC IAC inside a sub-negotiation is one literal 255 of payload.
        if (byte == def_corvex_telnet_iac) {
          sb_append(f, byte);
          f->state = state::sb;
        } else if (byte == def_corvex_telnet_se) {
          finish_sb(f, window, context);
          f->state = state::data;
        } else {
          // A command inside a sub-negotiation: the client broke it off.
          f->sb_size = 0;
          f->sb_overflow = false;
          f->state = byte >= def_corvex_telnet_will ? state::verb
                     : byte == def_corvex_telnet_sb ? state::sb_option
                                                    : state::data;
        }
        break;
    }
  }
  return n;
}

// Two passes: count the 255s, then copy from the end backwards. `to` stays at or ahead of `from`,
// so every byte is read before its slot is written.
std::size_t corvex_telnet_escape(std::uint8_t *data, std::size_t size, std::size_t room) {
  std::size_t doubled = 0;
  for (std::size_t i = 0; i < size; ++i) doubled += data[i] == def_corvex_telnet_iac ? 1 : 0;
  // With no 255 the length is unchanged. If the room is too small, 0 is returned and the data is
  // untouched. Example: {1,255,2} with room 4 becomes {1,255,255,2} and returns 4.
  if (doubled == 0 || size + doubled > room) return doubled == 0 ? size : 0;
  std::size_t to = size + doubled;
  for (std::size_t from = size; from-- > 0;) {
    data[--to] = data[from];
    if (data[from] == def_corvex_telnet_iac) data[--to] = def_corvex_telnet_iac;
  }
  return size + doubled;
}

std::size_t corvex_telnet_escape_into(const std::uint8_t *raw, std::size_t size, bool owed, std::uint8_t *out,
                                      std::size_t room, std::size_t *taken) {
  std::size_t o = 0;
  if (owed && room > 0) out[o++] = def_corvex_telnet_iac;
  std::size_t i = 0;
  for (; i < size; ++i) {
    const bool iac = raw[i] == def_corvex_telnet_iac;
    // Both halves of a 255 must fit, so a chunk never ends in the middle of a pair. Example: room
    // 3 and raw {1,255,2} writes 1,255,255, sets *taken to 2 and returns 3.
    if (o + (iac ? 2 : 1) > room) break;
    out[o++] = raw[i];
    if (iac) out[o++] = def_corvex_telnet_iac;
  }
  *taken = i;
  return o;
}

std::size_t corvex_telnet_escape_sent(const std::uint8_t *raw, std::size_t size, bool owed, std::size_t sent,
                                      bool *owed_after) {
  *owed_after = owed;
  // An owed half was written first, so it is the first sent byte to account for.
  if (owed && sent > 0) {
    *owed_after = false;
    --sent;
  }
  std::size_t i = 0;
  while (sent > 0 && i < size) {
    // Only the first half of this 255 went out. The raw byte counts as done, and the next
    // escape_into emits its second half first. Example: raw {1,255,2}, sent 2 returns 2 with
    // *owed_after true.
    if (raw[i] == def_corvex_telnet_iac && sent == 1) {
      *owed_after = true;  // its first half went
      return i + 1;
    }
    sent -= raw[i] == def_corvex_telnet_iac ? 2 : 1;
    ++i;
  }
  return i;
}
