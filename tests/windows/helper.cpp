// A stand-in installer and URL handler for the Windows tests: writes its arguments (one a line)
// to the file named by VANTORY_HELPER_OUT, then, a while later, "alive" — which only a process
// that outlived whoever started it can write after that one has gone.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  wchar_t out[MAX_PATH * 2];
  if (!GetEnvironmentVariableW(L"VANTORY_HELPER_OUT", out, MAX_PATH * 2)) return 2;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::wstring text = L"args " + std::to_wstring(argc - 1) + L"\n";
  for (int i = 1; i < argc; ++i) text += std::wstring(argv[i]) + L"\n";
  auto write = [&](const std::wstring& t) {
    int n = WideCharToMultiByte(CP_UTF8, 0, t.c_str(), static_cast<int>(t.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, t.c_str(), static_cast<int>(t.size()), bytes.data(), n, nullptr, nullptr);
    HANDLE f = CreateFileW(out, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(f);
  };
  write(text);
  Sleep(1500);
  write(L"alive\n");
  return 0;
}
