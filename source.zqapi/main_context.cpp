/*
 * Keeps a singly linked registry of applets for a multi-call binary and dispatches to them.
 * zqapi_add_main_context appends an entry holding heap copies of its strings.
 * zqapi_search_main_context walks the list with zqapi_compare_main_context, which matches the last
 * path component of a program name against an entry's name, optionally with its prefix and suffix,
 * ignoring case. zqapi_run_main_context calls the matching entry's main, or prints the usage
 * listing of visible names followed by the build information. zqapi_free_main_context releases
 * each entry and its strings.
 */
#include "source.zqapi/main_context.h"

#include <linux/version.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "build_info.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"

// Shared list head. It may start null, because adding to a null head returns the new entry as the
// head.
ts_zqapi_main_context *g_zqapi_box = nullptr;

namespace {

char *copy_or_null(const char *text) { return text != nullptr ? strdup(text) : nullptr; }

// True when component is exactly a, b and c joined in that order, ignoring case, with a null part
// counting as empty. For component "ZQls" with a = "zq" and b = "ls", the lengths 2 + 2 match 4,
// then "ZQ" matches at offset 0 and "ls" at offset 2.
bool equals_ignoring_case(const char *component, const char *a, const char *b, const char *c) {
  const std::size_t la = a != nullptr ? std::strlen(a) : 0;
  const std::size_t lb = b != nullptr ? std::strlen(b) : 0;
  const std::size_t lc = c != nullptr ? std::strlen(c) : 0;
  // Checking the total length first makes each strncasecmp below cover exactly its own part, so
  // "zqlsx" cannot match "zq" + "ls".
  if (std::strlen(component) != la + lb + lc) return false;
  return strncasecmp(component, a != nullptr ? a : "", la) == 0 &&
         strncasecmp(component + la, b != nullptr ? b : "", lb) == 0 &&
         strncasecmp(component + la + lb, c != nullptr ? c : "", lc) == 0;
}

}  // namespace

ts_zqapi_main_context *zqapi_add_main_context(ts_zqapi_main_context *head, t_zqapi_uint flags, t_zqapi_main main,
                                              const char *name, const char *prefix, const char *suffix,
                                              const char *install_path) {
  auto *entry = static_cast<ts_zqapi_main_context *>(std::calloc(1, sizeof(ts_zqapi_main_context)));
  if (entry == nullptr) {
    // On allocation failure the list comes back unchanged, so the caller's head stays valid.
    ZQAPI_FAIL("s_new != ((struct ts_zqapi_main_context *)0)");
    return head;
  }
  entry->flags = flags;
  entry->main = main;
  entry->prefix = copy_or_null(prefix);
  if (prefix != nullptr && entry->prefix == nullptr) ZQAPI_FAIL("s_new->prefix != __zqapi_null_string__");
  entry->suffix = copy_or_null(suffix);
  if (suffix != nullptr && entry->suffix == nullptr) ZQAPI_FAIL("s_new->suffix != __zqapi_null_string__");
  entry->name = copy_or_null(name);
  if (name != nullptr && entry->name == nullptr) ZQAPI_FAIL("s_new->name != __zqapi_null_string__");
  entry->install_path = copy_or_null(install_path);
  if (install_path != nullptr && entry->install_path == nullptr) {
    ZQAPI_FAIL("s_new->install_path != __zqapi_null_string__");
  }
  // With no list yet the entry becomes the head; otherwise it goes at the tail. Entries therefore
  // keep the order they were added in, which is the order search tries them.
  if (head == nullptr) return entry;
  ts_zqapi_main_context *tail = head;
  while (tail->next != nullptr) tail = tail->next;
  tail->next = entry;
  return head;
}

// Returns 1 on a match and 0 otherwise, including for a null entry, a null entry name or a null
// program name.
t_zqapi_int zqapi_compare_main_context(const ts_zqapi_main_context *entry, const char *program_name) {
  if (entry == nullptr || entry->name == nullptr || program_name == nullptr) return 0;
  const char *component = program_name;
  // Keeps only the text after the last '/' or '\\', so "/usr/bin/zqls" is compared as "zqls".
  for (const char *p = program_name; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') component = p + 1;
  }
  // Tries the bare name, then prefix + name, then name + suffix, then all three. With prefix "zq"
  // and name "ls", both "ls" and "zqls" match.
  if (equals_ignoring_case(component, entry->name, nullptr, nullptr)) return 1;
  if (entry->prefix != nullptr && equals_ignoring_case(component, entry->prefix, entry->name, nullptr)) return 1;
  if (entry->suffix != nullptr && equals_ignoring_case(component, entry->name, entry->suffix, nullptr)) return 1;
  if (entry->prefix != nullptr && entry->suffix != nullptr &&
      equals_ignoring_case(component, entry->prefix, entry->name, entry->suffix)) {
    return 1;
  }
  return 0;
}

ts_zqapi_main_context *zqapi_search_main_context(ts_zqapi_main_context *head, const char *program_name) {
  if (program_name == nullptr) return head;
  // The first match in list order wins, so a duplicate name later in the list is never reached.
  for (ts_zqapi_main_context *entry = head; entry != nullptr; entry = entry->next) {
    if (zqapi_compare_main_context(entry, program_name) == 1) return entry;
  }
  return nullptr;
}

void zqapi_print_main_context(const ts_zqapi_main_context *head) {
  unsigned long column = 0;
  for (const ts_zqapi_main_context *entry = head; entry != nullptr; entry = entry->next) {
    if ((entry->flags & def_zqapi_main_context_hidden) != 0 || entry->name == nullptr) continue;
    if (entry != head) {
      zqapi_puts(", ");
      column += 2;
    }
    // Each name is indented by four spaces, and the line wraps once the running column passes 69.
    // Only the name's characters are counted, so the colour escape codes take no column.
    if (column > 69) {
      zqapi_puts("\n    ");
      column = 4;
    } else if (column == 0) {
      zqapi_puts("    ");
      column = 4;
    }
    zqapi_printf("\033[1;33m%s\033[0m", entry->name);
    column += std::strlen(entry->name);
  }
}

std::string zqapi_format_build_information(const char *architecture, const char *compiler,
                                           t_zqapi_uint compiler_code, const char *libc, t_zqapi_uint libc_code,
                                           t_zqapi_uint kernel_headers_code) {
  std::string out;
  auto item = [&out](const std::string &text) {
    out += out.empty() ? " (" : ", ";
    out += text;
  };
  if (architecture != nullptr && strcasecmp(architecture, "generic") != 0) item(architecture);
  // Codes hold the major version in bits 24–31 and the minor in bits 16–23. For example,
  // 0x04030000 prints "v4.3", and a zero code leaves the item out.
  if (compiler_code != 0) {
    item(zqapi_format("%s v%u.%u", compiler != nullptr ? compiler : "", (compiler_code >> 24) & 0xFFU,
                      (compiler_code >> 16) & 0xFFU));
  }
  if (libc_code != 0) {
    item(zqapi_format("%s v%u.%u", libc != nullptr ? libc : "", (libc_code >> 24) & 0xFFU,
                      (libc_code >> 16) & 0xFFU));
  }
  // The kernel item is always added, so the parentheses always open. Its code holds three bytes:
  // 0x02061A prints "v2.6.26".
  item(zqapi_format("kernel_headers v%u.%u.%u", (kernel_headers_code >> 16) & 0xFFU,
                    (kernel_headers_code >> 8) & 0xFFU, kernel_headers_code & 0xFFU));
  out += ")";
  return out;
}

std::string zqapi_build_information() {
#if defined(__clang__)
  const char *compiler = "clang";
  // Packs the compiler's major and minor versions into the layout zqapi_format_build_information
  // decodes. An unrecognised compiler gets code 0 and is left out.
  const t_zqapi_uint compiler_code = (static_cast<t_zqapi_uint>(__clang_major__) << 24) |
                                     (static_cast<t_zqapi_uint>(__clang_minor__) << 16);
#elif defined(__GNUC__)
  const char *compiler = "gcc";
  const t_zqapi_uint compiler_code =
      (static_cast<t_zqapi_uint>(__GNUC__) << 24) | (static_cast<t_zqapi_uint>(__GNUC_MINOR__) << 16);
#else
  const char *compiler = "cc";
  const t_zqapi_uint compiler_code = 0;
#endif
#if defined(__GLIBC__)
  const t_zqapi_uint libc_code =
      (static_cast<t_zqapi_uint>(__GLIBC__) << 24) | (static_cast<t_zqapi_uint>(__GLIBC_MINOR__) << 16);
#else
  const t_zqapi_uint libc_code = 0;
#endif
  return zqapi_format_build_information(ZAVEZ_ARCH, compiler, compiler_code, "glibc", libc_code,
                                        LINUX_VERSION_CODE);
}

const char *zqapi_version_string() { return ZAVEZ_VERSION_STRING; }

t_zqapi_int zqapi_run_main_context(ts_zqapi_main_context *head, const char *title, int argc, char **argv,
                                   t_zqapi_int unknown_status) {
  // The applet's main receives argv shifted by one, so it sees its own name as argv[0] and argc
  // counts from there.
  ts_zqapi_main_context *entry = argc > 1 ? zqapi_search_main_context(head, argv[1]) : nullptr;
  if (entry != nullptr) return entry->main(argc - 1, argv + 1);
  zqapi_usage_main_context(title, head);
  return argc > 1 ? unknown_status : 0;
}

void zqapi_usage_main_context(const char *title, const ts_zqapi_main_context *head) {
  const char *t = title != nullptr ? title : "";
  zqapi_printf("%s v%s [%s] (%s %s)\n", t, zqapi_version_string(), ZAVEZ_BUILD_HOST, __DATE__, __TIME__);
  zqapi_puts("Copyright (c) the zavez developers. All rights reserved.\n\n");
  zqapi_printf("Usage: \e[1;32m%s\e[0m <\e[1;37m[\"zq\"]\e[1;33mfunction\e[0m> [<\e[1;37marguments\e[0m>...]\n", t);
  zqapi_puts("   or: <\e[1;37m[\"zq\"]\e[1;33mfunction\e[0m> [<\e[1;37marguments\e[0m>...]\n");
  zqapi_puts("\nCurrently defined functions(multi-call binary):\n");
  zqapi_print_main_context(head);
  zqapi_printf("\n\nEnd of %s.", t);
  const std::string info = zqapi_build_information();
  zqapi_puts(info.c_str());
  zqapi_puts("\n");
  zqapi_puts(nullptr);
}

// Frees each entry's four strings before the entry itself. It returns null so a caller can write
// head = zqapi_free_main_context(head).
ts_zqapi_main_context *zqapi_free_main_context(ts_zqapi_main_context *head) {
  while (head != nullptr) {
    ts_zqapi_main_context *next = head->next;
    std::free(head->prefix);
    std::free(head->suffix);
    std::free(head->name);
    std::free(head->install_path);
    std::free(head);
    head = next;
  }
  return nullptr;
}
