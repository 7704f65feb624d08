/*
 * Implements an FTP client over plain sockets. A reply reader splits command-connection bytes into
 * numbered reply lines; small parsers read PASV, EPSV, SIZE and PWD replies and split NLST
 * listings into names. When secure_mode is 2, a kvf decoder and framer wrap every command-channel
 * byte in enciphered length-prefixed frames, after a key exchange made right after connecting.
 * Every command goes through send_command, which sends one line and waits in read_reply for the
 * final reply, leaving code and code_message in the ts_zqapi_ftp record. Transfers need the order
 * connect, login, open_stream, then get_stream or put_stream, then close_stream, which collects
 * the 226 or 250 that ends each transfer.
 */
#include "source.zqapi/ftp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <strings.h>
#include <vector>

#include "oru/socket.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source.zqapi/stream_service.h"
#include "source.zqapi/uri.h"
#include "source/break.h"

// Copied into each new client by zqapi_open_ftp; every value is in milliseconds and can be changed
// per client through ftp->timeouts.
ts_zqapi_ftp_timeouts g_zqapi_ftp_default_timeouts = {16000, 24000, 30000, 16000};

// ---- reply reader ---------------------------------------------------------------------

namespace {

// Lines shorter than three bytes are false, which is also what keeps code_of from reading past the
// end.
bool three_digits(const std::string &line) {
  return line.size() >= 3 && line[0] >= '0' && line[0] <= '9' && line[1] >= '0' && line[1] <= '9' &&
         line[2] >= '0' && line[2] <= '9';
}

// Only called after three_digits has passed; for example "226 Done" gives 2*100 + 2*10 + 6 = 226.
t_zqapi_int code_of(const std::string &line) { return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'); }

}  // namespace

// Only appends; splitting into lines happens in pull. After a failure, bytes are dropped until
// reset so a broken stream cannot grow the buffer.
void zqapi_ftp_reply_reader::push(const unsigned char *data, t_zqapi_size size) {
  if (failed_ || size == 0) return;
  pending_.append(reinterpret_cast<const char *>(data), size);
}

// Clears the multi-line state as well as the bytes, so a half-read reply from an old connection
// cannot be taken as the start of the next one.
void zqapi_ftp_reply_reader::reset() {
  pending_.clear();
  scanned_ = 0;
  multi_code_ = -1;
  lines_ = 0;
  failed_ = false;
}

// Returns one line per call, def_need_more when no whole line is buffered, or a negative failure
// that persists until reset. scanned_ records how far a newline has already been searched for, so
// repeated need_more calls do not rescan the same bytes.
t_zqapi_int zqapi_ftp_reply_reader::pull(ts_zqapi_ftp_reply_line &out) {
  if (failed_) return def_too_long;
  while (true) {
    const auto lf = pending_.find('\n', scanned_);
    if (lf == std::string::npos) {
      scanned_ = pending_.size();
      // A partial line already over the limit can never become valid, so the reader fails at once
      // rather than keep buffering.
      if (pending_.size() > def_zqapi_ftp_reply_line_limit) {
        failed_ = true;
        pending_.clear();
        return def_too_long;
      }
      return def_need_more;
    }
    // lf is the length of the line before its LF, trailing CR included, so it is checked against
    // the same limit as a partial line.
    if (lf > def_zqapi_ftp_reply_line_limit) {
      failed_ = true;
      pending_.clear();
      return def_too_long;
    }
    std::string line = pending_.substr(0, lf);
    pending_.erase(0, lf + 1);
    // The search restarts at 0 because what is left in pending_ is new, unscanned data.
    scanned_ = 0;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // Leading CR and LF (empty lines) are skipped.
    if (line.empty()) continue;
    // Inside a multi-line reply opened by an earlier "NNN-" line, whose code is held in
    // multi_code_.
    if (multi_code_ >= 0) {
      // lines_ counts the lines of the current multi-line reply, so a server that never sends the
      // closing line is cut off after the line limit.
      if (++lines_ > def_zqapi_ftp_reply_lines_limit) {
        failed_ = true;
        pending_.clear();
        return def_too_many;
      }
      // Only "<same code><space>" ends a multi-line reply; a line such as
      // "200 bytes" or "230-..." inside it is still text.
      if (three_digits(line) && code_of(line) == multi_code_ && (line.size() == 3 || line[3] == ' ')) {
        // A closing line with nothing after the code, such as a bare "226", gives empty text;
        // otherwise the text starts after "226 ".
        out.code = multi_code_;
        out.text = line.size() > 4 ? line.substr(4) : std::string();
        out.more = false;
        out.continuation = false;
        multi_code_ = -1;
        lines_ = 0;
        return def_line;
      }
      // Continuation lines keep their whole text, a leading number included, and carry the reply's
      // code rather than one of their own.
      out.code = multi_code_;
      out.text = std::move(line);
      out.more = true;
      out.continuation = true;
      return def_line;
    }
    // Outside a multi-line reply, the three digits must be followed by the end of the line, a
    // space or a dash. A malformed line has already been removed from the buffer, so the next pull
    // moves on to the line after it.
    if (!three_digits(line) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) return def_malformed;
    out.code = code_of(line);
    out.text = line.size() > 4 ? line.substr(4) : std::string();
    out.continuation = false;
    // A dash after the code, as in "150-Opening", starts a multi-line reply that lasts until a
    // line "150 " with the same code.
    out.more = line.size() > 3 && line[3] == '-';
    if (out.more) {
      multi_code_ = out.code;
      lines_ = 0;
    }
    return def_line;
  }
}

// ---- small parsers ---------------------------------------------------------------------

namespace {

// Reads a decimal number of at most max_digits digits at text[pos].
bool read_number(const char *text, t_zqapi_size &pos, t_zqapi_uint64 limit, t_zqapi_uint64 &value) {
  // At least one digit is required; pos is left on the first non-digit so the caller can check
  // what follows.
  if (text[pos] < '0' || text[pos] > '9') return false;
  value = 0;
  while (text[pos] >= '0' && text[pos] <= '9') {
    const auto digit = static_cast<t_zqapi_uint64>(text[pos] - '0');
    // Rejects the digit before value*10 + digit could pass limit; with limit 255 and value 25,
    // digit 6 gives (255-6)/10 = 24 < 25 and fails, while digit 5 gives 25 and 255 is accepted.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
    ++pos;
  }
  return true;
}

}  // namespace

// Skips everything up to the first digit and then needs six comma-separated numbers, each from 0
// to 255; whatever follows the sixth is ignored. For "Entering Passive Mode (10,0,0,5,4,1)" the
// port is 4*256 + 1 = 1025, and a port of 0 makes the parse fail.
bool zqapi_ftp_parse_pasv(const char *text, unsigned char address[4], t_zqapi_int &port) {
  if (text == nullptr) return false;
  t_zqapi_size pos = 0;
  while (text[pos] != '\0' && (text[pos] < '0' || text[pos] > '9')) ++pos;
  t_zqapi_uint64 numbers[6];
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (text[pos] != ',') return false;
      ++pos;
    }
    if (!read_number(text, pos, 255, numbers[i])) return false;
  }
  for (int i = 0; i < 4; ++i) address[i] = static_cast<unsigned char>(numbers[i]);
  port = static_cast<t_zqapi_int>(numbers[4] * 256 + numbers[5]);
  return port != 0;
}

// Needs '(' followed by three copies of one printable non-digit delimiter, then a port from 1 to
// 65535, then the delimiter again; "(|||6446|)" gives 6446. An end of string right after '(' fails
// the first test before any later byte is read.
bool zqapi_ftp_parse_epsv(const char *text, t_zqapi_int &port) {
  if (text == nullptr) return false;
  const char *open = std::strchr(text, '(');
  if (open == nullptr) return false;
  const char d = open[1];
  if (d < 33 || d > 126 || (d >= '0' && d <= '9') || open[2] != d || open[3] != d) return false;
  t_zqapi_size pos = 4;
  t_zqapi_uint64 value = 0;
  if (!read_number(open, pos, 65535, value) || open[pos] != d || value == 0) return false;
  port = static_cast<t_zqapi_int>(value);
  return true;
}

// Accepts only optional spaces, a decimal number no greater than INT64_MAX, and optional spaces; "
// 1234 " gives 1234, while "12a" or an empty text fails.
bool zqapi_ftp_parse_size(const char *text, t_zqapi_uint64 &size) {
  if (text == nullptr) return false;
  t_zqapi_size pos = 0;
  while (text[pos] == ' ') ++pos;
  if (!read_number(text, pos, static_cast<t_zqapi_uint64>(INT64_MAX), size)) return false;
  while (text[pos] == ' ') ++pos;
  return text[pos] == '\0';
}

// Takes everything between the first and the last double quote, so "\"/pub\" is current" gives
// "/pub". A doubled quote inside the name is kept as it is, a single quote fails, and "\"\"" gives
// an empty directory with success.
bool zqapi_ftp_parse_pwd(const char *text, std::string &directory) {
  if (text == nullptr) return false;
  const char *first = std::strchr(text, '"');
  const char *last = std::strrchr(text, '"');
  if (first == nullptr || last == first) return false;
  directory.assign(first + 1, last);
  return true;
}

// Splits on LF only. Once a line reaches the name limit, further bytes are dropped and the line is
// marked overlong, so take_line rejects it rather than keep a truncated name.
void zqapi_ftp_name_splitter::push(const unsigned char *data, t_zqapi_size size) {
  for (t_zqapi_size i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n') {
      take_line(line_);
      line_.clear();
      overlong_ = false;
    } else if (line_.size() >= def_zqapi_ftp_name_limit) {
      overlong_ = true;
    } else {
      line_.push_back(c);
    }
  }
}

// Flushes a last line that had no LF; the overlong flag is tested too, so a dropped name at the
// end is still counted as rejected.
void zqapi_ftp_name_splitter::finish() {
  if (!line_.empty() || overlong_) take_line(line_);
  line_.clear();
  overlong_ = false;
}

// A trailing CR is removed. Overlong lines and lines holding a control byte below 0x20 or DEL
// raise rejected_, while empty lines are skipped without counting. Accepted names are stored one
// after another in ready_, each ended by a NUL.
void zqapi_ftp_name_splitter::take_line(const std::string &raw) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (overlong_) {
    ++rejected_;
    return;
  }
  if (line.empty()) return;
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7F) {
      ++rejected_;
      return;
    }
  ready_ += line;
  ready_.push_back('\0');
}

// Walks ready_ from ready_pos_. Once every name has been taken, both are cleared so the storage
// can be reused, and the call returns 0.
t_zqapi_int zqapi_ftp_name_splitter::pull(std::string &name) {
  if (ready_pos_ >= ready_.size()) {
    ready_.clear();
    ready_pos_ = 0;
    return 0;
  }
  const auto end = ready_.find('\0', ready_pos_);
  name.assign(ready_, ready_pos_, end - ready_pos_);
  ready_pos_ = end + 1;
  return 1;
}

// Rejects empty names, "." and "..", and anything holding a slash or a NUL, so the name can only
// refer to an entry in the current folder.
bool zqapi_ftp_plain_base_name(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A null argument counts as acceptable, since with_argument turns it into an empty argument. Only
// CR and LF are looked for, because a C string cannot hold a NUL.
bool zqapi_ftp_safe_argument(const char *text) {
  return text == nullptr || std::strpbrk(text, "\r\n") == nullptr;
}

// rate is in bytes per second and is built as whole milliseconds plus remainder so that bytes*1000
// is never formed; 2500 bytes in 2000 ms gives 1*1000 + 500*1000/2000 = 1250.
ts_zqapi_ftp_progress zqapi_ftp_progress(t_zqapi_uint64 bytes, t_zqapi_int64 elapsed_ms, t_zqapi_uint64 size) {
  ts_zqapi_ftp_progress p{};
  if (elapsed_ms > 0) {
    const auto ms = static_cast<t_zqapi_uint64>(elapsed_ms);
    p.rate = bytes / ms * 1000 + bytes % ms * 1000 / ms;
  }
  // Bits per second with a unit prefix: "%3lu.%02lu".
  const char *prefixes[] = {"", "K", "M", "G", "T"};
  // Bits per second times 100: 1250 bytes per second gives 1,000,000. Rates large enough to
  // overflow the product are clamped instead.
  t_zqapi_uint64 scaled = p.rate > UINT64_MAX / 800 ? UINT64_MAX / 8 : p.rate * 800;  // bits x 100
  int unit = 0;
  // Divides by 1000 while four digits would be needed before the point, up to the T prefix at
  // most; 1,000,000 becomes 1000 with "K", which prints as 10.00 Kbps.
  while (scaled >= 100000 && unit < 4) {
    scaled /= 1000;
    ++unit;
  }
  p.whole = static_cast<unsigned long>(scaled / 100);
  p.hundredths = static_cast<unsigned long>(scaled % 100);
  p.prefix = prefixes[unit];
  // An ETA is given only with a known rate and a size still ahead; size 10000 with 2500 bytes done
  // at 1250 bytes per second leaves 6 seconds, shown as 00:06. Minutes are capped at 99999.
  if (p.rate > 0 && size > bytes) {
    const t_zqapi_uint64 seconds = (size - bytes) / p.rate;
    const t_zqapi_uint64 minutes = seconds / 60;
    p.eta_minutes = static_cast<unsigned long>(std::min<t_zqapi_uint64>(minutes, 99999));
    p.eta_seconds = static_cast<unsigned long>(seconds % 60);
  }
  return p;
}

// ---- kvf frames ----------------------------------------------------------------------

t_zqapi_int zqapi_ftp_kvf_decoder::pull(std::string &text, t_zqapi_size &frame_size, t_zqapi_size &text_size) {
  // A frame is a two-byte little-endian length followed by that many enciphered bytes. The first
  // two deciphered bytes give the text length, and the bytes after the text are padding.
  if (pending_.size() < 2) return def_need_more;
  const auto *bytes = reinterpret_cast<const unsigned char *>(pending_.data());
  frame_size = static_cast<t_zqapi_size>(bytes[0] | (bytes[1] << 8));
  text_size = 0;
  // A frame too short to hold its own text length is fatal: the buffer is dropped and the caller
  // ends the session.
  if (frame_size < 2) {
    pending_.clear();
    return def_short_frame;
  }
  // Partial frames stay buffered until the rest of them arrives.
  if (pending_.size() < 2 + frame_size) return def_need_more;
  std::string frame = pending_.substr(2, frame_size);
  pending_.erase(0, 2 + frame_size);
  // The whole frame is deciphered in place in the copy that has just been taken off pending_.
  corvex_seed_decrypt_ecb(&key_, frame.data(), frame.size());
  const auto *plain = reinterpret_cast<const unsigned char *>(frame.data());
  text_size = static_cast<t_zqapi_size>(plain[0] | (plain[1] << 8));
  // The text length must fit in the frame after its own two bytes; any other value drops the
  // buffer and is reported as def_bad_size.
  if (text_size > frame_size - 2) {
    pending_.clear();
    return def_bad_size;
  }
  text.assign(frame, 2, text_size);
  return def_text;
}

// Text is capped at 65533 bytes so that the text plus its two-byte length fits in 16 bits. The
// enciphered part is rounded up to a multiple of 16 and capped at 65535; 10 bytes of text give an
// 18-byte frame with header 16, text length 10, the text and 4 zero bytes, the last 16 of them
// enciphered.
std::string zqapi_ftp_kvf_frame(const ts_corvex_seed_key &key, const std::string &text) {
  const t_zqapi_size n = std::min<t_zqapi_size>(text.size(), 65533);
  t_zqapi_size length = n + 2;
  length = std::min<t_zqapi_size>((length + 15) / 16 * 16, 65535);
  std::string frame(2 + length, '\0');
  frame[0] = static_cast<char>(length & 0xFF);
  frame[1] = static_cast<char>(length >> 8);
  frame[2] = static_cast<char>(n & 0xFF);
  frame[3] = static_cast<char>(n >> 8);
  // Padding bytes stay zero from the string's construction, and only the bytes after the two-byte
  // frame length are enciphered.
  std::memcpy(frame.data() + 4, text.data(), n);
  corvex_seed_encrypt_ecb(&key, frame.data() + 2, length);
  return frame;
}

// ---- the client ----------------------------------------------------------------------

namespace {

// Report text used whenever a call needs the command connection and it is not open.
constexpr const char *def_no_command = "s_ftp->socket.command != ((__t_zqapi_socket__)(-1))";

// A monotonic clock, so changes to the wall clock do not stretch or shorten deadlines.
std::int64_t now_ms() { return corvex_monotonic_ms(); }

// A transfer or wait stops on the process-wide break or on the caller's own stop flag, if one was
// given.
bool stopping(const ts_zqapi_ftp *ftp) {
  return corvex_get_global_break() != 0 || (ftp->stop != nullptr && ftp->stop->load() != 0);
}

// Time left until the deadline, clamped between 0 and one break slice, so each poll returns often
// enough to see a stop request; a deadline already passed gives 0 and poll returns at once.
int slice(std::int64_t deadline) {
  const std::int64_t left = deadline - now_ms();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, def_corvex_break_slice_ms));
}

// Sets fd to -1 afterwards, so closing twice does nothing.
void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Any family other than AF_INET is written with the IPv6 layout.
void set_port(sockaddr_storage &address, t_zqapi_int port) {
  if (address.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in &>(address).sin_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in6 &>(address).sin6_port = htons(static_cast<uint16_t>(port));
}

t_zqapi_int get_port(const sockaddr_storage &address) {
  return address.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port)
                                      : ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
}

// Closes both the connected data socket and any listening socket of active mode.
void close_data(ts_zqapi_ftp *ftp) {
  close_fd(ftp->socket.data);
  close_fd(ftp->socket.listen);
}

// Resets the reply reader and the kvf state as well as the sockets, so nothing from an old session
// reaches the next one. It always returns 1 and is also the first step of ftp_connect.
t_zqapi_int ftp_disconnect(ts_zqapi_ftp *ftp) {
  close_data(ftp);
  close_fd(ftp->socket.command);
  ftp->recv_command_buffer.reset();
  ftp->local.rx_fifo.reset();
  ftp->local.ready = false;
  ftp->uri = zqapi_close_uri(ftp->uri);
  ftp->transfer_running = false;
  return 1;
}

// Sends all of text with the command time-out.
bool send_all(ts_zqapi_ftp *ftp, int fd, const char *data, t_zqapi_size size, t_zqapi_int timeout_ms) {
  // Uses non-blocking sends and waits with poll in slices; MSG_NOSIGNAL makes a closed peer show
  // up as an error instead of SIGPIPE. A zero-byte send falls through to the wait, bounded by the
  // deadline.
  const std::int64_t deadline = now_ms() + timeout_ms;
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      size -= static_cast<t_zqapi_size>(sent);
      continue;
    }
    // Only would-block and EINTR are waited out; every other error fails at once.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (now_ms() >= deadline || stopping(ftp)) return false;
    pollfd poller{fd, POLLOUT, 0};
    poll(&poller, 1, slice(deadline));
  }
  return true;
}

// Printed only with a positive debug level; continuation lines are shown in another colour and
// always with a dash.
void print_line(const ts_zqapi_ftp *ftp, const ts_zqapi_ftp_reply_line &line) {
  if (ftp->debug_level <= 0) return;
  if (line.continuation)
    zqapi_printf("\33[1;31mFTP\33[0m[\33[1;37m%03d\33[0m]:%s\"\33[1;32m%s\33[0m\"\n", static_cast<int>(line.code),
                 "-", line.text.c_str());
  else
    zqapi_printf("\33[1;34mFTP\33[0m[\33[1;37m%03d\33[0m]:%s\"\33[1;32m%s\33[0m\"\n", static_cast<int>(line.code),
                 line.more ? "-" : " ", line.text.c_str());
}

// Deciphers kvf frames into the reply reader; false (reported, closed) on a bad frame.
bool take_kvf(ts_zqapi_ftp *ftp, const unsigned char *data, t_zqapi_size size) {
  // Every whole frame is deciphered and its text fed to the reply reader; a partial frame waits in
  // rx_fifo for the next recv.
  ftp->local.rx_fifo.push(data, size);
  std::string text;
  t_zqapi_size frame = 0, length = 0;
  while (true) {
    const t_zqapi_int result = ftp->local.rx_fifo.pull(text, frame, length);
    if (result == zqapi_ftp_kvf_decoder::def_need_more) return true;
    // def_short_frame or def_bad_size ends the session, because a desynchronised frame stream
    // cannot be recovered.
    if (result != zqapi_ftp_kvf_decoder::def_text) {
      ZQAPI_FAILF("invalid real data size [encrypt_data_size=%lu, real_data_size=%lu]", static_cast<unsigned long>(frame),
                  static_cast<unsigned long>(length));
      ftp_disconnect(ftp);
      return false;
    }
    ftp->recv_command_buffer.push(reinterpret_cast<const unsigned char *>(text.data()), text.size());
  }
}

// Results of reading a reply.
constexpr t_zqapi_int def_reply = 1;
constexpr t_zqapi_int def_no_reply = 0;   // the deadline passed (or a stop request)
constexpr t_zqapi_int def_reply_lost = -1;  // closed or broken: the command connection is closed

// Takes a whole reply out of what has arrived; with a deadline in the future,
// waits for more until it.  A final line sets code and code_message.
t_zqapi_int read_reply(ts_zqapi_ftp *ftp, std::int64_t deadline) {
  // Buffered lines are drained before any recv, so a reply that arrived together with the previous
  // one is taken without waiting. A deadline already past, such as 0, means one check of the
  // socket and then def_no_reply.
  if (ftp->socket.command < 0) return def_reply_lost;
  ts_zqapi_ftp_reply_line line;
  unsigned char buffer[4096];
  while (true) {
    const t_zqapi_int pulled = ftp->recv_command_buffer.pull(line);
    if (pulled == zqapi_ftp_reply_reader::def_line) {
      print_line(ftp, line);
      // The first line of a reply and its closing line both set code_message, so after a
      // multi-line reply it holds the closing line's text.
      if (!line.continuation) {
        ftp->code = line.code;
        ftp->code_message = line.text;
      }
      ftp->more = line.more ? 1 : 0;
      if (!line.more) return def_reply;
      continue;
    }
    // Malformed lines are skipped and the next line is tried.
    if (pulled == zqapi_ftp_reply_reader::def_malformed) continue;
    // The reader failed (line too long or endless multi-line reply): the stream cannot be
    // resynchronised, so the connection is closed.
    if (pulled < 0) {
      ZQAPI_FAIL(pulled == zqapi_ftp_reply_reader::def_too_many ? "endless multi-line reply"
                                                                  : "reply line too long");
      ftp_disconnect(ftp);
      return def_reply_lost;
    }
    const ssize_t got = recv(ftp->socket.command, buffer, sizeof buffer, MSG_DONTWAIT);
    // In kvf mode the received bytes are frames, which are deciphered before the reply reader sees
    // them.
    if (got > 0 && ftp->secure_mode == 2) {
      if (!take_kvf(ftp, buffer, static_cast<t_zqapi_size>(got))) return def_reply_lost;
      continue;
    }
    if (got > 0) {
      ftp->recv_command_buffer.push(buffer, static_cast<t_zqapi_size>(got));
      continue;
    }
    // A close or a hard error ends the session; it is reported only when it cut a reply in half.
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      if (ftp->more != 0 || ftp->recv_command_buffer.in_reply()) ZQAPI_FAIL("can not more response");
      ftp_disconnect(ftp);
      return def_reply_lost;
    }
    if (now_ms() >= deadline || stopping(ftp)) return def_no_reply;
    pollfd poller{ftp->socket.command, POLLIN, 0};
    poll(&poller, 1, slice(deadline));
  }
}

// Sends one command and waits for its final reply; 1 when one arrived.
t_zqapi_int send_command(ts_zqapi_ftp *ftp, const std::string &line) {
  // A session's commands share one reply stream, so each command must wait for its own final reply
  // before the next one goes out.
  if (!ZQAPI_CHECK(ftp->socket.command >= 0, def_no_command)) return 0;
  // The three-byte string includes the NUL, which a plain literal would end at.
  if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    ZQAPI_FAIL("command argument holds CR, LF or NUL");
    return 0;
  }
  // Above debug level 9 commands are echoed, with the password masked.
  if (ftp->debug_level > 9) zqapi_printf("ftp: [MESSAGE] > %s\n", line.compare(0, 5, "PASS ") == 0 ? "PASS ****" : line.c_str());
  std::string wire = line + "\r\n";
  // In kvf mode the line is framed and enciphered, and the plain copy is zeroed before it is
  // dropped.
  if (ftp->secure_mode == 2) {
    std::string framed = zqapi_ftp_kvf_frame(ftp->local.key, wire);
    std::fill(wire.begin(), wire.end(), '\0');
    wire.swap(framed);
  }
  const bool sent = send_all(ftp, ftp->socket.command, wire.data(), wire.size(), ftp->timeouts.command_ms);
  // The sent buffer is zeroed too, since it may hold a password.
  std::fill(wire.begin(), wire.end(), '\0');
  if (!sent) {
    ZQAPI_FAIL("can not send ftp command\n");
    ftp_disconnect(ftp);
    return 0;
  }
  // Cleared so that a lost reply cannot leave the previous command's code behind.
  ftp->code = 0;
  ftp->code_message.clear();
  const t_zqapi_int result = read_reply(ftp, now_ms() + ftp->timeouts.command_ms);
  if (result == def_no_reply) {
    // Without its reply every later reply would answer the wrong command.
    ZQAPI_FAIL("no reply to ftp command");
    ftp_disconnect(ftp);
    return 0;
  }
  // def_reply_lost gives 0 with the connection already closed by read_reply.
  return result == def_reply ? 1 : 0;
}

// also defaults to -1, which no three-digit reply code can match.
t_zqapi_int command_expect(ts_zqapi_ftp *ftp, const std::string &line, t_zqapi_int want, t_zqapi_int also = -1) {
  if (send_command(ftp, line) != 1) return 0;
  return ftp->code == want || ftp->code == also ? 1 : 0;
}

// A null argument gives the verb and a trailing space, such as "CWD ".
std::string with_argument(const char *verb, const char *argument) {
  return std::string(verb) + " " + (argument != nullptr ? argument : "");
}

bool argument_ok(const char *argument) {
  if (zqapi_ftp_safe_argument(argument)) return true;
  ZQAPI_FAIL("command argument holds CR, LF or NUL");
  return false;
}

// Sends a raw line; a null line sends an empty command.
t_zqapi_int ftp_command(ts_zqapi_ftp *ftp, const char *line) { return send_command(ftp, line != nullptr ? line : ""); }

// Waits for another reply without sending anything, for example the final reply after a
// preliminary 1xx.
t_zqapi_int ftp_get_command(ts_zqapi_ftp *ftp, t_zqapi_int wait_ms) {
  return read_reply(ftp, now_ms() + wait_ms) == def_reply ? 1 : 0;
}

// Reads exactly size bytes from the command connection with the command time-out.
bool recv_exact(ts_zqapi_ftp *ftp, unsigned char *data, t_zqapi_size size) {
  // All or nothing within one command time-out: a close, an error, the deadline or a stop returns
  // false.
  const std::int64_t deadline = now_ms() + ftp->timeouts.command_ms;
  t_zqapi_size got = 0;
  while (got < size) {
    const ssize_t n = recv(ftp->socket.command, data + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<t_zqapi_size>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    if (now_ms() >= deadline || stopping(ftp)) return false;
    pollfd poller{ftp->socket.command, POLLIN, 0};
    poll(&poller, 1, slice(deadline));
  }
  return true;
}

// The kvf key exchange: "KVF1" and R1 out; R2 and the fixed data port back,
// enciphered with the key made of R1; everything after under the key of R2.
bool kvf_handshake(ts_zqapi_ftp *ftp) {
  // R1 is one 32-bit random value, written little-endian into the first four bytes of a 16-byte
  // key whose other bytes are zero.
  std::random_device random;
  const std::uint32_t r1 = random();
  unsigned char user_key[16] = {};
  for (int i = 0; i < 4; ++i) user_key[i] = static_cast<unsigned char>(r1 >> (8 * i));
  ts_corvex_seed_key key1{};
  corvex_seed_set_key(&key1, user_key);
  if (ftp->debug_level > 99999)
    zqapi_printf("ftp: [MESSAGE] make round key 1 (public key, random_1=%lu[%08lXH])\n", static_cast<unsigned long>(r1),
                 static_cast<unsigned long>(r1));
  unsigned char hello[8] = {'K', 'V', 'F', '1', user_key[0], user_key[1], user_key[2], user_key[3]};
  if (!send_all(ftp, ftp->socket.command, reinterpret_cast<const char *>(hello), sizeof hello,
                ftp->timeouts.command_ms)) {
    ZQAPI_FAIL("can not send magic code & random 1");
    return false;
  }
  // The answer is one 16-byte block deciphered in place with the R1 key: bytes 0 to 3 are R2, and
  // bytes 4 and 5 are a little-endian data port, where 0 means no fixed port.
  unsigned char answer[16];
  if (!recv_exact(ftp, answer, sizeof answer)) {
    ZQAPI_FAIL("can not recv encrypted key - random 2 & data port");
    return false;
  }
  corvex_seed_decrypt_block(&key1, answer, answer);
  const t_zqapi_int port = answer[4] | (answer[5] << 8);
  if (port != 0) {
    ftp->data_port = port;
    zqapi_printf("ftp: [MESSAGE] fixed data port (port=%d)\n", static_cast<int>(port));
  }
  // Like the first key, only four bytes come from the answer and the rest are zero.
  unsigned char key2[16] = {answer[0], answer[1], answer[2], answer[3]};
  corvex_seed_set_key(&ftp->local.key, key2);
  // The decoder starts empty and gets the new key before any reply is read, so the welcome reply
  // is already deciphered with it.
  ftp->local.rx_fifo.reset();
  ftp->local.rx_fifo.set_key(ftp->local.key);
  ftp->local.ready = true;
  // The key material on the stack is wiped once it is held in ftp->local.key.
  explicit_bzero(key2, sizeof key2);
  explicit_bzero(answer, sizeof answer);
  if (ftp->debug_level > 0) {
    zqapi_puts("ftp: [MESSAGE] make round key 2 (private key)\n");
    zqapi_puts("ftp: [MESSAGE] CORVEX secure ftp key ready.\n");
  }
  return true;
}

// The URI's sub_type chooses active or passive mode; type "sftp" sets mode 1, which is refused
// below, and "kvf" or "kvf1" sets mode 2, forces passive mode and turns off the fallback to the
// other mode. A port of 0 or above 65535 is refused, and no port falls back to default_port and
// then to 21.
t_zqapi_int ftp_connect(ts_zqapi_ftp *ftp, const char *url, t_zqapi_int default_port) {
  ftp_disconnect(ftp);
  ftp->uri = zqapi_open_uri(url);
  const ts_zqapi_uri *uri = ftp->uri;
  if (!ZQAPI_CHECK(uri != nullptr && uri->host != nullptr && uri->host[0] != '\0',
                   "s_uri->host != __zqapi_null_string__"))
    return 0;
  if (uri->sub_type != nullptr) {
    if (strcasecmp(uri->sub_type, "active") == 0) {
      ftp->transfer_mode = def_zqapi_ftp_active_mode;
      if (ftp->debug_level > 0)
        zqapi_puts("ftp: [MESSAGE] select transfer mode to \33[1;33mactive\33[0m by uri sub_type.\n");
    } else if (strcasecmp(uri->sub_type, "passive") == 0) {
      ftp->transfer_mode = def_zqapi_ftp_passive_mode;
      if (ftp->debug_level > 0)
        zqapi_puts("ftp: [MESSAGE] select transfer mode to \33[1;33mpassive\33[0m by uri sub_type.\n");
    } else {
      ZQAPI_FAIL("uri sub_type - unknown transfer mode");
      return 0;
    }
  }
  if (uri->type != nullptr && strcasecmp(uri->type, "sftp") == 0) ftp->secure_mode = 1;
  if (uri->type != nullptr && (strcasecmp(uri->type, "kvf") == 0 || strcasecmp(uri->type, "kvf1") == 0)) {
    ftp->secure_mode = 2;
    ftp->transfer_mode = def_zqapi_ftp_passive_mode;
    ftp->auto_transfer = 0;
  }
  const t_zqapi_int64 given = zqapi_get_uri_port64(uri);
  if (given > 65535 || given == 0) {
    ZQAPI_FAIL("invalid port");
    return 0;
  }
  const t_zqapi_int port = given > 0 ? static_cast<t_zqapi_int>(given) : default_port > 0 ? default_port : 21;
  // Connects with the connect time-out; the caller's stop flag can end the wait early.
  ftp->socket.command = zqapi_stream_tcp_connect(uri->host, port, ftp->timeouts.connect_ms, ftp->stop);
  if (ftp->socket.command < 0) {
    ZQAPI_FAIL("can not open socket");
    return 0;
  }
  // Both addresses are kept: passive mode connects to the peer, and active mode listens on the
  // local address and accepts only the peer's host.
  ftp->peer_length = sizeof ftp->peer;
  ftp->local_length = sizeof ftp->local_address;
  getpeername(ftp->socket.command, reinterpret_cast<sockaddr *>(&ftp->peer), &ftp->peer_length);
  getsockname(ftp->socket.command, reinterpret_cast<sockaddr *>(&ftp->local_address), &ftp->local_length);
  ftp->family = ftp->peer.ss_family;
  const int on = 1;
  // Urgent data is read in the normal stream rather than left out of band.
  if (setsockopt(ftp->socket.command, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) != 0) {
    ZQAPI_FAIL("can not set OOBINLINE to on");
    ftp_disconnect(ftp);
    return 0;
  }
  if (ftp->debug_level > 99999) zqapi_puts("ftp: [MESSAGE] enable oob to normal processing (command socket)\n");
  // Mode 1 is always refused here, after the connection was made.
  if (ftp->secure_mode == 1) {
    ZQAPI_FAIL("not supported standard sftp");
    ZQAPI_FAIL("can not setup session");
    ftp_disconnect(ftp);
    return 0;
  }
  // The key exchange comes before the welcome reply, which is read enciphered.
  if (ftp->secure_mode == 2 && !kvf_handshake(ftp)) {
    ZQAPI_FAIL("can not setup session");
    ftp_disconnect(ftp);
    return 0;
  }
  // Any other secure_mode value set by the caller is refused.
  if (ftp->secure_mode != 0 && ftp->secure_mode != 2) {
    ZQAPI_FAIL("unknown secure mode");
    ftp_disconnect(ftp);
    return 0;
  }
  // 120 says the service is coming: wait on (with the same time-out) for its
  // 220; 421 is a refusal and ends the connect at once.
  const std::int64_t deadline = now_ms() + ftp->timeouts.command_ms;
  // A 120 keeps waiting on the same deadline; a lost reply has already been disconnected by
  // read_reply, so only the report is left to do.
  while (true) {
    const t_zqapi_int result = read_reply(ftp, deadline);
    if (result == def_reply_lost) {
      ZQAPI_FAIL("refuse connection socket");
      return 0;
    }
    if (result == def_no_reply) {
      ZQAPI_FAIL("empty welcome message");
      ftp_disconnect(ftp);
      return 0;
    }
    if (ftp->code == 120) continue;
    // Only a 220 completes the connect; a 421 or any other code is reported with its text and
    // refused.
    if (ftp->code == 220) return 1;
    ZQAPI_FAILF("refuse connection [%03d %s]", static_cast<int>(ftp->code), ftp->code_message.c_str());
    ftp_disconnect(ftp);
    return 0;
  }
}

// The prompt sees the default in buffer and may replace it.
bool prompt(ts_zqapi_ftp *ftp, t_zqapi_ftp_prompt callback, const char *given, const char *fallback,
            std::string &out) {
  // A value given by the caller wins and the callback is never called. Without a callback the
  // fallback is used. A callback that returns anything but 1 fails, and its buffer is wiped since
  // it may hold a password.
  if (given != nullptr) {
    out = given;
    return true;
  }
  out = fallback;
  if (callback == nullptr) return true;
  char buffer[256];
  // The callback sees the fallback in a 256-byte buffer; a longer fallback is cut to fit.
  std::snprintf(buffer, sizeof buffer, "%s", fallback);
  const bool ok = callback(ftp, buffer, sizeof buffer) == 1;
  // Terminated whatever the callback wrote.
  buffer[sizeof buffer - 1] = '\0';
  if (ok) out = buffer;
  explicit_bzero(buffer, sizeof buffer);
  return ok;
}

// 230 means logged in with no password needed, and 331 asks for one.
t_zqapi_int ftp_user(ts_zqapi_ftp *ftp, const char *name) {
  if (!argument_ok(name)) return 0;
  return command_expect(ftp, with_argument("USER", name), 230, 331);
}

// 230 logs in, and 202 means no password was needed; the line holding the password is wiped after
// use.
t_zqapi_int ftp_password(ts_zqapi_ftp *ftp, const char *text) {
  if (!argument_ok(text)) return 0;
  std::string line = with_argument("PASS", text);
  const t_zqapi_int result = command_expect(ftp, line, 230, 202);
  explicit_bzero(line.data(), line.size());
  return result;
}

// With no user given and no prompt, "anonymous" is used. The password step is skipped when USER
// already got 230.
t_zqapi_int ftp_login(ts_zqapi_ftp *ftp, const char *user, const char *password) {
  std::string name;
  if (!prompt(ftp, ftp->user_prompt, user, "anonymous", name)) {
    ZQAPI_FAIL("not valid user");
    return 0;
  }
  if (ftp_user(ftp, name.c_str()) != 1) return 0;
  if (ftp->code == 230) return 1;
  std::string text;
  if (!prompt(ftp, ftp->password_prompt, password, "zavez@localhost", text)) {
    ZQAPI_FAIL("not valid password");
    return 0;
  }
  const t_zqapi_int result = ftp_password(ftp, text.c_str());
  explicit_bzero(text.data(), text.size());
  return result;
}

// Only a 200 counts as success.
t_zqapi_int ftp_type(ts_zqapi_ftp *ftp, const char *type) {
  if (!argument_ok(type)) return 0;
  return command_expect(ftp, with_argument("TYPE", type), 200);
}

// A 257 without a quoted directory fails; a null directory only checks that PWD worked.
t_zqapi_int ftp_pwd(ts_zqapi_ftp *ftp, std::string *directory) {
  if (command_expect(ftp, "PWD", 257) != 1) return 0;
  std::string found;
  if (!zqapi_ftp_parse_pwd(ftp->code_message.c_str(), found)) return 0;
  if (directory != nullptr) *directory = found;
  return 1;
}

// ".." is sent as CDUP, accepting 250 or 200; other paths go out as CWD and need 250.
t_zqapi_int ftp_cwd(ts_zqapi_ftp *ftp, const char *path) {
  if (!argument_ok(path)) return 0;
  if (path != nullptr && std::strcmp(path, "..") == 0) return command_expect(ftp, "CDUP", 250, 200);
  return command_expect(ftp, with_argument("CWD", path), 250);
}

// Needs a 213 whose text is a bare number; any other text is reported and fails.
t_zqapi_int ftp_size(ts_zqapi_ftp *ftp, const char *path, t_zqapi_uint64 *size) {
  if (!argument_ok(path)) return 0;
  if (command_expect(ftp, with_argument("SIZE", path), 213) != 1) return 0;
  t_zqapi_uint64 value = 0;
  if (!zqapi_ftp_parse_size(ftp->code_message.c_str(), value)) {
    ZQAPI_FAILF("invalid size reply \"%s\"", ftp->code_message.c_str());
    return 0;
  }
  if (size != nullptr) *size = value;
  return 1;
}

// The offset is sent in decimal; 350 means the next transfer starts there.
t_zqapi_int ftp_restart(ts_zqapi_ftp *ftp, t_zqapi_uint64 offset) {
  char line[64];
  std::snprintf(line, sizeof line, "REST %llu", static_cast<unsigned long long>(offset));
  return command_expect(ftp, line, 350);
}

// Stores the text of the 215 reply as system_type.
t_zqapi_int ftp_system(ts_zqapi_ftp *ftp) {
  if (command_expect(ftp, "SYST", 215) != 1) return 0;
  ftp->system_type = ftp->code_message;
  return 1;
}

// NOOP must get 200, and QUIT must get 221.
t_zqapi_int ftp_noop(ts_zqapi_ftp *ftp) { return command_expect(ftp, "NOOP", 200); }
t_zqapi_int ftp_quit(ts_zqapi_ftp *ftp) { return command_expect(ftp, "QUIT", 221); }

// DELE must get 250.
t_zqapi_int ftp_remove(ts_zqapi_ftp *ftp, const char *path) {
  return argument_ok(path) ? command_expect(ftp, with_argument("DELE", path), 250) : 0;
}
// RNFR must get 350 before RNTO on the same connection.
t_zqapi_int ftp_rename_from(ts_zqapi_ftp *ftp, const char *path) {
  return argument_ok(path) ? command_expect(ftp, with_argument("RNFR", path), 350) : 0;
}
// RNTO must get 250 and completes a rename started by RNFR.
t_zqapi_int ftp_rename_to(ts_zqapi_ftp *ftp, const char *path) {
  return argument_ok(path) ? command_expect(ftp, with_argument("RNTO", path), 250) : 0;
}

// Connects to address with a deadline in slices.
int connect_to(ts_zqapi_ftp *ftp, const sockaddr_storage &address, socklen_t length, t_zqapi_int timeout_ms) {
  // A non-blocking socket that stays non-blocking once connected. An immediate connect returns at
  // once; otherwise the wait is bounded by timeout_ms, with a negative value treated as 0.
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ZQAPI_FAIL("can not open socket");
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0) return fd;
  if (errno != EINPROGRESS) {
    ZQAPI_FAIL("can not connect socket");
    close(fd);
    return -1;
  }
  if (oru_xapi_socket_wait_connected(fd, std::max<t_zqapi_int>(timeout_ms, 0), ftp->stop) == 1) return fd;
  ZQAPI_FAIL("can not connect socket");
  close(fd);
  return -1;
}

// Passive: the reply names a port; the address is always the command
// connection's peer, whatever a 227 says, so a server cannot aim the data
// connection at another host.
bool passive_data(ts_zqapi_ftp *ftp) {
  // IPv4 uses PASV and needs 227; other families use EPSV with 2 for IPv6 and need 229. The
  // address in a 227 is parsed but never used.
  t_zqapi_int port = 0;
  if (ftp->family == AF_INET) {
    if (command_expect(ftp, "PASV", 227) != 1) return false;
    unsigned char address[4];
    if (!zqapi_ftp_parse_pasv(ftp->code_message.c_str(), address, port)) {
      ZQAPI_FAIL("cat not token parse pasv value");
      return false;
    }
  } else {
    if (command_expect(ftp, "EPSV 2", 229) != 1) return false;
    if (!zqapi_ftp_parse_epsv(ftp->code_message.c_str(), port)) {
      ZQAPI_FAIL("cat not token parse epsv value");
      return false;
    }
  }
  // The peer copy keeps the peer's address and family, and only the port is replaced.
  sockaddr_storage address = ftp->peer;
  // A fixed port from the kvf key exchange replaces the server's port as the target. The check
  // reports when the two are equal, and the connection goes ahead either way.
  const bool fixed = ftp->secure_mode == 2 && ftp->data_port > 0;
  if (fixed) (void)ZQAPI_CHECK(ftp->data_port != port, "s_ftp->data_port != s_real_port");
  set_port(address, fixed ? ftp->data_port : port);
  if (ftp->debug_level > 99999) zqapi_printf("ftp: [MESSAGE] real entering port to (%d)\n", static_cast<int>(port));
  // Uses the data-connect time-out and the length recorded for the peer address.
  ftp->socket.data = connect_to(ftp, address, ftp->peer_length, ftp->timeouts.data_connect_ms);
  if (ftp->socket.data < 0) return false;
  if (fixed) {
    // The front behind the fixed port learns which server port to join.
    const char real[2] = {static_cast<char>(port & 0xFF), static_cast<char>(port >> 8)};
    if (!send_all(ftp, ftp->socket.data, real, sizeof real, ftp->timeouts.data_connect_ms)) {
      ZQAPI_FAIL("can not send CORVEX sftp data port info");
      close_fd(ftp->socket.data);
      return false;
    }
  }
  return true;
}

// Active: listen on the command connection's own local address (never the
// any-address), and later accept only the server's host.
bool active_data(ts_zqapi_ftp *ftp) {
  // data_port starts at -1, which binds port 0 and lets the kernel choose the port.
  sockaddr_storage address = ftp->local_address;
  set_port(address, ftp->data_port > 0 ? ftp->data_port : 0);
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ZQAPI_FAIL("can not open socket");
    return false;
  }
  const int on = 1;
  // The result is ignored; a failed option only shows up as a failed bind.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&address), ftp->local_length) != 0) {
    ZQAPI_FAIL("can not bind socket");
    close(fd);
    return false;
  }
  // A backlog of 1, since exactly one data connection is expected.
  if (listen(fd, 1) != 0) {
    ZQAPI_FAIL("can not listen socket");
    close(fd);
    return false;
  }
  ftp->socket.listen = fd;
  socklen_t length = sizeof address;
  // Reads back the port that was actually bound.
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  const t_zqapi_int port = get_port(address);
  char line[160];
  // PORT gives the port high byte first: port 1025 becomes ",4,1". Other families use EPRT with 2
  // for IPv6 and the port in decimal.
  if (address.ss_family == AF_INET) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(&reinterpret_cast<sockaddr_in &>(address).sin_addr);
    std::snprintf(line, sizeof line, "PORT %u,%u,%u,%u,%u,%u", bytes[0], bytes[1], bytes[2], bytes[3],
                  static_cast<unsigned>(port >> 8), static_cast<unsigned>(port & 0xFF));
  } else {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 &>(address).sin6_addr, text, sizeof text);
    std::snprintf(line, sizeof line, "EPRT |2|%s|%d|", text, static_cast<int>(port));
  }
  // A refused PORT or EPRT closes the listening socket again.
  if (command_expect(ftp, line, 200) != 1) {
    close_fd(ftp->socket.listen);
    return false;
  }
  return true;
}

// Takes the server's data connection; connections from other hosts are shut.
bool accept_data(ts_zqapi_ftp *ftp) {
  // One deadline covers the whole wait; a connection from another host is closed and waiting goes
  // on. The first accepted connection from the server's host closes the listening socket, so no
  // second one is taken.
  const std::int64_t deadline = now_ms() + ftp->timeouts.data_connect_ms;
  while (ftp->socket.listen >= 0) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const int fd = accept4(ftp->socket.listen, reinterpret_cast<sockaddr *>(&from), &length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (oru_xapi_socket_same_host(from, ftp->peer)) {
        ftp->socket.data = fd;
        close_fd(ftp->socket.listen);
        return true;
      }
      ZQAPI_FAIL("data connection from a foreign host refused");
      close(fd);
      continue;
    }
    if (now_ms() >= deadline || stopping(ftp)) break;
    pollfd poller{ftp->socket.listen, POLLIN, 0};
    poll(&poller, 1, slice(deadline));
  }
  ZQAPI_FAIL("can not accept data connection");
  return false;
}

// Any mode other than passive is treated as active.
bool setup_data(ts_zqapi_ftp *ftp, t_zqapi_int mode) {
  return mode == def_zqapi_ftp_passive_mode ? passive_data(ftp) : active_data(ftp);
}

// Maps passive to active and every other mode to passive.
t_zqapi_int other_mode(t_zqapi_int mode) {
  return mode == def_zqapi_ftp_passive_mode ? def_zqapi_ftp_active_mode : def_zqapi_ftp_passive_mode;
}

// One try of open stream in the current mode.
bool open_once(ts_zqapi_ftp *ftp, t_zqapi_uint64 offset, const char *command) {
  // Resets transfer_error for this try. If setup fails, the other mode is tried only with
  // auto_transfer on and the command connection still open; a successful fallback changes
  // transfer_mode for later transfers too.
  close_data(ftp);
  ftp->transfer_error = def_zqapi_ftp_error_none;
  bool check = setup_data(ftp, ftp->transfer_mode);
  if (!check && ftp->auto_transfer != 0 && ftp->socket.command >= 0) {
    close_data(ftp);
    check = setup_data(ftp, other_mode(ftp->transfer_mode));
    if (check) ftp->transfer_mode = other_mode(ftp->transfer_mode);
  }
  if (!ZQAPI_CHECK(check, "s_check == __zqapi_true__")) {
    close_data(ftp);
    ftp->transfer_error |= def_zqapi_ftp_error_other;
    return false;
  }
  // REST goes out only for a nonzero offset, after the data connection is ready and before the
  // transfer command.
  if (offset != 0 && ftp_restart(ftp, offset) != 1) {
    close_data(ftp);
    ftp->transfer_error |= def_zqapi_ftp_error_other;
    return false;
  }
  // Only 125 or 150 start a transfer. In active mode the accept comes after the preliminary reply,
  // because the server connects only then.
  if (send_command(ftp, command) == 1 && (ftp->code == 125 || ftp->code == 150)) {
    if (ftp->socket.listen >= 0 && !accept_data(ftp)) {
      close_data(ftp);
      ftp->transfer_error |= def_zqapi_ftp_error_other;
      return false;
    }
    ftp->transfer_running = true;
    return true;
  }
  close_data(ftp);
  // 425, 426 and 550 count as refused, which lets ftp_open_stream try once more in the other mode;
  // any other code is a plain error.
  ftp->transfer_error |= ftp->code == 425 || ftp->code == 426 || ftp->code == 550 ? def_zqapi_ftp_error_refused
                                                                                     : def_zqapi_ftp_error_other;
  return false;
}

// Every transfer counter and flag is reset before the first try, so nothing from the previous
// transfer leaks in.
t_zqapi_int ftp_open_stream(ts_zqapi_ftp *ftp, t_zqapi_uint64 offset, const char *command, bool upload) {
  if (!ZQAPI_CHECK(ftp->socket.command >= 0, def_no_command)) return 0;
  if (!argument_ok(command)) return 0;
  ftp->transfer_start_ms = now_ms();
  ftp->transfer_bytes = 0;
  ftp->transfer_rate = 0;
  ftp->transfer_running = false;
  ftp->data_ended = false;
  ftp->final_reply_seen = false;
  ftp->upload = upload;
  ftp->last_data_ms = ftp->last_call_ms = ftp->transfer_start_ms;
  ftp->grant_ms = 0;
  ftp->budget = 0;
  ftp->recv_data_buffer.clear();
  if (open_once(ftp, offset, command)) return 1;
  // Refused in this mode: once more in the other.  The offset is sent again:
  // the caller counts from it, so a restart at 0 would corrupt a resume.
  if ((ftp->transfer_error & def_zqapi_ftp_error_refused) != 0 && ftp->auto_transfer != 0 &&
      ftp->socket.command >= 0) {
    // The mode is switched before the second try; if that try falls back in turn, it switches
    // back.
    ftp->transfer_mode = other_mode(ftp->transfer_mode);
    if (open_once(ftp, offset, command)) return 1;
  }
  return 0;
}

// Replies during a transfer: 226 (or 250) ends it well, anything else is an error.
void take_transfer_replies(ts_zqapi_ftp *ftp, std::int64_t deadline) {
  // Preliminary 1xx replies are skipped. Any final reply, or a lost connection, sets
  // final_reply_seen, so the loop reads at most one final reply per transfer.
  while (!ftp->final_reply_seen) {
    const t_zqapi_int result = read_reply(ftp, deadline);
    if (result == def_no_reply) return;
    if (result == def_reply_lost) {
      ZQAPI_FAIL("disconnected");
      ftp->transfer_error |= def_zqapi_ftp_error_refused;
      ftp->final_reply_seen = true;
      close_data(ftp);
      return;
    }
    if (ftp->code >= 100 && ftp->code < 200) continue;
    ftp->final_reply_seen = true;
    // A final reply other than 226 or 250 closes the data connection; 426 counts as refused and
    // everything else as a plain error.
    if (ftp->code != 226 && ftp->code != 250) {
      ftp->transfer_error |= ftp->code == 426 ? def_zqapi_ftp_error_refused : def_zqapi_ftp_error_other;
      close_data(ftp);
    }
  }
}

// Pacing: the budget is refilled once a second; 0 while no limit is set.
t_zqapi_uint64 pace(ts_zqapi_ftp *ftp, std::int64_t now, std::int64_t &next_grant) {
  // bitrate is in bits per second, and below 8 there is no limit. Each grant allows bitrate/8
  // bytes, and grant_ms moves in whole seconds so grants keep a one-second grid: 80000 bits per
  // second gives 10000 bytes, and with a grant at 5000 and now 7300 the grant moves to 7000, with
  // the next one due at 8000.
  if (ftp->bitrate < 8) return UINT64_MAX;
  if (ftp->grant_ms == 0 || now - ftp->grant_ms >= 1000) {
    ftp->budget = ftp->bitrate / 8;
    ftp->grant_ms = ftp->grant_ms == 0 ? now : ftp->grant_ms + ((now - ftp->grant_ms) / 1000) * 1000;
  }
  next_grant = ftp->grant_ms + 1000;
  return ftp->budget;
}

// The budget never goes below zero. The rate is recomputed from all bytes since the transfer
// started.
void count(ts_zqapi_ftp *ftp, t_zqapi_size bytes, std::int64_t now) {
  ftp->transfer_bytes += bytes;
  ftp->last_data_ms = now;
  if (ftp->bitrate >= 8) ftp->budget -= std::min<t_zqapi_uint64>(ftp->budget, bytes);
  ftp->transfer_rate = zqapi_ftp_progress(ftp->transfer_bytes, now - ftp->transfer_start_ms, 0).rate;
}

// No data for the data time-out ends the transfer as refused, with no final reply awaited.
bool stalled(ts_zqapi_ftp *ftp, std::int64_t now) {
  if (now - ftp->last_data_ms < ftp->timeouts.data_ms) return false;
  zqapi_puts("ftp server dead or un-pluged cable ?\n");
  ftp->transfer_error |= def_zqapi_ftp_error_refused;
  ftp->final_reply_seen = true;
  ftp->data_ended = true;
  close_data(ftp);
  return true;
}

// A caller that did not ask for data for a while (a paused stream, a full
// queue) held the transfer back: that time is not a stall.
void note_call(ts_zqapi_ftp *ftp, std::int64_t now) {
  // A gap of more than a second between calls moves last_data_ms forward by the whole gap: a call
  // 5000 ms after the last one pushes the stall clock 5000 ms later.
  const std::int64_t gap = now - ftp->last_call_ms;
  if (gap > 1000) ftp->last_data_ms += gap;
  ftp->last_call_ms = now;
}

// Held bytes go out once the oldest has waited this long: a slow or paced
// server must neither starve the consumer nor look dead.
constexpr std::int64_t def_burst_hold_ms = 1000;

// Returns bytes read, 0 when nothing is ready yet, or -1 at the end of the transfer or on an
// error. Each call waits at most one break slice, however large wait_ms is.
t_zqapi_ssize ftp_get_stream(ts_zqapi_ftp *ftp, unsigned char *buffer, t_zqapi_size size, t_zqapi_int wait_ms) {
  if (!ftp->transfer_running || size == 0) return ftp->transfer_running ? 0 : -1;
  std::int64_t now = now_ms();
  note_call(ftp, now);
  const std::int64_t deadline = now + std::clamp<t_zqapi_int>(wait_ms, 0, def_corvex_break_slice_ms);
  // With burst, bytes gather in the caller's buffer until it holds this many.
  const t_zqapi_size whole =
      ftp->burst != 0 ? std::max<t_zqapi_size>(1, std::min(size, ftp->data_buffer_size)) : 1;
  t_zqapi_size have = 0;
  std::int64_t since = now;
  auto &held = ftp->recv_data_buffer;
  // Bytes held back by an earlier call come first. If more are held than fit in the buffer, the
  // call returns at once with a full buffer, and since keeps the time the first of them arrived.
  if (!held.empty()) {
    have = std::min(size, held.size());
    std::memcpy(buffer, held.data(), have);
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(have));
    since = ftp->held_since_ms;
    if (!held.empty()) return static_cast<t_zqapi_ssize>(have);
  }
  // A short call keeps what it gathered for the next one.
  auto hold = [&]() -> t_zqapi_ssize {
    // Keeps the gathered bytes for the next call and returns 0, so the caller sees nothing this
    // time.
    if (have > 0) {
      held.assign(buffer, buffer + have);
      ftp->held_since_ms = since;
    }
    return 0;
  };
  while (true) {
    // With burst on, size 65536 and a data_buffer_size of 32768, the call returns once 32768 bytes
    // are gathered; with burst off, whole is 1 and any byte returns at once.
    if (have >= whole) return static_cast<t_zqapi_ssize>(have);
    // The data connection is closed: either the transfer's end, an error, or a failure reply.
    if (ftp->socket.data < 0) {
      ftp->data_ended = true;
      // The end (or an error) hands out whatever is gathered.
      if (have > 0) return static_cast<t_zqapi_ssize>(have);
      // A final reply already seen means nothing more can come.
      if (ftp->final_reply_seen) return -1;
      // The data is all here; the final reply is due within the command time-out.
      take_transfer_replies(ftp, std::min<std::int64_t>(deadline, ftp->last_data_ms + ftp->timeouts.command_ms));
      if (ftp->final_reply_seen) return -1;
      now = now_ms();
      // Past the command time-out with no final reply, the transfer ends as an error.
      if (now - ftp->last_data_ms >= ftp->timeouts.command_ms) {
        ZQAPI_FAIL("no reply after the transfer");
        ftp->transfer_error |= def_zqapi_ftp_error_other;
        ftp->final_reply_seen = true;
        return -1;
      }
      if (now >= deadline || stopping(ftp)) return 0;
      continue;
    }
    std::int64_t next_grant = 0;
    // With no limit set, the budget is unlimited.
    const t_zqapi_uint64 budget = pace(ftp, now, next_grant);
    if (budget > 0) {
      const t_zqapi_size want = static_cast<t_zqapi_size>(std::min<t_zqapi_uint64>(size - have, budget));
      const ssize_t got = recv(ftp->socket.data, buffer + have, want, MSG_DONTWAIT);
      if (got > 0) {
        now = now_ms();
        count(ftp, static_cast<t_zqapi_size>(got), now);
        // since is the arrival time of the first byte of this batch, which the hold time is
        // counted from.
        if (have == 0) since = now;
        have += static_cast<t_zqapi_size>(got);
        continue;
      }
      // End of data: the socket is closed, and the loop goes on to the end-of-data path.
      if (got == 0) {
        close_fd(ftp->socket.data);
        continue;
      }
      // Any error other than would-block or EINTR ends the data connection as refused.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ZQAPI_FAIL("data connection failed");
        ftp->transfer_error |= def_zqapi_ftp_error_refused;
        close_data(ftp);
        continue;
      }
    }
    // Replies that arrived meanwhile (a 426, say) without waiting.
    if (ftp->socket.command >= 0 && !ftp->final_reply_seen) {
      take_transfer_replies(ftp, 0);
      if (ftp->socket.data < 0) continue;
    }
    now = now_ms();
    if (have > 0) {
      // Bytes arrived within the hold, so this is no stall.
      // A spent pacing budget will not grow the hold before the next grant:
      // holding on would only hand a grant out in pieces a second apart.
      const bool paced_out = ftp->bitrate >= 8 && ftp->budget == 0;
      // Gathered bytes are handed out at once on an error, after the hold time, when pacing has
      // spent its budget, or on a stop.
      if (ftp->transfer_error != def_zqapi_ftp_error_none || now - since >= def_burst_hold_ms || paced_out ||
          stopping(ftp))
        return static_cast<t_zqapi_ssize>(have);
      // The call's deadline came before the hold expired, so the bytes are kept for the next call.
      if (now >= deadline) return hold();
    } else {
      // Nothing gathered: check for a stall before waiting again.
      if (stalled(ftp, now)) return -1;
      if (now >= deadline || stopping(ftp)) return 0;
    }
    // Waits until the earliest of the deadline, the end of the hold, and the next pacing grant.
    std::int64_t until = deadline;
    if (have > 0) until = std::min(until, since + def_burst_hold_ms);
    if (budget == 0) until = std::min(until, next_grant);
    // poll ignores a descriptor of -1, so the data socket is not watched while the budget is
    // spent, nor the command socket once the final reply is in.
    pollfd pollers[2] = {{budget > 0 ? ftp->socket.data : -1, POLLIN, 0},
                         {ftp->final_reply_seen ? -1 : ftp->socket.command, POLLIN, 0}};
    poll(pollers, 2, slice(until));
    now = now_ms();
  }
}

// Blocks until all of buffer is sent, returning -1 on a stall, a stop or a hard error. Pacing
// applies only when bitrate is above 8.
t_zqapi_ssize ftp_put_stream(ts_zqapi_ftp *ftp, const unsigned char *buffer, t_zqapi_size size) {
  if (!ftp->transfer_running || ftp->socket.data < 0) return -1;
  t_zqapi_size done = 0;
  while (done < size) {
    std::int64_t now = now_ms();
    if (stalled(ftp, now) || stopping(ftp)) return -1;
    std::int64_t next_grant = 0;
    const t_zqapi_uint64 budget = ftp->bitrate > 8 ? pace(ftp, now, next_grant) : UINT64_MAX;
    if (budget > 0) {
      const auto want = static_cast<t_zqapi_size>(std::min<t_zqapi_uint64>(size - done, budget));
      const ssize_t sent = send(ftp->socket.data, buffer + done, want, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        done += static_cast<t_zqapi_size>(sent);
        count(ftp, static_cast<t_zqapi_size>(sent), now_ms());
        continue;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ftp->transfer_error |= def_zqapi_ftp_error_refused;
        close_data(ftp);
        return -1;
      }
    }
    // Waits for the next grant when the budget is spent, otherwise for one slice of writability.
    const std::int64_t until = budget == 0 ? next_grant : now + def_corvex_break_slice_ms;
    pollfd poller{budget > 0 ? ftp->socket.data : -1, POLLOUT, 0};
    poll(&poller, 1, slice(until));
  }
  return static_cast<t_zqapi_ssize>(done);
}

// Closes only the data side; the command connection stays open.
t_zqapi_int ftp_disconnect_data(ts_zqapi_ftp *ftp) {
  close_data(ftp);
  return 1;
}

// A download left before its end, with data not finished or bytes still held, costs the whole
// session. Otherwise the data side is closed and the final reply is awaited. Returns 1 only for a
// running transfer that ended with no error.
t_zqapi_int ftp_close_stream(ts_zqapi_ftp *ftp) {
  const bool running = ftp->transfer_running;
  const bool cut = running && (!ftp->data_ended || !ftp->recv_data_buffer.empty()) && !ftp->upload;
  close_data(ftp);
  ftp->recv_data_buffer.clear();
  ftp->transfer_running = false;
  if (!running) return 0;
  if (cut) {
    // Left before its end: the reply (426 or 226) is not worth the wait, and
    // a reply left unread would answer the next command.
    ftp->transfer_error |= def_zqapi_ftp_error_other;
    ftp_disconnect(ftp);
    return 0;
  }
  // For an upload, closing the data connection tells the server that the data is complete, and its
  // final reply comes after that.
  if (!ftp->final_reply_seen && ftp->socket.command >= 0) {
    take_transfer_replies(ftp, now_ms() + ftp->timeouts.command_ms);
    if (!ftp->final_reply_seen) {
      ZQAPI_FAIL("no reply after the transfer");
      ftp->transfer_error |= def_zqapi_ftp_error_other;
      ftp_disconnect(ftp);
    }
  }
  return ZQAPI_CHECK(ftp->transfer_error == def_zqapi_ftp_error_none,
                     "s_ftp->transfer_error == def_zqapi_ftp_error_none")
             ? 1
             : 0;
}

// A listing is capped at 16 MiB.
constexpr t_zqapi_size def_listing_limit = 16 * 1024 * 1024;

// Reads a whole listing into text (at most the listing limit).
t_zqapi_int read_listing(ts_zqapi_ftp *ftp, const std::string &command, std::string &text) {
  // Reads until get_stream returns -1; a 0 is retried unless the process-wide break is set.
  text.clear();
  if (ftp_open_stream(ftp, 0, command.c_str(), false) != 1) return 0;
  std::vector<unsigned char> buffer(65536);
  while (true) {
    const t_zqapi_ssize got = ftp_get_stream(ftp, buffer.data(), buffer.size(), def_corvex_break_slice_ms);
    if (got < 0) break;
    if (got == 0) {
      if (corvex_get_global_break() != 0) break;
      continue;
    }
    // The limit is checked before appending, so the text never passes it.
    if (text.size() + static_cast<t_zqapi_size>(got) > def_listing_limit) {
      ZQAPI_FAIL("listing too long");
      ftp_close_stream(ftp);
      return 0;
    }
    text.append(reinterpret_cast<const char *>(buffer.data()), static_cast<t_zqapi_size>(got));
  }
  // The listing counts only when close_stream reports a clean end of the transfer.
  return ftp_close_stream(ftp);
}

// Names come back one after another, each ended by a NUL. A single rejected name fails the whole
// call.
t_zqapi_int ftp_nlist(ts_zqapi_ftp *ftp, const char *path, std::string *names) {
  if (!argument_ok(path)) return 0;
  std::string text;
  if (read_listing(ftp, path != nullptr && path[0] != '\0' ? with_argument("NLST", path) : "NLST", text) != 1)
    return 0;
  zqapi_ftp_name_splitter splitter;
  splitter.push(reinterpret_cast<const unsigned char *>(text.data()), text.size());
  splitter.finish();
  // A name with a control byte could not be asked for safely: the listing
  // is refused rather than quietly shortened.
  if (splitter.rejected() != 0) {
    ZQAPI_FAIL("listed name with control characters refused");
    return 0;
  }
  std::string out, name;
  while (splitter.pull(name) == 1) {
    out += name;
    out.push_back('\0');
  }
  if (names != nullptr) *names = std::move(out);
  return 1;
}

// Raw LIST text, handed back even when the transfer fails, so it may be partial.
t_zqapi_int ftp_list(ts_zqapi_ftp *ftp, const char *path, std::string *text) {
  if (!argument_ok(path)) return 0;
  std::string out;
  const t_zqapi_int result =
      read_listing(ftp, path != nullptr && path[0] != '\0' ? with_argument("LIST", path) : "LIST", out);
  if (text != nullptr) *text = std::move(out);
  return result;
}

// Retries on EINTR; a write of 0 bytes counts as a failure.
bool write_all(int fd, const unsigned char *data, t_zqapi_size size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<t_zqapi_size>(written);
  }
  return true;
}

// A fresh temporary file beside target: nothing is followed or overwritten.
int create_temporary(const std::string &target, t_zqapi_int mode, std::string &temporary) {
  // Names such as ".file.part-<pid>-0" in the current folder. O_EXCL and O_NOFOLLOW make each try
  // a brand new file; only a name clash moves on to the next try, up to 100, and any other error
  // returns -1 at once.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    temporary = "." + target + ".part-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Elapsed time is shown as minutes and seconds, with the minutes not capped.
void print_result(bool ok, const char *outcome, const char *action, std::int64_t elapsed_ms) {
  const auto seconds = static_cast<unsigned long>(std::max<std::int64_t>(elapsed_ms, 0) / 1000);
  zqapi_printf(ok ? "Result: \"\33[1;33m%s\33[0m\" (Elapsed=%02lu:%02lu, %s)\n"
                  : "Result: \"\33[1;31m%s\33[0m\" (Elapsed=%02lu:%02lu, %s)\n",
               outcome, seconds / 60, seconds % 60, action);
}

// One listed file into the current folder; true when it arrived whole.
bool download_one(ts_zqapi_ftp *ftp, t_zqapi_int mode, const std::string &remote, std::vector<unsigned char> &buffer,
                  ts_zqapi_ftp_download_options &options) {
  // The local name is the last path component, which must pass zqapi_ftp_plain_base_name.
  const auto slash = remote.rfind('/');
  const std::string local = slash == std::string::npos ? remote : remote.substr(slash + 1);
  if (!zqapi_ftp_plain_base_name(local)) {
    ZQAPI_FAILF("listed name is not a plain file name \"%s\"", remote.c_str());
    return false;
  }
  t_zqapi_uint64 size = 0;
  // An unknown size is allowed unless exact_size is set; a lost command connection ends the
  // download at once.
  const bool known = ftp_size(ftp, remote.c_str(), &size) == 1;
  if (!known) {
    zqapi_printf("Unknown size query [%03d]: \"\33[1;32m%s\33[0m\"\n", static_cast<int>(ftp->code), remote.c_str());
    size = 0;
    if (ftp->socket.command < 0) return false;
    if (options.exact_size) {
      ZQAPI_FAILF("size of \"%s\" unknown", remote.c_str());
      return false;
    }
  }
  const std::int64_t start = now_ms();
  if (ftp_open_stream(ftp, 0, with_argument("RETR", remote.c_str()).c_str(), false) != 1) {
    ZQAPI_FAILF("can not open stream [remote=\"%s\", code=%03d]", remote.c_str(), static_cast<int>(ftp->code));
    return false;
  }
  // 64-bit counts: a long is 32 bits on the box and files pass 4 GiB.
  zqapi_printf("Downloading \"\33[1;32m%s\33[0m\" to \"\33[1;34m%s\33[0m\" (\33[1;37m%llu\33[0m bytes)\n",
               remote.c_str(), local.c_str(), static_cast<unsigned long long>(size));
  // Written under a temporary name and renamed only once whole: a failed
  // download never costs the good copy already there.
  std::string temporary;
  const int fd = create_temporary(local, mode, temporary);
  if (!ZQAPI_CHECK(fd >= 0, "s_write_handle != ((__t_zqapi_int__)(-1))")) {
    ftp_close_stream(ftp);
    return false;
  }
  // written turns false on a local write failure, and cancelled on the process-wide break.
  bool written = true, cancelled = false;
  std::int64_t shown = 0;
  while (true) {
    const t_zqapi_ssize got = ftp_get_stream(ftp, buffer.data(), buffer.size(), def_corvex_break_slice_ms);
    if (got < 0) break;
    // The break is checked after every read, so even a read with data is dropped once it is set.
    if (corvex_get_global_break() != 0) {
      cancelled = true;
      break;
    }
    if (got == 0) continue;
    if (!ZQAPI_CHECK(write_all(fd, buffer.data(), static_cast<t_zqapi_size>(got)),
                     "s_write_bytes == ((__t_zqapi_ssize__)s_recv_bytes)")) {
      written = false;
      break;
    }
    const std::int64_t now = now_ms();
    // Progress is printed at most every 500 ms; shown starts at 0, so the first chunk prints at
    // once.
    if (now - shown >= 500) {
      shown = now;
      const ts_zqapi_ftp_progress p = zqapi_ftp_progress(ftp->transfer_bytes, now - ftp->transfer_start_ms, size);
      zqapi_printf("\r%10llu, %3lu.%02lu%sbps, ETA %02lu:%02lu", static_cast<unsigned long long>(ftp->transfer_bytes),
                   p.whole, p.hundredths, p.prefix, p.eta_minutes, p.eta_seconds);
      zqapi_puts(nullptr);
    }
  }
  if (shown != 0) zqapi_puts("\n");
  const t_zqapi_uint64 received = ftp->transfer_bytes;
  // Success needs a clean close of the transfer, every byte written and no cancel.
  bool ok = ftp_close_stream(ftp) == 1 && written && !cancelled;
  // With a known size, fewer bytes than that is a short download.
  if (ok && known && received < size) {
    ZQAPI_FAILF("short download (%llu of %llu bytes)", static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(size));
    ok = false;
  }
  // With exact_size the count must match exactly, so extra bytes fail too.
  if (ok && options.exact_size && received != size) {
    ZQAPI_FAILF("download longer than its size (%llu of %llu bytes)", static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(size));
    ok = false;
  }
  // The kept descriptor is opened before the name is published and checked
  // to be the inode just written; the writer is closed first, or the file
  // could not be run ("text file busy").
  int kept = -1;
  // The temporary file is reopened read-only and must have the device and inode of the file just
  // written before it can be kept.
  if (ok && options.keep) {
    kept = open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat written_info {}, kept_info {};
    if (kept < 0 || fstat(fd, &written_info) != 0 || fstat(kept, &kept_info) != 0 ||
        written_info.st_dev != kept_info.st_dev || written_info.st_ino != kept_info.st_ino) {
      ZQAPI_FAILF("can not keep \"%s\"", temporary.c_str());
      ok = false;
    }
  }
  // A failing close of the written file also fails the download.
  if (close(fd) != 0) ok = false;
  if (!ok && kept >= 0) {
    close(kept);
    kept = -1;
  }
  const std::int64_t elapsed = now_ms() - start;
  if (ok) {
    struct stat info {};
    // Only decides whether the result reads OVERWRITE or CREATE.
    const bool existed = lstat(local.c_str(), &info) == 0;
    // rename replaces any old file in one step, so the local name holds either the old file or the
    // new whole one.
    if (rename(temporary.c_str(), local.c_str()) == 0) {
      print_result(true, "OK", existed ? "OVERWRITE" : "CREATE", elapsed);
      // The kept descriptor replaces one from an earlier file, which is closed.
      if (kept >= 0) {
        if (options.kept_fd >= 0) close(options.kept_fd);
        options.kept_fd = kept;
        options.kept_name = local;
        options.kept_size = received;
      }
      return true;
    }
    ZQAPI_FAILF("can not rename \"%s\" to \"%s\" (%s)", temporary.c_str(), local.c_str(), std::strerror(errno));
    if (kept >= 0) close(kept);
  }
  // Every failure path removes the temporary file; any earlier file under the local name stays as
  // it was.
  unlink(temporary.c_str());
  print_result(false, cancelled ? "CANCEL" : "ERROR", "CLEAN", elapsed);
  return false;
}

}  // namespace

// Uses default options.
t_zqapi_int zqapi_ftp_simple_download(ts_zqapi_ftp *ftp, t_zqapi_int mode, const char *url) {
  ts_zqapi_ftp_download_options options;
  return zqapi_ftp_simple_download_ex(ftp, mode, url, &options);
}

t_zqapi_int zqapi_ftp_simple_download_ex(ts_zqapi_ftp *ftp, t_zqapi_int mode, const char *url,
                                         ts_zqapi_ftp_download_options *given) {
  // Any null argument returns 0 before the URL is opened.
  if (ftp == nullptr || url == nullptr || given == nullptr) return 0;
  ts_zqapi_ftp_download_options &options = *given;
  ts_zqapi_uri *uri = zqapi_open_uri(url);
  bool ok = ZQAPI_CHECK(uri != nullptr && uri->host != nullptr, "s_uri->host != __zqapi_null_string__") &&
            ZQAPI_CHECK(uri->path != nullptr, "s_uri->path != __zqapi_null_string__");
  std::string path = ok ? uri->path : "";
  // A user given in options makes the options supply both user and password, and the URL's own are
  // ignored.
  const bool apart = options.user != nullptr;
  const char *url_user = ok && !apart ? uri->user : nullptr;
  const char *url_password = ok && !apart ? uri->password : nullptr;
  const std::string user = apart ? options.user : url_user != nullptr ? url_user : "";
  std::string password = apart ? (options.password != nullptr ? options.password : "")
                               : (url_password != nullptr ? url_password : "");
  const bool has_user = apart || url_user != nullptr;
  // A password given as empty still counts as given, so the prompt is skipped.
  const bool has_password = apart ? options.password != nullptr : url_password != nullptr;
  // The URI is closed before connecting; ftp_connect opens the URL again on its own.
  zqapi_close_uri(uri);
  if (!ok) return 0;
  if (ftp_connect(ftp, url, 21) != 1) {
    ZQAPI_FAIL("can not connect");
    return 0;
  }
  if (ftp_login(ftp, has_user ? user.c_str() : nullptr, has_password ? password.c_str() : nullptr) != 1) {
    explicit_bzero(password.data(), password.size());
    ZQAPI_FAIL("can not login");
    ftp_disconnect(ftp);
    return 0;
  }
  explicit_bzero(password.data(), password.size());
  if (ftp_type(ftp, "I") != 1) {
    ZQAPI_FAIL("can not request binary mode");
    ftp_disconnect(ftp);
    return 0;
  }
  // A leading slash is dropped. When the path has a folder part and both PWD and CWD succeed, only
  // the last component is listed; otherwise the whole path is.
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  std::string name = path;
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && ftp_pwd(ftp, nullptr) == 1 &&
      ftp_cwd(ftp, path.substr(0, slash).c_str()) == 1)
    name = path.substr(slash + 1);
  std::string names;
  // NLST on that name: a plain file lists as itself, so every listed name is downloaded in turn.
  if (ftp->socket.command < 0 || ftp_nlist(ftp, name.c_str(), &names) != 1 || names.empty()) {
    ZQAPI_FAIL("can not list");
    ftp_disconnect(ftp);
    return 0;
  }
  // One buffer for all files, data_buffer_size bytes or the default when that is 0.
  std::vector<unsigned char> buffer(ftp->data_buffer_size > 0 ? ftp->data_buffer_size : def_zqapi_ftp_data_buffer_size);
  t_zqapi_size tried = 0;
  bool all = true;
  // Stops early on a lost command connection or the process-wide break; otherwise every listed
  // name is tried.
  for (t_zqapi_size pos = 0; pos < names.size() && ftp->socket.command >= 0 && corvex_get_global_break() == 0;) {
    const auto end = names.find('\0', pos);
    const std::string remote = names.substr(pos, end - pos);
    pos = end + 1;
    ++tried;
    if (!download_one(ftp, mode, remote, buffer, options)) all = false;
  }
  if (ftp->socket.command >= 0) ftp_quit(ftp);
  ftp_disconnect(ftp);
  // 1 only when at least one file was tried, every one arrived and no break was set.
  return tried > 0 && all && corvex_get_global_break() == 0 ? 1 : 0;
}

namespace {
// Gives the function table a member with the table's signature.
t_zqapi_int ftp_simple_download_op(ts_zqapi_ftp *ftp, t_zqapi_int mode, const char *url) {
  return zqapi_ftp_simple_download(ftp, mode, url);
}
}  // namespace

// Starts in active mode with fallback on and burst on, using the default time-outs and no open
// sockets.
ts_zqapi_ftp *zqapi_open_ftp() {
  auto *ftp = new ts_zqapi_ftp{};
  ftp->transfer_mode = def_zqapi_ftp_active_mode;
  ftp->auto_transfer = 1;
  // -1 means no fixed port: active mode binds port 0 and passive mode uses the server's port.
  ftp->data_port = -1;
  ftp->burst = 1;
  ftp->data_buffer_size = def_zqapi_ftp_data_buffer_size;
  ftp->timeouts = g_zqapi_ftp_default_timeouts;
  ftp->socket.command = ftp->socket.listen = ftp->socket.data = -1;
  ftp->family = AF_INET;
  // Each member points at the matching file-local function, so callers reach the client only
  // through this table.
  ftp->connect = ftp_connect;
  ftp->disconnect = ftp_disconnect;
  ftp->login = ftp_login;
  ftp->user = ftp_user;
  ftp->password = ftp_password;
  ftp->type = ftp_type;
  ftp->pwd = ftp_pwd;
  ftp->cwd = ftp_cwd;
  ftp->size = ftp_size;
  ftp->restart = ftp_restart;
  ftp->system = ftp_system;
  ftp->noop = ftp_noop;
  ftp->quit = ftp_quit;
  ftp->remove = ftp_remove;
  ftp->rename_from = ftp_rename_from;
  ftp->rename_to = ftp_rename_to;
  ftp->nlist = ftp_nlist;
  ftp->list = ftp_list;
  ftp->open_stream = ftp_open_stream;
  ftp->get_stream = ftp_get_stream;
  ftp->put_stream = ftp_put_stream;
  ftp->close_stream = ftp_close_stream;
  ftp->command = ftp_command;
  ftp->get_command = ftp_get_command;
  ftp->disconnect_data = ftp_disconnect_data;
  ftp->simple_download = ftp_simple_download_op;
  return ftp;
}

// Disconnects first and returns nullptr, so a caller can clear its pointer in the same statement.
ts_zqapi_ftp *zqapi_close_ftp(ts_zqapi_ftp *ftp) {
  if (ftp == nullptr) return nullptr;
  ftp_disconnect(ftp);
  delete ftp;
  return nullptr;
}
