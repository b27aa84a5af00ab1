// The Windows program's operating-system pieces, run under wine: the per-user and updates
// folders, DPAPI protection, the open-URL handler, install_update's rule and detached start, and
// the program file's identity (version resource, icon, manifest, graphical subsystem).
#include <windows.h>
#include <dpapi.h>
#include <wincrypt.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands.h"
#include "platform.h"
#include "shell.h"
#include "support.h"
#include "updater.h"
#include "win.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace up = vantory::updater;
namespace win = vantory::platform::win;
using namespace vantory::test;

// local_app_data is checked on its own first, so a failed folder lookup shows up as an empty path
// and not as a mismatch in the joined result.
TEST(Folders, PerUserFolderIsLocalAppDataPlusTheAppId) {
  auto base = win::local_app_data();
  ASSERT_FALSE(base.empty());
  EXPECT_TRUE(fs::is_directory(base)) << base.string();
  EXPECT_EQ(vantory::platform::user_data_folder(), base / "com.vantory.desktop");
}

TEST(Folders, UpdatesFolderAndItsTemporaryFallback) {
  using Env = std::map<std::string, std::string>;
  // Builds a GetEnv from a fixed map, so each case sees only the variables it lists. An absent
  // name answers nullopt rather than an empty string, which lets the last case reach the fallback
  // past both TMP and TEMP.
  auto env = [](Env vars) -> up::GetEnv {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  // With a per-user folder given, updates goes directly under it, and the empty map shows the
  // environment plays no part.
  EXPECT_EQ(up::updates_dir(L"C:\\Users\\u\\AppData\\Local\\com.vantory.desktop", env({})),
            fs::path(L"C:\\Users\\u\\AppData\\Local\\com.vantory.desktop\\updates"));
  EXPECT_EQ(up::updates_dir({}, env({{"TMP", "C:\\t"}, {"TEMP", "C:\\other"}})), fs::path(L"C:\\t\\VantoryDesktop\\updates"));
  // A relative TMP is no folder to rely on: TEMP is next.
  EXPECT_EQ(up::updates_dir({}, env({{"TMP", "rel"}, {"TEMP", "D:\\tmp2"}})), fs::path(L"D:\\tmp2\\VantoryDesktop\\updates"));
  // A non-ASCII TMP must come through the conversion to a wide path with its characters unchanged.
  EXPECT_EQ(up::updates_dir({}, env({{"TMP", "C:\\临时"}})), fs::path(L"C:\\临时\\VantoryDesktop\\updates"));
  auto fallback = up::updates_dir({}, env({}));
  EXPECT_TRUE(fallback.is_absolute()) << fallback.string();
  EXPECT_EQ(fallback.filename(), "updates");
  EXPECT_EQ(fallback.parent_path().filename(), "VantoryDesktop");
}

TEST(Folders, CleanFolderEmptiesTheFolderAndNothingElse) {
  // Scratch gives a folder unique to this process and tick count and removes it in its destructor,
  // so the outside folder and its file go with it.
  Scratch s;
  auto updates = s.dir / "updates", outside = s.dir / "outside";
  fs::create_directories(updates / "nested" / "deeper");
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  std::ofstream(updates / "VantoryDesktop_setup_1.exe") << "old";
  std::ofstream(updates / "nested" / "deeper" / "x.bin") << "x";
  std::ofstream(updates / "readonly.exe") << "r";
  // The file is made read-only and must still be gone afterwards, since the folder is expected to
  // be empty.
  SetFileAttributesW((updates / "readonly.exe").c_str(), FILE_ATTRIBUTE_READONLY);
  // A link inside the folder pointing out of it is removed as a link, never entered.
  bool linked = CreateSymbolicLinkW((updates / "link").c_str(), outside.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) != 0;
  // One call over a tree with nesting, a read-only file and possibly a link, then the folder must
  // still exist and hold nothing.
  up::clean_folder(updates);
  EXPECT_TRUE(fs::is_directory(updates));
  // gtest evaluates the streamed part only on failure, and then at least one entry is left for the
  // iterator to name.
  EXPECT_TRUE(fs::is_empty(updates)) << "left: " << fs::directory_iterator(updates)->path().string();
  // linked is false where no symbolic link could be made; keep.txt is then checked anyway, and
  // only the failure note differs.
  EXPECT_EQ(slurp(outside / "keep.txt"), "keep") << (linked ? "through a link" : "");
  up::clean_folder(s.dir / "missing");  // no folder: nothing to do, no failure
}

// The four cases are a token-like ASCII text, multibyte UTF-8, the empty text and 600 bytes; each
// must come back byte for byte.
TEST(Protection, RoundTripInTheMarkedForm) {
  for (std::string clear : {std::string("eyJhbGciOi.token"), std::string("令牌 ✓"), std::string(), std::string(600, 'x')}) {
    auto sealed = vantory::platform::protect_text(clear);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->rfind("vantory-protected:v1:", 0), 0u) << *sealed;
    // find of an empty string matches at position 0 in any text, so for the empty case a byte the
    // sealed form never holds is searched instead.
    EXPECT_EQ(sealed->find(clear.empty() ? "\x01" : clear), std::string::npos) << "the clear text must not show";
    auto opened = vantory::platform::unprotect_text(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, clear);
  }
  auto a = vantory::platform::protect_text("same"), b = vantory::platform::protect_text("same");
  ASSERT_TRUE(a && b);
  // Two seals of one text must differ, so each call to protect_text has to put something random
  // into its output.
  EXPECT_NE(*a, *b) << "each protection is salted";
}

TEST(Protection, RefusesClearCorruptAndForeignTexts) {
  // Folds both outcomes into one string: the error when refused, or the opened text behind a
  // prefix so that an unexpected success shows what came out.
  auto refused = [](const std::string& text) {
    auto r = vantory::platform::unprotect_text(text);
    return r ? std::string("opened: ") + *r : r.error();
  };
  // A text without the marked prefix is refused before any decoding is tried.
  EXPECT_EQ(refused("eyJhbGciOi.token"), "文本未受保护");
  // An empty payload, one of non-base64 characters and a three-character payload all get the same
  // corrupt-data message, which differs from the wrong-owner message further down.
  EXPECT_EQ(refused("vantory-protected:v1:"), "无法解除保护：数据已损坏");
  EXPECT_EQ(refused("vantory-protected:v1:@@@@"), "无法解除保护：数据已损坏");
  EXPECT_EQ(refused("vantory-protected:v1:abc"), "无法解除保护：数据已损坏");

  auto sealed = vantory::platform::protect_text("secret token");
  ASSERT_TRUE(sealed);
  // A cut blob is still base64 but no DPAPI blob any more.
  EXPECT_EQ(refused(sealed->substr(0, sealed->size() - 8)), "无法解除保护：该数据属于其他用户或其他设备");

  // A DPAPI blob made for another purpose (other entropy) is not ours to open.
  std::string clear = "secret token";
  // Sealed directly with no entropy and no description, this is a blob the current user's DPAPI
  // can open, yet unprotect_text must still answer with the wrong-owner message.
  DATA_BLOB in{static_cast<DWORD>(clear.size()), reinterpret_cast<BYTE*>(clear.data())};
  DATA_BLOB out{};
  ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  DWORD n = 0;
  // The first call only measures: with a null buffer, n receives the length needed including the
  // terminating null; after the second call n is the count written without it, so the resize drops
  // the null.
  CryptBinaryToStringA(out.pbData, out.cbData, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr, &n);
  std::string b64(n, '\0');
  CryptBinaryToStringA(out.pbData, out.cbData, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, b64.data(), &n);
  b64.resize(n);
  // CryptProtectData allocates the output buffer with LocalAlloc, and freeing it is the caller's
  // task.
  LocalFree(out.pbData);
  EXPECT_EQ(refused("vantory-protected:v1:" + b64), "无法解除保护：该数据属于其他用户或其他设备");
}

TEST(OpenUrl, HandsTheUrlToTheHandlerAsOneArgumentAndRefusesOthers) {
  Scratch s;
  auto out = s.dir / "handler.txt";
  // Through these two variables the handler started by open_url is the test helper, and what it
  // received is read back from handler.txt.
  SetEnvironmentVariableW(L"VANTORY_HELPER_OUT", out.c_str());
  SetEnvironmentVariableW(L"VANTORY_OPEN_URL_HANDLER", (self_folder() / VANTORY_TEST_HELPER).c_str());

  vantory::CommandTable table;
  vantory::Facilities f;
  f.open_with_default_handler = vantory::platform::open_with_default_handler;
  f.set_dark_theme = [](bool) {};
  // protect and unprotect pass text through unchanged, since only open_url and
  // open_with_default_handler matter in this test.
  f.protect = f.unprotect = [](const std::string& t) { return vantory::Result<std::string>(t); };
  vantory::register_shell_commands(table, f);
  struct NoHost : vantory::Host {
    void emit(const std::string&, vantory::Json) override {}
    // Background work runs at once on the calling thread, so any reply is already in answer when
    // dispatch returns.
    void run_in_background(std::function<void()> t) override { t(); }
    void request_exit(int, std::chrono::milliseconds) override {}
  } host;
  auto call = [&](const std::string& url) {
    std::optional<vantory::Outcome> answer;
    table.dispatch("open_url", {{"url", url}}, vantory::Reply("open_url", [&](vantory::Outcome o) { answer = o; }), host);
    // A dispatch that never replied reads as "no answer", so it cannot pass for ok.
    return answer ? (answer->ok ? std::string("ok") : answer->error) : std::string("no answer");
  };

  // Schemes outside the allowed ones are refused before anything starts, and the message repeats
  // the URL as given.
  EXPECT_EQ(call("ftp://files.example.com/a"), "不允许打开该链接：ftp://files.example.com/a");
  EXPECT_EQ(call("javascript:alert(1)"), "不允许打开该链接：javascript:alert(1)");
  // A space, double quotes, an ampersand and a trailing backslash all need careful quoting on a
  // command line; the handler must still get them as one argument equal to the URL.
  const std::string url = "https://example.com/a b?q=\"x\"&r=1\\";
  ASSERT_EQ(call(url), "ok");
  // "args 1\n" fills the first seven characters, so a newline from position 7 on means the URL
  // line has been written too.
  ASSERT_TRUE(wait_for([&] { return slurp(out).find('\n', 7) != std::string::npos; })) << slurp(out);
  // Cutting at "alive" drops the helper's later output, so the check covers only the argument
  // count and the URL.
  EXPECT_EQ(slurp(out).substr(0, slurp(out).find("alive")), "args 1\n" + url + "\n") << "the refused URLs started nothing";
  // Cleared so that the handler override does not carry into later tests of this process.
  SetEnvironmentVariableW(L"VANTORY_OPEN_URL_HANDLER", nullptr);
}

TEST(InstallUpdate, JudgesTheResolvedPathComponentByComponent) {
  Scratch s;
  auto updates = s.dir / "updates";
  fs::create_directories(updates);
  fs::create_directories(s.dir / "updates2");
  fs::create_directories(updates / "sub");
  std::ofstream(s.dir / "outside.exe") << "x";
  std::ofstream(s.dir / "updates2" / "VantoryDesktop_setup_1.exe") << "x";
  auto message = [&](const fs::path& p) {
    // As if the file itself were this launch's download: the path rules alone decide.
    std::optional<up::Downloaded> last;
    // When the path cannot be hashed, last stays empty and install_update is given no download to
    // match.
    if (auto sha = up::sha256_file(p)) last = up::Downloaded{win::utf8(p.native()), *sha};
    auto r = up::install_update(win::utf8(p.native()), updates, last, {});
    return r ? std::string("started") : r.error();
  };
  // A sibling folder whose name only starts with "updates" must count as outside, which a plain
  // string-prefix test would get wrong.
  EXPECT_EQ(message(s.dir / "outside.exe"), "不允许从该路径启动安装器");
  EXPECT_EQ(message(s.dir / "updates2" / "VantoryDesktop_setup_1.exe"), "不允许从该路径启动安装器");
  // The .. segments are resolved before judging, so this path names outside.exe and gets the same
  // refusal.
  EXPECT_EQ(message(updates / "sub" / ".." / ".." / "outside.exe"), "不允许从该路径启动安装器");
  // The folder itself, a missing file and an empty path all end in the not-found message instead
  // of the path refusal.
  EXPECT_EQ(message(updates), "安装包不存在");
  EXPECT_EQ(message(updates / "missing.exe"), "安装包不存在");
  EXPECT_EQ(message(""), "安装包不存在");
  // The updates folder must exist to be resolved.
  std::ofstream(s.dir / "VantoryDesktop_setup_2.exe") << "x";
  // The installer exists, but the updates folder s.dir/gone does not; rfind with position 0 checks
  // only that the error begins with the resolve-failure prefix, whatever detail follows it.
  auto r = up::install_update(win::utf8((s.dir / "VantoryDesktop_setup_2.exe").native()), s.dir / "gone", std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("解析更新目录失败：", 0), 0u) << r.error();
}

// The page hands the path over as UTF-8; an operator's profile folder often is not ASCII.
TEST(InstallUpdate, TakesTheUtf8PathOfAFolderWithChineseCharactersAndASpace) {
  Scratch s;
  // A folder name with Chinese characters and a space: its UTF-8 form needs a correct conversion
  // to a wide path and a quoted command line.
  auto updates = s.dir / L"张 三" / L"AppData" / "updates";
  fs::create_directories(updates);
  auto installer = updates / "VantoryDesktop_setup_1.exe";
  // The helper is copied in under an installer's file name; its "alive" line in installer.txt is
  // the proof that it started.
  fs::copy_file(self_folder() / VANTORY_TEST_HELPER, installer);
  SetEnvironmentVariableW(L"VANTORY_HELPER_OUT", (s.dir / "installer.txt").c_str());
  // As this launch's checked download, as download_update leaves it.
  std::optional<up::Downloaded> last;
  // Hashing the copy and recording it as the last download gives install_update a matching
  // download, so only the path handling decides.
  if (auto sha = up::sha256_file(installer)) last = up::Downloaded{win::utf8(installer.native()), *sha};
  auto r = up::install_update(win::utf8(installer.native()), updates, last, {});
  EXPECT_TRUE(r) << r.error();
  EXPECT_TRUE(wait_for([&] { return slurp(s.dir / "installer.txt").find("alive") != std::string::npos; }));
}

// The installer start: a child of this test starts the helper through install_update and exits
// at once; the helper, detached, goes on and writes "alive" after its starter is gone.
TEST(InstallUpdate, StartsTheInstallerDetachedAndItOutlivesTheCaller) {
  Scratch s;
  auto updates = s.dir / "updates";
  fs::create_directories(updates / "sub");
  auto installer = updates / "VantoryDesktop_setup_1700000000000000.exe";
  fs::copy_file(self_folder() / VANTORY_TEST_HELPER, installer);
  auto out = s.dir / "installer.txt";
  SetEnvironmentVariableW(L"VANTORY_HELPER_OUT", out.c_str());

  // The test program's own path: the child started below is this same program, which main sends
  // into its --launch branch.
  wchar_t self[MAX_PATH * 2];
  GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  // Through a ".." inside the folder: judged (and started) by its resolved path.
  std::wstring command = win::quote_argument(self) + L" --launch " +
                         win::quote_argument((updates / "sub" / ".." / installer.filename()).native()) + L" " +
                         win::quote_argument(updates.native());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The command line gives the child exactly four argv entries: program, --launch, installer path
  // and updates folder, which is what main's argc == 4 test asks for.
  ASSERT_TRUE(CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // A non-zero code is main's signal that install_update refused, and its reason has gone to
  // stderr.
  ASSERT_EQ(code, 0u) << "the launcher could not start the installer";
  EXPECT_EQ(slurp(out).find("alive"), std::string::npos) << "the starter was waiting for the installer";
  ASSERT_TRUE(wait_for([&] { return slurp(out).find("alive") != std::string::npos; })) << slurp(out);
  EXPECT_EQ(slurp(out), "args 0\nalive\n") << "an installer gets no arguments";
}

// The program file: what Explorer and the installer read from it.
TEST(ProgramFile, VersionResourceIconManifestAndGuiSubsystem) {
  auto exe = self_folder() / "vantory-desktop.exe";
  ASSERT_TRUE(fs::exists(exe)) << exe.string();
  // A size of 0 means the file has no version resource, and the fields below could not be read.
  DWORD ignored = 0, size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  const std::pair<const wchar_t*, const wchar_t*> fields[] = {
      {L"CompanyName", L"vantory"},        {L"FileDescription", L"Vantory Desktop"},
      {L"ProductName", L"Vantory Desktop"}, {L"FileVersion", L"5.2.3"},
      {L"ProductVersion", L"5.2.3"},
  };
  for (const auto& [name, value] : fields) {
    wchar_t* text = nullptr;
    UINT len = 0;
    // Only the 040904B0 string table is looked up, so the strings must sit in that block to be
    // found.
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    ASSERT_TRUE(VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&text), &len)) << win::utf8(name);
    EXPECT_EQ(std::wstring(text), value) << win::utf8(name);
  }

  // Loaded only as data and image resources: no code of the program runs, yet FindResourceW and
  // LoadResource work on the handle.
  HMODULE file = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_TRUE(file);
  HRSRC group = FindResourceW(file, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_TRUE(group);
  // An icon group directory starts with three WORDs, reserved, type and count, so dir[2] is the
  // number of images in group 1.
  auto* dir = static_cast<const WORD*>(LockResource(LoadResource(file, group)));
  EXPECT_EQ(dir[2], 7) << "one icon group of seven sizes";
  HRSRC manifest = FindResourceW(file, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_TRUE(manifest);
  // A manifest resource carries no terminating null, so its length comes from SizeofResource.
  std::string text(static_cast<const char*>(LockResource(LoadResource(file, manifest))), SizeofResource(file, manifest));
  for (const char* part : {"PerMonitorV2", "<activeCodePage", ">UTF-8<", "asInvoker", "Microsoft.Windows.Common-Controls",
                           "supportedOS"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  FreeLibrary(file);

  // The header is read by hand: e_lfanew in the DOS header is the file offset of the NT headers,
  // whose optional header holds the subsystem.
  std::ifstream pe(exe, std::ios::binary);
  IMAGE_DOS_HEADER dos{};
  pe.read(reinterpret_cast<char*>(&dos), sizeof dos);
  // The NT headers are read in their 64-bit layout.
  IMAGE_NT_HEADERS64 nt{};
  pe.seekg(dos.e_lfanew);
  pe.read(reinterpret_cast<char*>(&nt), sizeof nt);
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI) << "no console window";
}

int main(int argc, char** argv) {
  // The starter of the detached-start test: install_update, then leave at once.
  if (argc == 4 && std::string(argv[1]) == "--launch") {
    // The paths come from win::arguments rather than argv and become wide paths again through
    // win::wide; argc only picks this branch.
    auto args = win::arguments();
    // The helper is taken for this launch's checked download, as download_update would have left it.
    auto sha = up::sha256_file(fs::path(win::wide(args[1])));
    std::optional<up::Downloaded> last;
    if (sha) last = up::Downloaded{args[1], *sha};
    auto started = up::install_update(args[1], fs::path(win::wide(args[2])), last, {});
    if (!started) std::fprintf(stderr, "%s\n", started.error().c_str());
    // The exit code is what the detached-start test checks: 0 once the installer started, 1 with
    // the reason on stderr.
    return started ? 0 : 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
