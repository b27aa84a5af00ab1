// download_update on Windows (WinHTTP, BCrypt), under wine, against the download routes that
// download_server serves natively: the same table as the Linux suite, the trust rule against the
// machine's own root store, proxies from the environment, and the signature rule of a build with
// a publisher's key over installers that download_server signed.
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <array>
#include <cstdlib>
#include <tuple>
#include <vector>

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

// A public key download_server made, from the hex text in `name`.
up::PublicKey key_from(const char* name) {
  const std::string text = env(name);
  up::PublicKey key{};
  if (text.size() != 2 * key.size()) ADD_FAILURE() << name << " is not a key: run under download_server";
  for (std::size_t i = 0; i < key.size() && 2 * i + 1 < text.size(); ++i)
    key[i] = static_cast<unsigned char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return key;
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

// A build with a publisher's key, as the Linux suite's: only a file signed by a built-in key for
// a newer version is kept, whether or not a digest was given; the others are deleted.
TEST_F(Download, KeepsOnlySignedNewerInstallers) {
  const up::PublicKey ours = key_from("VANTORY_TEST_UPDATE_KEY"), theirs = key_from("VANTORY_TEST_OTHER_KEY");
  const up::Trust trust{{ours}, "5.2.3"};
  const std::string unsigned_(up::kUnsigned), bad(up::kBadSignature), older(up::kNotNewer);
  const std::vector<std::tuple<const char*, std::optional<std::string>, up::Trust, std::string>> rows = {
      {"/signed/good", std::nullopt, trust, ""},
      {"/signed/good", "", trust, ""},
      {"/signed/good", std::nullopt, {{theirs, ours}, "5.2.3"}, ""},
      {"/signed/unsigned", std::nullopt, trust, unsigned_},
      {"/signed/unsigned", "", trust, unsigned_},
      {"/signed/theirs", std::nullopt, trust, bad},
      {"/signed/flipped", std::nullopt, trust, bad},
      {"/signed/cut", std::nullopt, trust, bad},
      {"/signed/same", std::nullopt, trust, older},
      {"/signed/good", std::nullopt, {{theirs}, "5.2.3"}, bad},
  };
  for (const auto& [path, sha, t, error] : rows) {
    SCOPED_TRACE(std::string(path) + " " + sha.value_or("(no digest)") + " keys " + std::to_string(t.keys.size()));
    std::error_code ec;
    fs::remove_all(updates, ec);
    settings.trust = t;
    Recorder rec;
    auto r = up::download_update(url(path), sha, settings, rec.events());
    if (error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->sha256, sha256_hex(slurp(fs::path(win::wide(r->path)))));
      EXPECT_EQ(rec.ready.size(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), error);
      EXPECT_TRUE(fs::is_empty(updates)) << "a refused file stays";
      EXPECT_TRUE(rec.ready.empty());
    }
  }
}

// install_update in a build with a key checks the signature again right before the start: only
// the signed program starts, and only for the key that signed it.
TEST_F(Download, InstallStartsOnlyASignedInstaller) {
  const up::PublicKey ours = key_from("VANTORY_TEST_UPDATE_KEY"), theirs = key_from("VANTORY_TEST_OTHER_KEY");
  settings.trust = {{ours}, "5.2.3"};
  const fs::path out = scratch.dir / "installer.txt";
  SetEnvironmentVariableW(L"VANTORY_HELPER_OUT", out.c_str());

  // The same program without a signature, as if this launch had downloaded it: refused.
  fs::create_directories(updates);
  const fs::path plain = updates / "VantoryDesktop_setup_1.exe";
  fs::copy_file(self_folder() / VANTORY_TEST_HELPER, plain);
  auto plain_sha = up::sha256_file(plain);
  ASSERT_TRUE(plain_sha) << plain_sha.error();
  auto refused = up::install_update(win::utf8(plain.native()), updates, up::Downloaded{win::utf8(plain.native()), *plain_sha},
                                    settings.trust);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), up::kUnsigned);

  auto downloaded = up::download_update(url("/signed/program"), std::nullopt, settings, {});
  ASSERT_TRUE(downloaded) << downloaded.error();
  for (const auto& [name, t, error] : std::vector<std::tuple<const char*, up::Trust, std::string_view>>{
           {"a program that trusts another key", {{theirs}, "5.2.3"}, up::kBadSignature},
           {"a program of the installer's version", {{ours}, "5.2.4"}, up::kNotNewer}}) {
    auto r = up::install_update(downloaded->path, updates, *downloaded, t);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), error) << name;
  }

  auto r = up::install_update(downloaded->path, updates, *downloaded, settings.trust);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(wait_for([&] { return slurp(out).find("alive") != std::string::npos; })) << slurp(out);
  // One start only: a refused one would have written its own lines before these.
  EXPECT_EQ(slurp(out), "args 0\nalive\n");
  SetEnvironmentVariableW(L"VANTORY_HELPER_OUT", nullptr);
}

}  // namespace
