// What only the Windows program has, below the seam of platform.h: text conversions, the
// per-user folder, DPAPI token protection. Everything here is tested under wine.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

namespace vantory::platform::win {

// The window `main` while it exists (the save dialog's owner, the title bar's theme); null before
// and after. Set and read on the window's thread.
HWND main_window();
void set_main_window(HWND window);

// UTF-8 ↔ UTF-16; invalid input becomes U+FFFD, never an exception.
std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);
// UTF-16 → UTF-8 where a lone surrogate must not pass as U+FFFD (a page's message): nothing then.
std::optional<std::string> utf8_exact(std::wstring_view text);

// The system's text for a Win32 error code (or an HRESULT), in UTF-8, without the line break.
std::string error_text(unsigned long code);

// The known folder LocalAppData; empty when the system cannot give it.
std::filesystem::path local_app_data();

// The program's arguments as UTF-8, from the wide command line (argv[0] left out).
std::vector<std::string> arguments();

// One argument quoted as CommandLineToArgvW reads it back unchanged.
std::wstring quote_argument(std::wstring_view arg);

// CreateProcessW of `program` with `command_line` and `flags` (environment and working folder
// inherited, no handle inherited); both process handles are closed at once. The OS error text
// on failure.
Result<bool> start_process(const std::wstring& program, std::wstring command_line, unsigned long flags);

// ShellExecuteExW "open" of `target` (a URL or a folder) as the file, never a command line; no
// box of its own. The OS error text on failure.
Result<bool> shell_open(const std::wstring& target);

// DPAPI for the current user: "vantory-protected:v1:" + base64 of the protected blob. Unprotect
// fails with "文本未受保护" without the marker, "无法解除保护：数据已损坏" for a text that is
// not base64, and "无法解除保护：该数据属于其他用户或其他设备" when DPAPI refuses the blob.
Result<std::string> protect_text(std::string_view clear);
Result<std::string> unprotect_text(std::string_view text);

}  // namespace vantory::platform::win
