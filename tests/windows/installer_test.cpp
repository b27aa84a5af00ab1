// The NSIS installer under wine: /S installs per user, waits for a running program first, writes
// the start-menu shortcut and the uninstall entry; the uninstaller removes what was installed and
// never the per-user data folder.
#include <windows.h>
#include <shlobj.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"
#include "win.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace win = vantory::platform::win;
using namespace vantory::test;

namespace {

fs::path known(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p))) out = p;
  CoTaskMemFree(p);
  return out;
}

std::optional<std::wstring> reg_text(const wchar_t* name) {
  wchar_t value[1024];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.vantory.desktop",
                   name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(value);
}

}  // namespace

TEST(Installer, SilentInstallWaitsForTheProgramThenUninstallKeepsTheData) {
  const fs::path setup = self_folder() / VANTORY_SETUP;
  const fs::path local = win::local_app_data();
  ASSERT_FALSE(local.empty());
  const fs::path dir = local / "Programs" / "Vantory Desktop";
  const fs::path data = local / "com.vantory.desktop";
  const fs::path shortcut = known(FOLDERID_Programs) / "Vantory Desktop.lnk";
  std::error_code ec;
  fs::remove_all(dir, ec);

  // A running program (its mutex) holds the installer back until it has gone.
  HANDLE running = CreateMutexW(nullptr, TRUE, L"Local\\com.vantory.desktop.running");
  ASSERT_TRUE(running);
  HANDLE installer = start(setup.native(), L"/S");
  ASSERT_TRUE(installer) << win::error_text(GetLastError());
  EXPECT_EQ(WaitForSingleObject(installer, 2500), static_cast<DWORD>(WAIT_TIMEOUT)) << "it did not wait";
  EXPECT_FALSE(fs::exists(dir / "vantory-desktop.exe"));
  ReleaseMutex(running);
  CloseHandle(running);
  ASSERT_EQ(WaitForSingleObject(installer, 60000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(installer, &code);
  CloseHandle(installer);
  EXPECT_EQ(code, 0u);

  for (const char* name : {"vantory-desktop.exe", "WebView2Loader.dll", "uninstall.exe"})
    EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
  EXPECT_TRUE(fs::is_regular_file(shortcut)) << shortcut.string();
  EXPECT_EQ(reg_text(L"DisplayName"), L"Vantory Desktop");
  EXPECT_EQ(reg_text(L"DisplayVersion"), L"5.2.3");
  EXPECT_EQ(reg_text(L"Publisher"), L"vantory");
  EXPECT_EQ(reg_text(L"InstallLocation"), dir.native());
  auto quiet = reg_text(L"QuietUninstallString");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, L"\"" + (dir / "uninstall.exe").native() + L"\" /S");

  // The operator's data, which no uninstall may take.
  fs::create_directories(data / "webview");
  std::ofstream(data / "webview" / "settings.bin") << "kept";

  HANDLE uninstaller = start((dir / "uninstall.exe").native(), L"/S");
  ASSERT_TRUE(uninstaller);
  WaitForSingleObject(uninstaller, 60000);
  CloseHandle(uninstaller);
  // The uninstaller runs on from a copy of itself in the temporary folder: wait for its work.
  wait_for([&] { return !fs::exists(dir); }, 60s);
  EXPECT_FALSE(fs::exists(dir)) << "the program folder stays";
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_FALSE(reg_text(L"DisplayName")) << "the uninstall entry stays";
  EXPECT_TRUE(fs::is_regular_file(data / "webview" / "settings.bin")) << "the per-user data folder was touched";
  fs::remove_all(data / "webview", ec);
}
