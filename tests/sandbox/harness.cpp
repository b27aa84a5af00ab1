#include "harness.hpp"

#include <httplib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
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

std::string Reply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

namespace {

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

httplib::Headers auth(const std::string& token) {
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  return h;
}

}  // namespace

Sandbox::Sandbox(std::vector<std::string> extra, size_t max_file_bytes) {
  char tmpl[] = "/tmp/vantory-sandbox-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  auto ready = dir / "ready.json";
  std::vector<std::string> args = {VANTORY_SANDBOX_BIN, "--data", (dir / "data").string(), "--port", "0",
                                   "--ready-file", ready.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = fork();
  if (pid_ == 0) {
    auto out = (dir / "stdout.log").string();
    FILE* f = std::freopen(out.c_str(), "w", stdout);
    (void)f;
    if (max_file_bytes > 0) {
      // A write past the cap then fails with EFBIG instead of ending the process.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim {max_file_bytes, max_file_bytes};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(ready)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("vantory-sandbox exited before it was ready");
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("vantory-sandbox not ready in 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  json info = json::parse(std::ifstream(ready));
  url = info.at("url").get<std::string>();
  cert = info.at("cert").get<std::string>();
}

httplib::Client& Sandbox::client() {
  std::lock_guard l(clients_mu_);
  auto& c = clients_[std::this_thread::get_id()];
  if (!c) {
    c = std::make_unique<httplib::Client>(url);
    // The printed certificate is what the shell trusts with --trust-cert: verify against it.
    c->set_ca_cert_path(cert.c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(60, 0);
  }
  return *c;
}

Sandbox::~Sandbox() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string Sandbox::login(const std::string& user) {
  auto r = post("/api/packer_login", {{"username", user}, {"password", "vantory123"}});
  if (r.status != 200 || !r.body.is_object() || r.body.value("code", -1) != 0) {
    ADD_FAILURE() << "login " << user << " failed: " << r.status << " " << r.raw;
    return "";
  }
  return r.body["token"].get<std::string>();
}

Reply Sandbox::get(const std::string& path, const std::string& token,
                   const std::multimap<std::string, std::string>& headers) {
  auto h = auth(token);
  for (const auto& [k, v] : headers) h.emplace(k, v);
  return to_reply(client().Get(path, h));
}

Reply Sandbox::post(const std::string& path, const json& body, const std::string& token) {
  return to_reply(client().Post(path, auth(token), body.dump(), "application/json"));
}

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
  httplib::Headers h = {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}};
  return to_reply(client().Options(path, h));
}

std::string Sandbox::stdout_text() const {
  std::ifstream in(dir / "stdout.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
