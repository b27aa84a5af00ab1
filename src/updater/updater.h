// The installer updater: the updates folder, download_update and install_update.
// No GTK here: the shell wires these functions into its command table (commands.cpp) and the
// tests call them directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands.h"  // vantory::Result, the shell's failure-as-value type
#include "decisions.h"
#include "signature.h"

namespace vantory::updater {

using vantory::Result;

inline constexpr std::string_view kAppId = "com.vantory.desktop";
inline constexpr std::string_view kUserAgent = "VantoryDesktop-Updater/1.0";
inline constexpr std::string_view kProgressEvent = "update://progress";
inline constexpr std::string_view kReadyEvent = "update://ready";
// How long after a successful install_update the shell asks the window to exit (code 0).
inline constexpr std::chrono::milliseconds kExitDelay{800};
inline constexpr int kExitCode = 0;

// Environment lookups behind a function so tests can resolve folders without touching the
// process environment.
using GetEnv = std::function<std::optional<std::string>(const char* name)>;
GetEnv process_env();

// <app_data_dir>/updates, where app_data_dir is the per-user data folder the shell resolved
// ($XDG_DATA_HOME/com.vantory.desktop ...); when that is empty (no folder could be determined),
// <temp>/VantoryDesktop/updates. Not created here.
std::filesystem::path updates_dir(const std::filesystem::path& app_data_dir, const GetEnv& env = process_env());

// The shared temporary folder of the fallback: $TMPDIR when absolute, else /tmp.
std::filesystem::path temp_folder(const GetEnv& env = process_env());

// Creates the updates folder `dir`. When `shared_temp` is empty, `dir` is in the per-user folder
// and is created with its parents as usual. Otherwise `dir` is the fallback below that shared
// folder, which others can write into: each level below it is created owner-only (0700), a level
// of ours is made owner-only, and a level that is a symbolic link, not a folder, or another
// user's is refused. The failure text names the level and the reason.
Result<bool> create_updates_folder(const std::filesystem::path& dir, const std::filesystem::path& shared_temp);

// Deletes every entry of `dir` (folders recursively) without following any symbolic link;
// a failure to list or to delete an entry is skipped.
void clean_folder(const std::filesystem::path& dir);

// "VantoryDesktop_setup_{micros}.exe" for the given wall-clock time (0 before the epoch).
std::string installer_file_name(std::chrono::system_clock::time_point now);

// Lower-case hex SHA-256 of a file, read in fixed chunks; the failure text is the OS error.
Result<std::string> sha256_file(const std::filesystem::path& file);

// What one read of a file tells: its lower-case hex SHA-256, and for the signature the SHA-256
// of all but its last kTrailerSize bytes and those bytes (all of the file when it is shorter).
struct FileScan {
  std::string sha256;
  Sha256Digest body_sha256{};
  std::string tail;
};

// The SHA-256 of a file read back from disk in bounded chunks on a thread of its own, so that
// verifying can keep pace with a download that is still writing the file: `advance` tells how
// many bytes the writer has put there so far; `finish` reads on to the end of the file and gives
// its scan, or the OS error text of a failed open or read.
class FileDigest {
public:
  explicit FileDigest(const std::filesystem::path& file);
  ~FileDigest();
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;
  void advance(std::uint64_t written);
  Result<FileScan> finish();  // once

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The payload of update://progress, keys in the order the console documents.
struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double percent = 0;
  std::uint64_t speed_bps = 0;
};
nlohmann::ordered_json progress_payload(const DownloadProgress& p);
nlohmann::ordered_json ready_payload(const std::string& path);

struct DownloadSettings {
  std::filesystem::path updates_dir;
  // Set when updates_dir is the temporary fallback: the shared folder it lies in (see
  // create_updates_folder).
  std::filesystem::path shared_temp;
  // PEM certificate(s) from --trust-cert, trusted only when the host is a loopback address.
  std::string trusted_loopback_pem;
  std::chrono::milliseconds connect_timeout{30000};
  // A response (head or body) that delivers no byte for this long is given up.
  std::chrono::milliseconds stall_timeout{60000};
  int max_redirects = 10;
  // What the finished file must satisfy beyond its digest: a signature by a built-in key, when
  // the build has one, and a version newer than the program's.
  Trust trust;
};

// A finished download: the installer's path as text and the SHA-256 it had when checked.
struct Downloaded {
  std::string path;
  std::string sha256;
};

struct DownloadEvents {
  std::function<void(const DownloadProgress&)> progress;
  std::function<void(const std::string& path)> ready;
};

// The first steps of every download, the same on both systems: the address begins with exactly
// "https://" (nothing is touched otherwise), then the updates folder is made and emptied.
Result<bool> prepare_download(std::string_view url, const DownloadSettings& settings);

// The checks of a finished download, the same on both systems: `scan` (which followed the file
// as it was written) against the normalised `expected` digest when it is non-empty, then the
// signature rule of `trust`. The file is deleted when one fails. Returns the file's SHA-256.
Result<std::string> check_download(const std::filesystem::path& file, FileDigest* scan, std::string_view expected,
                                   const Trust& trust);

// Fetches `url` (https:// only) into a fresh installer file of settings.updates_dir, after
// emptying that folder; checks the digest when `expected_sha256` is non-blank, and the signature
// (check_download). Returns the installer's full path and digest. Blocks: run it on a worker
// thread.
Result<Downloaded> download_update(std::string_view url,
                                    const std::optional<std::string>& expected_sha256,
                                    const DownloadSettings& settings,
                                    const DownloadEvents& events);

// True when `host` (as in a URL, IPv6 in brackets) names this machine: localhost,
// 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

// Validates that `path` is an installer inside `updates` (judged by canonical paths, component
// by component), that it is the file `last` (this launch's last successful download; none yet:
// nothing may start) answered, that it still has the SHA-256 it had then and, when `trust` has
// keys, a valid signature of a newer version; then starts it detached with no arguments. The
// caller then schedules the exit.
Result<bool> install_update(const std::string& path, const std::filesystem::path& updates,
                            const std::optional<Downloaded>& last, const Trust& trust);

// True when `program` (the running program's own file) is where the system's package manager puts
// programs: below /usr, but not /usr/local.
bool installed_from_system_package(const std::filesystem::path& program);
inline constexpr std::string_view kPackageManaged = "此程序由系统软件包安装，请通过系统的软件包管理器更新";

// Starts `program` as a new session, detached (double fork), with no arguments, the current
// environment and working folder. Returns the OS error text on failure.
Result<bool> start_detached(const std::filesystem::path& program);

}  // namespace vantory::updater
