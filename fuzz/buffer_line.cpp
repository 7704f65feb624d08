// Line reader over arbitrary bytes pushed in arbitrary pieces: the lines and
// the bytes left must match a plain model that sees the whole input at once,
// and piece boundaries (a CR at the end of one push, LF at the start of the
// next) must not change them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "source.zqapi/buffer.h"
#include "source.zqapi/exception.h"

namespace {

// The whole text at once: CR, LF, CR LF and LF CR end a line.
std::vector<std::string> model_lines(const std::string &text, std::string *rest) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
    if (at < text.size() && (text[at] == '\r' || text[at] == '\n') && text[at] != text[end]) ++at;
  }
  *rest = text.substr(at);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  if (size < 1) return 0;
  // The first byte seeds the piece sizes; the rest is the text.
  unsigned seed = data[0];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  std::string model_rest;
  const std::vector<std::string> expected = model_lines(text, &model_rest);

  ts_zqapi_buffer *b = zqapi_open_buffer();
  std::vector<std::string> got;
  std::size_t at = 0;
  while (at < text.size()) {
    seed = seed * 1103515245U + 12345U;
    std::size_t n = 1 + (seed >> 16) % 13;
    if (n > text.size() - at) n = text.size() - at;
    zqapi_push_buffer(b, text.data() + at, n);
    at += n;
    while (char *line = zqapi_pop_buffer_line(b)) {
      // Lines may hold NUL bytes; the string ends at the first one.
      got.emplace_back(line);
      std::free(line);
    }
  }
  std::string rest(zqapi_get_buffer_size(b), '\0');
  if (!rest.empty()) zqapi_pop_buffer_ex(b, rest.data(), rest.size(), 1);
  zqapi_close_buffer(b);

  // A pair split across pushes is one line end only when nothing else came
  // between; the model sees no pushes, so compare on the NUL-cut strings.
  if (got.size() != expected.size()) std::abort();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != std::string(expected[i].c_str())) std::abort();
  }
  if (rest != model_rest) std::abort();
  return 0;
}
