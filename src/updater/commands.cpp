// download_update and install_update in the shell's command table.
#include <atomic>
#include <fstream>
#include <memory>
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

}  // namespace

void register_updater_commands(CommandTable& table, const UpdaterConfig& config) {
  // Every download starts by emptying the updates folder: a second one beside a running one
  // would delete the first one's file under it, and the first would still answer with its path.
  auto downloading = std::make_shared<std::atomic<bool>>(false);
  table.add("download_update", [&config, downloading](const Json& args, Reply reply, Host& host) {
    auto url = string_arg(args, "download_update", "url");
    if (!url) return reply.reject(url.error());
    // An absent digest means the same as null: no check.
    std::optional<std::string> expected;
    if (args.contains("expectedSha256")) {
      auto sha = nullable_string_arg(args, "download_update", "expectedSha256");
      if (!sha) return reply.reject(sha.error());
      expected = *sha;
    }
    if (downloading->exchange(true)) return reply.reject("已有更新正在下载，请等待其完成");
    host.run_in_background([reply, &host, &config, url = *url, expected, downloading] {
      updater::DownloadSettings settings;
      settings.updates_dir = updater::updates_dir(config.app_data_dir);
      if (config.app_data_dir.empty()) settings.shared_temp = updater::temp_folder();
      settings.trusted_loopback_pem = read_pem(config.trust_cert_pem);
      updater::DownloadEvents events;
      events.progress = [&host](const updater::DownloadProgress& p) {
        host.emit(std::string(updater::kProgressEvent), Json(updater::progress_payload(p)));
      };
      events.ready = [&host](const std::string& path) {
        host.emit(std::string(updater::kReadyEvent), Json(updater::ready_payload(path)));
      };
      // Free again before the answer goes out, so a call made on hearing it is taken.
      auto path = [&] {
        struct Done {
          std::atomic<bool>& flag;
          ~Done() { flag = false; }
        } done{*downloading};
        return updater::download_update(url, expected, settings, events);
      }();
      if (!path) return reply.reject(path.error());
      reply.resolve(*path);
    });
  });

  table.add("install_update", [&config](const Json& args, Reply reply, Host& host) {
    auto path = string_arg(args, "install_update", "path");
    if (!path) return reply.reject(path.error());
    auto started = updater::install_update(*path, updater::updates_dir(config.app_data_dir));
    if (!started) return reply.reject(started.error());
    reply.resolve(nullptr);
    host.request_exit(updater::kExitCode, updater::kExitDelay);
  });
}

}  // namespace vantory
