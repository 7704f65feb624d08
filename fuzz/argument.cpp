// Argument lists over arbitrary words: searches and positional reads must stay
// inside the list whatever the words look like.
#include <cstdint>
#include <string>
#include <vector>

#include "source.zqapi/argument.h"
#include "source.zqapi/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  g_zqapi_mute_assert = 1;
  // Words are separated by NUL bytes; the first byte picks the searches.
  std::vector<std::string> words{"zavez"};
  std::string current;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(current);
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ts_zqapi_argument *list = zqapi_open_argument(static_cast<int>(words.size()), argv.data());
  const int searches = size > 0 ? data[0] % 8 : 0;
  for (int s = 0; s < searches && s + 1 < static_cast<int>(words.size()); ++s) {
    const char *name = zqapi_argument_option_name(words[static_cast<std::size_t>(s) + 1].c_str());
    for (int index = 0; index < 4; ++index) {
      if (zqapi_search_argument(list, name != nullptr ? name : "", index) == nullptr) break;
    }
  }
  for (int index = 0; zqapi_notouch_argument(list, index) != nullptr; ++index) {
  }
  zqapi_close_argument(list);
  return 0;
}
