/*
 * Parses URI text into an allocated ts_oru_uri record, builds authority and URI text back from
 * parts, and percent-encodes and decodes bytes. Parsing slices the text with string_view: the
 * scheme up to "://", the authority up to the first "/", "?" or "#", the user information before
 * the last "@", then host and port, and finally fragment, query and path from the tail. The record
 * is allocated only after every check passes, and then each present part is copied into it.
 * make_authority and compose_uri build text and run it back through the parser, handing it out
 * only when it reads back as the same parts.
 */
#include "oru/uri.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "oru/heap.h"

namespace {

// SIZE_MAX widened to 64 bits, so that sizes passed as uint64 can be checked against what the
// allocator can take.
constexpr std::uint64_t def_size_max = SIZE_MAX;

void set_reason(int *reason, int value) {
  if (reason != nullptr) *reason = value;
}

bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Called only on characters is_hex accepted, so anything that is neither a digit nor A-F is taken
// as a-f.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

bool is_scheme_char(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.' || c == '@'; }

// Characters that never belong in a host name; they would end up in resolver
// calls and console messages.
bool is_host_char(unsigned char c) {
  if (is_control(c) || c == ' ') return false;
  // strchr also matches the terminator, but c == 0 is a control character and was already rejected
  // above, so only the listed characters give non-null here.
  return std::strchr("<>\"\\^`{|}[]", c) == nullptr;
}

bool is_unreserved(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// address ["%" zone]: address of hex digits, ":" and "." with at least one
// ":"; the zone (interface name or index) is kept for the resolver.
bool is_ipv6_text(std::string_view text) {
  std::size_t percent = text.find('%');
  std::string_view address = text.substr(0, percent);
  if (address.empty() || address.find(':') == std::string_view::npos) return false;
  for (unsigned char c : address) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  if (percent == std::string_view::npos) return true;
  std::string_view zone = text.substr(percent + 1);
  // A "%" with nothing after it is refused.
  if (zone.empty()) return false;
  for (unsigned char c : zone) {
    if (!is_host_char(c)) return false;
  }
  return true;
}

bool all_host_chars(std::string_view text) {
  for (unsigned char c : text) {
    if (!is_host_char(c)) return false;
  }
  return true;
}

// Digits only; the value is capped while reading so that a long run of
// digits cannot wrap into a plausible port.
bool read_port(std::string_view text, int *port) {
  std::uint32_t value = 0;
  for (unsigned char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check runs after each digit, so "65536" fails at its last digit; the value never passes
    // 655359 (65535 * 10 + 9) before the test, so it cannot wrap.
    if (value > 65535) return false;
  }
  *port = static_cast<int>(value);
  return true;
}

char *copy_view(std::string_view text) {
  auto *out = static_cast<char *>(oru_xapi_alloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  return out;
}

void free_text(char *text) {
  if (text != nullptr) oru_xapi_free(text);
}

// One part of a record to copy; absent parts stay null.
struct part {
  // Points into the record being filled.
  char **field;
  std::string_view text;
  bool present;
};

bool same_text(const char *a, const char *b) {
  // Two nulls compare equal; null and any text do not.
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// is_ipv6 follows from the host, and a hand-made record may give its port as
// a number only, so those are compared through what the text reads back as.
bool same_record(const ts_oru_uri *got, const ts_oru_uri *wanted) {
  // A null port_text in wanted accepts whatever port text the parse produced, and any negative
  // wanted port compares as -1, the parser's value for no port.
  return same_text(got->scheme, wanted->scheme) && same_text(got->user, wanted->user) &&
         same_text(got->password, wanted->password) && same_text(got->host, wanted->host) &&
         (wanted->port_text == nullptr || same_text(got->port_text, wanted->port_text)) &&
         got->port == (wanted->port < 0 ? -1 : wanted->port) && same_text(got->path, wanted->path) &&
         same_text(got->query, wanted->query) && same_text(got->fragment, wanted->fragment);
}

// Any colon counts as IPv6, including a zone form such as "fe80::1%eth0".
bool needs_brackets(const char *host) { return std::strchr(host, ':') != nullptr; }

// An IPv6 host goes in brackets so its colons are not read as a port.
void append_host(std::string &text, const char *host) {
  if (needs_brackets(host)) text += '[';
  text += host;
  if (needs_brackets(host)) text += ']';
}

}  // namespace

ts_oru_uri *oru_iapi_parse_uri(const char *text, int *reason) {
  set_reason(reason, def_oru_iapi_ok);
  if (text == nullptr) {
    set_reason(reason, def_oru_iapi_error_null);
    return nullptr;
  }
  const std::string_view whole(text);
  // Any control character, including tab and newline, refuses the whole text before any part is
  // split off.
  for (unsigned char c : whole) {
    if (is_control(c)) {
      set_reason(reason, def_oru_iapi_error_character);
      return nullptr;
    }
  }

  // A scheme only counts with its "://", so "host:80" stays a host and a port.
  std::string_view scheme;
  bool has_scheme = false;
  std::size_t at = 0;
  if (!whole.empty() && is_alpha(static_cast<unsigned char>(whole[0]))) {
    std::size_t end = 1;
    while (end < whole.size() && is_scheme_char(static_cast<unsigned char>(whole[end]))) ++end;
    if (whole.substr(end, 3) == "://") {
      scheme = whole.substr(0, end);
      has_scheme = true;
      at = end + 3;
    }
  }

  std::string_view rest = whole.substr(at);
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // Without a delimiter the tail is empty, so the record has no path, query or fragment.
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  std::string_view user, password;
  bool has_user = false, has_password = false;
  // The last "@" splits, so "a@b@host" gives the user information "a@b" and the host "host"; the
  // first ':' inside that information starts the password.
  std::size_t user_end = authority.rfind('@');
  if (user_end != std::string_view::npos) {
    std::string_view info = authority.substr(0, user_end);
    authority.remove_prefix(user_end + 1);
    has_user = true;
    std::size_t colon = info.find(':');
    user = info.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_password = true;
      password = info.substr(colon + 1);
    }
  }

  std::string_view host, port_text;
  bool has_port = false;
  int is_ipv6 = 0;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      set_reason(reason, def_oru_iapi_error_bracket);
      return nullptr;
    }
    // Example: "[fe80::1%eth0]:830" gives the host "fe80::1%eth0" and the port text "830".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    // Only ":port" may follow the closing bracket.
    if (!after.empty()) {
      if (after.front() != ':') {
        set_reason(reason, def_oru_iapi_error_bracket);
        return nullptr;
      }
      has_port = true;
      port_text = after.substr(1);
    }
    if (!is_ipv6_text(host)) {
      set_reason(reason, def_oru_iapi_error_host);
      return nullptr;
    }
    is_ipv6 = 1;
  } else {
    // A bracket that does not open the authority makes the host ambiguous, so it is refused.
    if (authority.find_first_of("[]") != std::string_view::npos) {
      set_reason(reason, def_oru_iapi_error_bracket);
      return nullptr;
    }
    std::size_t colon = authority.find(':');
    // With two or more colons, no single colon can be told apart as a port separator.
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) {
      // Two or more colons without brackets: a bare IPv6 address, no port.
      host = authority;
      if (!is_ipv6_text(host)) {
        set_reason(reason, def_oru_iapi_error_host);
        return nullptr;
      }
      is_ipv6 = 1;
    } else {
      // With no colon, substr(0, npos) takes the whole authority as the host.
      host = authority.substr(0, colon);
      if (colon != std::string_view::npos) {
        has_port = true;
        port_text = authority.substr(colon + 1);
      }
      if (!all_host_chars(host)) {
        set_reason(reason, def_oru_iapi_error_host);
        return nullptr;
      }
    }
  }
  int port = -1;
  // A ':' followed by nothing keeps the port at -1, and no port_text is stored for it below.
  if (has_port && !port_text.empty()) {
    if (!read_port(port_text, &port)) {
      set_reason(reason, def_oru_iapi_error_port);
      return nullptr;
    }
  }

  std::string_view path, query, fragment;
  bool has_path = false, has_query = false, has_fragment = false;
  // The fragment is split off first, so a "?" after "#" stays in the fragment: "/p#a?b" gives the
  // fragment "a?b" and no query.
  std::size_t hash = tail.find('#');
  if (hash != std::string_view::npos) {
    has_fragment = true;
    fragment = tail.substr(hash + 1);
    tail = tail.substr(0, hash);
  }
  std::size_t question = tail.find('?');
  if (question != std::string_view::npos) {
    has_query = true;
    query = tail.substr(question + 1);
    tail = tail.substr(0, question);
  }
  if (!tail.empty()) {
    has_path = true;
    path = tail;
  }

  // calloc leaves every absent part null, which oru_iapi_free_uri and the composers rely on.
  auto *uri = static_cast<ts_oru_uri *>(oru_xapi_calloc(1, sizeof(ts_oru_uri)));
  if (uri == nullptr) {
    set_reason(reason, def_oru_iapi_error_memory);
    return nullptr;
  }
  uri->port = port;
  uri->is_ipv6 = is_ipv6;
  // The host is always copied, even when empty, so a parsed record never has a null host.
  const part parts[] = {
      {&uri->scheme, scheme, has_scheme},
      {&uri->user, user, has_user},
      {&uri->password, password, has_password},
      {&uri->host, host, true},
      {&uri->port_text, port_text, has_port && !port_text.empty()},
      {&uri->path, path, has_path},
      {&uri->query, query, has_query},
      {&uri->fragment, fragment, has_fragment},
  };
  for (const part &p : parts) {
    if (!p.present) continue;
    *p.field = copy_view(p.text);
    if (*p.field == nullptr) {
      set_reason(reason, def_oru_iapi_error_memory);
      // Frees the parts copied so far; the rest are still null from calloc.
      return oru_iapi_free_uri(uri);
    }
  }
  return uri;
}

ts_oru_uri *oru_iapi_free_uri(ts_oru_uri *uri) {
  if (uri == nullptr) return nullptr;
  for (char *field :
       {uri->scheme, uri->user, uri->password, uri->host, uri->port_text, uri->path, uri->query, uri->fragment})
    free_text(field);
  oru_xapi_free(uri);
  return nullptr;
}

char *oru_iapi_make_authority(const char *host, int port, int *reason) {
  set_reason(reason, def_oru_iapi_ok);
  if (host == nullptr) {
    set_reason(reason, def_oru_iapi_error_null);
    return nullptr;
  }
  // Only the upper bound is checked; a negative port means none, so no ':' is added.
  if (port > 65535) {
    set_reason(reason, def_oru_iapi_error_port);
    return nullptr;
  }
  std::string text;
  append_host(text, host);
  if (port >= 0) {
    text += ':';
    text += std::to_string(port);
  }
  // Accepted only when it reads back as exactly this host and port: a host
  // holding "@", "/", "?", "#" or brackets would otherwise change meaning.
  int why = def_oru_iapi_ok;
  ts_oru_uri *check = oru_iapi_parse_uri(text.c_str(), &why);
  // Compared with the caller's own host, so a host that parses but splits differently is refused:
  // "a@b" reads back as user "a" and host "b".
  bool same = check != nullptr && check->scheme == nullptr && check->user == nullptr &&
              std::strcmp(check->host, host) == 0 && check->port == (port < 0 ? -1 : port) &&
              check->path == nullptr && check->query == nullptr && check->fragment == nullptr;
  oru_iapi_free_uri(check);
  if (!same) {
    // A port error on read-back can only come from text the host brought in, so it is reported as
    // a host fault, like a plain mismatch; other parse reasons pass through unchanged.
    set_reason(reason, why == def_oru_iapi_ok || why == def_oru_iapi_error_port ? def_oru_iapi_error_host : why);
    return nullptr;
  }
  char *out = copy_view(text);
  if (out == nullptr) set_reason(reason, def_oru_iapi_error_memory);
  return out;
}

char *oru_iapi_compose_uri(const ts_oru_uri *uri, int *reason) {
  set_reason(reason, def_oru_iapi_ok);
  if (uri == nullptr) {
    set_reason(reason, def_oru_iapi_error_null);
    return nullptr;
  }
  std::string text;
  if (uri->scheme != nullptr) text += std::string(uri->scheme) + "://";
  if (uri->user != nullptr) {
    text += uri->user;
    if (uri->password != nullptr) text += std::string(":") + uri->password;
    text += '@';
  } else if (uri->password != nullptr) {
    set_reason(reason, def_oru_iapi_error_compose);
    return nullptr;
  }
  // A null host composes as empty text.
  const char *host = uri->host != nullptr ? uri->host : "";
  append_host(text, host);
  // Given port text takes precedence over the number; same_record later requires the two to agree,
  // so port_text "80" with port 81 fails.
  if (uri->port_text != nullptr) {
    text += std::string(":") + uri->port_text;
  } else if (uri->port >= 0) {
    text += ':';
    text += std::to_string(uri->port);
  }
  // The path is written as it stands; a path without a leading "/" merges into the host, so host
  // "h" with path "x" reads back as host "hx" and fails.
  if (uri->path != nullptr) text += uri->path;
  if (uri->query != nullptr) text += std::string("?") + uri->query;
  if (uri->fragment != nullptr) text += std::string("#") + uri->fragment;
  // Handed out only when it reads back as the same record.
  ts_oru_uri *check = oru_iapi_parse_uri(text.c_str());
  // The copy carries the defaulted host, so a null host compares as the empty host the parser
  // always produces.
  ts_oru_uri wanted = *uri;
  wanted.host = const_cast<char *>(host);
  bool same = check != nullptr && same_record(check, &wanted);
  oru_iapi_free_uri(check);
  if (!same) {
    set_reason(reason, def_oru_iapi_error_compose);
    return nullptr;
  }
  char *out = copy_view(text);
  if (out == nullptr) set_reason(reason, def_oru_iapi_error_memory);
  return out;
}

char *oru_iapi_percent_encode(const void *data, std::uint64_t size, const char *safe, std::uint64_t *encoded_size,
                              int *reason) {
  set_reason(reason, def_oru_iapi_ok);
  if (encoded_size != nullptr) *encoded_size = 0;
  if (data == nullptr && size > 0) {
    set_reason(reason, def_oru_iapi_error_null);
    return nullptr;
  }
  // size must stay below SIZE_MAX so that the terminator's byte still fits.
  if (size >= def_size_max) {
    set_reason(reason, def_oru_iapi_error_size);
    return nullptr;
  }
  // Marks the bytes that are kept as they are: the unreserved set plus printable ASCII from safe.
  // '%' can never be made safe, so every '%' in the output starts an escape.
  bool keep[256] = {};
  for (int c = 0; c < 256; ++c) keep[c] = is_unreserved(static_cast<unsigned char>(c));
  if (safe != nullptr) {
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(safe); *s != 0; ++s) {
      if (*s >= 0x20 && *s <= 0x7E && *s != '%') keep[*s] = true;
    }
  }
  const auto *in = static_cast<const unsigned char *>(data);
  std::uint64_t escaped = 0;
  for (std::uint64_t i = 0; i < size; ++i) escaped += keep[in[i]] ? 0 : 1;
  // size + 2 * escaped + 1 must fit; escaped <= size < def_size_max.
  if (escaped > (def_size_max - 1 - size) / 2) {
    set_reason(reason, def_oru_iapi_error_size);
    return nullptr;
  }
  const std::uint64_t length = size + 2 * escaped;
  // The check above bounds length + 1 by SIZE_MAX, so the cast to size_t keeps its value.
  auto *out = static_cast<char *>(oru_xapi_alloc(static_cast<std::size_t>(length + 1)));
  if (out == nullptr) {
    set_reason(reason, def_oru_iapi_error_memory);
    return nullptr;
  }
  // Upper-case digits, high nibble first: byte 0xE9 becomes "%E9" and a space becomes "%20".
  static const char digits[] = "0123456789ABCDEF";
  char *o = out;
  for (std::uint64_t i = 0; i < size; ++i) {
    unsigned char c = in[i];
    if (keep[c]) {
      *o++ = static_cast<char>(c);
    } else {
      // Same text as "%%%02X".
      *o++ = '%';
      *o++ = digits[c >> 4];
      *o++ = digits[c & 15];
    }
  }
  *o = 0;
  if (encoded_size != nullptr) *encoded_size = length;
  return out;
}

char *oru_iapi_percent_encode_text(const char *text, const char *safe, int *reason) {
  if (text == nullptr) {
    set_reason(reason, def_oru_iapi_error_null);
    return nullptr;
  }
  // strlen excludes the terminator, so the terminator is never encoded.
  return oru_iapi_percent_encode(text, std::strlen(text), safe, nullptr, reason);
}

void *oru_iapi_percent_decode_bytes(const char *text, std::uint64_t size, std::uint64_t *decoded_size,
                                    int *reason) {
  set_reason(reason, def_oru_iapi_ok);
  if (decoded_size != nullptr) *decoded_size = 0;
  if (text == nullptr) {
    set_reason(reason, def_oru_iapi_error_null);
    return nullptr;
  }
  if (size >= def_size_max) {
    set_reason(reason, def_oru_iapi_error_size);
    return nullptr;
  }
  const auto *in = reinterpret_cast<const unsigned char *>(text);
  // Checked whole before anything is allocated.
  for (std::uint64_t i = 0; i < size; ++i) {
    if (in[i] != '%') continue;
    // size - i < 3 means fewer than two bytes follow the '%': "ab%4" fails and "ab%41" passes.
    if (size - i < 3 || !is_hex(in[i + 1]) || !is_hex(in[i + 2])) {
      set_reason(reason, def_oru_iapi_error_escape);
      return nullptr;
    }
    // Skips the escape's two digits so that they are not examined again.
    i += 2;
  }
  // The output never grows: each escape shrinks from three bytes to one, so size + 1 bytes always
  // hold the result and its terminator.
  auto *out = static_cast<unsigned char *>(oru_xapi_alloc(static_cast<std::size_t>(size + 1)));
  if (out == nullptr) {
    set_reason(reason, def_oru_iapi_error_memory);
    return nullptr;
  }
  std::uint64_t length = 0;
  for (std::uint64_t i = 0; i < size; ++i) {
    if (in[i] == '%') {
      out[length++] = static_cast<unsigned char>(hex_value(in[i + 1]) << 4 | hex_value(in[i + 2]));
      i += 2;
    } else {
      out[length++] = in[i];
    }
  }
  // A terminator is added even though the result is bytes, so text callers can use it directly.
  out[length] = 0;
  if (decoded_size != nullptr) *decoded_size = length;
  return out;
}

char *oru_iapi_percent_decode(const char *text, std::uint64_t *decoded_size, int *reason) {
  if (decoded_size != nullptr) *decoded_size = 0;
  if (text == nullptr) {
    set_reason(reason, def_oru_iapi_error_null);
    return nullptr;
  }
  std::uint64_t length = 0;
  // The length goes to a local first, so *decoded_size stays 0 when the NUL check below refuses
  // input such as "a%00b".
  auto *out = static_cast<char *>(oru_iapi_percent_decode_bytes(text, std::strlen(text), &length, reason));
  if (out == nullptr) return nullptr;
  // A C string cannot carry the NUL: refuse rather than hand back a shorter
  // string that a caller would take for the whole.
  if (std::memchr(out, 0, static_cast<std::size_t>(length)) != nullptr) {
    oru_xapi_free(out);
    set_reason(reason, def_oru_iapi_error_nul);
    return nullptr;
  }
  if (decoded_size != nullptr) *decoded_size = length;
  return out;
}
