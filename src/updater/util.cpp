// Small pure pieces of the updater: names, event payloads, loopback hosts.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <cctype>

#include "updater.h"

namespace vantory::updater {

std::string installer_file_name(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
  // A time before the epoch becomes 0. A time 1.5 s after the epoch gives
  // "VantoryDesktop_setup_1500000.exe".
  if (micros < 0) micros = 0;
  return "VantoryDesktop_setup_" + std::to_string(micros) + ".exe";
}

// ordered_json keeps insertion order, so the keys come out as downloaded, total, percent,
// speed_bps.
nlohmann::ordered_json progress_payload(const DownloadProgress& p) {
  nlohmann::ordered_json j;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  j["percent"] = p.percent;
  j["speed_bps"] = p.speed_bps;
  return j;
}

nlohmann::ordered_json ready_payload(const std::string& path) {
  nlohmann::ordered_json j;
  j["path"] = path;
  return j;
}

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // One trailing dot is dropped, so "LocalHost." matches "localhost".
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  // Only bracketed text is read as IPv6: "[::1]" is loopback, but a bare "::1" fails the IPv4
  // parse below and gives false.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    in6_addr a6{};
    return inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return false;
}

bool installed_from_system_package(const std::filesystem::path& program) {
  // Normalising first means "/usr/local/../bin/x" counts as "/usr/bin/x" and so as a package path.
  // "/usr" alone fails because the prefix needs the trailing slash.
  const std::string p = program.lexically_normal().generic_string();
  return p.starts_with("/usr/") && !p.starts_with("/usr/local/");
}

Result<bool> prepare_download(std::string_view url, const DownloadSettings& settings) {
  // The scheme is checked before any folder is created or emptied.
  if (!url.starts_with("https://")) return Result<bool>::fail("更新链接必须为 HTTPS");
  if (auto made = create_updates_folder(settings.updates_dir, settings.shared_temp); !made)
    return Result<bool>::fail("创建临时目录失败：" + made.error());
  clean_folder(settings.updates_dir);
  return true;
}

Result<std::string> check_download(const std::filesystem::path& file, FileDigest* scan, std::string_view expected,
                                   const Trust& trust) {
  using R = Result<std::string>;
  // Reuses the scan that followed the download when one is given; otherwise the file is read
  // afresh.
  auto read = scan ? scan->finish() : FileDigest(file).finish();
  if (!read) return R::fail("读取已下载文件失败：" + read.error());
  std::optional<std::string> failed;
  // An empty expected digest skips the digest check. The signature is judged only when the digest
  // passed, and either failure deletes the file, ignoring any error from the removal.
  if (!expected.empty()) failed = digest_failure(expected, read->sha256);
  if (!failed) failed = signature_failure(read->tail, read->body_sha256, trust);
  if (failed) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return R::fail(*failed);
  }
  return read->sha256;
}

}  // namespace vantory::updater
