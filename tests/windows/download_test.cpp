// download_update on Windows (WinHTTP, BCrypt), under wine, against the download routes that
// download_server serves natively: the same table as the Linux suite, the trust rule against the
// machine's own root store, and proxies from the environment.
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <array>
#include <cstdlib>

#include <gtest/gtest.h>

#include "download_cases.h"
#include "support.h"
#include "updater.h"
#include "win.h"

namespace fs = std::filesystem;
namespace up = vantory::updater;
namespace win = vantory::platform::win;
using namespace vantory::test;

namespace {

std::string sha256_hex(const std::string& data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::array<unsigned char, 32> md{};
  BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
  BCryptFinishHash(hash, md.data(), static_cast<ULONG>(md.size()), 0);
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) out += {hex[c >> 4], hex[c & 15]};
  return out;
}

std::string env(const char* name) {
  auto v = up::process_env()(name);
  return v ? *v : std::string();
}

void set_env(const char* name, const std::string& value) {
  SetEnvironmentVariableW(win::wide(name).c_str(), value.empty() ? nullptr : win::wide(value).c_str());
}

class Download : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(base.empty()) << "run under download_server, which serves the routes (VANTORY_TEST_SERVER)";
    updates = scratch.dir / "data" / "updates";
    settings.updates_dir = updates;
    settings.trusted_loopback_pem = pem;
    settings.stall_timeout = std::chrono::milliseconds(kStallMs);
  }

  // An older installer and a folder with a link out: the clean-up must remove both.
  void seed_old_entries() {
    fs::create_directories(updates / "old-dir");
    std::ofstream(updates / "VantoryDesktop_setup_1.exe") << "old";
    fs::create_directories(scratch.dir / "outside");
    std::ofstream(scratch.dir / "outside" / "keep.txt") << "keep";
    CreateSymbolicLinkW((updates / "old-dir" / "link").c_str(), (scratch.dir / "outside").c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY);
  }

  std::string url(const std::string& path) const { return path.starts_with("/") ? base + path : path; }

  const std::string base = env("VANTORY_TEST_SERVER");
  const std::string pem = env("VANTORY_TEST_SERVER_PEM");
  Scratch scratch;
  fs::path updates;
  up::DownloadSettings settings;
};

TEST_F(Download, Cases) {
  for (const auto& c : download_cases(sha256_hex)) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(scratch.dir / "data", ec);
    seed_old_entries();
    Recorder rec;
    auto result = up::download_update(url(c.url), c.sha, settings, rec.events());
    EXPECT_EQ(slurp(scratch.dir / "outside" / "keep.txt"), "keep") << "the clean-up followed a link out";
    expect_outcome(c, result, rec, updates);
  }
}

// The https rule comes before anything else: the folder is not even created.
TEST_F(Download, NonHttpsAddressTouchesNothing) {
  for (const char* address : {"HTTPS://127.0.0.1/file", "http://127.0.0.1/file", " https://x", "ftp://x", ""}) {
    SCOPED_TRACE(address);
    Recorder rec;
    auto result = up::download_update(address, std::nullopt, settings, rec.events());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "更新链接必须为 HTTPS");
    EXPECT_FALSE(fs::exists(updates));
    EXPECT_TRUE(rec.progress.empty());
  }
}

// Only the built-in roots count: the server's certificate in the user's own root store (where
// WinHTTP would look) does not make it trusted; the --trust-cert certificate does, for a loopback
// host whether named by address or by name.
TEST_F(Download, TrustComesOnlyFromBuiltInRootsAndTheLoopbackCertificate) {
  HCERTSTORE machine = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  ASSERT_TRUE(machine) << win::error_text(GetLastError());
  DWORD size = 0;
  CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
  std::vector<BYTE> der(size);
  ASSERT_TRUE(CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                   &size, nullptr, nullptr));
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(machine, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                               &added))
      << win::error_text(GetLastError());

  settings.trusted_loopback_pem.clear();
  auto refused = up::download_update(url("/small"), std::nullopt, settings, {});
  CertDeleteCertificateFromStore(added);  // frees `added`
  CertCloseStore(machine, 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("请求失败：")) << refused.error();
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  EXPECT_TRUE(fs::is_empty(updates)) << "no file before a response";

  settings.trusted_loopback_pem = pem;
  const std::string port = base.substr(base.rfind(':') + 1);
  for (const std::string& address : {url("/small"), "https://localhost:" + port + "/small"}) {
    auto accepted = up::download_update(address, std::nullopt, settings, {});
    EXPECT_TRUE(accepted) << address << ": " << accepted.error();
  }
}

// The environment's proxy, where it names one, decides over the system's settings:
// https_proxy/HTTPS_PROXY or all_proxy/ALL_PROXY, less the hosts NO_PROXY names; an http_proxy
// does not apply to an https download. A proxy where nothing listens shows whether one was used.
// Without those variables the system's settings decide (WinHTTP's automatic proxy), which wine
// does not carry out, and a loopback host is reached directly (the first row). (The tunnel itself cannot be tried here: wine's WinHTTP
// sends no CONNECT to a proxy.)
TEST_F(Download, ProxyFromTheEnvironment) {
  const std::vector<const char*> all = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                                        "NO_PROXY",    "no_proxy",    "http_proxy", "HTTP_PROXY"};
  const std::string dead = "http://127.0.0.1:1";
  using Vars = std::vector<std::pair<const char*, std::string>>;
  const std::vector<std::pair<Vars, bool>> rows = {
      {{}, false},
      {{{"HTTPS_PROXY", dead}}, true},
      {{{"https_proxy", dead}}, true},
      {{{"ALL_PROXY", dead}}, true},
      {{{"all_proxy", dead}}, true},
      {{{"HTTPS_PROXY", dead}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"https_proxy", dead}, {"no_proxy", "example.com, 127.0.0.1"}}, false},
      {{{"ALL_PROXY", dead}, {"NO_PROXY", "*"}}, false},
      {{{"ALL_PROXY", dead}, {"NO_PROXY", "example.com"}}, true},
      {{{"http_proxy", dead}, {"HTTP_PROXY", dead}}, false},
  };
  auto clear = [&] {
    for (const char* v : all) set_env(v, "");
  };
  for (const auto& [vars, proxied] : rows) {
    clear();
    std::string trace;
    for (const auto& [k, v] : vars) {
      set_env(k, v);
      trace += std::string(k) + "=" + v + " ";
    }
    SCOPED_TRACE(trace);
    auto r = up::download_update(url("/small"), std::nullopt, settings, {});
    if (proxied)
      EXPECT_FALSE(r) << "the download went past the proxy";
    else
      EXPECT_TRUE(r) << r.error();
  }
  clear();
}

}  // namespace
