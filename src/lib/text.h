// Text helpers shared by the shell and the updater: the one trim, the one hex encoder, and the
// UTF-8 pieces that texts from outside (files, servers, pages) need. No platform header.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vantory {

// `text` without white space at either end: ASCII blanks and line breaks, and the Unicode white
// space characters (U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) and U+FEFF, as UTF-8. Bytes that are not UTF-8 are kept.
std::string_view trim_space(std::string_view text);

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const unsigned char> bytes);

// The length of the valid UTF-8 sequence at text[at] (1 to 4), or 0 when it is not one
// (overlong forms and surrogates included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// True when all of `text` is valid UTF-8.
bool valid_utf8(std::string_view text);

// The first `count` characters of `text` (a byte that is not UTF-8 counts as one).
std::string utf8_prefix(std::string_view text, std::size_t count);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string utf8_or_replacement(std::string_view text);

// Paths travel to and from the page and the command line as UTF-8, whatever the system's narrow
// encoding is (on Windows the narrow path constructor reads the ANSI code page).
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);

}  // namespace vantory
