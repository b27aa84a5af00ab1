// What the updater decides from what a response said, as plain functions over plain values:
// the status text, the head's verdict, the length rule, the redirect rule, the progress figures
// and the digest rule. No transport here (libcurl on Linux, WinHTTP on Windows both call these),
// so every rule is tested and fuzzed without a network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantory::updater {

// "404 Not Found"; "<unknown status code>" after the number when the code has no phrase.
std::string status_text(long code);

// A final (non-1xx) response head, as the transport read it.
struct ResponseHead {
  long status = 0;
  bool has_location = false;
  // Any Transfer-Encoding: the body's length is then the encoding's, and a Content-Length
  // beside it means nothing (RFC 9112, 6.3).
  bool transfer_encoded = false;
  std::int64_t content_length = -1;  // -1 when none was announced
};

struct HeadVerdict {
  enum Kind { Receive, Follow, Fail } kind = Fail;
  std::uint64_t total = 0;  // Receive: the announced length, 0 when none
  std::string failure;      // Fail: the command's whole message
};

// A redirect status (301, 302, 303, 307, 308) with a Location is followed; 2xx is received with
// its announced total; anything else fails with "下载失败，HTTP {status}".
HeadVerdict judge_head(const ResponseHead& head);

// The length rule over the bytes actually received: the command's message when `received`
// went past a non-zero `total`, or, once the body has `ended`, when it fell short of it.
std::optional<std::string> length_failure(std::uint64_t total, std::uint64_t received, bool ended);

// The redirect rule before following hop number `hop` (1 for the first): `scheme` is the
// target's scheme as the transport parsed the address, nullopt when it does not parse.
// The command's message when the hop is refused.
std::optional<std::string> redirect_refusal(const std::optional<std::string>& scheme, int hop, int max_redirects);

// The figures of one progress event: `interval_bytes` over `interval_seconds` (at least 1 ms).
struct ProgressFigures {
  double percent = 0;
  std::uint64_t speed_bps = 0;
};
ProgressFigures progress_figures(std::uint64_t downloaded, std::uint64_t total, std::uint64_t interval_bytes,
                                 double interval_seconds);

// The expected digest as compared: white space (ASCII and Unicode, such as U+3000 and U+00A0)
// trimmed from both ends, ASCII letters lower-cased. Empty means "no check".
std::string normalize_expected_digest(std::string_view text);

// The digest rule: nothing when `expected` (normalised) equals `actual` (lower-case hex), else
// "安装包完整性校验失败：期望 {first 16 characters of expected}，实际 {first 16 of actual}".
std::optional<std::string> digest_failure(std::string_view expected, std::string_view actual);

}  // namespace vantory::updater
