// base64: encode or decode every input to standard output or one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "source/argument.h"
#include "source/base64.h"
#include "source/block_input.h"
#include "source/break.h"
#include "source/multicall.h"
#include "source/puts.h"
#include "source.zqapi/network.h"
#include "source.zqapi/puts.h"

namespace {

constexpr const char *def_usage =
    "usage: %s [<options>] [<in file or url> [...]]\n"
    "options:\n"
    "\t-h, --help                       : give this help\n"
    "\t-o, --output=<output>            : output filename\n"
    "\t-d, --decode                     : decode mode\n"
    "\t-w, --wrap=<columns>             : wrap size\n"
    "\t-e, --wrap-extension             : wrap extension\n"
    "\t-i, --ignore-garbage             : ignore garbage characters\n"
    "\n";

// Wrap width used when -w is not given.
constexpr t_zqapi_size def_default_wrap = 74;
// Largest wrap width parse_wrap accepts.
constexpr t_zqapi_size def_max_wrap = 0x7FFFFFFF;

// Shared by main and base64_block through the block job's context. The encoder and decoder are set
// up again for each input and decode_failed is cleared per input, while write_failed stays set
// once a write fails.
struct job_state {
  bool decode;
  int out_fd;
  const char *out_name;
  ts_corvex_base64_encoder encoder;
  ts_corvex_base64_decoder decoder;
  std::string text;  // one block's output, written raw
  bool write_failed = false;
  bool decode_failed = false;
};

// Writes and empties text. An empty text succeeds without a write, and text is cleared even when
// the write falls short, so the failure is only recorded, not retried.
bool flush(job_state &s) {
  if (s.text.empty()) return true;
  const t_zqapi_ssize n = zqapi_write_all(s.out_fd, s.text.data(), s.text.size());
  const bool ok = n >= 0 && static_cast<t_zqapi_size>(n) == s.text.size();
  s.text.clear();
  if (!ok) s.write_failed = true;
  return ok;
}

// Feeds one block of input through the encoder or decoder into text, then writes it out; returns 0
// after a failed write or a bad decode, else 1.
t_zqapi_int base64_block(void *context, t_zqapi_uint64, const unsigned char *data, t_zqapi_size size) {
  auto &s = *static_cast<job_state *>(context);
  if (s.decode) {
    if (corvex_base64_decode_update(&s.decoder, data, size, s.text) < 0) s.decode_failed = true;
  } else {
    corvex_base64_encode_update(&s.encoder, data, size, s.text);
  }
  // What was decoded before a bad character still goes out.
  if (!flush(s)) return 0;
  return s.decode_failed ? 0 : 1;
}

// Accepts only a non-empty run of decimal digits. The limit is checked after every digit, so the
// 64-bit value can not wrap: "80" gives 80, "2147483648" fails on its last digit, and "0" is
// accepted.
bool parse_wrap(const char *text, t_zqapi_size &wrap) {
  if (*text == '\0') return false;
  t_zqapi_uint64 value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    value = value * 10 + static_cast<unsigned>(*text - '0');
    if (value > def_max_wrap) return false;
  }
  wrap = static_cast<t_zqapi_size>(value);
  return true;
}

// The output is refused when it is one of the inputs: the same file under
// any name (a path through "./", a link) would be truncated before it is read.
const char *input_that_is(const struct stat &out, const std::vector<const char *> &inputs) {
  for (const char *name : inputs) {
    struct stat in {};
    // A null name stands for standard input, which is checked through its descriptor; an input
    // that can not be stat'ed is not compared.
    const int rc = name == nullptr ? ::fstat(STDIN_FILENO, &in) : ::stat(name, &in);
    if (rc == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) return name != nullptr ? name : "stdin";
  }
  return nullptr;
}

}  // namespace

int corvex_multicall_base64_main(int argc, char **argv) {
  ts_corvex_argument *args = corvex_open_applet_argument_ex(argc, argv, def_usage, "base64");
  if (args == nullptr) return 1;
  const char *output = corvex_search_argument_ex(args, "o|output", 1);
  // Asking with 0 tells whether -o appeared at all, so an -o without a value can be told apart
  // from no -o.
  const bool output_option = corvex_search_argument_ex(args, "o|output", 0) != nullptr;
  const bool decode = corvex_search_argument_ex(args, "d|decode", 0) != nullptr;
  // "-w" is the wrap size only; the extension has its own letter.
  const char *wrap_text = corvex_search_argument_ex(args, "w|wrap|ws|wrap-size|wrap_size", 1);
  const bool wrap_option = corvex_search_argument_ex(args, "w|wrap|ws|wrap-size|wrap_size", 0) != nullptr;
  const t_zqapi_int extension =
      corvex_search_argument_ex(args, "e|we|wrape|wrap-ext|wrap-extension|wrap_ext|wrap_extension", 0) != nullptr;
  const t_zqapi_int ignore =
      corvex_search_argument_ex(args, "i|ig|ignore|ignore-garbage|ignore_garbage|use_ignore|use-ignore", 0) !=
      nullptr;
  const t_zqapi_int alphabet =
      corvex_search_argument_ex(args, "u|url|url-safe|url_safe|filename-safe|filename_safe", 0) != nullptr
          ? def_corvex_base64_url
          : def_corvex_base64_standard;

  t_zqapi_size wrap = def_default_wrap;
  // Both option errors are reported before the output file is opened or truncated.
  if (wrap_option && (wrap_text == nullptr || !parse_wrap(wrap_text, wrap))) {
    corvex_error_printf("base64: [ERROR] invalid wrap size \"%s\" (0 to %zu)\n", wrap_text != nullptr ? wrap_text : "",
                        static_cast<std::size_t>(def_max_wrap));
    corvex_close_argument_ex(args);
    return 1;
  }
  if (output_option && output == nullptr) {
    corvex_error_printf("base64: [ERROR] -o needs an output file name\n");
    corvex_close_argument_ex(args);
    return 1;
  }

  const std::vector<const char *> inputs = corvex_block_inputs(args);

  job_state s{};
  s.decode = decode;
  s.out_fd = STDOUT_FILENO;
  s.out_name = "stdout";
  if (output != nullptr) {
    struct stat out {};
    // Only an existing output can be the same file as an input. The check must come before open,
    // whose O_TRUNC would empty that file.
    if (::stat(output, &out) == 0) {
      if (const char *same = input_that_is(out, inputs); same != nullptr) {
        corvex_error_printf("Same input/output pathname \"%s\" !\n", same);
        corvex_close_argument_ex(args);
        return 1;
      }
    }
    s.out_fd = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    s.out_name = output;
    if (s.out_fd < 0) {
      corvex_error_printf("Can not open \"%s\" ! (write)\n", output);
      corvex_close_argument_ex(args);
      return 1;
    }
  }

  int result = 0;
  zqapi_open_network();
  // Each input gets a fresh encoder and decoder, so its output is finished on its own rather than
  // run on from the previous input.
  for (const char *input : inputs) {
    if (corvex_get_global_break() != 0) {
      result = 1;
      break;
    }
    const char *name = corvex_block_input_name(input);
    corvex_base64_encoder_init(&s.encoder, alphabet, wrap, extension);
    corvex_base64_decoder_init(&s.decoder, alphabet, ignore);
    s.decode_failed = false;
    ts_corvex_block_job job{};
    job.name = input;
    job.context = &s;
    job.block = base64_block;
    const ts_corvex_block_result r = corvex_read_blocks(&job);
    // The final step runs only when every block was read, so a cut-short input gets no final
    // output.
    if (r.status == def_corvex_block_done) {
      if (decode) {
        if (corvex_base64_decode_final(&s.decoder, s.text) < 0) s.decode_failed = true;
      } else {
        corvex_base64_encode_final(&s.encoder, s.text);
      }
      flush(s);
    }
    // A failed write ends the whole run, since later inputs would go to the same output.
    if (s.write_failed) {
      corvex_error_printf("Can not open \"%s\" ! (write)\n", s.out_name);
      result = 1;
      break;
    }
    // A decode failure is reported ahead of the read status of the same input.
    if (s.decode_failed) {
      corvex_error_printf("Base64 %s failed \"%s\" !\n", decode ? "decode" : "encode", name);
      result = 1;
    } else if (r.status == def_corvex_block_open_failed || r.status == def_corvex_block_url_failed) {
      corvex_error_printf("Can not open \"%s\" ! (read)\n", name);
      result = 1;
    } else if (r.status == def_corvex_block_read_failed) {
      corvex_error_printf("Read failed \"%s\" !\n", name);
      result = 1;
    } else if (r.status != def_corvex_block_done) {
      result = 1;
    }
  }
  zqapi_close_network();
  // Closing a file output can report a write error of its own, so it counts as a failure; standard
  // output is left open.
  if (s.out_fd != STDOUT_FILENO && ::close(s.out_fd) != 0) {
    corvex_error_printf("Can not open \"%s\" ! (write)\n", s.out_name);
    result = 1;
  }
  corvex_close_argument_ex(args);
  return result;
}
