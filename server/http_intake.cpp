/*
 * Decides from a request's head how its body may be read, refusing framing that two parsers could
 * read differently, and then collects that body as it arrives. plan_body checks length and
 * transfer headers, the method, per-route size limits and encodings, and yields a BodyPlan or a
 * Refusal. HeadWatch reads the raw head line by line and keeps the first malformed line it meets.
 * BodyCollector inflates a compressed body into one string, while PartCollector holds multipart
 * text fields and at most one file. choose_range picks one byte range of a file, or else the whole
 * file.
 */
#include "http_intake.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>

namespace vs {

namespace {

std::string lower(std::string s) {
  // Each char goes through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_upload_path(const std::string& path, const char* prefix, const char* suffix) {
  std::string_view p(path), s(suffix);
  // True when the path starts with the prefix and ends with the suffix, e.g.
  // "/api/desktop/lua-scripts/7/replace"; the two may overlap, so
  // "/api/desktop/lua-scripts/replace" also matches.
  return p.rfind(prefix, 0) == 0 && p.size() >= s.size() && p.substr(p.size() - s.size()) == s;
}

}  // namespace

// Upload routes let the whole body exceed the file limit by the multipart slack; for the installer
// that is 200 MiB plus 64 KiB, with the file itself held to 200 MiB. Every other path gets 8 MiB
// for both.
BodyLimits body_limits(const std::string& path) {
  if (path == "/api/desktop/superadmin/cloud-update/upload")
    return {kInstallerFileLimit + kMultipartSlack, kInstallerFileLimit, "请求体过大，超过 200MB 限制", "文件超过 200MB 限制"};
  if (path == "/api/desktop/lua-scripts/upload" || is_upload_path(path, "/api/desktop/lua-scripts/", "/replace"))
    return {kScriptFileLimit + kMultipartSlack, kScriptFileLimit, "请求体过大，超过 5MB 限制", "文件超过 5MB 限制"};
  return {kJsonBodyLimit, kJsonBodyLimit, "请求体过大，超过 8MB 限制", "请求体过大，超过 8MB 限制"};
}

std::variant<BodyPlan, Refusal> plan_body(const std::string& method, const std::string& path,
                                          const std::multimap<std::string, std::string>& headers) {
  auto value = [&](const char* name) {
    auto it = headers.find(name);
    // Yields one trimmed, lower-cased value of the header, or an empty string when it is absent.
    return it == headers.end() ? std::string() : lower(trim(it->second));
  };
  // Two lengths, or a length beside chunks, are how one request is smuggled inside another.
  if (headers.count("content-length") > 1 || headers.count("transfer-encoding") > 1)
    return Refusal{400, "请求头 Content-Length 或 Transfer-Encoding 重复"};
  bool chunked = headers.count("transfer-encoding") > 0;
  // Only the single coding "chunked" passes; "gzip, chunked" is refused.
  if (chunked && value("transfer-encoding") != "chunked") return Refusal{400, "只支持 chunked 传输编码"};
  bool has_length = headers.count("content-length") > 0;
  if (chunked && has_length) return Refusal{400, "请求不能同时带 Content-Length 和 Transfer-Encoding"};
  uint64_t length = 0;
  if (has_length) {
    std::string text = value("content-length");
    // Eighteen digits at most keeps std::stoull below 2^64, so it cannot overflow.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
      return Refusal{400, "Content-Length 无效"};
    length = std::stoull(text);
  }

  BodyPlan plan;
  // "Content-Length: 0" counts as no body.
  plan.has_body = chunked || length > 0;
  plan.limits = body_limits(path);
  // cpp-httplib reads no body for these methods, so bytes sent as one would be taken as the next request.
  bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
  if (plan.has_body && !body_method) return Refusal{400, method + " 请求不能带请求体"};
  // Only an announced length can be checked here; chunked bodies are held to the limit by the
  // collectors while they are read.
  if (length > plan.limits.body) return Refusal{413, plan.limits.body_detail};

  plan.multipart = value("content-type").rfind("multipart/form-data", 0) == 0;
  std::string encoding = value("content-encoding");
  // "identity" means no decoding, and "x-gzip" is read as gzip.
  if (encoding == "identity") encoding.clear();
  if (encoding == "x-gzip") encoding = "gzip";
  if (!encoding.empty() && encoding != "gzip" && encoding != "deflate" && encoding != "br")
    return Refusal{415, "请求体只支持 gzip、deflate 或 br 压缩"};
  if (plan.multipart && !encoding.empty()) return Refusal{415, "上传的请求体不能压缩"};
  // The multipart parser buffers what it cannot place yet: its input is bounded by the length.
  if (plan.multipart && chunked) return Refusal{411, "上传请求需要 Content-Length"};
  plan.encoding = encoding;
  return plan;
}

// ---- the raw head --------------------------------------------------------------

void HeadWatch::reset() {
  // Clears every field so that each request on a kept-alive connection is judged on its own head.
  line_.clear();
  first_ = true;
  done_ = false;
  refusal_.reset();
}

void HeadWatch::feed(const char* data, size_t size) {
  for (size_t i = 0; i < size && !done_; ++i) {
    if (data[i] != '\n') {
      // Bytes past kMaxLine are dropped but the line still ends at its '\n'. The kept part then
      // ends without '\r', so an overlong header line is refused as lacking CRLF.
      if (line_.size() < kMaxLine) line_.push_back(data[i]);
      continue;
    }
    line_ended();
    line_.clear();
  }
}

void HeadWatch::line_ended() {
  if (first_) {  // the request line: httplib checks it itself
    first_ = false;
    return;
  }
  // A line holding only CR is the empty line that ends the head.
  if (line_ == "\r") {
    done_ = true;
    return;
  }
  if (refusal_) return;  // the first fault is the one answered; the head is still read to its end
  if (line_.empty() || line_.back() != '\r') {
    refusal_ = Refusal{400, "请求头的每一行须以 CRLF 结尾"};
    return;
  }
  auto colon = line_.find(':');
  // No name, or a line that starts with white space (an obsolete folded continuation).
  if (colon == std::string::npos || colon == 0 || line_[0] == ' ' || line_[0] == '\t') {
    refusal_ = Refusal{400, "请求头格式错误"};
    return;
  }
  // "Host :x" is refused here.
  if (line_[colon - 1] == ' ' || line_[colon - 1] == '\t') {
    refusal_ = Refusal{400, "请求头的名称与冒号之间不能有空白"};
    return;
  }
  std::string name = lower(line_.substr(0, colon));
  // Takes the text between the colon and the trailing CR: "Content-Length: \r" has its colon at 14
  // and size 17, so substr(15, 1) is " ", which trims to empty.
  if (trim(line_.substr(colon + 1, line_.size() - colon - 2)).empty()) {
    if (name == "content-length") refusal_ = Refusal{400, "Content-Length 无效"};
    else if (name == "transfer-encoding") refusal_ = Refusal{400, "只支持 chunked 传输编码"};
  }
}

// ---- body decoding -----------------------------------------------------------

struct BodyCollector::Decoder {
  std::string encoding;
  // Zero-initialised, so zalloc, zfree and opaque are null as inflateInit2 expects.
  z_stream z{};
  bool z_ready = false;
  BrotliDecoderState* br = nullptr;
  bool ended = false;

  explicit Decoder(const std::string& e) : encoding(e) {
    if (encoding == "br") {
      // If creation fails, br stays null and z_ready stays false, so feed answers 500.
      br = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    } else {
      // 15 + 32: the zlib or gzip wrapper, whichever the data carries.
      z_ready = inflateInit2(&z, 15 + 32) == Z_OK;
    }
  }
  ~Decoder() {
    if (br) BrotliDecoderDestroyInstance(br);
    if (z_ready) inflateEnd(&z);
  }
};

BodyCollector::BodyCollector(const std::string& encoding, size_t limit, std::string limit_detail)
    : limit_(limit), limit_detail_(std::move(limit_detail)) {
  if (!encoding.empty()) decoder_ = std::make_unique<Decoder>(encoding);
}

BodyCollector::~BodyCollector() = default;

bool BodyCollector::emit(const char* data, size_t size) {
  // Holds the decoded output to the same limit as the received bytes.
  if (body_.size() + size > limit_) {
    refusal_ = Refusal{413, limit_detail_};
    return false;
  }
  body_.append(data, size);
  return true;
}

bool BodyCollector::feed(const char* data, size_t size) {
  if (refusal_) return false;
  // Raw bytes are counted before decoding, so a body is bounded both as sent and as inflated.
  received_ += size;
  if (received_ > limit_) {
    refusal_ = Refusal{413, limit_detail_};
    return false;
  }
  if (!decoder_) return emit(data, size);
  Decoder& d = *decoder_;
  if (size == 0) return true;
  // Any byte after the compressed stream's end is refused.
  if (d.ended) {
    refusal_ = Refusal{400, "压缩的请求体结束后还有多余的数据"};
    return false;
  }
  char out[64 * 1024];
  if (d.br) {
    auto in = reinterpret_cast<const uint8_t*>(data);
    size_t in_left = size;
    // Repeats with a fresh output buffer while Brotli still has output for it.
    for (;;) {
      auto next_out = reinterpret_cast<uint8_t*>(out);
      size_t out_left = sizeof out;
      auto r = BrotliDecoderDecompressStream(d.br, &in_left, &in, &out_left, &next_out, nullptr);
      if (r == BROTLI_DECODER_RESULT_ERROR) {
        refusal_ = Refusal{400, "压缩的请求体无法解压"};
        return false;
      }
      if (!emit(out, sizeof out - out_left)) return false;
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        d.ended = true;
        if (in_left > 0) {
          refusal_ = Refusal{400, "压缩的请求体结束后还有多余的数据"};
          return false;
        }
        return true;
      }
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
    }
  }
  if (!d.z_ready) {
    refusal_ = Refusal{500, "服务器内部错误"};
    return false;
  }
  // zlib declares next_in without const.
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  d.z.avail_in = static_cast<uInt>(size);
  while (d.z.avail_in > 0) {
    d.z.next_out = reinterpret_cast<Bytef*>(out);
    d.z.avail_out = sizeof out;
    // Z_BUF_ERROR is not fatal here; it means no progress could be made.
    int r = inflate(&d.z, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
      refusal_ = Refusal{400, "压缩的请求体无法解压"};
      return false;
    }
    if (!emit(out, sizeof out - d.z.avail_out)) return false;
    if (r == Z_STREAM_END) {
      d.ended = true;
      if (d.z.avail_in > 0) {
        refusal_ = Refusal{400, "压缩的请求体结束后还有多余的数据"};
        return false;
      }
      break;
    }
    if (r == Z_BUF_ERROR && d.z.avail_out == sizeof out) break;  // no progress: needs more input
  }
  return true;
}

bool BodyCollector::finish() {
  if (refusal_) return false;
  // A compressed stream that never reached its end is truncated.
  if (decoder_ && !decoder_->ended) {
    refusal_ = Refusal{400, "压缩的请求体不完整"};
    return false;
  }
  return true;
}

// ---- multipart parts ---------------------------------------------------------

bool PartCollector::begin(const std::string& name, const std::string& filename, const std::string& content_type) {
  if (refusal_) return false;
  // A part is a file exactly when it carries a filename.
  current_is_file_ = !filename.empty();
  if (current_is_file_) {
    // One upload is one file: a second file part would silently replace the first.
    if (!files_.empty()) {
      refusal_ = Refusal{400, "只能上传一个文件"};
      return false;
    }
    UploadedFile& f = files_[name];
    f.filename = filename;
    f.content_type = content_type;
    // The reservation is capped by the file limit.
    if (expected_ > 0) f.content.reserve(std::min(expected_, limits_.file));
    current_ = &f.content;
  } else {
    // A repeated text field name overwrites the earlier value.
    current_ = &form_[name];
    current_->clear();
  }
  return true;
}

bool PartCollector::data(const char* p, size_t size) {
  // Data before any begin returns false without setting a refusal.
  if (refusal_ || !current_) return false;
  if (current_is_file_) {
    if (current_->size() + size > limits_.file) {
      refusal_ = Refusal{413, limits_.file_detail};
      return false;
    }
  } else {
    // The sum runs over every text part together, capped at 64 KiB.
    text_bytes_ += size;
    if (text_bytes_ > kMultipartSlack) {
      refusal_ = Refusal{413, limits_.body_detail};
      return false;
    }
  }
  current_->append(p, size);
  return true;
}

void PartCollector::move_into(Request& req) {
  req.form = std::move(form_);
  req.files = std::move(files_);
}

// ---- ranges ------------------------------------------------------------------

RangeChoice choose_range(const std::string& range, const std::string& if_range, uint64_t size) {
  RangeChoice whole;
  // Any If-Range header gets the whole file.
  if (range.empty() || !if_range.empty()) return whole;
  std::string r = trim(range);
  if (r.size() < 6 || lower(r.substr(0, 6)) != "bytes=") return whole;
  std::string range_text = trim(r.substr(6));
  // A list of ranges gets the whole file.
  if (range_text.find(',') != std::string::npos) return whole;
  auto dash = range_text.find('-');
  if (dash == std::string::npos) return whole;
  std::string a = trim(range_text.substr(0, dash)), b = trim(range_text.substr(dash + 1));
  auto number = [](const std::string& s, uint64_t& out) {
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoull(s);
    return true;
  };
  uint64_t first = 0, last = 0;
  RangeChoice c;
  if (a.empty()) {
    if (!number(b, last)) return whole;  // suffix: the last `last` bytes
    // "bytes=-0", or any suffix on an empty file, cannot be satisfied.
    if (last == 0 || size == 0) return {RangeChoice::unsatisfiable};
    c.kind = RangeChoice::part;
    // Suffix example: "bytes=-500" on 1000 bytes gives first 500, length 500, while "bytes=-5000"
    // gives first 0, length 1000.
    c.length = std::min(last, size);
    c.first = size - c.length;
    return c;
  }
  if (!number(a, first)) return whole;
  if (b.empty()) last = UINT64_MAX;
  else if (!number(b, last) || last < first) return whole;
  if (first >= size) return {RangeChoice::unsatisfiable};
  c.kind = RangeChoice::part;
  c.first = first;
  // Example: "bytes=900-1999" on 1000 bytes gives min(1999, 999) - 900 + 1 = 100 bytes. An open
  // end is UINT64_MAX, so it stops at size - 1.
  c.length = std::min(last, size - 1) - first + 1;
  return c;
}

}  // namespace vs
