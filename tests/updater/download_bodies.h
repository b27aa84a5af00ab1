// The bodies the download routes serve and the download table expects (download_routes.h,
// download_cases.h): made from a seed, so that both sides of a test agree without sharing files.
#pragma once

#include <cstddef>
#include <string>

namespace vantory::test {

inline std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

inline const std::string kBody = bytes(300 * 1024, 7);
inline const std::string kSmall = bytes(4 * 1024, 9);
inline const std::string kSlow = bytes(10 * 8192, 11);
inline const std::string kBig = bytes(3 * 1048576 + 5, 13);  // several read-back chunks
// The stall limit the table's settings use; the stall cases' messages name it.
inline constexpr int kStallMs = 1500;

}  // namespace vantory::test
