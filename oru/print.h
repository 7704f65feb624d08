// Text of the portable layer.  oru sits below the console writer, so it
// prints through a hook: the program start points the hook at the console
// (with its colour filter and silencing); until then, and in programs built
// on oru alone, text goes to standard output with write(2).
#pragma once
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <string>

#define ORU_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// Takes one text; a null text asks for a flush.
using t_oru_print_hook = int (*)(const char *text);

// Installs hook (null: the default writer) and returns the one it replaces.
t_oru_print_hook oru_xapi_set_print_hook(t_oru_print_hook hook);

int oru_xapi_puts(const char *text);
int oru_xapi_printf(const char *format, ...) ORU_PRINTF(1, 2);
int oru_xapi_vprintf(const char *format, va_list args) ORU_PRINTF(1, 0);

// Checked printf-style formatting into a std::string.
std::string oru_xapi_format(const char *format, ...) ORU_PRINTF(1, 2);
std::string oru_xapi_vformat(const char *format, va_list args) ORU_PRINTF(1, 0);

// Writes all of data to a descriptor, looping over short writes and EINTR.
// Returns the bytes written (less than size only on error).
ssize_t oru_xapi_write_all(int fd, const void *data, std::size_t size);
