// Debian's nginx as a peer nobody here wrote: started by the test on free loopback ports with a
// throwaway certificate, one port speaking HTTP/2 and one HTTP/1.1, gzip on. It sends what real
// download hosts send (a small HTML body with every redirect, chunked bodies, its own 404 page),
// which our own test server does not.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tls_server.h"

extern char** environ;

namespace vantory::test {

class NginxServer {
public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  // `files`: name → content, served from the document root.
  explicit NginxServer(const std::map<std::string, std::string>& files) {
    namespace fs = std::filesystem;
    if (!fs::exists(kBinary)) throw std::runtime_error(std::string(kBinary) + " is missing (scripts/setup installs nginx-light)");
    char tmpl[] = "/tmp/vantory-nginx-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "tmp");
    for (const auto& [name, content] : files) std::ofstream(dir_ / "www" / name, std::ios::binary) << content;
    std::ofstream(dir_ / "cert.pem") << cert_.pem;
    {
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_PrivateKey(bio, cert_.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      char* data = nullptr;
      long len = BIO_get_mem_data(bio, &data);
      std::ofstream(dir_ / "key.pem") << std::string(data, static_cast<size_t>(len));
      BIO_free(bio);
    }
    // A free port can be taken by someone else before nginx binds it: try again with new ones.
    std::string last_error;
    for (int attempt = 0; attempt < 5; ++attempt) {
      h2_port_ = free_port();
      h1_port_ = free_port();
      if (h1_port_ == h2_port_) continue;
      write_config();
      if (start(last_error)) return;
    }
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("nginx did not start: " + last_error);
  }

  ~NginxServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port(bool http2) const { return http2 ? h2_port_ : h1_port_; }
  std::string url(bool http2, const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port(http2)) + path;
  }
  const std::string& pem() const { return cert_.pem; }
  // One line per request: "<protocol> <status> <uri>".
  std::string access_log() const { return read(dir_ / "access.log"); }

private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd >= 0) close(fd);
      throw std::runtime_error("no free loopback port");
    }
    close(fd);
    return ntohs(a.sin_port);
  }

  void write_config() {
    const std::string d = dir_.string();
    std::ostringstream c;
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      // What was sent about the body's length: "-" where a header was not sent.
      << "  log_format proto '$server_protocol $status $uri length=$sent_http_content_length "
         "encoding=$sent_http_transfer_encoding';\n"
      << "  access_log " << d << "/access.log proto;\n"
      << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << d << "/tmp/scgi;\n"
      << "  default_type application/octet-stream;\n"
      << "  gzip on;\n  gzip_types *;\n  gzip_min_length 0;\n"
      << "  ssl_certificate " << d << "/cert.pem;\n  ssl_certificate_key " << d << "/key.pem;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << h2_port_ << " ssl http2;\n"
      << "    listen 127.0.0.1:" << h1_port_ << " ssl;\n"
      << "    root " << d << "/www;\n"
      // Absolute redirects name the port the request came in on, so each protocol stays its own.
      << "    location = /moved { return 301 https://127.0.0.1:$server_port/file; }\n"
      << "    location = /found { return 302 https://127.0.0.1:$server_port/file; }\n"
      << "    location = /relative { absolute_redirect off; return 302 /file; }\n"
      << "    location = /twice { return 302 https://127.0.0.1:$server_port/relative; }\n"
      << "    location = /to-http { return 302 http://127.0.0.1:$server_port/file; }\n"
      // A filter that may change the body drops its length: HTTP/1.1 then sends it chunked.
      << "    location = /chunked { ssi on; ssi_types *; alias " << d << "/www/file; }\n"
      << "  }\n"
      << "}\n";
    std::ofstream(dir_ / "nginx.conf") << c.str();
    std::filesystem::remove(dir_ / "error.log");
    std::filesystem::remove(dir_ / "nginx.pid");
  }

  bool start(std::string& error) {
    const std::string prefix = dir_.string() + "/", conf = (dir_ / "nginx.conf").string(),
                      log = (dir_ / "error.log").string();
    const char* argv[] = {kBinary, "-p", prefix.c_str(), "-c", conf.c_str(), "-e", log.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, kBinary, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      error = "posix_spawn failed";
      return false;
    }
    // Ready once both ports take connections; an nginx that ended says why in its log.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        error = read(dir_ / "error.log");
        return false;
      }
      // The pid file is written once the ports are bound: a port someone else answers on is not
      // taken for nginx's.
      if (std::filesystem::exists(dir_ / "nginx.pid") && accepts(h2_port_) && accepts(h1_port_)) {
        pid_ = pid;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    error = "no answer within 30 s: " + read(dir_ / "error.log");
    return false;
  }

  static bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }

  SelfSigned cert_;
  std::filesystem::path dir_;
  int h2_port_ = 0, h1_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vantory::test
