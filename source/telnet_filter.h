// The telnet daemon's receive filter and send escape.  The filter turns what
// a client sends into the bytes the terminal should see: commands and option
// negotiation are dropped, a doubled 255 is one data byte, sub-negotiations
// of any length are swallowed (only their first bytes are kept) and a window
// size arrives through a callback.  Its state survives between receives, so a
// command cut by the network is read whole once the rest arrives.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr std::uint8_t def_corvex_telnet_se = 240;
inline constexpr std::uint8_t def_corvex_telnet_sb = 250;
inline constexpr std::uint8_t def_corvex_telnet_will = 251;
inline constexpr std::uint8_t def_corvex_telnet_dont = 254;
inline constexpr std::uint8_t def_corvex_telnet_iac = 255;
inline constexpr std::uint8_t def_corvex_telnet_naws = 31;
// Bytes of a sub-negotiation kept; the rest up to IAC SE is dropped.
inline constexpr std::size_t def_corvex_telnet_sb_max = 64;

enum class t_corvex_telnet_state : std::uint8_t { data, iac, verb, sb_option, sb, sb_iac };

struct ts_corvex_telnet_filter {
  t_corvex_telnet_state state = t_corvex_telnet_state::data;
  bool carriage_return = false;  // the last data byte was CR: a NUL or LF after it is part of Enter
  bool sb_overflow = false;
  std::uint8_t sb_option = 0;
  std::uint8_t sb_size = 0;
  std::uint8_t sb[def_corvex_telnet_sb_max] = {};
};

using t_corvex_telnet_window = void (*)(void *context, std::uint16_t columns, std::uint16_t rows);

void corvex_telnet_filter_reset(ts_corvex_telnet_filter *filter);

// Filters `size` bytes of `in` into `out` and returns how many bytes went to
// `out`, never more than `size`.  `out` may be `in`: a byte is never written
// ahead of the one being read.  `window` (may be null) is called for every
// complete window-size sub-negotiation.
std::size_t corvex_telnet_filter_push(ts_corvex_telnet_filter *filter, const std::uint8_t *in, std::size_t size,
                                      std::uint8_t *out, t_corvex_telnet_window window, void *context);

// Doubles every 255 of data[0, size) in place and returns the new length;
// the caller leaves room for it (2 * size is always enough).
std::size_t corvex_telnet_escape(std::uint8_t *data, std::size_t size, std::size_t room);

// Output escaping that leaves the data where it is, for a sender that may
// send part of what it escaped.  `owed` is a 255 whose doubling half has not
// gone out yet; it comes first.  Writes at most `room` bytes (at least 2) of
// raw[0, size) escaped into `out`, sets *taken to the raw bytes they cover
// and returns the bytes written.
std::size_t corvex_telnet_escape_into(const std::uint8_t *raw, std::size_t size, bool owed, std::uint8_t *out,
                                      std::size_t room, std::size_t *taken);
// After the first `sent` bytes of what corvex_telnet_escape_into wrote for
// (raw, size, owed) went out: the raw bytes done with, and in *owed_after
// whether a 255 of them still owes its second half.
std::size_t corvex_telnet_escape_sent(const std::uint8_t *raw, std::size_t size, bool owed, std::size_t sent,
                                      bool *owed_after);
