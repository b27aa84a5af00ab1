// The save dialog, "show in folder" and the atomic write on Windows. IFileSaveDialog is the
// system's own save dialog, modal on the main window; SHOpenFolderAndSelectItems opens Explorer
// on the folder with the file selected. For tests, VANTORY_SAVE_FILE_PATH names the file to save
// to instead of asking, as VANTORY_OPEN_URL_HANDLER stands in for Explorer (it gets the folder's
// file: URL, as on Linux).
#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <atomic>
#include <string>

#include "platform.h"
#include "save_file.h"
#include "win.h"

namespace vantory {

namespace fs = std::filesystem;

Result<bool> write_file_atomically(const fs::path& target, std::string_view content) {
  using R = Result<bool>;
  auto failed = [](const std::string& cause) { return R::fail("保存文件失败：" + cause); };
  if (!target.is_absolute() || !target.has_filename())
    return failed("路径无效：" + platform::win::utf8(target.native()));
  // A temporary beside the target: the same volume, so the final move replaces it in one step.
  static std::atomic<unsigned> counter{0};
  HANDLE file = INVALID_HANDLE_VALUE;
  fs::path temp;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = target.parent_path() / (L"." + target.filename().native() + L"." + std::to_wstring(GetCurrentProcessId()) +
                                   L"-" + std::to_wstring(counter++) + L".tmp");
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) return failed(platform::win::error_text(GetLastError()));
  auto abandon = [&](DWORD err) {
    CloseHandle(file);
    DeleteFileW(temp.c_str());
    return failed(platform::win::error_text(err));
  };
  for (size_t done = 0; done < content.size();) {
    DWORD wrote = 0;
    const DWORD n = static_cast<DWORD>(std::min<size_t>(content.size() - done, 64u << 20));
    if (!WriteFile(file, content.data() + done, n, &wrote, nullptr) || wrote == 0) return abandon(GetLastError());
    done += wrote;
  }
  if (!FlushFileBuffers(file)) return abandon(GetLastError());
  CloseHandle(file);
  if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(temp.c_str());
    return failed(platform::win::error_text(err));
  }
  return true;
}

}  // namespace vantory

namespace vantory::platform {

namespace fs = std::filesystem;

namespace {

template <typename T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

// The folder the last export went to in this launch; Documents before that.
fs::path& last_folder() {
  static fs::path folder;
  return folder;
}

std::optional<std::wstring> env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

}  // namespace

void choose_save_path(const std::string& title, const std::string& name, std::function<void(ChosenPath)> done) {
  if (auto forced = env(L"VANTORY_SAVE_FILE_PATH"); forced && !forced->empty()) {
    fs::path p(*forced);
    if (!p.is_absolute()) return done(ChosenPath::fail("VANTORY_SAVE_FILE_PATH 必须是绝对路径"));
    return done(std::optional<fs::path>(p));
  }
  auto failed = [&done](HRESULT hr) {
    done(ChosenPath::fail("无法打开保存对话框：" + win::error_text(static_cast<unsigned long>(hr))));
  };
  Released<IFileSaveDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.p));
  if (FAILED(hr)) return failed(hr);
  FILEOPENDIALOGOPTIONS options = 0;
  dialog.p->GetOptions(&options);
  dialog.p->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR);
  dialog.p->SetTitle(win::wide(title).c_str());
  const std::wstring wname = win::wide(name);
  dialog.p->SetFileName(wname.c_str());
  // The suggested name's extension stays when the operator types a name without one.
  if (auto dot = wname.rfind(L'.'); dot != std::wstring::npos && dot > 0 && dot + 1 < wname.size())
    dialog.p->SetDefaultExtension(wname.substr(dot + 1).c_str());
  fs::path folder = last_folder();
  if (folder.empty() || !fs::is_directory(folder)) {
    PWSTR docs = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &docs)) && docs) folder = docs;
    CoTaskMemFree(docs);
  }
  if (!folder.empty()) {
    Released<IShellItem> start;
    if (SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_PPV_ARGS(&start.p)))) dialog.p->SetFolder(start.p);
  }
  HWND owner = win::main_window();
  hr = dialog.p->Show(owner);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return done(std::optional<fs::path>());
  if (FAILED(hr)) return failed(hr);
  Released<IShellItem> result;
  PWSTR chosen = nullptr;
  hr = dialog.p->GetResult(&result.p);
  if (SUCCEEDED(hr)) hr = result.p->GetDisplayName(SIGDN_FILESYSPATH, &chosen);
  if (FAILED(hr)) return failed(hr);
  fs::path path(chosen);
  CoTaskMemFree(chosen);
  last_folder() = path.parent_path();
  done(std::optional<fs::path>(path));
}

Result<bool> show_in_folder(const fs::path& file) {
  using R = Result<bool>;
  const fs::path folder = file.parent_path();
  if (auto handler = env(L"VANTORY_OPEN_URL_HANDLER"); !handler || handler->empty()) {
    // Explorer with the file selected; where that fails, the folder opened as a folder.
    PIDLIST_ABSOLUTE item = nullptr;
    HRESULT hr = SHParseDisplayName(file.c_str(), nullptr, &item, 0, nullptr);
    if (SUCCEEDED(hr)) {
      hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
      CoTaskMemFree(item);
    }
    if (SUCCEEDED(hr)) return true;
    auto opened = win::shell_open(folder);
    if (!opened) return R::fail("打开文件夹失败：" + opened.error());
    return true;
  }
  wchar_t url[MAX_PATH * 4];
  DWORD size = MAX_PATH * 4;
  if (FAILED(UrlCreateFromPathW(folder.c_str(), url, &size, 0))) return R::fail("打开文件夹失败：路径无效");
  auto opened = open_with_default_handler(win::utf8(url));
  if (!opened) {
    // The open-URL facility's text names a link; the operator asked for a folder.
    const std::string& e = opened.error();
    const std::string colon = "：";
    auto at = e.find(colon);
    return R::fail("打开文件夹失败：" + (at == std::string::npos ? e : e.substr(at + colon.size())));
  }
  return true;
}

}  // namespace vantory::platform
