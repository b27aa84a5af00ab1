// download_update: one streamed HTTPS GET with libcurl into a fresh installer file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "ca_bundle.h"
#include "updater.h"

namespace vantory::updater {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(200);

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string ascii_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8.
size_t utf8_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (n == 2 && c < 0xC2) return 0;                                   // overlong
  if (n == 3 && c == 0xE0 && b(i + 1) < 0xA0) return 0;               // overlong
  if (n == 3 && c == 0xED && b(i + 1) >= 0xA0) return 0;              // surrogate
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || c > 0xF4 || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

// The first `count` characters (code points) of a text.
std::string utf8_prefix(std::string_view s, size_t count) {
  size_t i = 0;
  while (i < s.size() && count > 0) {
    size_t n = utf8_len(s, i);
    i += n == 0 ? 1 : n;
    --count;
  }
  return std::string(s.substr(0, i));
}

// A file path as text for the console: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& p) {
  const std::string& raw = p.native();
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    size_t n = utf8_len(raw, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  return out;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct FileGuard {
  int fd = -1;
  ~FileGuard() {
    if (fd >= 0) close(fd);
  }
};

// Everything the libcurl callbacks share for one download.
struct Transfer {
  Transfer(const DownloadSettings& s, const DownloadEvents& e, fs::path f)
      : settings(s), events(e), file(std::move(f)) {}
  const DownloadSettings& settings;
  const DownloadEvents& events;
  fs::path file;
  FileGuard out;
  // Set when a digest is expected: hashes the file from disk as it is written.
  bool verify = false;
  std::unique_ptr<FileDigest> digest;

  // The current response (reset for each redirect hop).
  long status = 0;
  bool head_done = false;
  bool has_location = false;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  bool redirect = false;

  // A failure a callback decided on, as the full message; it wins over libcurl's own text.
  std::string failure;
  // Why a callback stopped the transfer (a stall); prefixed by the phase later.
  std::string stop_reason;
  Clock::time_point last_data = Clock::now();

  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t interval_bytes = 0;
  Clock::time_point interval_start;

  void begin_hop() {
    status = 0;
    head_done = has_location = chunked = redirect = false;
    content_length.reset();
    last_data = Clock::now();
  }

  void emit_progress(const DownloadProgress& p) const {
    if (!events.progress) return;
    try {
      events.progress(p);
    } catch (...) {
      // A failed emit never fails the download.
    }
  }
};

bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::string_view strip_crlf(std::string_view v) {
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

bool header_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return ascii_lower(std::string(line.substr(0, name.size()))) == name;
}

// The head is complete when the blank line after a final (non-1xx) status arrives: only then
// is the status judged and the file created, so that a failed status creates nothing.
size_t on_header(char* data, size_t size, size_t nitems, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * nitems;
  std::string_view line(data, len);
  t.last_data = Clock::now();
  if (t.head_done) return len;  // trailers of a chunked body
  if (line.starts_with("HTTP/")) {
    t.status = 0;
    t.has_location = t.chunked = false;
    t.content_length.reset();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        t.status = t.status * 10 + (line[i] - '0');
    }
    return len;
  }
  std::string_view v = strip_crlf(line);
  if (!v.empty()) {
    auto value = [&] {
      auto c = v.find(':');
      std::string_view r = v.substr(c + 1);
      while (!r.empty() && (r.front() == ' ' || r.front() == '\t')) r.remove_prefix(1);
      return r;
    };
    if (header_is(v, "location")) {
      t.has_location = true;
    } else if (header_is(v, "transfer-encoding")) {
      if (ascii_lower(std::string(value())).find("chunked") != std::string::npos) t.chunked = true;
    } else if (header_is(v, "content-length")) {
      std::string_view n = value();
      std::uint64_t cl = 0;
      bool ok = !n.empty();
      for (char c : n) {
        if (!std::isdigit(static_cast<unsigned char>(c)) || cl > (UINT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        cl = cl * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) t.content_length = cl;
    }
    return len;
  }
  // Blank line: end of a head.
  if (t.status >= 100 && t.status < 200) return len;  // interim response, the real one follows
  t.head_done = true;
  if (is_redirect_status(t.status) && t.has_location) {
    t.redirect = true;
    return len;
  }
  if (t.status < 200 || t.status > 299) {
    t.failure = "下载失败，HTTP " + status_text(t.status);
    return 0;
  }
  t.total = (!t.chunked && t.content_length) ? *t.content_length : 0;
  t.downloaded = 0;
  t.interval_bytes = 0;
  t.interval_start = Clock::now();
  // Owner-only and executable, so install_update can start it and nobody else can swap it.
  int fd = open(t.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) {
    t.failure = std::string("创建文件失败：") + std::strerror(errno);
    return 0;
  }
  t.out.fd = fd;
  fchmod(fd, 0700);  // an existing file of the same name keeps its old mode otherwise
  if (t.verify) t.digest = std::make_unique<FileDigest>(t.file);
  return len;
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * nmemb;
  const auto now = Clock::now();
  t.last_data = now;
  if (t.redirect) return len;  // the body of a redirect is not the installer
  if (t.out.fd < 0) return 0;
  if (t.total > 0 && t.downloaded + len > t.total) {
    t.failure = "数据块读取失败：the body is longer than its Content-Length of " + std::to_string(t.total) + " bytes";
    return 0;
  }
  for (size_t done = 0; done < len;) {
    ssize_t n = write(t.out.fd, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      t.failure = std::string("写入失败：") + std::strerror(errno);
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  t.downloaded += len;
  t.interval_bytes += len;
  if (t.digest) t.digest->advance(t.downloaded);
  const auto elapsed = now - t.interval_start;
  if (elapsed >= kProgressInterval) {
    double secs = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
    DownloadProgress p;
    p.downloaded = t.downloaded;
    p.total = t.total;
    p.percent = t.total > 0 ? static_cast<double>(t.downloaded) / static_cast<double>(t.total) * 100.0 : 0.0;
    p.speed_bps = static_cast<std::uint64_t>(static_cast<double>(t.interval_bytes) / secs);
    t.emit_progress(p);
    t.interval_start = Clock::now();
    t.interval_bytes = 0;
  }
  return len;
}

struct HopContext {
  Transfer* t;
  CURL* curl;
};

// libcurl calls this about once a second even when nothing arrives: the place to notice a
// stalled response. Connecting has its own limit, so the stall clock starts once the request
// is on its way.
int on_xfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& h = *static_cast<HopContext*>(user);
  Transfer& t = *h.t;
  const auto now = Clock::now();
  curl_off_t sent_at = 0;
  if (curl_easy_getinfo(h.curl, CURLINFO_PRETRANSFER_TIME_T, &sent_at) == CURLE_OK && sent_at == 0) {
    t.last_data = now;
    return 0;
  }
  if (now - t.last_data >= t.settings.stall_timeout) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.settings.stall_timeout).count();
    t.stop_reason = "no data received for " + std::to_string(ms) + " ms";
    return 1;
  }
  return 0;
}

std::optional<std::string> url_part(const std::string& url, CURLUPart part) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string r(out);
  curl_free(out);
  return r;
}

}  // namespace

Result<std::string> download_update(std::string_view url, const std::optional<std::string>& expected_sha256,
                                    const DownloadSettings& settings, const DownloadEvents& events) {
  using R = Result<std::string>;
  // 1. Exactly "https://", byte for byte; nothing is touched otherwise.
  if (!url.starts_with("https://")) return R::fail("更新链接必须为 HTTPS");

  // 2-3. The folder, emptied.
  std::error_code ec;
  fs::create_directories(settings.updates_dir, ec);
  if (ec) return R::fail("创建临时目录失败：" + ec.message());
  clean_folder(settings.updates_dir);

  // 4. The name never comes from the address.
  Transfer t(settings, events, settings.updates_dir / installer_file_name(std::chrono::system_clock::now()));
  const std::string expected = expected_sha256 ? ascii_lower(trim(*expected_sha256)) : std::string();
  t.verify = !expected.empty();

  // 5. The client.
  curl_global_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return R::fail("构造 HTTP 客户端失败：curl_easy_init failed");
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  HopContext hop{&t, c};
  const std::string_view roots = builtin_root_certificates();
  const std::string trusted = std::string(roots) + "\n" + settings.trusted_loopback_pem;
  const std::string agent(kUserAgent);
  {
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption o, auto v) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(c, o, v);
    };
    curl_blob roots_blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are followed here, hop by hop, so that each target is checked for https and
    // gets the trust that its own host deserves.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Only the built-in roots: no CA file or folder of the system.
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO_BLOB, &roots_blob);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_BUFFERSIZE, 256L * 1024);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_xfer);
    set(CURLOPT_XFERINFODATA, &hop);
    if (rc != CURLE_OK) return R::fail(std::string("构造 HTTP 客户端失败：") + curl_easy_strerror(rc));
  }

  // 6-11. Request, follow https redirects, stream the body.
  std::string current(url);
  for (int hops = 0;; ++hops) {
    t.begin_hop();
    errbuf[0] = '\0';
    auto host = url_part(current, CURLUPART_HOST);
    const bool trust_extra = !settings.trusted_loopback_pem.empty() && host && is_loopback_host(*host);
    const std::string_view ca = trust_extra ? std::string_view(trusted) : roots;
    curl_blob ca_blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_NOCOPY};
    CURLcode set_rc = curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca_blob);
    if (set_rc == CURLE_OK) set_rc = curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    if (set_rc != CURLE_OK) return R::fail(std::string("构造 HTTP 客户端失败：") + curl_easy_strerror(set_rc));

    const CURLcode rc = curl_easy_perform(c);
    if (!t.failure.empty()) return R::fail(t.failure);
    if (rc != CURLE_OK) {
      std::string why = !t.stop_reason.empty() ? t.stop_reason : errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
      // Once the installer's head has arrived, whatever breaks is a failed read of its body.
      const bool in_body = t.head_done && !t.redirect;
      return R::fail((in_body ? "数据块读取失败：" : "请求失败：") + why);
    }
    if (!t.head_done) return R::fail("请求失败：the server sent no response");
    if (t.redirect) {
      char* next = nullptr;
      if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr)
        return R::fail("下载失败，HTTP " + status_text(t.status));
      std::string target(next);
      auto scheme = url_part(target, CURLUPART_SCHEME);
      if (!scheme || ascii_lower(*scheme) != "https")
        return R::fail("请求失败：refused to follow a redirect to a non-HTTPS address");
      if (hops + 1 > settings.max_redirects)
        return R::fail("请求失败：Maximum (" + std::to_string(settings.max_redirects) + ") redirects followed");
      current = std::move(target);
      continue;
    }
    break;
  }
  if (t.total > 0 && t.downloaded != t.total)
    return R::fail("数据块读取失败：the body ended after " + std::to_string(t.downloaded) + " of " +
                   std::to_string(t.total) + " bytes");
  const int fd = t.out.fd;
  t.out.fd = -1;
  if (close(fd) != 0) return R::fail(std::string("刷新文件失败：") + std::strerror(errno));

  // 12. Digest: the file as it lies on disk, read back in chunks. The reading started while the
  // body was arriving and only finishes now, so the check costs little more than the download.
  if (t.verify) {
    auto actual = t.digest ? t.digest->finish() : sha256_file(t.file);
    t.digest.reset();
    if (!actual) return R::fail("读取已下载文件失败：" + actual.error());
    if (*actual != expected) {
      fs::remove(t.file, ec);
      return R::fail("安装包完整性校验失败：期望 " + utf8_prefix(expected, 16) + "，实际 " + utf8_prefix(*actual, 16));
    }
  }

  // 13-14.
  DownloadProgress last;
  last.downloaded = t.downloaded;
  last.total = std::max(t.total, t.downloaded);
  last.percent = 100.0;
  last.speed_bps = 0;
  t.emit_progress(last);
  std::string path = path_text(t.file);
  if (events.ready) {
    try {
      events.ready(path);
    } catch (...) {
    }
  }
  return path;
}

}  // namespace vantory::updater
