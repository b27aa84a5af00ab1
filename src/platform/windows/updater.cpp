// The updater's operating-system pieces on Windows (declared in src/updater/updater.h): the
// updates folder with its temporary fallback, its clean-up, and the detached installer start.
#include <windows.h>

#include <cstdlib>

#include "updater.h"
#include "win.h"

namespace vantory::updater {
namespace fs = std::filesystem;

GetEnv process_env() {
  return [](const char* name) -> std::optional<std::string> {
    std::wstring wname = platform::win::wide(name);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return platform::win::utf8(value);
  };
}

fs::path temp_folder(const GetEnv& env) {
  // The user's temporary folder, found as GetTempPathW finds it (TMP, then TEMP).
  for (const char* name : {"TMP", "TEMP"}) {
    if (auto t = env(name); t && !t->empty() && fs::path(platform::win::wide(*t)).is_absolute())
      return fs::path(platform::win::wide(*t));
  }
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  return n > 0 && n <= MAX_PATH ? fs::path(std::wstring(buffer, n)) : fs::path(L"C:\\Windows\\Temp");
}

fs::path updates_dir(const fs::path& app_data_dir, const GetEnv& env) {
  if (!app_data_dir.empty()) return app_data_dir / "updates";
  return temp_folder(env) / "VantoryDesktop" / "updates";
}

Result<bool> create_updates_folder(const fs::path& dir, const fs::path&) {
  // The fallback lies in the user's own temporary folder (below the profile, the user's alone by
  // its access list), not in a folder shared with others as /tmp is: no level needs checking.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Result<bool>::fail(ec.message());
  return true;
}

namespace {

// A reparse point (symbolic link, junction) is removed as itself and never entered, so nothing
// outside the folder is touched.
void clean_below(const std::wstring& dir, int depth) {
  if (depth > 64) return;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring path = dir + L"\\" + name;
    DWORD attributes = entry.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) clean_below(path, depth + 1);
      RemoveDirectoryW(path.c_str());
    } else {
      DeleteFileW(path.c_str());
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

}  // namespace

void clean_folder(const fs::path& dir) {
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  clean_below(dir.native(), 0);
}

Result<bool> start_detached(const fs::path& program) {
  // No console, a process group of its own, and out of the shell's job when the job allows it:
  // the installer must outlive the program it replaces.
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  const std::wstring command = platform::win::quote_argument(program.native());
  auto started = platform::win::start_process(program.native(), command, flags | CREATE_BREAKAWAY_FROM_JOB);
  if (!started) started = platform::win::start_process(program.native(), command, flags);
  return started;
}

}  // namespace vantory::updater
