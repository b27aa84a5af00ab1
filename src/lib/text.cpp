/*
 * Trims white space from UTF-8 text, encodes bytes as lower-case hex, checks and repairs UTF-8,
 * and converts paths to and from UTF-8. utf8_sequence_length is the one decoder: valid_utf8,
 * utf8_prefix and utf8_or_replacement walk the text by its result, and each treats 0 as one bad
 * byte.
 */
#include "text.h"

#include <algorithm>
#include <array>

namespace vantory {

namespace {

// The white space code points, as UTF-8.
constexpr std::array<std::string_view, 25> kSpaces = {
    " ",           "\t",          "\n",          "\v",          "\f",
    "\r",          "\xC2\x85",    "\xC2\xA0",    "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Tries the spaces in list order and returns the byte length of the first that matches, then the
// byte order mark, else 0.
std::size_t leading_space(std::string_view s) {
  for (auto sp : kSpaces)
    if (s.starts_with(sp)) return sp.size();
  return s.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
}

std::size_t trailing_space(std::string_view s) {
  for (auto sp : kSpaces)
    if (s.ends_with(sp)) return sp.size();
  return s.ends_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
}

}  // namespace

// Each pass strips one sequence until the helper returns 0, so mixed runs go too; the first byte
// not in the list stops trimming at that end.
std::string_view trim_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble then low: byte 0xA7 gives "a" (10) then "7".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte picks the length, e.g. 0xE2 >> 4 is 14, so 3; a continuation byte or a lead of
  // 0xF8 and up gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the text is rejected; i < size here, so the subtraction
  // cannot wrap.
  if (n == 0 || n > s.size() - i) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (n == 2 && c < 0xC2) return 0;                      // overlong
  if (n == 3 && c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
  if (n == 3 && c == 0xED && b(i + 1) >= 0xA0) return 0; // surrogate
  // Rejects overlong four-byte forms, leads above 0xF4, and 0xF4 forms past U+10FFFF.
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || c > 0xF4 || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_prefix(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  // At least one byte per step keeps the loop moving; "a\xFFb" with count 2 gives "a\xFF".
  for (; i < s.size() && count > 0; --count) i += std::max<std::size_t>(1, utf8_sequence_length(s, i));
  return std::string(s.substr(0, i));
}

std::string utf8_or_replacement(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      // One replacement per bad byte: the cut-off pair "\xE2\x80" becomes two replacements.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace vantory
