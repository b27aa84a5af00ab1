// Driver of the download benchmark. Two roles, so that the server's memory never counts
// against the downloader's:
//   updater_bench serve FILE READY_DIR   HTTPS on a free loopback port serving FILE at /setup.exe;
//                                        writes READY_DIR/cert.pem then READY_DIR/port; runs
//                                        until its standard input closes.
//   updater_bench download URL CERT DATA_DIR SHA256
//                                        download_update with the digest check; prints
//                                        "seconds=… bytes=… rss_start_kb=… rss_peak_kb=… events=… digest_seconds=…"
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "../../tests/updater/tls_server.h"
#include "updater.h"

namespace fs = std::filesystem;

namespace {

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key) + 1));
  return -1;
}

int serve(const fs::path& file, const fs::path& ready) {
  const auto size = static_cast<size_t>(fs::file_size(file));
  vantory::test::TlsServer server([&](httplib::Server& s, vantory::test::TlsServer&) {
    s.Get("/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
      auto fd = std::make_shared<int>(open(file.c_str(), O_RDONLY | O_CLOEXEC));
      res.set_content_provider(
          size, "application/octet-stream",
          [fd](size_t offset, size_t length, httplib::DataSink& sink) {
            char buf[256 * 1024];
            ssize_t n = pread(*fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
            if (n <= 0) return false;
            sink.write(buf, static_cast<size_t>(n));
            return true;
          },
          [fd](bool) { close(*fd); });
    });
  });
  std::ofstream(ready / "cert.pem") << server.pem();
  std::ofstream(ready / "port.tmp") << server.port();
  fs::rename(ready / "port.tmp", ready / "port");
  char c;
  while (std::cin.get(c)) {
  }
  return 0;
}

int download(const std::string& url, const fs::path& cert, const fs::path& data, const std::string& sha) {
  std::ifstream in(cert);
  std::stringstream pem;
  pem << in.rdbuf();
  vantory::updater::DownloadSettings settings;
  settings.updates_dir = vantory::updater::updates_dir(data);
  settings.trusted_loopback_pem = pem.str();
  long events = 0;
  vantory::updater::DownloadEvents ev{[&events](const vantory::updater::DownloadProgress&) { ++events; }, {}};
  // Peak RSS starts over from here (Linux: writing 5 to clear_refs resets VmHWM).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long rss_start = status_kb("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = vantory::updater::download_update(url, sha, settings, ev);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rss_peak = status_kb("VmHWM:");
  if (!r) {
    std::cerr << "download failed: " << r.error() << "\n";
    return 1;
  }
  // For the record only: what the digest's read-back alone costs on this machine now.
  const auto t1 = std::chrono::steady_clock::now();
  (void)vantory::updater::sha256_file(r->path);
  const double digest = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  std::cout << "seconds=" << secs << " bytes=" << fs::file_size(r->path) << " rss_start_kb=" << rss_start
            << " rss_peak_kb=" << rss_peak << " events=" << events << " digest_seconds=" << digest << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (mode == "download" && argc == 6) return download(argv[2], argv[3], argv[4], argv[5]);
  std::cerr << "usage: updater_bench serve FILE READY_DIR | download URL CERT DATA_DIR SHA256\n";
  return 2;
}
