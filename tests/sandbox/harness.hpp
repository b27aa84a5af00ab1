// Starts a real vantory-sandbox process for a test suite and talks HTTPS to it.
// Requests may come from several threads at once: each thread has its own connection.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Client;
}

namespace sbt {

using json = nlohmann::json;

struct Reply {
  int status = 0;  // 0 when no answer came
  json body;       // null when the body was not JSON
  std::string raw;
  std::multimap<std::string, std::string> headers;
  std::string header(const std::string& name) const;
};

struct Part {
  std::string name, content, filename;
};

class Sandbox {
 public:
  // Starts the binary with --port 0, a fresh data dir, and the extra arguments. A non-zero
  // max_file_bytes caps every file the process writes (RLIMIT_FSIZE), as a full disk would.
  explicit Sandbox(std::vector<std::string> extra = {"--test-hooks"}, size_t max_file_bytes = 0);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string url;
  std::string cert;
  std::filesystem::path dir;

  // Signs in with the demo password; fails the test on anything but code 0.
  std::string login(const std::string& user);

  Reply get(const std::string& path, const std::string& token = "",
            const std::multimap<std::string, std::string>& headers = {});
  Reply post(const std::string& path, const json& body, const std::string& token = "");
  Reply post_empty(const std::string& path, const std::string& token = "");
  Reply put(const std::string& path, const json& body, const std::string& token = "");
  Reply patch(const std::string& path, const json& body, const std::string& token = "");
  Reply del(const std::string& path, const std::string& token = "");
  Reply multipart(const std::string& path, const std::vector<Part>& parts, const std::string& token = "");
  Reply options(const std::string& path, const std::string& origin);

  std::string stdout_text() const;

 private:
  httplib::Client& client();
  pid_t pid_ = -1;
  std::mutex clients_mu_;
  std::map<std::thread::id, std::unique_ptr<httplib::Client>> clients_;
  std::map<std::string, std::string> tokens_;
};

std::string sha256_hex(const std::string& data);

// One TLS connection on which a test writes the request bytes itself, so that the framing
// (missing lengths, broken chunks, pipelining, half-sent bodies) is exactly what the test says.
class RawConnection {
 public:
  explicit RawConnection(const Sandbox& sb);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(const std::string& bytes);
  // Reads one answer (Content-Length, chunked, or up to the close), waiting at most
  // wait_seconds for each byte; status 0 when none came.
  Reply read_reply(int wait_seconds = 60);
  // True when the server has closed the connection (reads end of stream within wait_ms).
  bool closed_by_server(int wait_ms = 2000);

 private:
  bool fill(int wait_seconds);
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace sbt
