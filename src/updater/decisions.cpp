/*
 * Turns what a transport read from an HTTP response into the updater's decisions and user-facing
 * messages. judge_head chooses whether to follow, receive or fail on a response head.
 * length_failure checks the received bytes against the announced total. redirect_refusal gates
 * each redirect hop. progress_figures computes the percentage and the speed. The digest pair
 * normalises and compares SHA-256 hex strings. Every function depends only on its arguments and
 * keeps no state between calls.
 */
#include "decisions.h"

#include <algorithm>

#include "text.h"

namespace vantory::updater {

namespace {
// Reason phrases of the IANA status code registry, in the wording HTTP libraries print.
const char* reason_phrase(long code) {
  // A code outside this table returns nullptr, which status_text replaces with a placeholder.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

// 300, 304 and 305 are not redirects here, so judge_head fails them. For example, 304 gives
// "下载失败，HTTP 304 Not Modified".
bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

// For example, 599 gives "599 <unknown status code>".
std::string status_text(long code) {
  const char* phrase = reason_phrase(code);
  return std::to_string(code) + " " + (phrase != nullptr ? phrase : "<unknown status code>");
}

HeadVerdict judge_head(const ResponseHead& head) {
  // A redirect status without Location is not followed. It falls through to the 2xx test and
  // fails, so 302 gives "HTTP 302 Found".
  if (is_redirect_status(head.status) && head.has_location) return {HeadVerdict::Follow, 0, {}};
  if (head.status < 200 || head.status > 299) return {HeadVerdict::Fail, 0, "下载失败，HTTP " + status_text(head.status)};
  // A total of 0 tells length_failure not to check. This happens under any Transfer-Encoding, with
  // no Content-Length, and also with an announced Content-Length of 0.
  const bool announced = !head.transfer_encoded && head.content_length >= 0;
  return {HeadVerdict::Receive, announced ? static_cast<std::uint64_t>(head.content_length) : 0, {}};
}

std::optional<std::string> length_failure(std::uint64_t total, std::uint64_t received, bool ended) {
  if (total == 0) return std::nullopt;
  // With a total of 100, receiving 120 fails at any time. Receiving 80 fails only once ended is
  // true, and before that it passes.
  if (received > total)
    return "数据块读取失败：the body is longer than its Content-Length of " + std::to_string(total) + " bytes";
  if (ended && received < total)
    return "数据块读取失败：the body ended after " + std::to_string(received) + " of " + std::to_string(total) + " bytes";
  return std::nullopt;
}

// The scheme is checked before the hop count, so a bad target is reported as such even past the
// limit. With max_redirects 5, hop 6 is refused.
std::optional<std::string> redirect_refusal(const std::optional<std::string>& scheme, int hop, int max_redirects) {
  if (!scheme) return "请求失败：the redirect's target is not a valid address";
  std::string lower = *scheme;
  // Only ASCII A–Z is lowered, so "HTTPS" passes and non-ASCII bytes are left untouched.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (lower != "https") return "请求失败：refused to follow a redirect to a non-HTTPS address";
  if (hop > max_redirects) return "请求失败：Maximum (" + std::to_string(max_redirects) + ") redirects followed";
  return std::nullopt;
}

ProgressFigures progress_figures(std::uint64_t downloaded, std::uint64_t total, std::uint64_t interval_bytes,
                                 double interval_seconds) {
  ProgressFigures f;
  // For example, 50 of 200 bytes gives 25.0. An unknown total gives 0.
  f.percent = total > 0 ? static_cast<double>(downloaded) / static_cast<double>(total) * 100.0 : 0.0;
  // Also catches NaN: a clock that misbehaves never divides by zero.
  const double secs = interval_seconds >= 0.001 ? interval_seconds : 0.001;
  // For example, 500000 bytes over 0.5 s gives 1000000 B/s. An interval of 0 is taken as 1 ms, so
  // 500 bytes gives 500000.
  const double speed = static_cast<double>(interval_bytes) / secs;
  // Rounded toward zero; a figure beyond 64 bits (no real link) is clamped, not undefined.
  f.speed_bps = speed >= 18446744073709549568.0 ? UINT64_MAX : static_cast<std::uint64_t>(speed);
  return f;
}

// For example, "  AB12ef " becomes "ab12ef". Only ASCII letters change case.
std::string normalize_expected_digest(std::string_view text) {
  std::string out(trim_space(text));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::optional<std::string> digest_failure(std::string_view expected, std::string_view actual) {
  // The comparison is exact, so the caller must pass `expected` already normalised and `actual` in
  // lower-case hex. The message shows only the start of each string.
  if (expected == actual) return std::nullopt;
  return "安装包完整性校验失败：期望 " + utf8_prefix(expected, 16) + "，实际 " + utf8_prefix(actual, 16);
}

}  // namespace vantory::updater
