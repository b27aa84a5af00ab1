/*
 * Launches the sandbox server as a child process, waits for it to write a ready file with its URL
 * and certificate path, and then sends HTTPS requests to it. Each calling thread gets its own
 * httplib client, and every answer is folded into a Reply. RawConnection opens its own TLS socket
 * to the same port. A test can write request bytes on it verbatim and parse the answers by hand,
 * and bytes read but not yet used stay in a buffer between reads. The destructor sends SIGTERM,
 * reaps the child and removes the temporary directory.
 */
#include "harness.hpp"

#include <httplib.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sbt {

// The lookup is an exact, case-sensitive key match in the multimap, so "content-length" would not
// find "Content-Length". When the name is absent the result is an empty string, which callers test
// with empty().
std::string Reply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

namespace {

// A failed result (no connection, timeout, TLS error) leaves status 0 and an empty body. Parsing
// with exceptions off marks non-JSON text as discarded, which is turned into null so tests can
// rely on is_null().
Reply to_reply(const httplib::Result& r) {
  Reply out;
  if (!r) return out;
  out.status = r->status;
  out.raw = r->body;
  out.body = json::parse(r->body, nullptr, false);
  if (out.body.is_discarded()) out.body = nullptr;
  for (const auto& [k, v] : r->headers) out.headers.emplace(k, v);
  return out;
}

// An empty token adds no Authorization header, so the request goes out unauthenticated.
httplib::Headers auth(const std::string& token) {
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  return h;
}

}  // namespace

Sandbox::Sandbox(std::vector<std::string> extra, size_t max_file_bytes) {
  // mkdtemp replaces the trailing XXXXXX in this buffer in place, so dir takes the name it
  // actually created.
  char tmpl[] = "/tmp/vantory-sandbox-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  auto ready = dir / "ready.json";
  // A low hashing cost: the suites sign in thousands of times (600 000 iterations is for operators).
  std::vector<std::string> args = {VANTORY_SANDBOX_BIN, "--data", (dir / "data").string(), "--port", "0",
                                   "--ready-file", ready.string(), "--password-iterations", "1000"};
  // Extra arguments come after the fixed ones.
  args.insert(args.end(), extra.begin(), extra.end());
  // The child runs the block below and never returns from it; the parent skips the block and polls
  // for the ready file.
  pid_ = fork();
  if (pid_ == 0) {
    auto out = (dir / "stdout.log").string();
    // The child's stdout goes to stdout.log in the temporary directory so that stdout_text can
    // read it back later; a failed redirect is ignored.
    FILE* f = std::freopen(out.c_str(), "w", stdout);
    (void)f;
    if (max_file_bytes > 0) {
      // A write past the cap then fails with EFBIG instead of ending the process.
      signal(SIGXFSZ, SIG_IGN);
      // Soft and hard limits are both set to the cap, and the limit is inherited by the exec'd
      // binary.
      struct rlimit lim {max_file_bytes, max_file_bytes};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // execv takes the binary path as given and does no PATH search. If it fails, _exit(127) leaves
    // the child without running the parent's exit handlers or test-framework teardown.
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The loop checks every 50 ms, for at most 60 s, until the ready file exists.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(ready)) {
    int status = 0;
    // WNOHANG makes this check return at once; a match means the child has already exited and has
    // been reaped here.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("vantory-sandbox exited before it was ready");
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("vantory-sandbox not ready in 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The ready file must be JSON with "url" and "cert" strings; at() throws if either is missing.
  json info = json::parse(std::ifstream(ready));
  url = info.at("url").get<std::string>();
  cert = info.at("cert").get<std::string>();
}

// Clients are created lazily, one per thread id, under the mutex. std::map nodes do not move, so a
// returned reference stays valid while other threads add entries, and only its own thread uses it.
httplib::Client& Sandbox::client() {
  std::lock_guard l(clients_mu_);
  auto& c = clients_[std::this_thread::get_id()];
  if (!c) {
    c = std::make_unique<httplib::Client>(url);
    // The printed certificate is what the shell trusts with --trust-cert: verify against it.
    c->set_ca_cert_path(cert.c_str());
    c->enable_server_certificate_verification(true);
    // Reads wait up to 60 s, matching RawConnection's default wait.
    c->set_read_timeout(60, 0);
  }
  return *c;
}

Sandbox::~Sandbox() {
  // pid_ is only positive in the parent after a successful start; the blocking waitpid reaps the
  // child so it does not linger.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir, ec);
}

// On failure this records a non-fatal test failure and returns an empty token. Later calls with
// that token then go out unauthenticated.
std::string Sandbox::login(const std::string& user) {
  auto r = post("/api/packer_login", {{"username", user}, {"password", "vantory123"}});
  // value("code", -1) yields -1 when the field is missing, so a 200 answer without a code also
  // counts as a failure.
  if (r.status != 200 || !r.body.is_object() || r.body.value("code", -1) != 0) {
    ADD_FAILURE() << "login " << user << " failed: " << r.status << " " << r.raw;
    return "";
  }
  return r.body["token"].get<std::string>();
}

Reply Sandbox::get(const std::string& path, const std::string& token,
                   const std::multimap<std::string, std::string>& headers) {
  auto h = auth(token);
  // Caller headers are added after Authorization; the multimap keeps duplicate names.
  for (const auto& [k, v] : headers) h.emplace(k, v);
  return to_reply(client().Get(path, h));
}

Reply Sandbox::post(const std::string& path, const json& body, const std::string& token) {
  return to_reply(client().Post(path, auth(token), body.dump(), "application/json"));
}

// Sends a zero-length body that still carries the JSON content type.
Reply Sandbox::post_empty(const std::string& path, const std::string& token) {
  return to_reply(client().Post(path, auth(token), "", "application/json"));
}

Reply Sandbox::put(const std::string& path, const json& body, const std::string& token) {
  return to_reply(client().Put(path, auth(token), body.dump(), "application/json"));
}

Reply Sandbox::patch(const std::string& path, const json& body, const std::string& token) {
  return to_reply(client().Patch(path, auth(token), body.dump(), "application/json"));
}

Reply Sandbox::del(const std::string& path, const std::string& token) {
  return to_reply(client().Delete(path, auth(token)));
}

Reply Sandbox::multipart(const std::string& path, const std::vector<Part>& parts, const std::string& token) {
  httplib::MultipartFormDataItems items;
  for (const auto& p : parts)
    items.push_back({p.name, p.content, p.filename, p.filename.empty() ? "" : "application/octet-stream"});
  return to_reply(client().Post(path, auth(token), items));
}

Reply Sandbox::options(const std::string& path, const std::string& origin) {
  // A CORS preflight for GET from the given origin, sent without a token.
  httplib::Headers h = {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}};
  return to_reply(client().Options(path, h));
}

std::string Sandbox::stdout_text() const {
  // A missing log file yields an empty string.
  std::ifstream in(dir / "stdout.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the 64-character lowercase hex form of the SHA-256 digest. Each byte gives two
// characters, high nibble first, so 0xa3 becomes "a3".
std::string sha256_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

}  // namespace sbt

namespace sbt {

// The socket, context and SSL handle are owned here and freed by the destructor. buffer holds
// bytes read but not yet consumed by read_reply. eof stays set once a read returns zero or fails.
struct RawConnection::State {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string buffer;
  bool eof = false;
};

RawConnection::RawConnection(const Sandbox& sb) : s_(std::make_unique<State>()) {
  int port = std::stoi(sb.url.substr(sb.url.rfind(':') + 1));
  s_->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect to the sandbox failed");
  // A server that never takes the connection up fails the handshake instead of hanging the test.
  timeval tv{30, 0};
  // The receive timeout also bounds every later blocking SSL_read on this socket.
  setsockopt(s_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  s_->ctx = SSL_CTX_new(TLS_client_method());
  // Only the sandbox's own certificate is trusted, and SSL_VERIFY_PEER makes SSL_connect fail if
  // the server's certificate does not verify against it.
  SSL_CTX_load_verify_locations(s_->ctx, sb.cert.c_str(), nullptr);
  SSL_CTX_set_verify(s_->ctx, SSL_VERIFY_PEER, nullptr);
  s_->ssl = SSL_new(s_->ctx);
  SSL_set_fd(s_->ssl, s_->fd);
  if (SSL_connect(s_->ssl) != 1) throw std::runtime_error("TLS handshake with the sandbox failed");
}

RawConnection::~RawConnection() {
  // Frees in the reverse order of creation: the SSL handle, then its context, then the socket.
  if (s_->ssl) SSL_free(s_->ssl);
  if (s_->ctx) SSL_CTX_free(s_->ctx);
  if (s_->fd >= 0) ::close(s_->fd);
}

// Writes in slices of at most 1 MiB (1 << 20) and loops over partial writes. It returns false at
// the first failed write, and some bytes may already have been sent by then.
bool RawConnection::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int n = SSL_write(s_->ssl, bytes.data() + done, static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 20)));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends one SSL_read's worth of bytes to the buffer and returns true, or returns false on
// timeout or end of stream.
bool RawConnection::fill(int wait_seconds) {
  if (s_->eof) return false;
  // OpenSSL may already hold decrypted bytes that poll on the fd cannot see, so poll is skipped
  // when SSL_pending reports any.
  if (SSL_pending(s_->ssl) == 0) {
    pollfd p{s_->fd, POLLIN, 0};
    // A timeout or poll error returns false without setting eof, so a later call can still read.
    if (::poll(&p, 1, wait_seconds * 1000) <= 0) return false;
  }
  char buf[65536];
  int n = SSL_read(s_->ssl, buf, sizeof buf);
  if (n <= 0) {
    s_->eof = true;
    return false;
  }
  s_->buffer.append(buf, static_cast<size_t>(n));
  return true;
}

Reply RawConnection::read_reply(int wait_seconds) {
  Reply out;
  size_t end;
  // Reads until the blank line that ends the head; if the stream ends or a wait times out first,
  // the Reply keeps status 0.
  while ((end = s_->buffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill(wait_seconds)) return out;
  std::istringstream head(s_->buffer.substr(0, end));
  // Drops the head plus the four CRLFCRLF bytes, so the buffer now starts at the body or at a
  // pipelined reply.
  s_->buffer.erase(0, end + 4);
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code sits at offset 9 with length 3, so a status line shorter than 12
  // characters leaves status 0.
  if (line.size() < 12) return out;
  out.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits on '\n' only, so the '\r' of each CRLF is stripped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Only spaces after the colon are trimmed; trailing ones stay.
    value.erase(0, value.find_first_not_of(' '));
    out.headers.emplace(line.substr(0, colon), value);
  }
  auto length = out.header("Content-Length");
  if (!length.empty()) {
    size_t n = std::stoull(length);
    // If the stream ends before n bytes, raw keeps the shorter prefix that arrived.
    while (s_->buffer.size() < n)
      if (!fill(wait_seconds)) break;
    out.raw = s_->buffer.substr(0, n);
    s_->buffer.erase(0, std::min(n, s_->buffer.size()));
  } else if (out.header("Transfer-Encoding") == "chunked") {
    for (;;) {
      size_t eol;
      while ((eol = s_->buffer.find("\r\n")) == std::string::npos)
        if (!fill(wait_seconds)) return out;
      // The size line is hex and stoull stops at the first non-hex character, so "1a\r\n" gives
      // 26.
      size_t n = std::stoull(s_->buffer.substr(0, eol), nullptr, 16);
      // A chunk is complete once the size line, its CRLF, n data bytes and the trailing CRLF are
      // all buffered.
      while (s_->buffer.size() < eol + 2 + n + 2)
        if (!fill(wait_seconds)) return out;
      out.raw += s_->buffer.substr(eol + 2, n);
      s_->buffer.erase(0, eol + 2 + n + 2);
      // The zero-size chunk ends the body; for "0\r\n\r\n", eol is 1 and the erase above removes
      // all five bytes.
      if (n == 0) break;
    }
  } else {
    // With neither framing, the body runs to end of stream or to the first wait that times out,
    // and the whole buffer is taken.
    while (fill(wait_seconds)) {
    }
    out.raw = std::move(s_->buffer);
    s_->buffer.clear();
  }
  out.body = json::parse(out.raw, nullptr, false);
  if (out.body.is_discarded()) out.body = nullptr;
  return out;
}

// Waits up to wait_ms and reads a single byte. A real byte is pushed onto the buffer so a
// following read_reply still sees it, and only end of stream or a read error returns true.
bool RawConnection::closed_by_server(int wait_ms) {
  if (s_->eof) return true;
  pollfd p{s_->fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  char c;
  int n = SSL_read(s_->ssl, &c, 1);
  if (n <= 0) s_->eof = true;
  else s_->buffer.push_back(c);
  return s_->eof;
}

}  // namespace sbt
