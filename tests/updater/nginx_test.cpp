// download_update against Debian's nginx, over HTTP/2 and over HTTP/1.1: what real download hosts
// and CDNs answer (redirects with a body, relative redirects, chunked bodies, gzip on, 404).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "download_cases.h"
#include "nginx_server.h"
#include "updater.h"

namespace fs = std::filesystem;
namespace up = vantory::updater;
using namespace vantory::test;

namespace {

class Nginx : public ::testing::TestWithParam<bool> {
protected:
  static void SetUpTestSuite() { server = new NginxServer({{"file", kBody}, {"small", kSmall}}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    root = fs::temp_directory_path() / ("vantory-nginx-dl-" + std::to_string(getpid()));
    fs::remove_all(root);
    settings.updates_dir = root / "updates";
    settings.trusted_loopback_pem = server->pem();
  }
  void TearDown() override { fs::remove_all(root); }

  static NginxServer* server;
  fs::path root;
  up::DownloadSettings settings;
};
NginxServer* Nginx::server = nullptr;

TEST_P(Nginx, Downloads) {
  const bool http2 = GetParam();
  const std::vector<Case> cases = {
      {"200", "/file", std::nullopt, Expect::Success, "", &kBody},
      {"301 to an absolute https address", "/moved", std::nullopt, Expect::Success, "", &kBody},
      {"302 to an absolute https address", "/found", std::nullopt, Expect::Success, "", &kBody},
      {"302 to a relative address", "/relative", std::nullopt, Expect::Success, "", &kBody},
      {"two redirects, absolute then relative", "/twice", std::nullopt, Expect::Success, "", &kBody},
      {"a body without a length", "/chunked", std::nullopt, Expect::Success, "", &kBody},
      {"redirect to http is refused", "/to-http", std::nullopt, Expect::ExactError,
       "请求失败：refused to follow a redirect to a non-HTTPS address"},
      {"404", "/missing", std::nullopt, Expect::ExactError, "下载失败，HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    Recorder rec;
    auto result = up::download_update(server->url(http2, c.url), c.sha, settings, rec.events());
    expect_outcome(c, result, rec, settings.updates_dir);
  }
  // The protocol the table ran over, as nginx logged it; and a body without a length really came
  // without one: no Content-Length sent, and chunked on HTTP/1.1 (HTTP/2 frames it itself).
  // nginx logs a request once it has answered it, so the last line may come a moment later.
  const std::string proto = http2 ? "HTTP/2.0" : "HTTP/1.1";
  const std::string chunked = std::string(" 200 /chunked length=- encoding=") + (http2 ? "" : "chunked\n");
  for (const std::string& line :
       std::initializer_list<std::string>{" 301 /moved", " 302 /found", " 302 /relative", " 200 /file", " 404 /missing", chunked}) {
    std::string log;
    for (int i = 0; i < 500 && (log = server->access_log()).find(proto + line) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(log.find(proto + line), std::string::npos) << proto + line << " not in\n" << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Nginx, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Http2" : "Http11"; });

}  // namespace
