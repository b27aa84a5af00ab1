// The one translation unit that knows cpp-httplib: TLS listener, CORS, request
// framing and size bounds, the test hooks, and the translation to and from core.hpp types.
#include <httplib.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>

#include "http_intake.hpp"
#include "server.hpp"

namespace vs {

namespace {

// cpp-httplib keeps a connection on one task while it reads the request and waits for the next,
// so a fixed pool lets a few slow senders hold every worker. Each connection gets a thread of its
// own instead (up to a bound far above any real console's use); threads idle for a while end.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : s_(std::make_shared<State>()) { s_->max = max; }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock l(s_->mu);
    s_->jobs.push_back(std::move(fn));
    if (s_->idle >= s_->jobs.size()) {
      s_->wake.notify_one();
    } else if (s_->live < s_->max) {
      ++s_->live;
      std::thread([s = s_] { work(*s); }).detach();
    }
  }

  void shutdown() override {
    std::unique_lock l(s_->mu);
    s_->stop = true;
    s_->wake.notify_all();
    // A client still sending keeps its thread busy: stop waiting for it after a while.
    if (!s_->done.wait_for(l, std::chrono::seconds(kBodyIdleSeconds * 2), [this] { return s_->live == 0; })) {
      std::fflush(stdout);
      std::_Exit(0);
    }
  }

 private:
  // Shared with the threads, so that it outlives the queue until the last thread has left.
  struct State {
    std::mutex mu;
    std::condition_variable wake, done;
    std::deque<std::function<void()>> jobs;
    size_t max = 0, live = 0, idle = 0;
    bool stop = false;
  };

  static void work(State& s) {
    std::unique_lock l(s.mu);
    for (;;) {
      ++s.idle;
      bool got = s.wake.wait_for(l, std::chrono::seconds(10), [&s] { return !s.jobs.empty() || s.stop; });
      --s.idle;
      if (!got || s.jobs.empty()) break;
      auto fn = std::move(s.jobs.front());
      s.jobs.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
    if (--s.live == 0) s.done.notify_all();
  }

  std::shared_ptr<State> s_;
};

constexpr size_t kMaxConnections = 512;

// Waits at most `ms` for the socket to be ready for `events`; a hang-up or error counts as ready,
// the read or write that follows reports it.
bool wait_for(int sock, short events, int ms) {
  pollfd p{sock, events, 0};
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if ((peer ? ::getpeername : ::getsockname)(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

// One TLS connection as httplib reads and writes it. It keeps the head of the request in
// progress, which httplib's own stream cannot, and it never blocks: every read or write waits
// at most the server's timeout for the socket, a partial TLS record included.
class TlsStream : public httplib::Stream {
 public:
  TlsStream(int sock, SSL* ssl, int read_ms, int write_ms) : sock_(sock), ssl_(ssl), read_ms_(read_ms), write_ms_(write_ms) {}
  HeadWatch head;

  bool is_readable() const override { return SSL_has_pending(ssl_) || wait_for(sock_, POLLIN, read_ms_); }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, write_ms_); }
  ssize_t read(char* ptr, size_t size) override {
    for (;;) {
      ERR_clear_error();  // SSL_get_error reads the thread's queue: only this call's errors may be in it
      int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (n > 0) {
        head.feed(ptr, static_cast<size_t>(n));
        return n;
      }
      int err = SSL_get_error(ssl_, n);
      if (!wait(err)) return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (size == 0) return 0;
    for (;;) {
      // Retried with the same buffer and length, as OpenSSL requires after a WANT_*.
      ERR_clear_error();
      int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (n > 0) return n;
      if (!wait(SSL_get_error(ssl_, n))) return -1;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  bool wait(int err) const {
    if (err == SSL_ERROR_WANT_READ) return wait_for(sock_, POLLIN, read_ms_);
    if (err == SSL_ERROR_WANT_WRITE) return wait_for(sock_, POLLOUT, write_ms_);
    return false;
  }
  int sock_;
  SSL* ssl_;
  int read_ms_, write_ms_;
};

// The head of the request this thread is serving (each connection has a thread of its own), and
// whether its answer said "Connection: close": httplib itself goes on reading the connection
// after such an answer, and would take an unread body for the next request.
thread_local const HeadWatch* t_head = nullptr;
thread_local bool t_close = false;

// httplib's TLS server with the connection loop of our own: the same handshake, keep-alive and
// request handling (process_request), read through TlsStream, so that the pre-routing handler can
// refuse a head whose framing httplib's parser dropped unseen (an empty Content-Length).
class TlsServer : public httplib::SSLServer {
 public:
  using httplib::SSLServer::SSLServer;

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ok = serve(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  bool serve(int sock) {
    const int read_ms = static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
    const int write_ms = static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ssl_context()), SSL_free);
    if (!ssl) return false;
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    // An answer goes out as two TLS records (head, then body): with Nagle's algorithm the second
    // waits for the client's delayed ACK of the first, 40 ms on every request.
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (SSL_set_fd(ssl.get(), sock) != 1) return false;
    for (;;) {
      ERR_clear_error();
      int r = SSL_accept(ssl.get());
      if (r == 1) break;
      int err = SSL_get_error(ssl.get(), r);
      short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (events == 0 || !wait_for(sock, events, read_ms)) return false;
    }
    TlsStream strm(sock, ssl.get(), read_ms, write_ms);
    t_head = &strm.head;
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0 && next_request(ssl.get(), sock); --left) {
      strm.head.reset();
      t_close = false;
      bool closed = false;
      ok = process_request(strm, left == 1, closed, [&ssl](httplib::Request& req) { req.ssl = ssl.get(); });
      if (!ok || closed || t_close) break;
    }
    t_head = nullptr;
    SSL_shutdown(ssl.get());  // our close_notify; the peer's is not waited for
    return ok;
  }

  // The first bytes of the next request within the keep-alive time, looked for in short steps so
  // that a stopping server does not wait on idle connections.
  bool next_request(SSL* ssl, int sock) {
    if (SSL_has_pending(ssl)) return true;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      if (wait_for(sock, POLLIN, 100)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
    return false;
  }
};

bool is_loopback(const std::string& addr) {
  return addr == "127.0.0.1" || addr == "::1" || addr.rfind("127.", 0) == 0 || addr == "::ffff:127.0.0.1";
}

void set_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

struct Fault {
  std::string method, path;
  int status = 0;
  json detail;
  int delay_ms = 0;
  std::optional<std::string> raw_body;
  int count = 1;
};

class Faults {
 public:
  void add(Fault f) {
    std::lock_guard l(mu_);
    list_.push_back(std::move(f));
  }
  void clear() {
    std::lock_guard l(mu_);
    list_.clear();
  }
  // Takes one use of the first fault matching the request, if any.
  std::optional<Fault> take(const std::string& method, const std::string& path) {
    std::lock_guard l(mu_);
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (it->method != method || it->path != path) continue;
      Fault f = *it;
      if (--it->count <= 0) list_.erase(it);
      return f;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<Fault> list_;
};

std::multimap<std::string, std::string> lower_headers(const httplib::Headers& in) {
  std::multimap<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace(lower, v);
  }
  return out;
}

// The request as the routes see it; the body and parts come from the collectors, never from
// httplib's own reading.
Request to_request(const httplib::Request& in, std::string body) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  r.body = std::move(body);
  r.remote_addr = in.remote_addr;
  for (const auto& [k, v] : in.params) r.query.emplace(k, v);
  for (auto& [k, v] : lower_headers(in.headers)) r.headers[k] = v;
  return r;
}

void refuse_and_close(httplib::Response& res, const Refusal& f) {
  set_json(res, f.status, {{"detail", f.detail}});
  // The rest of the body stays unread: it must not be taken for the next request.
  res.set_header("Connection", "close");
}

void from_response(const Response& out, const Request& req, httplib::Response& res) {
  res.status = out.status;
  for (const auto& [k, v] : out.headers) res.set_header(k, v);
  if (out.file.empty()) {
    res.set_content(out.body, out.content_type);
    return;
  }
  // Opened once, its size taken from the open file: a stored file replaced (renamed over)
  // during the download is served whole in the version the download started with.
  auto f = std::make_shared<std::ifstream>(out.file, std::ios::binary | std::ios::ate);
  if (!*f) {
    set_json(res, 404, {{"detail", "文件不存在"}});
    return;
  }
  auto size = static_cast<uint64_t>(f->tellg());
  res.set_header("Accept-Ranges", "bytes");
  auto range = choose_range(req.header("range"), req.header("if-range"), size);
  if (range.kind == RangeChoice::unsatisfiable) {
    set_json(res, 416, {{"detail", "请求的范围超出文件大小"}});
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  uint64_t first = 0, length = size;
  if (range.kind == RangeChoice::part) {
    first = range.first;
    length = range.length;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" +
                                        std::to_string(size));
  }
  res.set_content_provider(
      static_cast<size_t>(length), out.content_type,
      [f, first](size_t offset, size_t length, httplib::DataSink& sink) {
        f->clear();
        f->seekg(static_cast<std::streamoff>(first + offset));
        std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
        f->read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto got = static_cast<size_t>(f->gcount());
        if (got == 0) return false;
        return sink.write(buf.data(), got);
      });
}

// The plan the pre-routing handler made for the request this thread is serving: httplib runs the
// pre-routing handler and the route's handler one after the other on the connection's thread,
// and the plan must outlive the Content-Encoding header it takes away.
thread_local BodyPlan t_plan;

// Reads the body the head announced, through the collectors: decoded, counted on what arrives,
// stopped at the limit. Returns the refusal to answer instead when reading failed.
std::optional<Refusal> read_body(const httplib::Request& req, const httplib::ContentReader& reader, Request& out) {
  const BodyPlan& p = t_plan;
  if (!p.has_body) return std::nullopt;  // no length and no chunks: an empty body (RFC 9112 6.3)
  auto last_byte = std::chrono::steady_clock::now();
  auto stalled = [&] {
    return Refusal{408, "请求体在 " + std::to_string(kBodyIdleSeconds) + " 秒内没有新数据，已放弃"};
  };
  auto idle = [&] { return std::chrono::steady_clock::now() - last_byte >= std::chrono::seconds(kBodyIdleSeconds); };
  if (p.multipart) {
    PartCollector parts(p.limits);
    parts.expect(static_cast<size_t>(std::stoull(req.get_header_value("Content-Length"))));
    bool ok = reader(
        [&](const httplib::MultipartFormData& h) { return parts.begin(h.name, h.filename, h.content_type); },
        [&](const char* data, size_t n) {
          last_byte = std::chrono::steady_clock::now();
          return parts.data(data, n);
        });
    if (parts.refusal()) return parts.refusal();
    if (!ok) return idle() ? stalled() : Refusal{400, "上传的请求体不完整或格式错误"};
    parts.move_into(out);
    return std::nullopt;
  }
  BodyCollector body(p.encoding, p.limits.body, p.limits.body_detail);
  bool ok = reader([&](const char* data, size_t n) {
    last_byte = std::chrono::steady_clock::now();
    return body.feed(data, n);
  });
  if (body.refusal()) return body.refusal();
  if (!ok) return idle() ? stalled() : Refusal{400, "请求体不完整或格式错误"};
  if (!body.finish()) return body.refusal();
  out.body = body.take_body();
  return std::nullopt;
}

httplib::SSLServer* g_server = nullptr;

void write_ready_file(const std::string& file, const json& info) {
  if (file.empty()) return;
  std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << info.dump() << "\n";
    if (!out) throw std::runtime_error("无法写入就绪文件：" + tmp);
  }
  std::filesystem::rename(tmp, file);
}

}  // namespace

int run_server(App& app, const std::filesystem::path& cert, const std::filesystem::path& key) {
  // Signals are taken by one thread with sigwait, so the worker threads never see them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  TlsServer svr(cert.c_str(), key.c_str());
  if (!svr.is_valid()) {
    std::fprintf(stderr, "vantory-sandbox: 无法加载证书 %s\n", cert.c_str());
    return 1;
  }
  g_server = &svr;
  // Only a backstop: plan_body refuses larger lengths per route before any byte is read.
  svr.set_payload_max_length(kInstallerFileLimit + kMultipartSlack);
  // Per read: a request (its head or its body) that brings no new byte for this long is given up.
  svr.set_read_timeout(kBodyIdleSeconds, 0);
  svr.set_write_timeout(30, 0);
  svr.set_keep_alive_max_count(1000);
  svr.new_task_queue = [] { return new ConnectionThreads(kMaxConnections); };
  // httplib listens with a backlog of 5; a burst of new connections (a browser opening six, a
  // benchmark opening a hundred) would wait for SYN retries. listen() again after bind raises it.
  int listen_fd = -1;
  svr.set_socket_options([&listen_fd](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = sock;
  });

  std::set<std::string> origins = {"vantory://localhost", "https://vantory.localhost"};
  for (const auto& o : app.opts.allow_origins) origins.insert(o);
  auto faults = std::make_shared<Faults>();

  auto add_cors = [origins](const httplib::Request& req, httplib::Response& res) {
    auto origin = req.get_header_value("Origin");
    if (!origin.empty() && origins.count(origin) && !res.has_header("Access-Control-Allow-Origin")) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
      res.set_header("Access-Control-Allow-Credentials", "true");
    }
  };

  svr.set_pre_routing_handler([&app, faults, add_cors](const httplib::Request& req, httplib::Response& res) {
    if (t_head && t_head->refusal()) {
      refuse_and_close(res, *t_head->refusal());
      return httplib::Server::HandlerResponse::Handled;
    }
    auto& writable = const_cast<httplib::Request&>(req);  // httplib hands a const view of its own object
    // httplib would cut every answer to the Range it parsed; only file downloads answer a range,
    // and they read the header themselves.
    writable.ranges.clear();
    if (req.method == "OPTIONS") {
      add_cors(req, res);
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Session-Check");
      res.set_header("Access-Control-Max-Age", "600");
      res.status = 204;
      if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    auto plan = plan_body(req.method, req.path, lower_headers(req.headers));
    if (auto* f = std::get_if<Refusal>(&plan)) {
      refuse_and_close(res, *f);
      return httplib::Server::HandlerResponse::Handled;
    }
    t_plan = std::get<BodyPlan>(plan);
    // The body is decoded by BodyCollector, which counts what arrives as well as what it inflates to.
    if (!t_plan.encoding.empty()) writable.headers.erase("Content-Encoding");
    if (app.opts.test_hooks && req.path.rfind("/__test__/", 0) != 0) {
      if (auto f = faults->take(req.method, req.path)) {
        if (f->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f->delay_ms));
        if (f->status > 0) {
          // Answered before the body is read: close, or the unread body would be taken as the next request.
          res.set_header("Connection", "close");
          res.status = f->status;
          if (f->raw_body) res.set_content(*f->raw_body, "text/html; charset=utf-8");
          else set_json(res, f->status, {{"detail", f->detail}});
          return httplib::Server::HandlerResponse::Handled;
        }
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_post_routing_handler(add_cors);
  // Called once each answer is written, whoever made it (a route, a refusal, httplib itself).
  svr.set_logger([](const httplib::Request&, const httplib::Response& res) {
    if (res.get_header_value("Connection") == "close") t_close = true;
  });

  // The test hooks, by method and path; loopback only.
  using Hook = std::function<void(const Request&, httplib::Response&)>;
  std::map<std::pair<std::string, std::string>, Hook> hooks;
  if (app.opts.test_hooks) {
    hooks[{"POST", "/__test__/fault"}] = [faults](const Request& req, httplib::Response& res) {
      json b = json::parse(req.body, nullptr, false);
      if (b.is_discarded() || !b.is_object() || !b.value("path", json()).is_string()) {
        set_json(res, 400, {{"detail", "fault 需要 JSON 对象，至少含 path"}});
        return;
      }
      Fault f;
      f.method = b.value("method", "GET");
      f.path = b["path"].get<std::string>();
      if (auto q = f.path.find('?'); q != std::string::npos) f.path.resize(q);
      f.status = b.value("status", json(0)).is_number_integer() ? b.value("status", 0) : 0;
      f.detail = b.contains("detail") ? b["detail"] : json("模拟的服务器错误");
      f.delay_ms = b.value("delay_ms", json(0)).is_number_integer() ? b.value("delay_ms", 0) : 0;
      if (b.contains("raw_body") && b["raw_body"].is_string()) f.raw_body = b["raw_body"].get<std::string>();
      f.count = b.value("count", json(1)).is_number_integer() ? b.value("count", 1) : 1;
      if (f.count < 1) f.count = 1;
      faults->add(std::move(f));
      set_json(res, 200, {{"ok", true}});
    };
    hooks[{"POST", "/__test__/clear-faults"}] = [faults](const Request&, httplib::Response& res) {
      faults->clear();
      set_json(res, 200, {{"ok", true}});
    };
    hooks[{"POST", "/__test__/expire-tokens"}] = [&app](const Request& req, httplib::Response& res) {
      json b = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
      int64_t n = 0;
      if (b.is_object() && b.contains("username") && b["username"].is_string())
        n = app.db.run("UPDATE tokens SET expires_at = 0 WHERE user_id IN (SELECT id FROM users WHERE username = ?)",
                       {b["username"].get<std::string>()});
      else n = app.db.run("UPDATE tokens SET expires_at = 0");
      set_json(res, 200, {{"ok", true}, {"expired", n}});
    };
    hooks[{"GET", "/__test__/mail"}] = [&app](const Request& req, httplib::Response& res) {
      std::lock_guard lock(app.mail_mu);
      auto it = app.last_mail_code.find(req.param("email").value_or(""));
      if (it == app.last_mail_code.end()) set_json(res, 404, {{"detail", "没有发给该邮箱的验证码"}});
      else set_json(res, 200, {{"code", it->second}});
    };
  }

  auto route = [&app, hooks](Request req, httplib::Response& res) {
    if (req.path.rfind("/__test__/", 0) == 0) {
      auto it = hooks.find({req.method, req.path});
      if (it == hooks.end() || !is_loopback(req.remote_addr)) {
        set_json(res, 404, {{"detail", "接口不存在"}});
        return;
      }
      if (json_too_deep(req.body)) set_json(res, 400, {{"detail", kTooDeepDetail}});
      else it->second(req, res);
      return;
    }
    Request copy_for_range;  // downloads read Range and If-Range after dispatch took the request
    copy_for_range.headers = req.headers;
    from_response(app.dispatch(std::move(req)), copy_for_range, res);
  };
  auto without_body = [route](const httplib::Request& req, httplib::Response& res) { route(to_request(req, ""), res); };
  auto with_body = [route](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Request r = to_request(req, "");
    if (auto refusal = read_body(req, reader, r)) {
      refuse_and_close(res, *refusal);
      return;
    }
    route(std::move(r), res);
  };
  svr.Get(".*", without_body);
  svr.Delete(".*", without_body);
  svr.Post(".*", with_body);
  svr.Put(".*", with_body);
  svr.Patch(".*", with_body);

  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    set_json(res, 500, {{"detail", "服务器内部错误"}});
  });
  // Errors httplib makes itself (a malformed head, a Range it cannot parse) also get a `detail`.
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    const char* detail = res.status == 413 ? "请求体过大" : res.status == 404 ? "接口不存在" : "请求无效";
    set_json(res, res.status, {{"detail", detail}});
  });

  int port = app.opts.port == 0 ? svr.bind_to_any_port("127.0.0.1") : (svr.bind_to_port("127.0.0.1", app.opts.port) ? app.opts.port : -1);
  if (port <= 0) {
    std::fprintf(stderr, "vantory-sandbox: 无法监听 127.0.0.1:%d\n", app.opts.port);
    return 1;
  }
  if (listen_fd >= 0) ::listen(listen_fd, 512);
  app.base_url = "https://127.0.0.1:" + std::to_string(port);
  auto cert_abs = std::filesystem::absolute(cert).lexically_normal().string();

  std::thread signals([&svr, set]() {
    int sig = 0;
    sigwait(&set, &sig);
    svr.stop();
  });
  signals.detach();

  // The socket already listens after bind, so clients that read the ready file
  // queue in the backlog until the accept loop starts.
  {
    write_ready_file(app.opts.ready_file, {{"url", app.base_url}, {"port", port}, {"cert", cert_abs}});
    std::printf("Vantory sandbox listening on %s\n", app.base_url.c_str());
    std::printf("certificate (for --trust-cert): %s\n", cert_abs.c_str());
    std::printf("demo accounts (password \"%s\"):\n", app.opts.demo_password.c_str());
    std::printf("  superadmin  superadmin\n  tenant_a    admin (tenant)\n  tenant_b    admin (tenant)\n"
                "  staff_a     sub_account of tenant_a: card_create, card_edit, card_ban\n"
                "  staff_none  sub_account of tenant_a: no permissions\n"
                "  tenant_off  admin, switched off (sign-in refused)\n");
    if (app.opts.test_hooks) std::printf("test hooks enabled at /__test__/ (loopback only)\n");
    std::fflush(stdout);
  }
  bool ok = svr.listen_after_bind();
  g_server = nullptr;
  return ok ? 0 : 1;
}

}  // namespace vs
