// What the HTTP layer decides about a request's framing, without cpp-httplib: whether and how
// its body is read, the body collected as it arrives (decoded, counted, stopped at the limit),
// multipart parts, and the one byte range a download answers. http_server.cpp feeds these from
// the socket; the routing fuzz target feeds them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core.hpp"

namespace vs {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kJsonBodyLimit = 8 * kMiB;
constexpr size_t kScriptFileLimit = 5 * kMiB;
constexpr size_t kInstallerFileLimit = 200 * kMiB;
// Multipart framing around a file: boundaries and the small text parts.
constexpr size_t kMultipartSlack = 64 * 1024;
// A request whose body brings no new byte for this long is given up.
constexpr int kBodyIdleSeconds = 5;

struct BodyLimits {
  size_t body;   // the whole body, after decoding
  size_t file;   // one file part of a multipart body
  std::string body_detail, file_detail;  // the 413 answers
};
BodyLimits body_limits(const std::string& path);

struct BodyPlan {
  bool has_body = false;   // a length above 0, or chunks
  bool multipart = false;
  std::string encoding;    // "", "gzip", "deflate" or "br"
  BodyLimits limits;
};

// Decides from the request head alone (header names lower-cased) how the body is read, or
// refuses the request; a refused request's connection is closed, since its body stays unread.
std::variant<BodyPlan, Refusal> plan_body(const std::string& method, const std::string& path,
                                          const std::multimap<std::string, std::string>& headers);

// The head of one request as it arrives on the connection, line by line, for what cpp-httplib's
// header parsing drops before any handler sees it: a header line without its CR or without a
// colon, a name followed by white space before the colon (RFC 9112 5.1), and an empty
// Content-Length or Transfer-Encoding. Dropped, such a header leaves the body it announced to be
// read as the next request. Bytes after the head's empty line are not looked at; memory is one
// line, and at most kMaxLine bytes of it.
class HeadWatch {
 public:
  static constexpr size_t kMaxLine = 8192;
  void reset();
  void feed(const char* data, size_t size);
  bool done() const { return done_; }
  const std::optional<Refusal>& refusal() const { return refusal_; }

 private:
  void line_ended();
  std::string line_;
  bool first_ = true, done_ = false;
  std::optional<Refusal> refusal_;
};

// A non-multipart body as it arrives: decoded per its Content-Encoding, with both the bytes
// received and the bytes decoded held to the limit.
class BodyCollector {
 public:
  BodyCollector(const std::string& encoding, size_t limit, std::string limit_detail);
  ~BodyCollector();
  BodyCollector(const BodyCollector&) = delete;
  BodyCollector& operator=(const BodyCollector&) = delete;

  bool feed(const char* data, size_t size);  // false: stop reading, refusal() says why
  bool finish();                             // false: the encoded data is cut short
  const std::optional<Refusal>& refusal() const { return refusal_; }
  std::string take_body() { return std::move(body_); }

 private:
  bool emit(const char* data, size_t size);
  struct Decoder;
  std::unique_ptr<Decoder> decoder_;
  size_t limit_, received_ = 0;
  std::string limit_detail_, body_;
  std::optional<Refusal> refusal_;
};

// The parts of a multipart body as they arrive: at most one file, each part within its limit.
class PartCollector {
 public:
  explicit PartCollector(BodyLimits limits) : limits_(std::move(limits)) {}
  void expect(size_t content_length) { expected_ = content_length; }  // sizes the file's buffer once
  bool begin(const std::string& name, const std::string& filename, const std::string& content_type);
  bool data(const char* p, size_t size);
  const std::optional<Refusal>& refusal() const { return refusal_; }
  void move_into(Request& req);

 private:
  BodyLimits limits_;
  std::map<std::string, std::string> form_;
  std::map<std::string, UploadedFile> files_;
  std::string* current_ = nullptr;
  bool current_is_file_ = false;
  size_t text_bytes_ = 0, expected_ = 0;
  std::optional<Refusal> refusal_;
};

// The answer to a Range header on a file of `size` bytes. One range at most: several, an
// invalid header, or an If-Range (no validators are given out) get the whole file.
struct RangeChoice {
  enum Kind { whole, part, unsatisfiable } kind = whole;
  uint64_t first = 0, length = 0;
};
RangeChoice choose_range(const std::string& range, const std::string& if_range, uint64_t size);

}  // namespace vs
