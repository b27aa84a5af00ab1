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
#include "decisions.h"
#include "text.h"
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
  Transfer(CURL* c, const DownloadSettings& s, const DownloadEvents& e, fs::path f)
      : curl(c), settings(s), events(e), file(std::move(f)) {}
  CURL* curl;
  const DownloadSettings& settings;
  const DownloadEvents& events;
  fs::path file;
  FileGuard out;
  // Hashes the file from disk as it is written, for the digest and the signature.
  std::unique_ptr<FileDigest> digest;

  // The current hop's final head, once it has arrived, and what was made of it.
  std::optional<ResponseHead> head;
  HeadVerdict verdict;
  // A redirect's Location as sent, read with its head.
  std::string location;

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
    head.reset();
    verdict = {};
    location.clear();
    last_data = Clock::now();
  }
  bool receiving() const { return head && verdict.kind == HeadVerdict::Receive; }
  bool redirected() const { return head && verdict.kind == HeadVerdict::Follow; }

  void emit_progress(const DownloadProgress& p) const {
    if (!events.progress) return;
    try {
      events.progress(p);
    } catch (...) {
      // A failed emit never fails the download.
    }
  }
};

std::optional<std::string> header(CURL* c, const char* name) {
  curl_header* h = nullptr;
  if (curl_easy_header(c, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr) return std::nullopt;
  return std::string(h->value != nullptr ? h->value : "");
}
bool has_header(CURL* c, const char* name) { return header(c, name).has_value(); }

// What the response said comes from libcurl's own reading of it; this callback only notices
// the blank line that ends a head. The head is judged there, before any body byte, so that a
// failed status creates nothing.
size_t on_header(char* data, size_t size, size_t nitems, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * nitems;
  t.last_data = Clock::now();
  if (t.head) return len;  // trailers of a chunked body
  const std::string_view line(data, len);
  if (line != "\r\n" && line != "\n") return len;
  ResponseHead head;
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &head.status) != CURLE_OK ||
      curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    t.failure = "请求失败：the response could not be read";
    return 0;
  }
  if (head.status >= 100 && head.status < 200) return len;  // interim response, the real one follows
  head.content_length = length;
  auto location = header(t.curl, "Location");
  head.has_location = location.has_value();
  head.transfer_encoded = has_header(t.curl, "Transfer-Encoding");
  t.head = head;
  t.verdict = judge_head(head);
  switch (t.verdict.kind) {
    case HeadVerdict::Follow:
      t.location = std::move(*location);
      return len;
    case HeadVerdict::Fail:
      t.failure = t.verdict.failure;
      return 0;
    case HeadVerdict::Receive:
      break;
  }
  t.total = t.verdict.total;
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
  t.digest = std::make_unique<FileDigest>(t.file);
  return len;
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * nmemb;
  const auto now = Clock::now();
  t.last_data = now;
  // A redirect's body is not the installer, and however long it is, it is not read.
  if (!t.receiving() || t.out.fd < 0) return 0;
  if (auto failed = length_failure(t.total, t.downloaded + len, false)) {
    t.failure = *failed;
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
    auto figures = progress_figures(t.downloaded, t.total, t.interval_bytes, std::chrono::duration<double>(elapsed).count());
    DownloadProgress p;
    p.downloaded = t.downloaded;
    p.total = t.total;
    p.percent = figures.percent;
    p.speed_bps = figures.speed_bps;
    t.emit_progress(p);
    t.interval_start = Clock::now();
    t.interval_bytes = 0;
  }
  return len;
}

// libcurl calls this about once a second even when nothing arrives: the place to notice a
// stalled response. Connecting has its own limit, so the stall clock starts once the request
// is on its way.
int on_xfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  curl_off_t sent_at = 0;
  if (curl_easy_getinfo(t.curl, CURLINFO_PRETRANSFER_TIME_T, &sent_at) == CURLE_OK && sent_at == 0) {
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

std::optional<std::string> get_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string r(out);
  curl_free(out);
  return r;
}

std::optional<std::string> url_part(const std::string& url, CURLUPart part) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return get_part(u.get(), part);
}

// A Location resolved against the address that answered with it (RFC 3986, 5.2): absolute ones
// as they are, relative ones on the current address. Nothing when it does not parse.
std::optional<std::string> resolve_location(const std::string& current, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return get_part(u.get(), CURLUPART_URL);
}

}  // namespace

Result<Downloaded> download_update(std::string_view url, const std::optional<std::string>& expected_sha256,
                                   const DownloadSettings& settings, const DownloadEvents& events) {
  using R = Result<Downloaded>;
  // 1-3. Exactly "https://", then the folder, emptied.
  if (auto ready = prepare_download(url, settings); !ready) return R::fail(ready.error());

  // 4-5. The client; the file's name never comes from the address.
  curl_global_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return R::fail("构造 HTTP 客户端失败：curl_easy_init failed");
  CURL* c = curl.get();
  Transfer t(c, settings, events, settings.updates_dir / installer_file_name(std::chrono::system_clock::now()));
  const std::string expected = expected_sha256 ? normalize_expected_digest(*expected_sha256) : std::string();
  char errbuf[CURL_ERROR_SIZE] = {};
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
    set(CURLOPT_XFERINFODATA, &t);
    if (rc != CURLE_OK) return R::fail(std::string("构造 HTTP 客户端失败：") + curl_easy_strerror(rc));
  }

  // 6-11. Request, follow https redirects, stream the body.
  std::string current(url);
  for (int hop = 1;; ++hop) {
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
    // The body of a redirect is refused unread (on_body), which ends the transfer early.
    const bool refused_redirect_body = t.redirected() && rc == CURLE_WRITE_ERROR;
    if (rc != CURLE_OK && !refused_redirect_body) {
      std::string why = !t.stop_reason.empty() ? t.stop_reason : errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
      // Once the installer's head has arrived, whatever breaks is a failed read of its body.
      return R::fail((t.receiving() ? "数据块读取失败：" : "请求失败：") + why);
    }
    if (!t.head) return R::fail("请求失败：the server sent no response");
    if (t.redirected()) {
      // The target comes from the Location header read with the head, not from libcurl's own
      // redirect information: libcurl records that only for a transfer that ended well, and a
      // redirect's body (real servers send a small page with it) is refused unread.
      auto target = resolve_location(current, t.location);
      if (auto refused = redirect_refusal(target ? url_part(*target, CURLUPART_SCHEME) : std::nullopt, hop,
                                          settings.max_redirects))
        return R::fail(*refused);
      current = std::move(*target);
      continue;
    }
    break;
  }
  if (auto failed = length_failure(t.total, t.downloaded, true)) return R::fail(*failed);
  const int fd = t.out.fd;
  t.out.fd = -1;
  if (close(fd) != 0) return R::fail(std::string("刷新文件失败：") + std::strerror(errno));

  // 12. Digest and signature: the file as it lies on disk, read back in chunks. The reading
  // started while the body was arriving and only finishes now, so the check costs little more
  // than the download.
  auto sha256 = check_download(t.file, t.digest.get(), expected, settings.trust);
  t.digest.reset();
  if (!sha256) return R::fail(sha256.error());

  // 13-14.
  DownloadProgress last;
  last.downloaded = t.downloaded;
  last.total = std::max(t.total, t.downloaded);
  last.percent = 100.0;
  last.speed_bps = 0;
  t.emit_progress(last);
  std::string path = utf8_or_replacement(t.file.native());
  if (events.ready) {
    try {
      events.ready(path);
    } catch (...) {
    }
  }
  return Downloaded{path, *sha256};
}

}  // namespace vantory::updater
