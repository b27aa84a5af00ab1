// The protected text form given to unprotect_text (it comes back from the page's storage): any
// text is refused with a message or opened; a text protected here always opens to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vantory::Protector protector(std::string(32, 's'), "fuzz-machine");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto opened = protector.unprotect(text);
  if (!opened && opened.error().empty()) __builtin_trap();
  // With the marker in front, the rest is what a tampered store would hold.
  (void)protector.unprotect(std::string(vantory::protected_marker) + std::string(text));
  if (size <= 4096) {
    auto sealed = protector.protect(text);
    if (!sealed) __builtin_trap();
    auto back = protector.unprotect(*sealed);
    if (!back || *back != text) __builtin_trap();
  }
  return 0;
}
