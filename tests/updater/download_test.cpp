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

#include "ca_bundle.h"
#include "connect_proxy.h"
#include "download_cases.h"
#include "download_routes.h"
#include "updater.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantory::test::TlsServer;
namespace up = vantory::updater;

namespace {

using namespace vantory::test;

// One-shot SHA-256 through OpenSSL, rendered as 64 lower-case hex characters, which is the form
// download_cases expects from `sha256_hex`.
std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High nibble first, so byte 0xab becomes "ab".
  for (unsigned char c : md) out += {hex[c >> 4], hex[c & 15]};
  return out;
}

// Adapter with the signature TlsServer takes, installing the shared download routes.
void routes(httplib::Server& s, TlsServer& self) { download_routes(s, self); }

class Download : public ::testing::Test {
protected:
  void SetUp() override {
    // The pid and test name keep concurrent runs and tests apart. The remove_all clears whatever
    // an earlier run left behind.
    root = fs::temp_directory_path() / ("vantory-dl-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    updates = root / "data" / "updates";
    settings.updates_dir = updates;
    // The loopback server's own certificate is trusted here. Without it, only the built-in roots
    // apply and the connection is refused (see the trust test).
    settings.trusted_loopback_pem = server.pem();
    // Kept equal to kStallMs, so the stall cases' messages name the same limit.
    settings.stall_timeout = std::chrono::milliseconds(kStallMs);
  }
  void TearDown() override { fs::remove_all(root); }

  // An older installer and a folder with a link out: the clean-up must remove both.
  void seed_old_entries() {
    // An older installer plus a folder holding a symlink out of the updates folder. keep.txt
    // outside must survive every clean-up.
    fs::create_directories(updates / "old-dir");
    std::ofstream(updates / "VantoryDesktop_setup_1.exe") << "old";
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside" / "keep.txt") << "keep";
    fs::create_directory_symlink(root / "outside", updates / "old-dir" / "link");
  }

  std::vector<fs::path> entries() const { return vantory::test::entries(updates); }

  // Constructed with the fixture, before SetUp runs, so its certificate and port are available
  // there.
  TlsServer server{routes};
  fs::path root, updates;
  up::DownloadSettings settings;
};

TEST_F(Download, Cases) {
  // Every case starts from a fresh tree with the same old entries, so no case sees another's
  // leftovers.
  for (const auto& c : download_cases(sha256_hex)) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    seed_old_entries();
    Recorder rec;
    const std::string url = c.url.starts_with("/") ? server.url(c.url) : c.url;
    auto result = up::download_update(url, c.sha, settings, rec.events());
    EXPECT_TRUE(fs::exists(root / "outside" / "keep.txt")) << "the clean-up followed a link out";
    expect_outcome(c, result, rec, updates);
  }
}

// The https rule comes before anything else: the folder is not even created or cleaned.
TEST_F(Download, NonHttpsAddressLeavesTheFolderUntouched) {
  seed_old_entries();
  const auto before = entries();
  // The scheme check is exact: upper or mixed case, a leading blank, other schemes and the empty
  // string are all refused with the same message.
  for (const char* url : {"HTTPS://127.0.0.1/file", "http://127.0.0.1/file", "Https://x", " https://x", "ftp://x", ""}) {
    SCOPED_TRACE(url);
    Recorder rec;
    auto result = up::download_update(url, std::nullopt, settings, rec.events());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "更新链接必须为 HTTPS");
    EXPECT_EQ(entries(), before);
    EXPECT_TRUE(rec.progress.empty());
  }
  // A refused address must not create a missing updates folder either. Empty events are accepted.
  settings.updates_dir = root / "never";
  EXPECT_FALSE(up::download_update("http://x", std::nullopt, settings, {}));
  EXPECT_FALSE(fs::exists(root / "never"));
}

TEST_F(Download, FolderThatCannotBeCreated) {
  fs::create_directories(root);
  // A regular file sits where a folder is needed, so creating root/file/updates fails with the
  // system's "Not a directory".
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
  // Puts the server's certificate where OpenSSL's default locations, named by these variables,
  // would find it. The refusal that follows shows those locations are not consulted.
  std::ofstream(store / "cert.pem") << server.pem();
  setenv("SSL_CERT_FILE", (store / "cert.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", store.c_str(), 1);
  settings.trusted_loopback_pem.clear();
  auto refused = up::download_update(server.url("/small"), std::nullopt, settings, {});
  // The variables are cleared before the assertions, so a failing ASSERT cannot leave them set for
  // later tests.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("请求失败：")) << refused.error();
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  // The folder exists after the attempt yet holds nothing: setup and clean-up ran, but no file was
  // opened before a response.
  EXPECT_TRUE(fs::is_empty(updates)) << "no file before a response";

  settings.trusted_loopback_pem = server.pem();
  // The loopback certificate must also let the server through when it is addressed by the name
  // localhost.
  auto by_name = up::download_update("https://localhost:" + std::to_string(server.port()) + "/small", std::nullopt,
                                     settings, {});
  ASSERT_TRUE(by_name) << by_name.error();
}

// The roots both transports hand their TLS library are the configured bundle, whole: the program
// carries it compressed and unpacks it when first asked.
TEST(BuiltInRoots, AreTheConfiguredBundleByteForByte) {
  // VANTORY_TEST_CA_BUNDLE names the configured bundle file. Sizes are compared first, so a
  // mismatch reports two numbers before the byte comparison.
  std::ifstream in(VANTORY_TEST_CA_BUNDLE, std::ios::binary);
  const std::string bundle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(bundle.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  const std::string_view roots = up::builtin_root_certificates();
  EXPECT_EQ(roots.size(), bundle.size());
  EXPECT_TRUE(roots == bundle);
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
    // All eight variables are cleared before each row, so no row inherits another's settings.
    for (const char* v : all) unsetenv(v);
    std::string trace;
    for (const auto& [k, v] : vars) {
      setenv(k, v.c_str(), 1);
      trace += std::string(k) + "=" + v + " ";
    }
    SCOPED_TRACE(trace);
    // The proxy keeps a growing list of CONNECT targets. The difference across one download shows
    // whether that download went through it, and the newest target must be this server's
    // host:port.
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
  // Any 127.x.y.z address, localhost in any case and with a trailing dot, and ::1 in brackets
  // count as loopback. Bare "::1", a mapped IPv4 address and names merely containing a loopback
  // label do not.
  for (const char* yes : {"127.0.0.1", "127.9.8.7", "localhost", "LocalHost", "localhost.", "[::1]", "[0:0:0:0:0:0:0:1]"})
    EXPECT_TRUE(up::is_loopback_host(yes)) << yes;
  for (const char* no : {"128.0.0.1", "10.0.0.1", "example.com", "localhost.example.com", "127.0.0.1.nip.io",
                         "[::2]", "[::ffff:8.8.8.8]", "", "::1"})
    EXPECT_FALSE(up::is_loopback_host(no)) << no;
}

TEST(Payloads, KeysInTheDocumentedOrder) {
  // The key order and a percent kept as 25.0 rather than 25 are both part of the expected text.
  EXPECT_EQ(up::progress_payload({1, 4, 25.0, 3}).dump(), R"({"downloaded":1,"total":4,"percent":25.0,"speed_bps":3})");
  EXPECT_EQ(up::ready_payload("/a/b.exe").dump(), R"({"path":"/a/b.exe"})");
}

}  // namespace
