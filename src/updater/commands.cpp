// download_update and install_update in the shell's command table.
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "updater.h"
#include "updater_hooks.h"

namespace vantory {
namespace {

// The --trust-cert PEM, read when a download starts; an unreadable file trusts nothing extra.
std::string read_pem(const std::optional<std::filesystem::path>& file) {
  if (!file) return {};
  std::ifstream in(*file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

updater::Trust trust_of(const UpdaterConfig& config) {
  if (config.update_keys) return {*config.update_keys, config.version};
  return updater::builtin_trust(config.version);
}

bool package_managed(const UpdaterConfig& config) {
  if (config.package_managed) return *config.package_managed;
#ifdef _WIN32
  return false;
#else
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return !ec && updater::installed_from_system_package(self);
#endif
}

// The last successful download of this launch: the one file install_update may start.
struct LastDownload {
  std::mutex mutex;
  std::optional<updater::Downloaded> file;
};

}  // namespace

std::string version_line(std::string_view version, const std::optional<std::vector<updater::PublicKey>>& keys) {
  const bool signed_updates = keys ? !keys->empty() : !updater::builtin_update_keys().empty();
  return "vantory-desktop " + std::string(version) + (signed_updates ? "" : " (unsigned updates)");
}

void register_updater_commands(CommandTable& table, const UpdaterConfig& config) {
  // Every download starts by emptying the updates folder: a second one beside a running one
  // would delete the first one's file under it, and the first would still answer with its path.
  auto downloading = std::make_shared<std::atomic<bool>>(false);
  auto last = std::make_shared<LastDownload>();
  // A program of the system's package never replaces itself: the console offers the download in
  // the browser instead, and both commands refuse.
  const bool packaged = package_managed(config);
  table.add("get_update_mode", [packaged](const Json&, Reply reply, Host&) {
    reply.resolve(packaged ? "package" : "installer");
  });
  table.add("download_update", [&config, downloading, last, packaged](const Json& args, Reply reply, Host& host) {
    auto url = string_arg(args, "download_update", "url");
    if (!url) return reply.reject(url.error());
    if (packaged) return reply.reject(std::string(updater::kPackageManaged));
    // An absent digest means the same as null: no check.
    std::optional<std::string> expected;
    if (args.contains("expectedSha256")) {
      auto sha = nullable_string_arg(args, "download_update", "expectedSha256");
      if (!sha) return reply.reject(sha.error());
      expected = *sha;
    }
    if (downloading->exchange(true)) return reply.reject("已有更新正在下载，请等待其完成");
    host.run_in_background([reply, &host, &config, url = *url, expected, downloading, last] {
      updater::DownloadSettings settings;
      settings.updates_dir = updater::updates_dir(config.app_data_dir);
      if (config.app_data_dir.empty()) settings.shared_temp = updater::temp_folder();
      settings.trusted_loopback_pem = read_pem(config.trust_cert_pem);
      settings.trust = trust_of(config);
      updater::DownloadEvents events;
      events.progress = [&host](const updater::DownloadProgress& p) {
        host.emit(std::string(updater::kProgressEvent), Json(updater::progress_payload(p)));
      };
      events.ready = [&host](const std::string& path) {
        host.emit(std::string(updater::kReadyEvent), Json(updater::ready_payload(path)));
      };
      // Free again before the answer goes out, so a call made on hearing it is taken.
      auto file = [&] {
        struct Done {
          std::atomic<bool>& flag;
          ~Done() { flag = false; }
        } done{*downloading};
        // A new download empties the folder: whatever was downloaded before is gone.
        {
          std::lock_guard lock(last->mutex);
          last->file.reset();
        }
        auto got = updater::download_update(url, expected, settings, events);
        if (got) {
          std::lock_guard lock(last->mutex);
          last->file = *got;
        }
        return got;
      }();
      if (!file) return reply.reject(file.error());
      reply.resolve(file->path);
    });
  });

  table.add("install_update", [&config, last, packaged](const Json& args, Reply reply, Host& host) {
    auto path = string_arg(args, "install_update", "path");
    if (!path) return reply.reject(path.error());
    if (packaged) return reply.reject(std::string(updater::kPackageManaged));
    std::optional<updater::Downloaded> downloaded;
    {
      std::lock_guard lock(last->mutex);
      downloaded = last->file;
    }
    auto started = updater::install_update(*path, updater::updates_dir(config.app_data_dir), downloaded, trust_of(config));
    if (!started) return reply.reject(started.error());
    reply.resolve(nullptr);
    host.request_exit(updater::kExitCode, updater::kExitDelay);
  });
}

}  // namespace vantory
