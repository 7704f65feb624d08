/*
 * Splits a stream URL into malloc'd fields of a ts_zqapi_uri, which zqapi_close_uri frees, and
 * answers option and port queries on it. zqapi_open_uri cuts the text at "://", then at the first
 * '/' after that, then splits the authority at a port colon and at the last '@'. The query after
 * '?' becomes a linked list of key/value options in text order. Each field is its own
 * NUL-terminated copy, so the input string need not outlive the result.
 */
#include "source.zqapi/uri.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Copies the view into a fresh NUL-terminated heap string, since a view need not end in NUL; null
// only when malloc fails.
char *dup_view(std::string_view text) {
  char *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// An empty view gives null rather than an empty string, so an absent part and an empty part both
// read as null.
char *dup_or_null(std::string_view text) { return text.empty() ? nullptr : dup_view(text); }

// Leading space and tab are dropped; at the end CR and LF go too, so a trailing line break does
// not stick to the last option.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// True for a non-empty run of digits and signs; any other character means the colon was not a port
// separator, as in "user:pass@" or an IPv6 literal.
bool is_port_run(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-')) return false;
  }
  return true;
}

// strtol-like reading with the value clamped, so an absurd port cannot wrap
// into a plausible one.
t_zqapi_int64 read_port(std::string_view text) {
  std::size_t at = 0;
  bool negative = false;
  // Only one leading sign is read, and digits stop at the first non-digit, so "1-2" reads as 1.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  t_zqapi_int64 value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    // The cap keeps the value within t_zqapi_int, so the cast in zqapi_open_uri cannot overflow;
    // "99999999999" reads as 2147483647.
    if (value > 0x7fffffffLL) value = 0x7fffffffLL;
  }
  return negative ? -value : value;
}

// Appends one option per comma-separated item, keeping text order through the tail pointer; empty
// items, as in "a,,b", are skipped. False only when an allocation fails.
bool add_options(ts_zqapi_uri *uri, std::string_view text) {
  ts_zqapi_uri_option **tail = &uri->option_head;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      auto *option = static_cast<ts_zqapi_uri_option *>(std::calloc(1, sizeof(ts_zqapi_uri_option)));
      if (option == nullptr) return false;
      *tail = option;
      tail = &option->next;
      option->item = dup_view(item);
      std::size_t equal = item.find('=');
      // For "x=1" the key is "x" and the value "1"; for "y" the value stays null; for "=v" the key
      // is null, so that option never matches in zqapi_get_uri_option.
      option->key = dup_or_null(trim(item.substr(0, equal)));
      if (equal != std::string_view::npos) option->value = dup_or_null(trim(item.substr(equal + 1)));
      if (option->item == nullptr) return false;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

ts_zqapi_uri *zqapi_open_uri(const char *text) {
  if (text == nullptr) return nullptr;
  auto *uri = static_cast<ts_zqapi_uri *>(std::calloc(1, sizeof(ts_zqapi_uri)));
  if (uri == nullptr) return nullptr;
  std::string_view whole(text);
  uri->uri = dup_view(whole);
  bool ok = uri->uri != nullptr;

  std::string_view rest = whole;
  // Without "://" the scheme, type and sub_type stay null and the whole text is the rest.
  std::size_t sep = whole.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = whole.substr(0, sep);
    rest = whole.substr(sep + 3);
    uri->scheme = dup_view(scheme);
    std::size_t at = scheme.find('@');
    uri->type = dup_view(scheme.substr(0, at));
    if (at != std::string_view::npos) uri->sub_type = dup_view(scheme.substr(at + 1));
    ok = ok && uri->scheme != nullptr && uri->type != nullptr;
  }
  // alt_path is everything after "://", host and query included.
  uri->alt_path = dup_view(rest);
  ok = ok && uri->alt_path != nullptr;

  std::string_view authority = rest;
  std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    uri->path = dup_view(path);
    std::size_t question = path.find('?');
    uri->plain_path = dup_view(path.substr(0, question));
    ok = ok && uri->path != nullptr && uri->plain_path != nullptr;
    if (ok && question != std::string_view::npos) ok = add_options(uri, path.substr(question + 1));
    authority = rest.substr(0, slash);
  }

  // The first colon whose remainder is all digits and signs marks the port. For "u:p@[::1]:8080"
  // the colon after "u" and the two inside the brackets fail the test, and the one before "8080"
  // is taken, leaving "u:p@[::1]".
  for (std::size_t colon = authority.find(':'); colon != std::string_view::npos;
       colon = authority.find(':', colon + 1)) {
    std::string_view port = authority.substr(colon + 1);
    if (is_port_run(port)) {
      uri->port_text = dup_view(port);
      t_zqapi_int64 value = read_port(port);
      // read_port has already capped the magnitude, so the cast fits; a negative port is stored as
      // 0.
      uri->port = value < 0 ? 0 : static_cast<t_zqapi_int>(value);
      authority = authority.substr(0, colon);
      break;
    }
  }

  // The last '@' splits the user info from the host, so an '@' inside the password stays in the
  // user info; "u:p" gives user "u" and password "p".
  std::size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    host = authority.substr(at + 1);
    std::size_t colon = info.find(':');
    uri->user = dup_or_null(info.substr(0, colon));
    if (colon != std::string_view::npos) uri->password = dup_or_null(info.substr(colon + 1));
  }
  // Brackets are stripped from an IPv6 literal, so "[::1]" stores the host "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    uri->host = dup_view(host.substr(1, host.size() - 2));
    ok = ok && uri->host != nullptr;
  } else {
    uri->host = dup_or_null(host);
  }
  // Any failed copy frees everything already copied and yields null.
  if (!ok) return zqapi_close_uri(uri);
  return uri;
}

// Fields that were never set are null from calloc, and free ignores null. Always returns null.
ts_zqapi_uri *zqapi_close_uri(ts_zqapi_uri *uri) {
  if (uri == nullptr) return nullptr;
  for (ts_zqapi_uri_option *option = uri->option_head; option != nullptr;) {
    ts_zqapi_uri_option *next = option->next;
    std::free(option->item);
    std::free(option->key);
    std::free(option->value);
    std::free(option);
    option = next;
  }
  for (char *field : {uri->uri, uri->scheme, uri->user, uri->password, uri->host, uri->port_text, uri->path,
                      uri->type, uri->sub_type, uri->alt_path, uri->plain_path})
    std::free(field);
  std::free(uri);
  return nullptr;
}

// Walks the whole list without stopping, so the last matching key wins; found is 1 even when that
// option has no value.
const char *zqapi_get_uri_option(const ts_zqapi_uri *uri, const char *key, t_zqapi_int *found) {
  const char *value = nullptr;
  if (found != nullptr) *found = 0;
  if (uri == nullptr || key == nullptr) return nullptr;
  for (const ts_zqapi_uri_option *option = uri->option_head; option != nullptr; option = option->next) {
    if (option->key != nullptr && strcasecmp(option->key, key) == 0) {
      value = option->value;
      if (found != nullptr) *found = 1;
    }
  }
  return value;
}

t_zqapi_int64 zqapi_get_uri_port64(const ts_zqapi_uri *uri) {
  if (uri == nullptr || uri->port_text == nullptr) return -1;
  t_zqapi_int64 value = read_port(uri->port_text);
  // Anything above 65535 is reported as 65536, one past the port range; negative port text gives a
  // negative value.
  return value > 65535 ? 65536 : value;
}
