// The one translation unit that knows cpp-httplib: TLS listener, CORS, request
// size bounds, the test hooks, and the translation to and from core.hpp types.
#include <httplib.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "server.hpp"

namespace vs {

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kInstallerLimit = 200 * kMiB;
constexpr size_t kScriptLimit = 5 * kMiB;
// Multipart framing around a file: boundaries and the small text parts.
constexpr size_t kMultipartSlack = 64 * 1024;
constexpr size_t kJsonLimit = 8 * kMiB;

size_t body_limit(const std::string& path) {
  if (path == "/api/desktop/superadmin/cloud-update/upload") return kInstallerLimit + kMultipartSlack;
  if (path == "/api/desktop/lua-scripts/upload" ||
      (path.rfind("/api/desktop/lua-scripts/", 0) == 0 && path.size() > 8 &&
       path.compare(path.size() - 8, 8, "/replace") == 0))
    return kScriptLimit + kMultipartSlack;
  return kJsonLimit;
}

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

Request to_request(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  r.body = in.body;
  r.remote_addr = in.remote_addr;
  for (const auto& [k, v] : in.params) r.query.emplace(k, v);
  for (const auto& [k, v] : in.headers) {
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[lower] = v;
  }
  for (const auto& [name, part] : in.files) {
    if (part.filename.empty()) r.form[name] = part.content;
    else r.files[name] = UploadedFile{part.filename, part.content_type, part.content};
  }
  return r;
}

void from_response(const Response& out, httplib::Response& res) {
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
  auto size = static_cast<std::streamoff>(f->tellg());
  res.set_content_provider(
      static_cast<size_t>(size), out.content_type,
      [f](size_t offset, size_t length, httplib::DataSink& sink) {
        f->clear();
        f->seekg(static_cast<std::streamoff>(offset));
        std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
        f->read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto got = static_cast<size_t>(f->gcount());
        if (got == 0) return false;
        return sink.write(buf.data(), got);
      });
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

  httplib::SSLServer svr(cert.c_str(), key.c_str());
  if (!svr.is_valid()) {
    std::fprintf(stderr, "vantory-sandbox: 无法加载证书 %s\n", cert.c_str());
    return 1;
  }
  g_server = &svr;
  svr.set_payload_max_length(kInstallerLimit + kMultipartSlack);
  svr.set_read_timeout(30, 0);
  svr.set_write_timeout(30, 0);
  svr.set_keep_alive_max_count(1000);
  // Idle keep-alive connections and injected delays each hold a worker; eight (the default
  // on small machines) let a browser plus a test's own requests queue behind each other.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };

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
    if (req.method == "OPTIONS") {
      add_cors(req, res);
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Session-Check");
      res.set_header("Access-Control-Max-Age", "600");
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Content-Length")) {
      size_t length = 0;
      try {
        length = std::stoull(req.get_header_value("Content-Length"));
      } catch (const std::exception&) {
        set_json(res, 400, {{"detail", "Content-Length 无效"}});
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (length > body_limit(req.path)) {
        std::string limit = req.path.find("cloud-update") != std::string::npos ? "200MB"
                            : req.path.find("lua-scripts") != std::string::npos ? "5MB"
                                                                                  : "8MB";
        set_json(res, 413, {{"detail", "请求体过大，超过 " + limit + " 限制"}});
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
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

  if (app.opts.test_hooks) {
    auto loopback_only = [](const httplib::Request& req, httplib::Response& res) {
      if (is_loopback(req.remote_addr)) return true;
      set_json(res, 404, {{"detail", "接口不存在"}});
      return false;
    };
    svr.Post("/__test__/fault", [faults, loopback_only](const httplib::Request& req, httplib::Response& res) {
      if (!loopback_only(req, res)) return;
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
    });
    svr.Post("/__test__/clear-faults", [faults, loopback_only](const httplib::Request& req, httplib::Response& res) {
      if (!loopback_only(req, res)) return;
      faults->clear();
      set_json(res, 200, {{"ok", true}});
    });
    svr.Post("/__test__/expire-tokens", [&app, loopback_only](const httplib::Request& req, httplib::Response& res) {
      if (!loopback_only(req, res)) return;
      json b = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
      int64_t n = 0;
      if (b.is_object() && b.contains("username") && b["username"].is_string())
        n = app.db.run("UPDATE tokens SET expires_at = 0 WHERE user_id IN (SELECT id FROM users WHERE username = ?)",
                       {b["username"].get<std::string>()});
      else n = app.db.run("UPDATE tokens SET expires_at = 0");
      set_json(res, 200, {{"ok", true}, {"expired", n}});
    });
    svr.Get("/__test__/mail", [&app, loopback_only](const httplib::Request& req, httplib::Response& res) {
      if (!loopback_only(req, res)) return;
      std::lock_guard lock(app.mail_mu);
      auto it = app.last_mail_code.find(req.get_param_value("email"));
      if (it == app.last_mail_code.end()) set_json(res, 404, {{"detail", "没有发给该邮箱的验证码"}});
      else set_json(res, 200, {{"code", it->second}});
    });
  }

  auto handle = [&app](const httplib::Request& req, httplib::Response& res) {
    from_response(app.dispatch(to_request(req)), res);
  };
  svr.Get(".*", handle);
  svr.Post(".*", handle);
  svr.Put(".*", handle);
  svr.Patch(".*", handle);
  svr.Delete(".*", handle);

  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    set_json(res, 500, {{"detail", "服务器内部错误"}});
  });
  // Errors httplib makes itself (malformed request, body over the limit) also get a `detail`.
  svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    // cpp-httplib refuses a body-less POST/PUT/PATCH that carries no Content-Length (browsers send 0).
    bool no_length = res.status == 400 && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding") &&
                     (req.method == "POST" || req.method == "PUT" || req.method == "PATCH");
    const char* detail = res.status == 413 ? "请求体过大"
                         : res.status == 404 ? "接口不存在"
                         : no_length         ? "请求缺少 Content-Length 头（没有请求体时应为 0）"
                                             : "请求无效";
    set_json(res, res.status, {{"detail", detail}});
  });

  int port = app.opts.port == 0 ? svr.bind_to_any_port("127.0.0.1") : (svr.bind_to_port("127.0.0.1", app.opts.port) ? app.opts.port : -1);
  if (port <= 0) {
    std::fprintf(stderr, "vantory-sandbox: 无法监听 127.0.0.1:%d\n", app.opts.port);
    return 1;
  }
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
