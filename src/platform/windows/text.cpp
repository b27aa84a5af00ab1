/*
 * Wraps the Win32 calls the rest of the program needs: UTF-8/UTF-16 conversion, system error
 * messages, the LocalAppData folder, the command-line arguments, argument quoting, and starting a
 * process or a shell target. The main window handle is held in a file-local variable that
 * set_main_window writes and main_window reads. ShellExecuteExW and CreateProcessW failures become
 * Result failures carrying error_text of GetLastError. The functions in the outer platform
 * namespace forward to these, and user_data_folder adds Identity::app_id below LocalAppData.
 */
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>

#include "platform.h"
#include "win.h"

namespace vantory::platform::win {

namespace {
HWND the_main_window = nullptr;
}

HWND main_window() { return the_main_window; }
void set_main_window(HWND window) { the_main_window = window; }

// Converts in two passes: a sizing call with a null buffer returns the needed count, and a second
// call fills a string of exactly that size. Empty input returns early because a zero-length source
// makes the sizing call fail.
std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// WC_ERR_INVALID_CHARS makes a lone surrogate fail the sizing call with 0, giving nullopt instead
// of a replacement character. A second call that writes a different count is also treated as
// failure.
std::optional<std::string> utf8_exact(std::wstring_view s) {
  if (s.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                          nullptr) != n)
    return std::nullopt;
  return out;
}

std::string error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, which LocalFree releases.
  // On failure, buffer stays null and n is 0, so text is empty.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer ? buffer : L"", n);
  if (buffer) LocalFree(buffer);
  // Code 2 with system text "The system cannot find the file specified.\r\n" becomes "The system
  // cannot find the file specified (0x00000002)". With no text it becomes "error 0x00000002".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", code);
  return text.empty() ? std::string("error ") + hex : utf8(text) + " (" + hex + ")";
}

std::filesystem::path local_app_data() {
  PWSTR folder = nullptr;
  std::filesystem::path out;
  // The folder string is freed on every path, and an empty result counts as unknown.
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder)) && folder && *folder)
    out = folder;
  CoTaskMemFree(folder);
  return out;
}

std::vector<std::string> arguments() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  // Starts at 1 to skip the program's own path. If argv is null, the result is empty.
  for (int i = 1; argv && i < count; ++i) out.push_back(utf8(argv[i]));
  if (argv) LocalFree(argv);
  return out;
}

std::wstring quote_argument(std::wstring_view arg) {
  // An argument without white space or quotes is passed through unchanged. An empty one becomes ""
  // so it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: doubled there, and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

Result<bool> shell_open(const std::wstring& target) {
  // ShellExecuteExW, unlike ShellExecuteW, reports why it failed through GetLastError.
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NO_UI keeps the shell from showing its own error box. NOASYNC makes the call finish its work
  // before returning.
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return Result<bool>::fail(error_text(GetLastError()));
  return true;
}

// command_line is taken by value because CreateProcessW needs a writable buffer. The handles are
// closed at once, so the child is never waited on.
Result<bool> start_process(const std::wstring& program, std::wstring command_line, unsigned long flags) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                      &info))
    return Result<bool>::fail(error_text(GetLastError()));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

}  // namespace vantory::platform::win

namespace vantory::platform {

std::filesystem::path user_data_folder() {
  auto base = win::local_app_data();
  // An unknown LocalAppData stays empty rather than becoming the relative path app_id.
  return base.empty() ? base : base / Identity::app_id;
}

std::vector<std::string> arguments() { return win::arguments(); }

Result<std::string> protect_text(const std::string& clear) { return win::protect_text(clear); }
Result<std::string> unprotect_text(const std::string& text) { return win::unprotect_text(text); }

}  // namespace vantory::platform
