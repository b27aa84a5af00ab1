// The open-URL facility on Windows: the shell's default handler for the URL's scheme
// (ShellExecuteExW), or, when the environment variable VANTORY_OPEN_URL_HANDLER names a program,
// that program with the URL as its one argument (what the tests use). The rule was checked by
// the open_url command before this runs.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform.h"
#include "win.h"

namespace vantory::platform {

Result<bool> open_with_default_handler(const std::string& url) {
  using R = Result<bool>;
  const std::wstring target = win::wide(url);
  wchar_t handler[MAX_PATH * 2];
  DWORD n = GetEnvironmentVariableW(L"VANTORY_OPEN_URL_HANDLER", handler, MAX_PATH * 2);
  if (n > 0 && n < MAX_PATH * 2) {
    std::wstring command = win::quote_argument(handler) + L" " + win::quote_argument(target);
    auto started = win::start_process(handler, command, 0);
    if (!started) return R::fail("打开链接失败：" + started.error());
    return true;
  }
  // The URL goes as the "file", so no command line is ever built from it.
  auto opened = win::shell_open(target);
  if (!opened) return R::fail("打开链接失败：" + opened.error());
  return true;
}

}  // namespace vantory::platform
