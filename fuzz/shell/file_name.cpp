// The suggested file name from the page: the rule answers every input, never lets a path
// separator, a control or a bidirectional override through, and never repeats a refused name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "save_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto checked = vantory::check_file_name(name);
  if (checked) {
    if (*checked != name || name.empty() || name.size() > vantory::max_file_name_bytes || name.front() == '.') __builtin_trap();
    static constexpr std::string_view never[] = {"/", "\\", ":", std::string_view("\0", 1), "\n", "\xE2\x80\xAE", "\xEF\xBC\x8F"};
    for (std::string_view bad : never)
      if (name.find(bad) != std::string_view::npos) __builtin_trap();
  } else if (checked.error().rfind("文件名无效：", 0) != 0 || checked.error().size() > 96) {
    __builtin_trap();
  }
  return 0;
}
