// The installer version reader: any uploaded bytes as a PE file, and the file name beside it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pe_version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto v = vs::pe_file_version(bytes)) {
    // What the reader gives is shown as a version: dotted digits only.
    if (v->empty() || v->find_first_not_of("0123456789.") != std::string::npos) __builtin_trap();
  }
  vs::version_from_file_name(std::string(bytes.substr(0, 300)));
  return 0;
}
