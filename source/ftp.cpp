/*
 * An FTP client that keeps its command connection non-blocking and drives it, and any data
 * connection, through one select set owned by the session. Each wait is one step: it flushes the
 * outgoing command text, collects reply bytes and, in active mode, accepts the server's data
 * connection; reply bytes are framed into final replies by the reply reader. A session is used in
 * order: connect (which waits for the welcome), login, then open a stream, receive or send, and
 * close or abort it so that the transfer's own final reply is read. Downloads run the stream
 * through a sink (file, buffer or ini parser) while hashing with MD5 and checking the byte count
 * against SIZE.
 */
#include "source/ftp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "source.zqapi/buffer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/ini.h"
#include "source.zqapi/uri.h"
#include "source/break.h"
#include "source/md5.h"
#include "source/puts.h"
#include "source/select.h"

// ---- reply reader ----------------------------------------------------------

namespace {

// ASCII digits only, whatever the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1 when the finished line completes a reply.
t_zqapi_int finish_line(ts_corvex_ftp_reply_reader *r) {
  std::string &line = r->line;
  // Every line is echoed when printing is on, the body lines of a multi-line reply too.
  if (r->print != 0) corvex_printf("%s\n", line.c_str());
  t_zqapi_int result = 0;
  // A line that does not start with three digits can never end a reply; it is consumed as body
  // text.
  if (line.size() >= 3 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2])) {
    const t_zqapi_int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // A line of exactly three digits counts as if a space followed, so a bare "226" is a final
    // line.
    const char separator = line.size() > 3 ? line[3] : ' ';
    // Only "<code> " (or a bare "<code>") ends a reply; inside a multi-line
    // reply it must be the code that opened it (RFC 959 4.2).
    const bool final_form = separator == ' ';
    // Inside a multi-line reply, a line with another code or with '-' is body text. Example:
    // "230-Hello", "230-more", "230 Done" gives code 230 and text "Done"; a "220 x" line in
    // between does not end it.
    if (r->multi_code >= 0) {
      if (code == r->multi_code && final_form) result = 1;
    } else if (separator == '-') {
      // Remembers the opening code; only "<that code> " closes this reply.
      r->multi_code = code;
    } else if (final_form) {
      result = 1;
    }
    if (result == 1) {
      r->code = code;
      // Text is everything after "ddd "; for "226" or "226 " it is empty.
      r->text.assign(line.size() > 4 ? line.substr(4) : std::string());
      // Resetting the multi-line code lets the next reply open fresh.
      r->multi_code = -1;
    }
  }
  // Cleared in every case so the next byte starts a new line.
  line.clear();
  return result;
}

}  // namespace

// Feeds bytes until a reply completes and stops right after the terminator of its last line, so
// bytes of the next reply stay with the caller. Returns 1 with a reply taken, 0 when all bytes
// were consumed without one, -1 on an over-long line. Example: "220 hi\r\n" returns 1 with *used
// 7; the LF is left and skipped on the next call because the line is then empty.
t_zqapi_int corvex_ftp_reply_push(ts_corvex_ftp_reply_reader *reader, const void *data, t_zqapi_size size,
                                  t_zqapi_size *used) {
  *used = 0;
  // Overflow is sticky: the reader refuses input until it is reset (disconnect replaces it).
  if (reader->overflow != 0) return -1;
  const char *p = static_cast<const char *>(data);
  for (t_zqapi_size i = 0; i < size; ++i) {
    const char c = p[i];
    // CR and LF end a line whatever came before (a UTF-8 name ends in a byte
    // with bit 7 set); an empty line between a CR LF pair is no line at all.
    if (c == '\r' || c == '\n') {
      if (reader->line.empty()) continue;
      if (finish_line(reader) == 1) {
        *used = i + 1;
        return 1;
      }
      continue;
    }
    // A line that reaches def_corvex_ftp_max_line without a terminator overflows; *used stops
    // before the byte that did not fit.
    if (reader->line.size() >= def_corvex_ftp_max_line) {
      reader->overflow = 1;
      *used = i;
      return -1;
    }
    reader->line.push_back(c);
  }
  *used = size;
  return 0;
}

// ---- reply-text parsers ----------------------------------------------------

t_zqapi_int corvex_ftp_parse_pasv(const char *text, unsigned char address[4], t_zqapi_int *port) {
  // Reads the six numbers between the first '(' and the last ')', each 0..255 with at most three
  // digits and spaces allowed around commas; port = fifth x 256 + sixth. Example
  // "(10,0,0,5,19,137)" gives port 19 x 256 + 137 = 5001. Outputs are written only on success.
  if (text == nullptr) return 0;
  const char *open = std::strchr(text, '(');
  const char *close = std::strrchr(text, ')');
  if (open == nullptr || close == nullptr || close < open) return 0;
  unsigned value[6];
  const char *p = open + 1;
  for (int i = 0; i < 6; ++i) {
    while (p < close && *p == ' ') ++p;
    if (p >= close || !is_digit(*p)) return 0;
    unsigned v = 0;
    int digits = 0;
    while (p < close && is_digit(*p)) {
      // More than three digits fails even with leading zeros.
      if (++digits > 3) return 0;
      v = v * 10 + static_cast<unsigned>(*p - '0');
      ++p;
    }
    if (v > 255) return 0;
    value[i] = v;
    while (p < close && *p == ' ') ++p;
    if (i < 5) {
      if (p >= close || *p != ',') return 0;
      ++p;
    }
  }
  // Only spaces may stand between the sixth number and ')'.
  if (p != close) return 0;
  const t_zqapi_int result_port = static_cast<t_zqapi_int>(value[4] * 256 + value[5]);
  // Port 0 is not a usable data port and is refused.
  if (result_port == 0) return 0;
  for (int i = 0; i < 4; ++i) address[i] = static_cast<unsigned char>(value[i]);
  *port = result_port;
  return 1;
}

// Accepts only the "(|||port|)" form: the delimiter is the first character after '(', printable,
// not a digit and not ')', repeated three times, then 1 to 5 digits, the delimiter and ')'.
// Example "229 Entering (|||6446|)" gives 6446.
t_zqapi_int corvex_ftp_parse_epsv(const char *text, t_zqapi_int *port) {
  if (text == nullptr) return 0;
  const char *open = std::strchr(text, '(');
  if (open == nullptr) return 0;
  const char *p = open + 1;
  const char d = *p;
  // With d not NUL, a short string fails at p[1] != d before p[2] is ever read.
  if (d == '\0' || is_digit(d) || d == ')' || static_cast<unsigned char>(d) < 33 || static_cast<unsigned char>(d) > 126)
    return 0;
  if (p[1] != d || p[2] != d) return 0;
  p += 3;
  t_zqapi_int v = 0;
  int digits = 0;
  while (is_digit(*p)) {
    if (++digits > 5) return 0;
    v = v * 10 + (*p - '0');
    ++p;
  }
  // Ports outside 1..65535 are refused.
  if (digits == 0 || *p != d || p[1] != ')' || v < 1 || v > 65535) return 0;
  *port = v;
  return 1;
}

// Only decimal digits with optional surrounding spaces; the value is kept at or below 2^63-1.
// Example "  1234 " gives 1234, "12a" or "" fail and leave *size untouched.
t_zqapi_int corvex_ftp_parse_size(const char *text, t_zqapi_uint64 *size) {
  if (text == nullptr) return 0;
  const char *p = text;
  while (*p == ' ') ++p;
  if (!is_digit(*p)) return 0;
  t_zqapi_uint64 v = 0;
  const t_zqapi_uint64 max = 0x7FFFFFFFFFFFFFFFull;
  while (is_digit(*p)) {
    const t_zqapi_uint64 digit = static_cast<t_zqapi_uint64>(*p - '0');
    // v x 10 + digit stays within max exactly when v <= (max - digit) / 10, checked before
    // multiplying.
    if (v > (max - digit) / 10) return 0;
    v = v * 10 + digit;
    ++p;
  }
  while (*p == ' ') ++p;
  if (*p != '\0') return 0;
  *size = v;
  return 1;
}

// ---- sockets ---------------------------------------------------------------

namespace {

// Used when no user name is given, and compared against to choose the built-in password and to
// forbid password retries.
constexpr const char *def_anonymous = "anonymous";
constexpr const char *def_anonymous_password = "zavez@localhost";

// True only when both calls succeed; other status flags are kept.
bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Sets the field to -1, so closing the same field again does nothing.
void close_fd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool same_host(const sockaddr_storage &a, const sockaddr_storage &b) {
  auto v4 = [](const sockaddr_storage &s, in_addr *out) {
    if (s.ss_family == AF_INET) {
      *out = reinterpret_cast<const sockaddr_in *>(&s)->sin_addr;
      return true;
    }
    const auto *six = reinterpret_cast<const sockaddr_in6 *>(&s);
    if (s.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
      std::memcpy(out, &six->sin6_addr.s6_addr[12], 4);
      return true;
    }
    return false;
  };
  in_addr x{}, y{};
  if (v4(a, &x) && v4(b, &y)) return x.s_addr == y.s_addr;
  if (a.ss_family == AF_INET6 && b.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6 *>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

// Any family other than AF_INET is treated as IPv6.
void set_port(sockaddr_storage &s, t_zqapi_int port) {
  if (s.ss_family == AF_INET) reinterpret_cast<sockaddr_in *>(&s)->sin_port = htons(static_cast<uint16_t>(port));
  else reinterpret_cast<sockaddr_in6 *>(&s)->sin6_port = htons(static_cast<uint16_t>(port));
}

t_zqapi_int get_port(const sockaddr_storage &s) {
  if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(&s)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6 *>(&s)->sin6_port);
}

socklen_t address_size(const sockaddr_storage &s) {
  return s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// -1 means no deadline and passes through; a past deadline gives 0, which every caller treats as
// expired. Example: deadline 1000, now 1250 gives 0.
t_zqapi_int64 remaining_ms(t_zqapi_int64 deadline) {
  if (deadline < 0) return -1;
  const t_zqapi_int64 left = deadline - corvex_monotonic_ms();
  return left < 0 ? 0 : left;
}

// Negative time-outs mean wait forever and give the -1 deadline.
t_zqapi_int64 deadline_after(t_zqapi_int timeout_ms) {
  return timeout_ms < 0 ? -1 : corvex_monotonic_ms() + timeout_ms;
}

// Waits for a non-blocking connect on fd to finish.
bool finish_connect(ts_corvex_ftp *ftp, int fd, t_zqapi_int64 deadline) {
  // Waits for writability on the session's own select set (clearing it), then the socket's pending
  // error decides success; a select error, EINTR included, fails.
  for (;;) {
    corvex_clear_select(ftp->select);
    corvex_set_select(ftp->select, fd, def_corvex_select_write);
    const t_zqapi_int64 left = remaining_ms(deadline);
    if (left == 0) return false;
    // Waits are clamped to the largest int milliseconds; a longer or missing deadline simply
    // loops.
    const t_zqapi_int n = corvex_select_dispatch(ftp->select, static_cast<t_zqapi_int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left));
    if (n < 0) return false;
    if (n > 0 && corvex_is_select(ftp->select, fd, def_corvex_select_write) > 0) {
      int error = 0;
      socklen_t length = sizeof error;
      return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
}

// Returns a connected, non-blocking socket or -1. An immediate connect succeeds without waiting;
// the deadline is computed only for EINPROGRESS, and a negative time-out waits without limit.
int connect_to(ts_corvex_ftp *ftp, const sockaddr_storage &address, t_zqapi_int timeout_ms) {
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!set_nonblocking(fd)) {
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), address_size(address)) != 0 &&
      (errno != EINPROGRESS || !finish_connect(ftp, fd, deadline_after(timeout_ms)))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Puts the text of a reply where callers read it.
void take_reply(ts_corvex_ftp *ftp) {
  // text points into the reader's string, so it stays valid only until the next reply is taken or
  // the reader is reset.
  ftp->code = ftp->reader.code;
  ftp->text = ftp->reader.text.c_str();
}

// A command is exactly one line: CR or LF anywhere but its final "\r\n"
// would smuggle in a second command.
bool one_line(const char *command) {
  // The first CR or LF must be the CR of the final pair. Example: "NOOP\r\n" passes; "USER
  // a\r\nDELE x\r\n" fails because its first CR is at 6, not at length - 2.
  const std::size_t length = std::strlen(command);
  if (length < 2 || command[length - 2] != '\r' || command[length - 1] != '\n') return false;
  return std::strpbrk(command, "\r\n") == command + length - 2;
}

// A null argument counts as unsafe here.
bool safe_argument(const char *argument) { return argument != nullptr && std::strpbrk(argument, "\r\n") == nullptr; }

void start_clock(ts_corvex_ftp *ftp) {
  ftp->start_ms = corvex_monotonic_ms();
  ftp->elapsed_ms = 0;
  ftp->bytes = 0;
  ftp->rate = 0;
}

// bytes x 1000 / ms without overflowing 64 bits; 0 for no time.
t_zqapi_uint64 per_second(t_zqapi_uint64 bytes, t_zqapi_int64 ms) {
  // Splits the division so bytes x 1000 is never formed: whole seconds' worth from bytes / ms plus
  // the remainder's share. Example: 5000 bytes in 3 ms gives 1666 x 1000 + 2 x 1000 / 3 = 1666666.
  if (ms <= 0) return 0;
  const t_zqapi_uint64 m = static_cast<t_zqapi_uint64>(ms);
  const t_zqapi_uint64 whole = bytes / m;
  if (whole > ~0ull / 1000 - 1000) return ~0ull;  // saturates instead of wrapping
  return whole * 1000 + bytes % m * 1000 / m;
}

// Called after each piece; elapsed time runs from the last start_clock.
void count(ts_corvex_ftp *ftp, t_zqapi_size n) {
  ftp->bytes += n;
  ftp->elapsed_ms = corvex_monotonic_ms() - ftp->start_ms;
  ftp->rate = per_second(ftp->bytes, ftp->elapsed_ms);
}

}  // namespace

// ---- select loop -----------------------------------------------------------

namespace {

// One wait; `data_flags` is the interest on the data socket, *data_ready what
// it got.  1 when something moved, 0 on time-out, -1 on error or break.
t_zqapi_int step(ts_corvex_ftp *ftp, t_zqapi_int64 wait_ms, t_zqapi_int data_flags, t_zqapi_int *data_ready) {
  // The interest is rebuilt from the session state on every call: the command socket is watched
  // for writing while text waits to go out and for reading while recv_buffer is below
  // def_corvex_ftp_recv_limit, the listen socket while no data socket exists, and the data socket
  // only for data_flags.
  if (data_ready != nullptr) *data_ready = 0;
  ts_corvex_select *set = ftp->select;
  corvex_clear_select(set);
  if (ftp->command_socket >= 0 && ftp->connected != 0) {
    t_zqapi_int flags = 0;
    if (!ftp->send_buffer.empty()) flags |= def_corvex_select_write;
    if (ftp->recv_buffer.size() < def_corvex_ftp_recv_limit) flags |= def_corvex_select_read;
    if (flags != 0) corvex_set_select(set, ftp->command_socket, flags);
  }
  if (ftp->listen_socket >= 0 && ftp->data_socket < 0) corvex_set_select(set, ftp->listen_socket, def_corvex_select_read);
  if (ftp->data_socket >= 0 && data_flags != 0) corvex_set_select(set, ftp->data_socket, data_flags);
  if (corvex_is_select(set, -1, def_corvex_select_any) == 0) return -1;  // nothing could ever wake us
  // Negative waits forever; longer waits are clamped to the largest int.
  const t_zqapi_int wait = wait_ms < 0 ? -1 : static_cast<t_zqapi_int>(wait_ms > 0x7FFFFFFF ? 0x7FFFFFFF : wait_ms);
  const t_zqapi_int n = corvex_select_dispatch(set, wait);
  // An interrupted wait counts as a time-out so callers re-check their deadlines, unless the
  // process-wide break flag is set, which ends their loops with -1.
  if (n < 0) return errno == EINTR && corvex_get_global_break() == 0 ? 0 : -1;
  if (n == 0) return 0;
  const int command = ftp->command_socket;
  // At most def_corvex_ftp_transfer_size bytes leave per step; what was sent is removed from the
  // front and the rest waits for the next step.
  if (command >= 0 && corvex_is_select(set, command, def_corvex_select_write) > 0) {
    const t_zqapi_size size =
        ftp->send_buffer.size() < def_corvex_ftp_transfer_size ? ftp->send_buffer.size() : def_corvex_ftp_transfer_size;
    const ssize_t sent = ::send(command, ftp->send_buffer.data(), size, MSG_NOSIGNAL);
    if (sent > 0) ftp->send_buffer.erase(0, static_cast<std::size_t>(sent));
    else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ftp->connected = 0;
  }
  // Would-block and EINTR are retried on a later step; end of stream or any other error marks the
  // command connection as gone.
  if (command >= 0 && corvex_is_select(set, command, def_corvex_select_read) > 0) {
    char piece[def_corvex_ftp_transfer_size];
    const ssize_t got = ::recv(command, piece, sizeof piece, 0);
    if (got > 0) ftp->recv_buffer.append(piece, static_cast<std::size_t>(got));
    else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ftp->connected = 0;
  }
  if (ftp->listen_socket >= 0 && ftp->data_socket < 0 &&
      corvex_is_select(set, ftp->listen_socket, def_corvex_select_read) > 0) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    // Accepts at most one connection per step; it is made non-blocking below only once it is kept.
    const int fd = ::accept4(ftp->listen_socket, reinterpret_cast<sockaddr *>(&from), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Only the server may open the data connection.
      sockaddr_storage peer{};
      socklen_t peer_length = sizeof peer;
      if (getpeername(ftp->command_socket, reinterpret_cast<sockaddr *>(&peer), &peer_length) == 0 &&
          same_host(peer, from) && set_nonblocking(fd)) {
        // One data connection per transfer: the listen socket is closed as soon as the server's
        // connection is kept.
        ftp->data_socket = fd;
        close_fd(ftp->listen_socket);
      } else {
        if (ftp->print_control != 0) corvex_printf("ftp: [WARNING] data connection from a foreign address refused\n");
        ::close(fd);
      }
    }
  }
  // What the data socket got for the requested interest; 0 when it has none.
  if (ftp->data_socket >= 0 && data_ready != nullptr) *data_ready = corvex_is_select(set, ftp->data_socket, data_flags);
  // 1 means the wait ended with something ready, even if only the listen socket was involved.
  return 1;
}

// Reads the next final reply.  Its code, or -1.
t_zqapi_int read_reply(ts_corvex_ftp *ftp) {
  // The deadline covers the whole reply, not each step, and is set anew for every reply.
  const t_zqapi_int64 deadline = deadline_after(ftp->command_timeout_ms);
  ftp->reader.print = ftp->print_control;
  for (;;) {
    // Bytes already buffered are parsed first, so a reply that arrived earlier returns without
    // waiting.
    if (!ftp->recv_buffer.empty()) {
      t_zqapi_size used = 0;
      const t_zqapi_int r = corvex_ftp_reply_push(&ftp->reader, ftp->recv_buffer.data(), ftp->recv_buffer.size(), &used);
      // Only consumed bytes are removed; bytes of later replies stay for the next call.
      ftp->recv_buffer.erase(0, used);
      if (r == 1) {
        take_reply(ftp);
        return ftp->code;
      }
      // After an over-long line the reply stream can no longer be framed, so the connection is
      // treated as gone.
      if (r < 0) {
        corvex_error_printf("ftp: [ERROR] reply line longer than %lu bytes\n",
                            static_cast<unsigned long>(def_corvex_ftp_max_line));
        ftp->connected = 0;
        return -1;
      }
    }
    // Once the peer has closed, replies still buffered are returned first; only then does this
    // give -1.
    if (ftp->connected == 0 || ftp->command_socket < 0) return -1;
    const t_zqapi_int64 left = remaining_ms(deadline);
    if (left == 0) return -1;
    if (step(ftp, left, 0, nullptr) < 0) return -1;
  }
}

// Sends text (one line) and waits until it left.
bool send_text(ts_corvex_ftp *ftp, const char *command) {
  // Appends the whole command and steps until it has left the buffer.
  if (ftp->command_socket < 0 || ftp->connected == 0) return false;
  ftp->send_buffer.append(command);
  const t_zqapi_int64 deadline = deadline_after(ftp->command_timeout_ms);
  while (!ftp->send_buffer.empty()) {
    if (ftp->connected == 0) return false;
    const t_zqapi_int64 left = remaining_ms(deadline);
    if (left == 0 || step(ftp, left, 0, nullptr) < 0) {
      // Emptying the buffer keeps a later step from sending the rest of a command that already
      // failed.
      ftp->send_buffer.clear();
      return false;
    }
  }
  // The connection can drop during the step that emptied the buffer.
  return ftp->connected != 0;
}

// A null argument sends the bare name; an empty one sends the name and a space, e.g. "MKD " then
// CR LF. The reply code is returned, or -1.
t_zqapi_int command_with(ts_corvex_ftp *ftp, const char *name, const char *argument) {
  if (argument != nullptr && !safe_argument(argument)) {
    ZQAPI_FAILF("ftp: argument of %s holds CR or LF", name);
    return -1;
  }
  return argument != nullptr ? corvex_ftp_command_printf(ftp, "%s %s\r\n", name, argument)
                             : corvex_ftp_command_printf(ftp, "%s\r\n", name);
}

}  // namespace

// Lets callers pump the command connection (send queued text, collect replies) for one wait.
t_zqapi_int corvex_ftp_select(ts_corvex_ftp *ftp, t_zqapi_int wait_ms) {
  if (ftp == nullptr) return -1;
  return step(ftp, wait_ms, 0, nullptr);
}

// A null command sends nothing and only reads the next reply, which is how the final reply of a
// transfer is collected.
t_zqapi_int corvex_ftp_command_puts(ts_corvex_ftp *ftp, const char *command) {
  if (ftp == nullptr) return -1;
  if (command != nullptr) {
    if (!one_line(command)) {
      ZQAPI_FAIL("ftp: a command is one line ending in CR LF");
      return -1;
    }
    // A PASS line is printed masked so the password never reaches the console.
    if (ftp->print_control != 0)
      corvex_printf("%s", std::strncmp(command, "PASS ", 5) == 0 ? "PASS ****\r\n" : command);
    if (!send_text(ftp, command)) return -1;
  }
  return read_reply(ftp);
}

t_zqapi_int corvex_ftp_command_vprintf(ts_corvex_ftp *ftp, const char *format, va_list args) {
  // Formats into a 512-byte stack buffer first; args is copied because the first pass consumes the
  // copy and the second pass needs the original.
  char stack[512];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(stack, sizeof stack, format, copy);
  va_end(copy);
  if (n < 0) return -1;
  // Fits when n is below 512, leaving room for the terminator.
  if (static_cast<std::size_t>(n) < sizeof stack) return corvex_ftp_command_puts(ftp, stack);
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  const t_zqapi_int code = corvex_ftp_command_puts(ftp, text.c_str());
  // A heap copy holding a password is wiped before the string frees it.
  if (std::strncmp(text.c_str(), "PASS ", 5) == 0) explicit_bzero(text.data(), text.size());
  return code;
}

t_zqapi_int corvex_ftp_command_printf(ts_corvex_ftp *ftp, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const t_zqapi_int code = corvex_ftp_command_vprintf(ftp, format, args);
  va_end(args);
  return code;
}

// ---- open, connect, disconnect ---------------------------------------------

ts_corvex_ftp *corvex_open_ftp() {
  // The select set is needed for every wait the session makes, so an object without one is never
  // returned.
  auto *ftp = new (std::nothrow) ts_corvex_ftp;
  if (ftp == nullptr) return nullptr;
  ftp->select = corvex_open_select();
  if (ftp->select == nullptr) {
    delete ftp;
    return nullptr;
  }
  return ftp;
}

// Disconnects first (which may send QUIT), then frees the URL and select set; returns null so
// callers can write p = corvex_close_ftp(p).
ts_corvex_ftp *corvex_close_ftp(ts_corvex_ftp *ftp) {
  if (ftp == nullptr) return nullptr;
  corvex_ftp_disconnect(ftp);
  ftp->uri = zqapi_close_uri(ftp->uri);
  ftp->select = corvex_close_select(ftp->select);
  delete ftp;
  return nullptr;
}

// Closes only the data side; the command connection and the transfer's pending final reply are
// left for the caller.
t_zqapi_int corvex_ftp_disconnect_data(ts_corvex_ftp *ftp) {
  if (ftp == nullptr) return -1;
  close_fd(ftp->data_socket);
  close_fd(ftp->listen_socket);
  return 0;
}

t_zqapi_int corvex_ftp_disconnect(ts_corvex_ftp *ftp) {
  if (ftp == nullptr) return -1;
  // QUIT is sent only after a welcome; its send and its reply each wait at most 2000 ms so a
  // silent server cannot hold up the close for long.
  if (ftp->command_socket >= 0 && ftp->connected != 0 && ftp->welcomed != 0) {
    const t_zqapi_int saved = ftp->command_timeout_ms;
    if (ftp->command_timeout_ms < 0 || ftp->command_timeout_ms > 2000) ftp->command_timeout_ms = 2000;
    corvex_ftp_quit(ftp);
    ftp->command_timeout_ms = saved;
  }
  corvex_ftp_disconnect_data(ftp);
  close_fd(ftp->command_socket);
  ftp->connected = ftp->welcomed = ftp->logged_in = 0;
  ftp->send_buffer.clear();
  ftp->send_buffer.shrink_to_fit();
  ftp->recv_buffer.clear();
  ftp->recv_buffer.shrink_to_fit();
  // A fresh reader drops any half line, multi-line state and overflow.
  ftp->reader = ts_corvex_ftp_reply_reader{};
  // text pointed into the reader, so it must not outlive it.
  ftp->text = "";
  delete[] ftp->transfer;
  ftp->transfer = nullptr;
  return 0;
}

// Takes ownership of socket: it is closed if the URL fails and later by disconnect. Any earlier
// session is torn down first, so one object can reconnect. Returns 0 once the 220 welcome arrived,
// else -1.
t_zqapi_int corvex_ftp_set_connect_socket(ts_corvex_ftp *ftp, const char *url, int socket, t_zqapi_int default_port) {
  if (ftp == nullptr) return -1;
  corvex_ftp_disconnect(ftp);
  ftp->uri = zqapi_close_uri(ftp->uri);
  ftp->code = -1;
  if (url != nullptr) {
    ftp->uri = zqapi_open_uri(url);
    if (ftp->uri == nullptr || ftp->uri->host == nullptr) {
      ZQAPI_FAILF("ftp: can not parse url \"%s\"", url);
      if (socket >= 0) ::close(socket);
      return -1;
    }
    // "active" and "passive" choose the data mode; any other sub-type leaves it as it was.
    if (ftp->uri->sub_type != nullptr) {
      if (strcasecmp(ftp->uri->sub_type, "active") == 0) ftp->passive = 0;
      else if (strcasecmp(ftp->uri->sub_type, "passive") == 0) ftp->passive = 1;
    }
  }
  if (socket >= 0) {
    ftp->command_socket = socket;
  } else {
    // Without a socket a URL is required to know where to connect.
    if (ftp->uri == nullptr) return -1;
    t_zqapi_int64 port = zqapi_get_uri_port64(ftp->uri);
    // URL port first, then a positive default_port, then 21.
    if (port < 0) port = default_port > 0 ? default_port : 21;
    if (port < 1 || port > 65535) {
      ZQAPI_FAILF("ftp: port out of range in \"%s\"", url);
      return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(ftp->uri->host, service.c_str(), &hints, &found) != 0 || found == nullptr) {
      ZQAPI_FAILF("ftp: can not resolve \"%s\"", ftp->uri->host);
      return -1;
    }
    // Each resolved address is tried in order, each with its own command time-out, until one
    // connects.
    for (addrinfo *a = found; a != nullptr && ftp->command_socket < 0; a = a->ai_next) {
      sockaddr_storage address{};
      std::memcpy(&address, a->ai_addr, a->ai_addrlen);
      ftp->command_socket = connect_to(ftp, address, ftp->command_timeout_ms);
    }
    freeaddrinfo(found);
    if (ftp->command_socket < 0) {
      ZQAPI_FAILF("ftp: can not connect to \"%s\" port %ld", ftp->uri->host, static_cast<long>(port));
      return -1;
    }
  }
  // The family of the peer (or, failing that, the local address) later decides between PASV/PORT
  // and EPSV/EPRT.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(ftp->command_socket, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    length = sizeof address;
    getsockname(ftp->command_socket, reinterpret_cast<sockaddr *>(&address), &length);
  }
  ftp->family = address.ss_family;
  const int one = 1;
  // SO_OOBINLINE keeps urgent data from the server in the ordinary reply stream.
  if (!set_nonblocking(ftp->command_socket) ||
      setsockopt(ftp->command_socket, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one) != 0) {
    ZQAPI_FAIL("ftp: can not set up the command socket");
    corvex_ftp_disconnect(ftp);
    return -1;
  }
  // Set before reading the welcome because read_reply and step need it.
  ftp->connected = 1;
  // The download buffer lives for the connection and is freed by disconnect.
  ftp->transfer = new (std::nothrow) unsigned char[def_corvex_ftp_transfer_size];
  if (ftp->transfer == nullptr) {
    corvex_ftp_disconnect(ftp);
    return -1;
  }
  // 120 asks to wait for the 220 that follows.
  t_zqapi_int code = read_reply(ftp);
  if (code == 120) code = read_reply(ftp);
  // Any failure tears the connection down again, so welcomed is 1 only with a live, greeted
  // session.
  if (code != 220) {
    corvex_error_printf("ftp: [ERROR] no welcome (reply %d)\n", code);
    corvex_ftp_disconnect(ftp);
    return -1;
  }
  ftp->welcomed = 1;
  return 0;
}

t_zqapi_int corvex_ftp_connect(ts_corvex_ftp *ftp, const char *url, t_zqapi_int default_port) {
  return corvex_ftp_set_connect_socket(ftp, url, -1, default_port);
}

// ---- commands --------------------------------------------------------------

t_zqapi_int corvex_ftp_abor(ts_corvex_ftp *ftp) { return command_with(ftp, "ABOR", nullptr); }
// Each command wrapper returns the reply code, or -1 when it could not be sent or no reply came.
t_zqapi_int corvex_ftp_pasv(ts_corvex_ftp *ftp) { return command_with(ftp, "PASV", nullptr); }
t_zqapi_int corvex_ftp_epsv(ts_corvex_ftp *ftp, t_zqapi_int protocol) {
  // The protocol number is formatted directly and needs no CR/LF check.
  return corvex_ftp_command_printf(ftp, "EPSV %d\r\n", static_cast<int>(protocol));
}
t_zqapi_int corvex_ftp_pwd(ts_corvex_ftp *ftp) { return command_with(ftp, "PWD", nullptr); }
t_zqapi_int corvex_ftp_cdup(ts_corvex_ftp *ftp) { return command_with(ftp, "CDUP", nullptr); }
t_zqapi_int corvex_ftp_syst(ts_corvex_ftp *ftp) { return command_with(ftp, "SYST", nullptr); }
t_zqapi_int corvex_ftp_noop(ts_corvex_ftp *ftp) { return command_with(ftp, "NOOP", nullptr); }
t_zqapi_int corvex_ftp_quit(ts_corvex_ftp *ftp) { return command_with(ftp, "QUIT", nullptr); }
t_zqapi_int corvex_ftp_port(ts_corvex_ftp *ftp, const char *argument) { return command_with(ftp, "PORT", argument); }
t_zqapi_int corvex_ftp_eprt(ts_corvex_ftp *ftp, const char *argument) { return command_with(ftp, "EPRT", argument); }
t_zqapi_int corvex_ftp_rest(ts_corvex_ftp *ftp, t_zqapi_uint64 offset) {
  return corvex_ftp_command_printf(ftp, "REST %llu\r\n", static_cast<unsigned long long>(offset));
}
// Path wrappers turn a null path into an empty argument rather than a bare command.
t_zqapi_int corvex_ftp_mkd(ts_corvex_ftp *ftp, const char *path) { return command_with(ftp, "MKD", path ? path : ""); }
t_zqapi_int corvex_ftp_rmd(ts_corvex_ftp *ftp, const char *path) { return command_with(ftp, "RMD", path ? path : ""); }
t_zqapi_int corvex_ftp_dele(ts_corvex_ftp *ftp, const char *path) { return command_with(ftp, "DELE", path ? path : ""); }
t_zqapi_int corvex_ftp_rnfr(ts_corvex_ftp *ftp, const char *path) { return command_with(ftp, "RNFR", path ? path : ""); }
t_zqapi_int corvex_ftp_rnto(ts_corvex_ftp *ftp, const char *path) { return command_with(ftp, "RNTO", path ? path : ""); }
t_zqapi_int corvex_ftp_cwd(ts_corvex_ftp *ftp, const char *path) { return command_with(ftp, "CWD", path ? path : ""); }
t_zqapi_int corvex_ftp_mdtm(ts_corvex_ftp *ftp, const char *path) { return command_with(ftp, "MDTM", path ? path : ""); }
t_zqapi_int corvex_ftp_size(ts_corvex_ftp *ftp, const char *path) { return command_with(ftp, "SIZE", path ? path : ""); }
t_zqapi_int corvex_ftp_stru(ts_corvex_ftp *ftp, const char *argument) { return command_with(ftp, "STRU", argument ? argument : ""); }
t_zqapi_int corvex_ftp_mode(ts_corvex_ftp *ftp, const char *argument) { return command_with(ftp, "MODE", argument ? argument : ""); }
t_zqapi_int corvex_ftp_type(ts_corvex_ftp *ftp, const char *argument) { return command_with(ftp, "TYPE", argument ? argument : ""); }
t_zqapi_int corvex_ftp_acct(ts_corvex_ftp *ftp, const char *argument) { return command_with(ftp, "ACCT", argument ? argument : ""); }
t_zqapi_int corvex_ftp_pass(ts_corvex_ftp *ftp, const char *password) { return command_with(ftp, "PASS", password ? password : ""); }
t_zqapi_int corvex_ftp_user(ts_corvex_ftp *ftp, const char *user) { return command_with(ftp, "USER", user ? user : ""); }
t_zqapi_int corvex_ftp_site(ts_corvex_ftp *ftp, const char *argument) { return command_with(ftp, "SITE", argument ? argument : ""); }
t_zqapi_int corvex_ftp_opts(ts_corvex_ftp *ftp, const char *argument) { return command_with(ftp, "OPTS", argument ? argument : ""); }
// STAT and HELP send the bare command for a null argument.
t_zqapi_int corvex_ftp_stat(ts_corvex_ftp *ftp, const char *argument) { return command_with(ftp, "STAT", argument); }
t_zqapi_int corvex_ftp_help(ts_corvex_ftp *ftp, const char *argument) { return command_with(ftp, "HELP", argument); }

t_zqapi_int corvex_ftp_set_option(ts_corvex_ftp *ftp, const char *name, const char *value) {
  // Both parts are checked before anything is sent; only a 200 reply counts as success.
  if (name == nullptr || !safe_argument(name) || (value != nullptr && !safe_argument(value))) return -1;
  const t_zqapi_int code = value != nullptr ? corvex_ftp_command_printf(ftp, "OPTS %s %s\r\n", name, value)
                                            : corvex_ftp_command_printf(ftp, "OPTS %s\r\n", name);
  return code == 200 ? 0 : -1;
}

t_zqapi_int corvex_ftp_get_size(ts_corvex_ftp *ftp, const char *path, t_zqapi_uint64 *size) {
  // Only a 213 reply is read as a size; *size is written only on success.
  if (corvex_ftp_size(ftp, path) != 213) return -1;
  t_zqapi_uint64 value = 0;
  if (corvex_ftp_parse_size(ftp->text, &value) == 0) {
    corvex_error_printf("ftp: [ERROR] SIZE reply is not a size: \"%s\"\n", ftp->text);
    return -1;
  }
  if (size != nullptr) *size = value;
  return 0;
}

// ---- login -----------------------------------------------------------------

t_zqapi_int corvex_ftp_prompt_terminal(ts_corvex_ftp *, const char *prompt, t_zqapi_int echo, std::string &answer) {
  // Reads from the controlling terminal rather than standard input; with none, the answer is empty
  // and 0 is returned.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  termios saved{};
  // Echo is turned off only when the terminal's settings could be read, so they can be restored.
  const bool quiet = echo == 0 && tcgetattr(fd, &saved) == 0;
  if (quiet) {
    termios silent = saved;
    silent.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // TCSAFLUSH also discards input typed ahead of the prompt.
    tcsetattr(fd, TCSAFLUSH, &silent);
  }
  (void)!::write(fd, prompt, std::strlen(prompt));
  answer.clear();
  bool done = false;
  // At most 1024 characters; polling in def_corvex_break_slice_ms slices lets the process-wide
  // break flag end the wait.
  while (!done && answer.size() < 1024 && corvex_get_global_break() == 0) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, def_corvex_break_slice_ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char c = 0;
    // End of input or a read error also ends the answer, keeping what was typed so far.
    if (::read(fd, &c, 1) != 1 || c == '\r' || c == '\n') done = true;
    else answer.push_back(c);
  }
  if (quiet) {
    tcsetattr(fd, TCSAFLUSH, &saved);
    (void)!::write(fd, "\n", 1);
  }
  ::close(fd);
  // An empty answer counts as no answer.
  return done && !answer.empty() ? 1 : 0;
}

// The user name comes from the argument, then the URL, then a prompt when prompting is on, else
// the anonymous name; an empty result also becomes anonymous.
t_zqapi_int corvex_ftp_login(ts_corvex_ftp *ftp, const char *user, const char *password, const char *type) {
  if (ftp == nullptr || ftp->connected == 0) return -1;
  std::string name;
  if (user != nullptr) name = user;
  else if (ftp->uri != nullptr && ftp->uri->user != nullptr) name = ftp->uri->user;
  else if (ftp->prompt_user == 0 || ftp->prompt == nullptr || ftp->prompt(ftp, "Username: ", 1, name) != 1) name = def_anonymous;
  if (name.empty()) name = def_anonymous;
  std::string secret;
  t_zqapi_int result = -1;
  t_zqapi_int tries = 0;
  for (;;) {
    const t_zqapi_int code = corvex_ftp_user(ftp, name.c_str());
    // 230 after USER means no password is needed.
    if (code == 230) {
      result = 0;
      break;
    }
    // Any reply other than 331 (password needed) ends the login as refused.
    if (code != 331) break;
    // The password is chosen once: argument, URL, the built-in one for anonymous, a prompt, else
    // the built-in one.
    if (tries == 0) {
      if (password != nullptr) secret = password;
      else if (ftp->uri != nullptr && ftp->uri->password != nullptr) secret = ftp->uri->password;
      else if (name == def_anonymous) secret = def_anonymous_password;
      else if (ftp->prompt_password == 0 || ftp->prompt == nullptr || ftp->prompt(ftp, "Password: ", 0, secret) != 1) secret = def_anonymous_password;
    }
    const t_zqapi_int pass = corvex_ftp_pass(ftp, secret.c_str());
    // 202 (command superfluous) is taken as logged in too.
    if (pass == 230 || pass == 202) {
      result = 0;
      break;
    }
    // Retries only after 530, with prompting on and not as anonymous; password_retry negative
    // means no limit. Example: password_retry 2 allows three PASS attempts, USER being sent again
    // before each.
    const bool again = pass == 530 && ftp->prompt_password != 0 && name != def_anonymous && ftp->prompt != nullptr &&
                       (ftp->password_retry < 0 || tries < ftp->password_retry);
    if (!again) break;
    ++tries;
    // The refused password is wiped before the prompt overwrites it.
    explicit_bzero(secret.data(), secret.size());
    if (ftp->prompt(ftp, "Password: ", 0, secret) != 1) break;
  }
  explicit_bzero(secret.data(), secret.size());
  if (result != 0) {
    // ftp->code is the last reply's code.
    corvex_error_printf("ftp: [ERROR] login refused for \"%s\" [%03d]\n", name.c_str(), ftp->code);
    return -1;
  }
  ftp->logged_in = 1;
  // A refused TYPE fails the call although logged_in is already set.
  if (type != nullptr && corvex_ftp_type(ftp, type) != 200) return -1;
  return 0;
}

// ---- data connection and streams -------------------------------------------

namespace {

// Uses PASV on an IPv4 command connection and EPSV with protocol 2 otherwise; only the port of the
// answer is used.
bool passive_data(ts_corvex_ftp *ftp) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(ftp->command_socket, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return false;
  t_zqapi_int port = 0;
  if (ftp->family == AF_INET) {
    unsigned char address[4];
    if (corvex_ftp_pasv(ftp) != 227 || corvex_ftp_parse_pasv(ftp->text, address, &port) == 0) return false;
  } else if (corvex_ftp_epsv(ftp, 2) != 229 || corvex_ftp_parse_epsv(ftp->text, &port) == 0) {
    return false;
  }
  // The data connection goes to the host we already talk to, never to an
  // address the server names: that would let it aim us anywhere.
  set_port(peer, port);
  // The data connection uses the command time-out, not the data time-out.
  ftp->data_socket = connect_to(ftp, peer, ftp->command_timeout_ms);
  return ftp->data_socket >= 0;
}

// Listens on the command connection's own local address with a port chosen by the system, then
// announces it with PORT or EPRT.
bool active_data(ts_corvex_ftp *ftp) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(ftp->command_socket, reinterpret_cast<sockaddr *>(&local), &length) != 0) return false;
  // Listen on the command connection's own address only.
  set_port(local, 0);
  const int fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&local), address_size(local)) != 0 || ::listen(fd, 1) != 0 ||
      !set_nonblocking(fd)) {
    ::close(fd);
    return false;
  }
  length = sizeof local;
  // Read again to learn the port the system chose.
  getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
  ftp->listen_socket = fd;
  const t_zqapi_int port = get_port(local);
  char text[128];
  t_zqapi_int code;
  const auto *six = reinterpret_cast<const sockaddr_in6 *>(&local);
  if (local.ss_family == AF_INET || IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
    unsigned char a[4];
    if (local.ss_family == AF_INET) std::memcpy(a, &reinterpret_cast<const sockaddr_in *>(&local)->sin_addr, 4);
    else std::memcpy(a, &six->sin6_addr.s6_addr[12], 4);
    std::snprintf(text, sizeof text, "%u,%u,%u,%u,%u,%u", a[0], a[1], a[2], a[3], static_cast<unsigned>(port >> 8),
                  static_cast<unsigned>(port & 0xFF));
    if (ftp->print_control != 0)
      corvex_printf("ftp: [MESSAGE] port command (control_socket=%d, listen_socket=%d, port_string=\"%s\")\n",
                    ftp->command_socket, fd, text);
    code = corvex_ftp_port(ftp, text);
  } else {
    char address[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &six->sin6_addr, address, sizeof address);
    // EPRT protocol 2 with the textual IPv6 address.
    std::snprintf(text, sizeof text, "|%d|%s|%d|", 2, address, static_cast<int>(port));
    if (ftp->print_control != 0)
      corvex_printf("ftp: [MESSAGE] eprt command (control_socket=%d, listen_socket=%d, eprt_string=\"%s\")\n",
                    ftp->command_socket, fd, text);
    code = corvex_ftp_eprt(ftp, text);
  }
  // On success the listen socket stays open until step accepts the server's connection.
  if (code != 200) {
    close_fd(ftp->listen_socket);
    return false;
  }
  return true;
}

// Active mode: wait for the server to connect.
bool wait_accept(ts_corvex_ftp *ftp) {
  // The data time-out bounds the whole wait; step does the accepting and closes the listen socket.
  const t_zqapi_int64 deadline = deadline_after(ftp->data_timeout_ms);
  while (ftp->data_socket < 0) {
    // Gives up when the listen socket is gone or the command connection dropped.
    if (ftp->listen_socket < 0 || ftp->connected == 0) return false;
    const t_zqapi_int64 left = remaining_ms(deadline);
    if (left == 0 || step(ftp, left, 0, nullptr) < 0) return false;
  }
  return true;
}

}  // namespace

// The first letter of mode picks the command: r, w and a need a path, l and n take one optionally.
// A missing path falls back to the URL's path without its leading slashes. Returns 0 with a data
// socket open; the final reply is left for close_stream or abort_stream.
t_zqapi_int corvex_ftp_open_stream(ts_corvex_ftp *ftp, t_zqapi_uint64 offset, const char *path, const char *mode) {
  if (ftp == nullptr || mode == nullptr || ftp->connected == 0) return -1;
  const char *command = nullptr;
  bool needs_path = false;
  switch (mode[0]) {
    case 'r': case 'R': command = "RETR"; needs_path = true; break;
    case 'w': case 'W': command = "STOR"; needs_path = true; break;
    case 'a': case 'A': command = "APPE"; needs_path = true; break;
    case 'l': case 'L': command = "LIST"; break;
    case 'n': case 'N': command = "NLST"; break;
    default: return -1;
  }
  if (path == nullptr && needs_path && ftp->uri != nullptr && ftp->uri->plain_path != nullptr) {
    path = ftp->uri->plain_path;
    while (*path == '/') ++path;
  }
  if (needs_path && (path == nullptr || *path == '\0')) return -1;
  if (path != nullptr && !safe_argument(path)) {
    ZQAPI_FAIL("ftp: path holds CR or LF");
    return -1;
  }
  // Any earlier data connection is dropped before a new one is built.
  corvex_ftp_disconnect_data(ftp);
  start_clock(ftp);
  // Reset so recv_stream does not report end of data from the previous transfer.
  ftp->data_eof = 0;
  // Passive mode connects before the transfer command; active mode listens now and accepts after
  // the preliminary reply.
  if (!(ftp->passive != 0 ? passive_data(ftp) : active_data(ftp))) {
    corvex_ftp_disconnect_data(ftp);
    return -1;
  }
  // REST goes after the data connection is set up and right before the transfer command, and must
  // get 350.
  if (offset != 0 && corvex_ftp_rest(ftp, offset) != 350) {
    corvex_ftp_disconnect_data(ftp);
    return -1;
  }
  const t_zqapi_int code = path != nullptr ? corvex_ftp_command_printf(ftp, "%s %s\r\n", command, path)
                                           : corvex_ftp_command_printf(ftp, "%s\r\n", command);
  // Only a preliminary 125 or 150 starts a transfer; in active mode the server connects after it,
  // so the accept waits until then.
  if ((code != 125 && code != 150) || (ftp->passive == 0 && !wait_accept(ftp)) || ftp->data_socket < 0) {
    corvex_ftp_disconnect_data(ftp);
    return -1;
  }
  // Restarted so the figures count from the transfer's start, not its setup.
  start_clock(ftp);
  return 0;
}

// Returns bytes read, 0 at end of data, -1 on error or time-out; the data time-out applies to each
// call.
t_zqapi_ssize corvex_ftp_recv_stream(ts_corvex_ftp *ftp, void *data, t_zqapi_size size) {
  if (ftp == nullptr) return -1;
  // After end of data closed the socket, further calls keep returning 0; without any stream they
  // give -1.
  if (ftp->data_socket < 0) return ftp->data_eof != 0 ? 0 : -1;
  t_zqapi_int64 deadline = deadline_after(ftp->data_timeout_ms);
  for (;;) {
    const ssize_t n = ::recv(ftp->data_socket, data, size, 0);
    if (n > 0) {
      count(ftp, static_cast<t_zqapi_size>(n));
      return n;
    }
    if (n == 0) {
      ftp->data_eof = 1;
      close_fd(ftp->data_socket);
      return 0;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    const t_zqapi_int64 left = remaining_ms(deadline);
    if (left == 0) {
      corvex_error_printf("ftp: [ERROR] no data for %d ms\n", static_cast<int>(ftp->data_timeout_ms));
      return -1;
    }
    // Waits for the data socket while still pumping the command connection, so replies arriving
    // meanwhile are buffered for close_stream.
    if (step(ftp, left, def_corvex_select_read, nullptr) < 0) return -1;
  }
}

// Sends all of size or returns -1; the deadline restarts after every piece, so the data time-out
// bounds a stall, not the whole send.
t_zqapi_ssize corvex_ftp_send_stream(ts_corvex_ftp *ftp, const void *data, t_zqapi_size size) {
  if (ftp == nullptr || ftp->data_socket < 0) return -1;
  const char *p = static_cast<const char *>(data);
  t_zqapi_size done = 0;
  t_zqapi_int64 deadline = deadline_after(ftp->data_timeout_ms);
  while (done < size) {
    const ssize_t n = ::send(ftp->data_socket, p + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<t_zqapi_size>(n);
      count(ftp, static_cast<t_zqapi_size>(n));
      deadline = deadline_after(ftp->data_timeout_ms);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    const t_zqapi_int64 left = remaining_ms(deadline);
    if (left == 0 || step(ftp, left, def_corvex_select_write, nullptr) < 0) return -1;
  }
  return static_cast<t_zqapi_ssize>(done);
}

t_zqapi_int corvex_ftp_close_stream(ts_corvex_ftp *ftp) {
  if (ftp == nullptr) return -1;
  // Closing the data connection first ends the upload for the server before its final reply is
  // awaited.
  corvex_ftp_disconnect_data(ftp);
  const t_zqapi_int code = corvex_ftp_command_puts(ftp, nullptr);
  // 226 or 250 confirm the transfer.
  return code == 226 || code == 250 ? 0 : -1;
}

t_zqapi_int corvex_ftp_abort_stream(ts_corvex_ftp *ftp) {
  if (ftp == nullptr) return -1;
  corvex_ftp_disconnect_data(ftp);
  // Two replies follow: the transfer's own (426 when cut, 226 when it had
  // already ended) and then ABOR's (225 or 226).  Reading only one would put
  // every later reply one behind.
  const t_zqapi_int first = corvex_ftp_abor(ftp);
  if (first < 0) return -1;
  if (first == 225) return 0;  // nothing was pending after all
  const t_zqapi_int second = corvex_ftp_command_puts(ftp, nullptr);
  // The second reply is ABOR's own answer.
  return second == 225 || second == 226 ? 0 : -1;
}

// ---- downloads -------------------------------------------------------------

namespace {

// download calls write for each piece as it arrives and finish once, after the transfer closed
// cleanly and its size matched.
struct sink {
  virtual ~sink() = default;
  virtual bool write(const unsigned char *data, t_zqapi_size size) = 0;
  virtual bool finish() = 0;  // the transfer was whole
};

// The URL's path without its leading "/" when the caller names none.
const char *path_or_url(ts_corvex_ftp *ftp, const char *path) {
  if (path == nullptr && ftp->uri != nullptr && ftp->uri->plain_path != nullptr) {
    path = ftp->uri->plain_path;
    while (*path == '/') ++path;
  }
  return path;
}

// The print and wait-forever flags override the session settings only for this call; both are
// restored on every path past the first checks.
t_zqapi_int download(ts_corvex_ftp *ftp, const char *path, t_zqapi_uint flags, sink &out, unsigned char md5[16]) {
  if (ftp == nullptr || ftp->connected == 0 || ftp->transfer == nullptr) return -1;
  path = path_or_url(ftp, path);
  if (path == nullptr || *path == '\0' || !safe_argument(path)) return -1;
  const t_zqapi_int saved_print = ftp->print_control;
  const t_zqapi_int saved_timeout = ftp->data_timeout_ms;
  if ((flags & def_corvex_ftp_flag_print) != 0) ftp->print_control = 1;
  if ((flags & def_corvex_ftp_flag_wait_forever) != 0) ftp->data_timeout_ms = -1;
  ts_corvex_md5 digest;
  corvex_md5_init(&digest);
  t_zqapi_uint64 size = 0;
  // SIZE failing is fine unless def_corvex_ftp_flag_need_size asks for a known size.
  const bool known = corvex_ftp_get_size(ftp, path, &size) == 0;
  t_zqapi_int result = -1;
  if ((known || (flags & def_corvex_ftp_flag_need_size) == 0) && corvex_ftp_open_stream(ftp, 0, path, "r") == 0) {
    bool ok = true;
    for (;;) {
      const t_zqapi_ssize n = corvex_ftp_recv_stream(ftp, ftp->transfer, def_corvex_ftp_transfer_size);
      if (n == 0) break;
      // A refused piece counts as a failed transfer.
      if (n < 0 || !out.write(ftp->transfer, static_cast<t_zqapi_size>(n))) {
        ok = false;
        break;
      }
      // Only pieces the sink accepted are hashed.
      corvex_md5_update(&digest, ftp->transfer, static_cast<t_zqapi_size>(n));
      // An unknown size is passed as 0, which shows an ETA of zero.
      if ((flags & def_corvex_ftp_flag_progress) != 0) corvex_ftp_download_progress_bar(ftp, known ? size : 0, 0);
    }
    if ((flags & def_corvex_ftp_flag_progress) != 0) corvex_ftp_download_progress_bar(ftp, known ? size : 0, 1);
    if (!ok) {
      // Aborting reads both pending replies so later commands stay in step.
      corvex_ftp_abort_stream(ftp);
    } else if (corvex_ftp_close_stream(ftp) == 0) {
      // With a known size, a short or long transfer fails before the sink is finished.
      if (known && ftp->bytes != size) {
        corvex_error_printf("ftp: [ERROR] got %llu bytes of %llu\n", static_cast<unsigned long long>(ftp->bytes),
                            static_cast<unsigned long long>(size));
      } else if (out.finish()) {
        result = 0;
      }
    }
  }
  unsigned char hash[16];
  // The hash is written even on failure and then covers only what was received.
  corvex_md5_final(&digest, hash);
  if (md5 != nullptr) std::memcpy(md5, hash, sizeof hash);
  ftp->print_control = saved_print;
  ftp->data_timeout_ms = saved_timeout;
  return result;
}

// EINTR is retried; a write of nothing counts as failure.
bool write_all(int fd, const unsigned char *data, t_zqapi_size size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<t_zqapi_size>(n);
  }
  return true;
}

// Creates every prefix that ends before a '/' and then the whole path, ignoring EEXIST. Example
// "a/b/c" makes "a", "a/b", "a/b/c"; starting at 1 keeps a leading '/' from producing an empty
// name.
bool make_dirs(const std::string &dir) {
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Writes into a hidden temporary file beside the target and renames it over the target only in
// finish; otherwise the destructor removes it, so a failed download leaves the target as it was.
struct file_sink : sink {
  std::string target, temporary;
  int fd = -1;
  ~file_sink() override {
    if (fd >= 0) ::close(fd);
    if (!temporary.empty()) ::unlink(temporary.c_str());
  }
  // The name is the directory, a dot, the base name and ".<pid>.<serial>.<ms>", e.g.
  // "out/.data.bin.123.1.456789". O_EXCL and O_NOFOLLOW refuse existing files and symbolic links;
  // up to 100 names are tried while they exist.
  bool open(t_zqapi_int mode) {
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[40];
      std::snprintf(suffix, sizeof suffix, ".%ld.%u.%lld", static_cast<long>(getpid()), ++serial,
                    static_cast<long long>(corvex_monotonic_ms() % 1000000));
      std::string name = dir + "." + base + suffix;
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
      if (fd >= 0) {
        temporary = name;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }
  bool write(const unsigned char *data, t_zqapi_size size) override { return write_all(fd, data, size); }
  // A failing close counts, since late write errors show there; rename within one directory
  // replaces the target in one step.
  bool finish() override {
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) return false;
    // Clearing the name keeps the destructor from removing the finished file.
    temporary.clear();
    return true;
  }
};

// A lone name: not empty, "." or "..", and with no '/'.
bool plain_base_name(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// 0 means the module's default memory limit.
t_zqapi_uint64 cap_of(t_zqapi_uint64 limit) { return limit == 0 ? def_corvex_ftp_memory_limit : limit; }

struct buffer_sink : sink {
  ts_zqapi_buffer *buffer;
  t_zqapi_uint64 limit, taken = 0;
  bool write(const unsigned char *data, t_zqapi_size size) override {
    // Compared as size > limit - taken so nothing overflows, with taken never above limit.
    // Example: limit 100, taken 90, size 20 is refused since 20 > 10.
    if (size > limit - taken) {
      corvex_error_printf("ftp: [ERROR] download larger than %llu bytes\n", static_cast<unsigned long long>(limit));
      return false;
    }
    taken += size;
    return zqapi_push_buffer(buffer, data, size) == static_cast<t_zqapi_ssize>(size);
  }
  bool finish() override { return true; }
};

struct ini_sink : sink {
  ts_zqapi_ini *ini;
  t_zqapi_uint64 limit, taken = 0;
  bool write(const unsigned char *data, t_zqapi_size size) override {
    if (size > limit - taken) {
      corvex_error_printf("ftp: [ERROR] download larger than %llu bytes\n", static_cast<unsigned long long>(limit));
      return false;
    }
    taken += size;
    // Every piece must leave the parser wanting more input.
    return zqapi_ini_push(ini, data, size) == def_zqapi_ini_state_more;
  }
  // Pushing no data ends the input; only a parser that is then done counts as a whole file.
  bool finish() override { return zqapi_ini_push(ini, nullptr, 0) == def_zqapi_ini_state_done; }
};

}  // namespace

// Without local_path, the file lands in the working directory under the remote path's last name,
// which must be a plain name; "dir/" or ".." are refused.
t_zqapi_int corvex_ftp_download_to_file_with_md5(ts_corvex_ftp *ftp, const char *path, const char *local_path,
                                                 t_zqapi_int mode, t_zqapi_uint flags, unsigned char md5[16]) {
  if (ftp == nullptr) return -1;
  path = path_or_url(ftp, path);
  if (path == nullptr || *path == '\0' || !safe_argument(path)) return -1;
  file_sink out;
  if (local_path != nullptr) {
    out.target = local_path;
  } else {
    std::string base = path;
    const std::size_t slash = base.rfind('/');
    if (slash != std::string::npos) base.erase(0, slash + 1);
    if (!plain_base_name(base)) {
      ZQAPI_FAILF("ftp: \"%s\" names no file", path);
      return -1;
    }
    out.target = base;
  }
  if (out.target.empty()) return -1;
  const std::size_t slash = out.target.rfind('/');
  // Directories are made only on request and only when the target has a directory part other than
  // the root.
  if ((flags & def_corvex_ftp_flag_make_dirs) != 0 && slash != std::string::npos && slash > 0 &&
      !make_dirs(out.target.substr(0, slash)))
    return -1;
  // The temporary file is made before the transfer so that an empty remote
  // file still gives an (empty) local one.
  if (!out.open(mode)) {
    corvex_error_printf("ftp: [ERROR] can not create a file beside \"%s\": %s\n", out.target.c_str(),
                        std::strerror(errno));
    return -1;
  }
  // The sink's temporary file is removed by its destructor unless download finished it.
  return download(ftp, path, flags, out, md5);
}

t_zqapi_int corvex_ftp_download_to_buffer_with_md5(ts_corvex_ftp *ftp, const char *path, ts_zqapi_buffer *buffer,
                                                   t_zqapi_uint64 limit, t_zqapi_uint flags, unsigned char md5[16]) {
  if (buffer == nullptr) return -1;
  buffer_sink out;
  out.buffer = buffer;
  // The limit bounds what the sink accepts, not what the server may send; exceeding it aborts the
  // transfer.
  out.limit = cap_of(limit);
  return download(ftp, path, flags, out, md5);
}

t_zqapi_int corvex_ftp_download_to_ini_with_md5(ts_corvex_ftp *ftp, const char *path, ts_zqapi_ini *ini,
                                                t_zqapi_uint64 limit, t_zqapi_uint flags, unsigned char md5[16]) {
  if (ini == nullptr) return -1;
  ini_sink out;
  out.ini = ini;
  // The same limit rule applies, and the parser must report done at the end.
  out.limit = cap_of(limit);
  return download(ftp, path, flags, out, md5);
}

namespace {

// Opens a session, connects on port 21 by default, logs in with the URL's credentials and binary
// type "I", runs the task on the URL's path without its leading slashes, and always closes the
// session.
template <class Run>
t_zqapi_int simple(const char *url, t_zqapi_uint flags, Run run) {
  ts_corvex_ftp *ftp = corvex_open_ftp();
  if (ftp == nullptr) return -1;
  if ((flags & def_corvex_ftp_flag_print) != 0) ftp->print_control = 1;
  t_zqapi_int result = -1;
  if (corvex_ftp_connect(ftp, url, 21) == 0 && corvex_ftp_login(ftp, nullptr, nullptr, "I") == 0) {
    // The URL was parsed by the successful connect, so uri is set here.
    const char *path = ftp->uri->plain_path;
    while (path != nullptr && *path == '/') ++path;
    result = run(ftp, path);
  }
  corvex_close_ftp(ftp);
  return result;
}

}  // namespace

t_zqapi_int corvex_ftp_simple_download_to_file_with_md5(const char *url, const char *local_path, t_zqapi_int mode,
                                                        t_zqapi_uint flags, unsigned char md5[16]) {
  // The same flags steer both the session (printing) and the download itself.
  return simple(url, flags, [&](ts_corvex_ftp *ftp, const char *path) {
    return corvex_ftp_download_to_file_with_md5(ftp, path, local_path, mode, flags, md5);
  });
}

t_zqapi_int corvex_ftp_simple_download_to_buffer_with_md5(const char *url, ts_zqapi_buffer *buffer,
                                                          t_zqapi_uint64 limit, t_zqapi_uint flags,
                                                          unsigned char md5[16]) {
  return simple(url, flags, [&](ts_corvex_ftp *ftp, const char *path) {
    return corvex_ftp_download_to_buffer_with_md5(ftp, path, buffer, limit, flags, md5);
  });
}

t_zqapi_int corvex_ftp_simple_download_to_ini_with_md5(const char *url, ts_zqapi_ini *ini, t_zqapi_uint64 limit,
                                                       t_zqapi_uint flags, unsigned char md5[16]) {
  return simple(url, flags, [&](ts_corvex_ftp *ftp, const char *path) {
    return corvex_ftp_download_to_ini_with_md5(ftp, path, ini, limit, flags, md5);
  });
}

// ---- progress --------------------------------------------------------------

const char *corvex_ftp_format_progress(t_zqapi_uint64 bytes, t_zqapi_int64 elapsed_ms, t_zqapi_uint64 size,
                                       char *text, t_zqapi_size text_size) {
  static const char *const units[] = {" ", "K", "M", "G"};
  // Nothing divides by a zero time, rate or size: each gives a zero figure.
  const t_zqapi_uint64 rate = per_second(bytes, elapsed_ms);  // bytes per second
  // Bits per second; very large rates give the all-ones value instead of wrapping.
  const t_zqapi_uint64 bits = rate > 0xFFFFFFFFFFFFFFFull / 8 ? 0xFFFFFFFFFFFFFFFFull : rate * 8;
  t_zqapi_uint64 divisor = 1;
  std::size_t unit = 0;
  // Divides by 1000 until the figure is below 1000 or "G" is reached. Example: 156250 bytes/s is
  // 1250000 bits/s, shown as 1.25 with "M".
  while (unit + 1 < sizeof units / sizeof units[0] && bits / divisor >= 1000) {
    divisor *= 1000;
    ++unit;
  }
  const t_zqapi_uint64 whole = bits / divisor;
  // Two decimals from the remainder, truncated.
  const t_zqapi_uint64 hundredths = (bits % divisor) * 100 / divisor;
  t_zqapi_uint64 eta = 0;
  // Seconds left at the current rate; no size, no rate, or a size already passed gives 0.
  if (size > bytes && rate > 0) eta = (size - bytes) / rate;
  // Capped so the minutes field stays two digits.
  if (eta > 99 * 60 + 59) eta = 99 * 60 + 59;
  std::snprintf(text, text_size, "%10llu, %3llu.%02llu%sbps, ETA %02llu:%02llu", static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(whole), static_cast<unsigned long long>(hundredths), units[unit],
                static_cast<unsigned long long>(eta / 60), static_cast<unsigned long long>(eta % 60));
  return text;
}

void corvex_ftp_download_progress_bar(ts_corvex_ftp *ftp, t_zqapi_uint64 size, t_zqapi_int end) {
  if (ftp == nullptr) return;
  // A redraw per piece would cost more than the transfer on a fast link.
  const t_zqapi_int64 now = corvex_monotonic_ms();
  // At most one redraw per 200 ms; the end call always draws.
  if (end == 0 && ftp->progress_ms != 0 && now - ftp->progress_ms < 200) return;
  // Resetting to 0 at the end makes the next transfer's first piece draw at once.
  ftp->progress_ms = end != 0 ? 0 : now;
  char line[96];
  corvex_ftp_format_progress(ftp->bytes, ftp->elapsed_ms, size, line, sizeof line);
  // The carriage return redraws over the same line; only the final call ends it with a newline.
  corvex_printf("\r%s%s", line, end != 0 ? "\n" : "");
}
