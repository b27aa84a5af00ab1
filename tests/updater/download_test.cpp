// download_update against a real HTTPS server on loopback.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "connect_proxy.h"
#include "tls_server.h"
#include "updater.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantory::test::TlsServer;
namespace up = vantory::updater;

namespace {

std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) out += {hex[c >> 4], hex[c & 15]};
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const std::string kBody = bytes(300 * 1024, 7);
const std::string kSmall = bytes(4 * 1024, 9);
const std::string kSlow = bytes(10 * 8192, 11);
const std::string kBig = bytes(3 * 1048576 + 5, 13);  // several read-back chunks

// Sends `body` in pieces with a pause between them, announcing its length or not.
void serve_slowly(httplib::Response& res, const std::string& body, bool with_length) {
  auto piece = [&body](size_t offset, httplib::DataSink& sink) {
    std::this_thread::sleep_for(100ms);
    size_t n = std::min<size_t>(8192, body.size() - offset);
    sink.write(body.data() + offset, n);
    return true;
  };
  if (with_length) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [piece](size_t offset, size_t, httplib::DataSink& sink) { return piece(offset, sink); });
  } else {
    auto sent = std::make_shared<size_t>(0);
    res.set_chunked_content_provider("application/octet-stream", [piece, sent, &body](size_t, httplib::DataSink& sink) {
      if (*sent >= body.size()) {
        sink.done();
        return true;
      }
      piece(*sent, sink);
      *sent += std::min<size_t>(8192, body.size() - *sent);
      return true;
    });
  }
}

void routes(httplib::Server& s, TlsServer& self) {
  s.Get("/file", [](const auto&, auto& res) { res.set_content(kBody, "application/octet-stream"); });
  s.Get("/big", [](const auto&, auto& res) { res.set_content(kBig, "application/octet-stream"); });
  s.Get("/small", [](const auto&, auto& res) { res.set_content(kSmall, "application/octet-stream"); });
  s.Get("/slow", [](const auto&, auto& res) { serve_slowly(res, kSlow, true); });
  s.Get("/no-length", [](const auto&, auto& res) { serve_slowly(res, kSlow, false); });
  s.Get("/missing", [](const auto&, auto& res) { res.status = 404; });
  s.Get("/odd-status", [](const auto&, auto& res) { res.status = 599; });
  s.Get("/to-https", [&self](const auto&, auto& res) { res.set_redirect(self.url("/file"), 302); });
  s.Get("/to-http", [&self](const auto&, auto& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(self.port()) + "/file", 302);
  });
  s.Get("/to-malformed", [](const auto&, auto& res) { res.set_redirect("https://[::1/file", 302); });
  s.Get("/loop", [](const auto&, auto& res) { res.set_redirect("/loop", 302); });
  s.Get("/truncated", [](const auto&, auto& res) {
    res.set_content_provider(kBody.size(), "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= kBody.size() / 2) return false;  // drop the connection half way
      sink.write(kBody.data() + offset, kBody.size() / 2);
      return true;
    });
  });
  s.Get("/stall-body", [&self](const auto&, auto& res) {
    res.set_content_provider(kBody.size(), "application/octet-stream", [&self](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) {
        self.gate();
        return false;
      }
      sink.write(kBody.data(), 1000);
      return true;
    });
  });
  s.Get("/stall-head", [&self](const auto&, auto& res) {
    self.gate();
    res.status = 204;
  });
}

struct Recorder {
  std::mutex m;
  std::vector<up::DownloadProgress> progress;
  std::vector<std::string> ready;
  up::DownloadEvents events() {
    return {[this](const up::DownloadProgress& p) {
              std::lock_guard l(m);
              progress.push_back(p);
            },
            [this](const std::string& p) {
              std::lock_guard l(m);
              ready.push_back(p);
            }};
  }
};

class Download : public ::testing::Test {
protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("vantory-dl-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    updates = root / "data" / "updates";
    settings.updates_dir = updates;
    settings.trusted_loopback_pem = server.pem();
    settings.stall_timeout = 1500ms;
  }
  void TearDown() override { fs::remove_all(root); }

  // An older installer and a folder with a link out: the clean-up must remove both.
  void seed_old_entries() {
    fs::create_directories(updates / "old-dir");
    std::ofstream(updates / "VantoryDesktop_setup_1.exe") << "old";
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside" / "keep.txt") << "keep";
    fs::create_directory_symlink(root / "outside", updates / "old-dir" / "link");
  }

  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    if (fs::exists(updates))
      for (auto& e : fs::directory_iterator(updates)) out.push_back(e.path());
    return out;
  }

  TlsServer server{routes};
  fs::path root, updates;
  up::DownloadSettings settings;
};

enum class Expect { ExactError, ErrorPrefix, Success };
enum class Events { Any, OnlyLast, Rising, NoLength };

struct Case {
  const char* name;
  std::string url;  // a path on the test server, or a whole address
  std::optional<std::string> sha;
  Expect expect;
  std::string error;  // the whole message or its start
  const std::string* body = nullptr;  // the file's content on success
  Events events = Events::Any;
};

TEST_F(Download, Cases) {
  const std::string digest = sha256_hex(kBody);
  const std::string wrong(64, 'a');
  const std::vector<Case> cases = {
      {"plain", "/file", std::nullopt, Expect::Success, "", &kBody},
      {"small body: one event, the last", "/small", std::nullopt, Expect::Success, "", &kSmall, Events::OnlyLast},
      {"slow body: events rise", "/slow", std::nullopt, Expect::Success, "", &kSlow, Events::Rising},
      {"no Content-Length", "/no-length", std::nullopt, Expect::Success, "", &kSlow, Events::NoLength},
      {"digest lower case", "/file", digest, Expect::Success, "", &kBody},
      {"digest upper case", "/file", upper(digest), Expect::Success, "", &kBody},
      {"digest with blanks and a line break", "/file", "  " + digest + "\r\n", Expect::Success, "", &kBody},
      {"digest of blanks is skipped", "/file", " \t\n ", Expect::Success, "", &kBody},
      {"digest with Unicode white space around it", "/file", "\u3000" + digest + "\u00a0", Expect::Success, "", &kBody},
      {"digest of Unicode blanks is skipped", "/file", "\u3000\u00a0", Expect::Success, "", &kBody},
      {"digest of a body larger than a read-back chunk", "/big", upper(sha256_hex(kBig)), Expect::Success, "", &kBig},
      {"redirect to https is followed", "/to-https", digest, Expect::Success, "", &kBody},
      {"wrong digest", "/file", wrong, Expect::ExactError,
       "安装包完整性校验失败：期望 aaaaaaaaaaaaaaaa，实际 " + digest.substr(0, 16)},
      {"wrong digest of a large body", "/big", digest, Expect::ExactError,
       "安装包完整性校验失败：期望 " + digest.substr(0, 16) + "，实际 " + sha256_hex(kBig).substr(0, 16)},
      {"short wrong digest", "/file", "ABC", Expect::ExactError,
       "安装包完整性校验失败：期望 abc，实际 " + digest.substr(0, 16)},
      {"404", "/missing", std::nullopt, Expect::ExactError, "下载失败，HTTP 404 Not Found"},
      {"status without a phrase", "/odd-status", std::nullopt, Expect::ExactError,
       "下载失败，HTTP 599 <unknown status code>"},
      {"redirect to http is refused", "/to-http", std::nullopt, Expect::ExactError,
       "请求失败：refused to follow a redirect to a non-HTTPS address"},
      {"redirect to a malformed https address", "/to-malformed", std::nullopt, Expect::ExactError,
       "请求失败：the redirect's target is not a valid address"},
      {"redirect loop", "/loop", std::nullopt, Expect::ExactError, "请求失败：Maximum (10) redirects followed"},
      {"truncated body", "/truncated", std::nullopt, Expect::ErrorPrefix, "数据块读取失败："},
      {"body stalls", "/stall-body", std::nullopt, Expect::ExactError, "数据块读取失败：no data received for 1500 ms"},
      {"head never comes", "/stall-head", std::nullopt, Expect::ExactError, "请求失败：no data received for 1500 ms"},
      {"nothing listens", "https://127.0.0.1:1/file", std::nullopt, Expect::ErrorPrefix, "请求失败："},
      {"malformed address", "https://", std::nullopt, Expect::ErrorPrefix, "请求失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    seed_old_entries();
    Recorder rec;
    const std::string url = c.url.starts_with("/") ? server.url(c.url) : c.url;
    auto result = up::download_update(url, c.sha, settings, rec.events());

    EXPECT_TRUE(fs::exists(root / "outside" / "keep.txt")) << "the clean-up followed a link out";
    if (c.expect != Expect::Success) {
      ASSERT_FALSE(result) << "path " << *result;
      if (c.expect == Expect::ExactError)
        EXPECT_EQ(result.error(), c.error);
      else
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
      EXPECT_TRUE(rec.ready.empty());
      for (auto& e : entries()) {
        // Old entries are gone; only a partial download of a failed read may stay.
        EXPECT_TRUE(c.error.starts_with("数据块读取失败")) << "left behind: " << e;
      }
      if (c.error.starts_with("安装包完整性校验失败")) EXPECT_TRUE(entries().empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    const fs::path file(*result);
    EXPECT_EQ(entries(), std::vector<fs::path>{file}) << "old installers must be gone";
    EXPECT_EQ(file.parent_path(), updates);
    EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(VantoryDesktop_setup_[1-9][0-9]{15,}\.exe)")))
        << file.filename();
    EXPECT_EQ(read_all(file), *c.body);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(rec.ready, std::vector<std::string>{*result});

    ASSERT_FALSE(rec.progress.empty());
    const auto& last = rec.progress.back();
    EXPECT_EQ(last.downloaded, c.body->size());
    EXPECT_EQ(last.total, c.body->size());
    EXPECT_EQ(last.percent, 100.0);
    EXPECT_EQ(last.speed_bps, 0u);
    for (size_t i = 1; i < rec.progress.size(); ++i) {
      EXPECT_GE(rec.progress[i].downloaded, rec.progress[i - 1].downloaded);
      EXPECT_GE(rec.progress[i].percent, rec.progress[i - 1].percent);
    }
    const std::vector<up::DownloadProgress> before_last(rec.progress.begin(), rec.progress.end() - 1);
    switch (c.events) {
      case Events::OnlyLast:
        EXPECT_EQ(rec.progress.size(), 1u);
        break;
      case Events::Rising:
        ASSERT_GE(before_last.size(), 2u);  // the body takes a second: several intervals end
        for (auto& p : before_last) {
          EXPECT_EQ(p.total, c.body->size());
          EXPECT_DOUBLE_EQ(p.percent, 100.0 * static_cast<double>(p.downloaded) / static_cast<double>(p.total));
          EXPECT_GT(p.speed_bps, 0u);
        }
        break;
      case Events::NoLength:
        ASSERT_GE(before_last.size(), 1u);
        for (auto& p : before_last) {
          EXPECT_EQ(p.total, 0u);
          EXPECT_EQ(p.percent, 0.0);
        }
        break;
      case Events::Any:
        break;
    }
  }
}

// The https rule comes before anything else: the folder is not even created or cleaned.
TEST_F(Download, NonHttpsAddressLeavesTheFolderUntouched) {
  seed_old_entries();
  const auto before = entries();
  for (const char* url : {"HTTPS://127.0.0.1/file", "http://127.0.0.1/file", "Https://x", " https://x", "ftp://x", ""}) {
    SCOPED_TRACE(url);
    Recorder rec;
    auto result = up::download_update(url, std::nullopt, settings, rec.events());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "更新链接必须为 HTTPS");
    EXPECT_EQ(entries(), before);
    EXPECT_TRUE(rec.progress.empty());
  }
  settings.updates_dir = root / "never";
  EXPECT_FALSE(up::download_update("http://x", std::nullopt, settings, {}));
  EXPECT_FALSE(fs::exists(root / "never"));
}

TEST_F(Download, FolderThatCannotBeCreated) {
  fs::create_directories(root);
  std::ofstream(root / "file") << "x";
  settings.updates_dir = root / "file" / "updates";
  auto r = up::download_update(server.url("/small"), std::nullopt, settings, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "创建临时目录失败：Not a directory");
}

// Only the built-in roots count: the OpenSSL default locations (where a system store would be)
// are ignored, and the --trust-cert certificate is what lets the loopback server through.
TEST_F(Download, TrustComesOnlyFromBuiltInRootsAndTheLoopbackCertificate) {
  const fs::path store = root / "store";
  fs::create_directories(store);
  std::ofstream(store / "cert.pem") << server.pem();
  setenv("SSL_CERT_FILE", (store / "cert.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", store.c_str(), 1);
  settings.trusted_loopback_pem.clear();
  auto refused = up::download_update(server.url("/small"), std::nullopt, settings, {});
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("请求失败：")) << refused.error();
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  EXPECT_TRUE(fs::is_empty(updates)) << "no file before a response";

  settings.trusted_loopback_pem = server.pem();
  auto by_name = up::download_update("https://localhost:" + std::to_string(server.port()) + "/small", std::nullopt,
                                     settings, {});
  ASSERT_TRUE(by_name) << by_name.error();
}

// Proxies come from the environment only: HTTPS_PROXY or ALL_PROXY in either case, with
// NO_PROXY exceptions; an http_proxy does not apply to an https download.
TEST_F(Download, ProxyFromTheEnvironment) {
  vantory::test::ConnectProxy proxy;
  const std::vector<const char*> all = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                                        "NO_PROXY",    "no_proxy",    "http_proxy", "HTTP_PROXY"};
  const std::string p = proxy.url();
  const std::vector<std::pair<std::vector<std::pair<const char*, std::string>>, bool>> rows = {
      {{}, false},
      {{{"HTTPS_PROXY", p}}, true},
      {{{"https_proxy", p}}, true},
      {{{"ALL_PROXY", p}}, true},
      {{{"all_proxy", p}}, true},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"https_proxy", p}, {"no_proxy", "example.com,127.0.0.1"}}, false},
      {{{"ALL_PROXY", p}, {"NO_PROXY", "example.com"}}, true},
      {{{"http_proxy", p}, {"HTTP_PROXY", p}}, false},
  };
  for (const auto& [vars, proxied] : rows) {
    for (const char* v : all) unsetenv(v);
    std::string trace;
    for (const auto& [k, v] : vars) {
      setenv(k, v.c_str(), 1);
      trace += std::string(k) + "=" + v + " ";
    }
    SCOPED_TRACE(trace);
    const size_t before = proxy.targets().size();
    auto r = up::download_update(server.url("/small"), std::nullopt, settings, {});
    EXPECT_TRUE(r) << r.error();
    const auto targets = proxy.targets();
    EXPECT_EQ(targets.size() - before, proxied ? 1u : 0u);
    if (proxied && targets.size() > before)
      EXPECT_EQ(targets.back(), "127.0.0.1:" + std::to_string(server.port()));
  }
  for (const char* v : all) unsetenv(v);
}

TEST(Loopback, Hosts) {
  for (const char* yes : {"127.0.0.1", "127.9.8.7", "localhost", "LocalHost", "localhost.", "[::1]", "[0:0:0:0:0:0:0:1]"})
    EXPECT_TRUE(up::is_loopback_host(yes)) << yes;
  for (const char* no : {"128.0.0.1", "10.0.0.1", "example.com", "localhost.example.com", "127.0.0.1.nip.io",
                         "[::2]", "[::ffff:8.8.8.8]", "", "::1"})
    EXPECT_FALSE(up::is_loopback_host(no)) << no;
}

TEST(Payloads, KeysInTheDocumentedOrder) {
  EXPECT_EQ(up::progress_payload({1, 4, 25.0, 3}).dump(), R"({"downloaded":1,"total":4,"percent":25.0,"speed_bps":3})");
  EXPECT_EQ(up::ready_payload("/a/b.exe").dump(), R"({"path":"/a/b.exe"})");
}

}  // namespace
