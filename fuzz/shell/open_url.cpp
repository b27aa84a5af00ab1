// The open-URL rule against the regular expression it replaced: on every input short enough for
// the backtracking engine's stack, both give the same answer; on any input the rule answers.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string_view>

#include "shell.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  bool allowed = vantory::open_url_allowed(target);
  if (size <= 512) {
    static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    if (allowed != std::regex_search(target.begin(), target.end(), rule)) __builtin_trap();
  }
  return 0;
}
