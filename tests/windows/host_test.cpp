// The program's web view host (src/platform/windows/app.cpp) under wine, against the stand-in
// WebView2Loader.dll (webview_standin.cpp): a copy of the program with the stand-in beside it, a
// script of what the page and the runtime do, and the log of what the host did in answer.
// Runs beside the download routes (download_server.cpp), for the updater's calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets.h"
#include "shell.h"
#include "support.h"
#include "text.h"
#include "win.h"

namespace fs = std::filesystem;
namespace win = vantory::platform::win;
using vantory::test::Scratch;
using vantory::test::self_folder;
using vantory::test::slurp;
using Json = nlohmann::json;

namespace {

constexpr const char* kApp = "https://vantory.localhost";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A path of the machine wine runs on (the test server's files) as this program reaches it.
std::wstring windows_path(const std::string& host_path) {
  using DosName = WCHAR*(CDECL*)(LPCSTR);
  auto dos = reinterpret_cast<DosName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  WCHAR* name = dos ? dos(host_path.c_str()) : nullptr;
  std::wstring out = name ? name : L"Z:" + win::wide(host_path);
  if (name) HeapFree(GetProcessHeap(), 0, name);
  return out;
}

Json wait_for(const std::string& text, int count = 1) { return {{"do", "wait"}, {"for", text}, {"count", count}}; }
Json invoke(int id, const std::string& cmd, Json args = Json::object()) {
  return {{"do", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}
// Waits until the answer to call `id` has been posted to the page.
Json answered(int id) { return wait_for("\"message\":[" + std::to_string(id) + ","); }
const Json started = wait_for("\"ev\":\"navigation-completed\"");
const Json close_window = {{"do", "close"}};

struct Launch {
  DWORD exit_code = 0;
  std::string err;
  std::vector<Json> log;

  std::vector<Json> all(const std::string& ev) const {
    std::vector<Json> out;
    for (const auto& e : log)
      if (e.value("ev", "") == ev) out.push_back(e);
    return out;
  }
  // The index of the first entry matching `pred`, or -1.
  template <class P>
  int index_where(P pred) const {
    for (size_t i = 0; i < log.size(); ++i)
      if (pred(log[i])) return static_cast<int>(i);
    return -1;
  }
  int index(const std::string& ev) const {
    return index_where([&](const Json& e) { return e.value("ev", "") == ev; });
  }
  // The answer posted for call `id` ({"ok":…}), null when none was.
  Json answer(int id) const {
    for (const auto& e : all("post"))
      if (e.contains("message") && e["message"].is_array() && e["message"][0] == id) return e["message"][1];
    return nullptr;
  }
  Json post(int id) const {
    for (const auto& e : all("post"))
      if (e.contains("message") && e["message"].is_array() && e["message"][0] == id) return e;
    return nullptr;
  }
  std::string dump() const {
    std::string out;
    for (const auto& e : log) out += e.dump() + "\n";
    return out + "stderr: " + err;
  }
};

class Host : public testing::Test {
 protected:
  Scratch scratch;
  fs::path app = scratch.dir / L"程序 folder";
  // The operator's profile: LocalAppData (the web view's data and the updates folder) lies below
  // it, in a folder with Chinese characters and a space.
  fs::path profile = scratch.dir / L"张 三";
  fs::path control = scratch.dir / "control";
  int launches = 0;

  // LocalAppData comes from the user's shell folders in the registry (wine does not take it from
  // USERPROFILE): pointed into the profile for the test, put back afterwards.
  static constexpr const wchar_t* kShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  std::wstring saved_local_app_data;

  void TearDown() override {
    RegSetKeyValueW(HKEY_CURRENT_USER, kShellFolders, L"Local AppData", REG_EXPAND_SZ, saved_local_app_data.c_str(),
                    static_cast<DWORD>((saved_local_app_data.size() + 1) * sizeof(wchar_t)));
  }

  void SetUp() override {
    wchar_t saved[MAX_PATH * 2] = {};
    DWORD size = sizeof saved;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, kShellFolders, L"Local AppData", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                           nullptr, saved, &size),
              ERROR_SUCCESS);
    saved_local_app_data = saved;
    const std::wstring local = (profile / "AppData" / "Local").native();
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kShellFolders, L"Local AppData", REG_EXPAND_SZ, local.c_str(),
                              static_cast<DWORD>((local.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    fs::create_directories(app);
    fs::create_directories(profile / "AppData" / "Local");
    fs::create_directories(control);
    fs::copy_file(self_folder() / "vantory-desktop.exe", app / "vantory-desktop.exe");
    fs::copy_file(self_folder() / "webview2_standin.dll", app / "WebView2Loader.dll");
  }

  Launch run(std::vector<Json> steps, const std::vector<std::wstring>& args = {}) {
    {
      std::ofstream script(control / "script.jsonl", std::ios::binary | std::ios::trunc);
      for (const auto& s : steps) script << s.dump() << "\n";
    }
    fs::remove(control / "log.jsonl");
    SetEnvironmentVariableW(L"VANTORY_WEBVIEW_STANDIN", control.c_str());
    SetEnvironmentVariableW(L"USERPROFILE", profile.c_str());
    // A file of its own for each launch: one that ended may leave its file open a while longer
    // under wine, and a program whose standard error cannot be made would have none.
    const fs::path err_file = control / ("stderr-" + std::to_string(++launches) + ".txt");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE err = CreateFileW(err_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    Launch r;
    // Without a standard error the program would show its failure in a box that nobody answers.
    if (err == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "cannot create " << win::utf8(err_file.native()) << ": " << win::error_text(GetLastError());
      return r;
    }
    const fs::path exe = app / "vantory-desktop.exe";
    std::wstring command = win::quote_argument(exe.native());
    for (const auto& a : args) command += L" " + win::quote_argument(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = err;
    si.hStdOutput = err;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, app.c_str(), &si, &pi);
    CloseHandle(err);
    EXPECT_TRUE(ok) << win::error_text(GetLastError());
    if (!ok) return r;
    // A bound for a program that hangs, not a wait for something to happen.
    if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, 99);
      ADD_FAILURE() << "the program did not end";
    }
    GetExitCodeProcess(pi.hProcess, &r.exit_code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    r.err = slurp(err_file);
    std::ifstream log(control / "log.jsonl", std::ios::binary);
    for (std::string line; std::getline(log, line);) r.log.push_back(Json::parse(line, nullptr, false));
    return r;
  }
};

// Start-up: the environment in the per-user folder with the user's language, the window's
// settings, the bridge registered before the first page is asked for, the console shown.
TEST_F(Host, StartsTheConsoleWithTheBridgeInPlaceBeforeTheFirstPage) {
  Launch r = run({started, close_window});
  ASSERT_EQ(r.exit_code, 0u) << r.dump();
  auto environment = r.all("environment");
  ASSERT_EQ(environment.size(), 1u) << r.dump();
  const std::string data = environment[0].value("user_data", "");
  EXPECT_NE(data.find("张 三"), std::string::npos) << data;
  EXPECT_TRUE(data.ends_with("\\com.vantory.desktop\\webview")) << data;
  wchar_t locale[LOCALE_NAME_MAX_LENGTH];
  GetUserDefaultLocaleName(locale, LOCALE_NAME_MAX_LENGTH);
  EXPECT_EQ(environment[0].value("language", "(none)"), win::utf8(locale));

  const int script = r.index("add-script");
  const int navigate = r.index("navigate");
  ASSERT_GE(script, 0) << r.dump();
  ASSERT_GE(navigate, 0) << r.dump();
  EXPECT_TRUE(r.log[script].value("bridge", false));
  EXPECT_EQ(r.log[navigate].value("uri", ""), std::string(kApp) + "/index.html");
  EXPECT_GE(r.log[navigate].value("scripts_ready", 0), 1) << "the first page was asked for before the bridge was in place";
  auto documents = r.all("document");
  ASSERT_FALSE(documents.empty());
  EXPECT_TRUE(documents[0].value("bridge", false));

  // No browser menu, zoom, keys, swipes or form memory; no developer tools or host objects.
  std::map<std::string, bool> settings;
  for (const auto& s : r.all("setting")) settings[s.value("name", "")] = s.value("value", true);
  for (const char* off : {"AreDevToolsEnabled", "AreHostObjectsAllowed", "IsStatusBarEnabled",
                          "AreDefaultContextMenusEnabled", "IsZoomControlEnabled", "AreBrowserAcceleratorKeysEnabled",
                          "IsGeneralAutofillEnabled", "IsPasswordAutosaveEnabled", "IsPinchZoomEnabled",
                          "IsSwipeNavigationEnabled"}) {
    ASSERT_TRUE(settings.count(off)) << off << " was never set";
    EXPECT_FALSE(settings[off]) << off;
  }
  // The theme's background before the first frame, not white.
  auto background = r.all("background");
  ASSERT_FALSE(background.empty());
  EXPECT_NE(background[0].value("color", ""), "#ffffff");
  // The first size fits the work area of the monitor, and the page gets the keys.
  auto bounds = r.all("bounds");
  ASSERT_FALSE(bounds.empty());
  RECT work;
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  EXPECT_LE(bounds[0].value("width", 0), work.right - work.left);
  EXPECT_LE(bounds[0].value("height", 0), work.bottom - work.top);
  EXPECT_FALSE(r.all("focus").empty());
}

TEST_F(Host, ServesTheEmbeddedConsoleWithItsContentPolicy) {
  struct Case {
    std::string uri;
    bool served;
    int status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {std::string(kApp) + "/index.html", true, 200, "text/html"},
      {std::string(kApp) + "/", true, 200, "text/html"},
      {std::string(kApp) + "/index.html?v=2#/login", true, 200, "text/html"},
      {std::string(kApp) + "/img/logo.png", true, 200, "image/png"},
      {std::string(kApp) + "/no/such.js", true, 404, "text/plain"},
      // Not the app origin: the host's filter does not ask for it, the network would.
      {"https://vantory.localhost.example/index.html", false, 0, ""},
  };
  std::vector<Json> steps = {started};
  for (const auto& c : cases) steps.push_back({{"do", "request"}, {"uri", c.uri}});
  steps.push_back(close_window);
  Launch r = run(steps);
  ASSERT_EQ(r.exit_code, 0u) << r.dump();
  auto responses = r.all("response");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // The last response for the address is the one the step asked for.
    Json got;
    for (const auto& e : responses)
      if (e.value("uri", "") == c.uri) got = e;
    ASSERT_TRUE(got.is_object()) << r.dump();
    EXPECT_EQ(got.value("served", false), c.served);
    if (!c.served) continue;
    EXPECT_EQ(got.value("status", 0), c.status);
    const std::string type = got["headers"].value("Content-Type", "");
    EXPECT_EQ(type.substr(0, c.type.size()), c.type) << type;
    // Every answer of the app origin carries the content policy, as a header.
    EXPECT_EQ(got["headers"].value("Content-Security-Policy", ""), std::string(vantory::content_security_policy()));
    if (c.status == 200) EXPECT_GT(got.value("length", 0), 0);
  }
}

TEST_F(Host, AnswersOnlyTheBridgeOfTheAppOriginAndFromTheQueue) {
  const std::string refused = "拒绝访问：该页面无权调用";
  Launch r = run({started,
               invoke(1, "get_app_version"),
               answered(1),
               {{"do", "message"}, {"text", "[2,{\"key\":\"not-the-key\",\"cmd\":\"get_app_version\"}]"}},
               answered(2),
               {{"do", "invoke"}, {"id", 3}, {"cmd", "get_app_version"}, {"source", "https://evil.example/"}},
               answered(3),
               // A frame of the app origin has no key; one of another origin is not the app.
               {{"do", "frame-message"}, {"source", std::string(kApp) + "/index.html"}, {"text", "[4,{\"cmd\":\"get_app_version\"}]"}},
               answered(4),
               {{"do", "frame-message"}, {"source", "https://evil.example/"}, {"text", "[5,{\"cmd\":\"get_app_version\"}]"}},
               answered(5),
               invoke(6, "no_such_command"),
               answered(6),
               // Not a call at all (no number, or not a string): nobody to answer.
               {{"do", "message"}, {"json", {{"cmd", "get_app_version"}}}},
               {{"do", "message"}, {"text", "get_app_version"}},
               invoke(7, "get_app_version"),
               answered(7),
               // Measured before it is converted: one unit over the bound is refused as too large,
               // one at the bound goes on (and is no call: no key).
               {{"do", "message"}, {"parts", {"[8,", {{"repeat", "x"}, {"count", vantory::max_bridge_message_length + 1}}, "]"}}},
               answered(8),
               {{"do", "message"}, {"parts", {"[9,", {{"repeat", "x"}, {"count", vantory::max_bridge_message_length}}, "]"}}},
               answered(9),
               // A lone surrogate has no UTF-8 form: not text, whatever the rest says.
               {{"do", "message"}, {"parts", {"[10,{\"cmd\":\"get_app_version\",\"x\":\"", {{"unit", 0xD800}}, "\"}]"}}},
               answered(10),
               {{"do", "message"}, {"parts", {"[11,{\"cmd\":\"get_app_version\"}", {{"unit", 0xDC00}}, "]"}}},
               answered(11),
               close_window});
  ASSERT_EQ(r.exit_code, 0u) << r.dump();
  EXPECT_EQ(r.answer(1), (Json{{"ok", true}, {"value", "5.2.3"}})) << r.dump();
  for (int id : {2, 3, 4, 5, 9}) EXPECT_EQ(r.answer(id), (Json{{"ok", false}, {"error", refused}})) << id;
  EXPECT_EQ(r.answer(6).value("ok", true), false);
  EXPECT_EQ(r.answer(8), (Json{{"ok", false}, {"error", "调用被拒绝：消息超过 272 MB"}}));
  for (int id : {10, 11}) EXPECT_EQ(r.answer(id), (Json{{"ok", false}, {"error", "调用被拒绝：消息不是有效的文本"}})) << id;
  EXPECT_EQ(r.all("post").size(), 11u) << r.dump();
  // Every answer is posted from the window's queue, never inside the runtime's event.
  for (const auto& p : r.all("post")) EXPECT_FALSE(p.value("in_handler", true)) << p.dump();
}

TEST_F(Host, KeepsThePageAtHomeInOneWindowAndNeverFullScreen) {
  Launch r = run({started,
               {{"do", "navigate"}, {"uri", "https://evil.example/"}},
               {{"do", "navigate"}, {"uri", "http://vantory.localhost/index.html"}},
               {{"do", "navigate"}, {"uri", std::string(kApp) + "/index.html#/admin/cards"}},
               wait_for("\"ev\":\"navigation-completed\"", 2),
               {{"do", "frame-navigate"}, {"uri", "https://evil.example/frame"}},
               {{"do", "frame-navigate"}, {"uri", "about:blank"}},
               {{"do", "new-window"}, {"uri", "https://example.com/"}},
               {{"do", "full-screen"}},
               close_window});
  ASSERT_EQ(r.exit_code, 0u) << r.dump();
  std::map<std::string, bool> cancelled;
  for (const auto& e : r.all("navigation-starting")) cancelled[e.value("uri", "")] = e.value("cancelled", false);
  EXPECT_TRUE(cancelled["https://evil.example/"]);
  EXPECT_TRUE(cancelled["http://vantory.localhost/index.html"]);
  EXPECT_FALSE(cancelled[std::string(kApp) + "/index.html#/admin/cards"]);
  std::map<std::string, bool> frame_cancelled;
  for (const auto& e : r.all("frame-navigation-starting")) frame_cancelled[e.value("uri", "")] = e.value("cancelled", false);
  EXPECT_TRUE(frame_cancelled["https://evil.example/frame"]);
  EXPECT_FALSE(frame_cancelled["about:blank"]);
  auto windows = r.all("new-window");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_FALSE(windows[0].value("opened", true));
  auto full = r.all("full-screen");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_FALSE(full[0].value("still", true)) << r.dump();
  // And the page never gets there: the bridge takes the Fullscreen API away before page scripts.
  EXPECT_TRUE(r.all("add-script")[0].value("full_screen_off", false));
}

TEST_F(Host, TrustsTheGivenCertificateForLoopbackAddressesOnly) {
  const std::string pem = env("VANTORY_TEST_SERVER_PEM");
  ASSERT_FALSE(pem.empty());
  // The file's name has Chinese characters and a space, like the operator's profile.
  const fs::path file = profile / L"沙盒 证书.pem";
  std::ofstream(file, std::ios::binary) << pem;
  std::string other = pem;
  other[other.find("-----END") - 10] ^= 1;  // the same text with one character changed
  struct Case {
    std::string uri, pem;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:8443/api", pem, true},
      {"https://localhost/api", pem, true},
      {"https://[::1]:9000/", pem, true},
      {"https://example.com/api", pem, false},
      {"https://127.0.0.1:8443@example.com/api", pem, false},
      {"https://127.0.0.1.example.com/", pem, false},
      {"https://127.0.0.1:8443/api", other, false},
      {"https://127.0.0.1:8443/api", "", false},
  };
  std::vector<Json> steps = {started};
  for (const auto& c : cases) steps.push_back({{"do", "certificate-error"}, {"uri", c.uri}, {"pem", c.pem}});
  steps.push_back(close_window);
  Launch r = run(steps, {L"--trust-cert", file.native()});
  ASSERT_EQ(r.exit_code, 0u) << r.dump();
  auto seen = r.all("certificate");
  ASSERT_EQ(seen.size(), cases.size()) << r.dump();
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(seen[i].value("allowed", !cases[i].allowed), cases[i].allowed) << cases[i].uri << " #" << i;
}

// The web view that cannot be made, at start or again after its browser process failed: the
// program ends with 101 and the cause as its one line on standard error (no box: it is read there).
TEST_F(Host, EndsWith101AndTheCauseWhenTheWebViewCannotBeMade) {
  const fs::path empty_pem = profile / L"空.pem";
  std::ofstream(empty_pem, std::ios::binary) << "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  const Json browser_failed = {{"do", "process-failed"}, {"kind", "browser"}};
  auto fail_next = [](const char* what) { return Json{{"do", "fail-next"}, {"what", what}}; };
  struct Case {
    const char* name;
    std::vector<Json> steps;
    std::vector<std::wstring> args;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"no certificate in --trust-cert", {started, close_window}, {L"--trust-cert", empty_pem.native()},
       "cannot read the certificate"},
      {"environment at start", {fail_next("environment"), started, close_window}, {},
       "cannot create the web view environment: "},
      {"controller at start", {fail_next("controller"), started, close_window}, {}, "cannot create the web view: "},
      {"environment again", {started, fail_next("environment"), browser_failed}, {},
       "cannot create the web view environment: "},
      {"controller again", {started, fail_next("controller"), browser_failed}, {}, "cannot create the web view: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch r = run(c.steps, c.args);
    EXPECT_EQ(r.exit_code, 101u) << r.dump();
    EXPECT_EQ(r.err.rfind("vantory-desktop: start-up failed: " + c.cause, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(Host, SavesThroughTheQueueAndHonoursTestHooksOnlyWithAutomation) {
  const fs::path target = profile / L"导出 卡密.csv";
  const fs::path marker = control / "handler.txt";
  SetEnvironmentVariableW(L"VANTORY_SAVE_FILE_PATH", target.c_str());
  SetEnvironmentVariableW(L"VANTORY_OPEN_URL_HANDLER", (self_folder() / "windows_test_helper.exe").c_str());
  SetEnvironmentVariableW(L"VANTORY_HELPER_OUT", marker.c_str());
  const std::vector<Json> steps = {started,
                                   invoke(1, "save_text_file", {{"suggestedName", "cards.csv"}, {"content", "a,b\n"}}),
                                   answered(1),
                                   invoke(2, "open_url", {{"url", "tel:10086"}}),
                                   answered(2),
                                   close_window};
  Launch with = run(steps, {L"--automation"});
  ASSERT_EQ(with.exit_code, 0u) << with.dump();
  EXPECT_EQ(with.answer(1), (Json{{"ok", true}, {"value", win::utf8(target.native())}})) << with.dump();
  EXPECT_FALSE(with.post(1).value("in_handler", true)) << "the save dialog ran inside the web view's event";
  EXPECT_EQ(slurp(target), "a,b\n");
  EXPECT_EQ(with.answer(2), (Json{{"ok", true}, {"value", nullptr}})) << with.dump();
  EXPECT_TRUE(vantory::test::wait_for([&] { return slurp(marker).find("tel:10086") != std::string::npos; }));

  // Without --automation the program never writes silently or runs the test's handler: the
  // real dialog would open (cancelled here by its absence under wine is not tested), so only
  // the handler is asked for.
  fs::remove(marker);
  Launch without = run({started, invoke(2, "open_url", {{"url", "tel:10086"}}), answered(2), close_window});
  ASSERT_EQ(without.exit_code, 0u) << without.dump();
  EXPECT_FALSE(fs::exists(marker)) << "the test's handler ran without --automation";
  SetEnvironmentVariableW(L"VANTORY_SAVE_FILE_PATH", nullptr);
  SetEnvironmentVariableW(L"VANTORY_OPEN_URL_HANDLER", nullptr);
}

TEST_F(Host, GetsTheConsoleBackAfterAProcessFailure) {
  Launch r = run({started,
               invoke(1, "get_app_version"),
               answered(1),
               {{"do", "process-failed"}, {"kind", "render"}},
               wait_for("\"ev\":\"reload\""),
               wait_for("\"ev\":\"navigation-completed\"", 2),
               invoke(2, "get_app_version"),
               answered(2),
               // A hung page: loaded again as well.
               {{"do", "process-failed"}, {"kind", "unresponsive"}},
               wait_for("\"ev\":\"reload\"", 2),
               wait_for("\"ev\":\"navigation-completed\"", 3),
               invoke(3, "get_app_version"),
               answered(3),
               // A frame's process: the runtime goes on without it, the page stays as it is.
               {{"do", "process-failed"}, {"kind", "frame"}},
               {{"do", "process-failed"}, {"kind", "browser"}},
               wait_for("\"ev\":\"navigation-completed\"", 4),
               invoke(4, "get_app_version"),
               answered(4),
               close_window});
  ASSERT_EQ(r.exit_code, 0u) << r.dump();
  for (int id : {2, 3, 4}) EXPECT_EQ(r.answer(id), (Json{{"ok", true}, {"value", "5.2.3"}})) << id << r.dump();
  EXPECT_EQ(r.all("reload").size(), 2u) << r.dump();
  EXPECT_EQ(r.all("environment").size(), 2u) << "the browser process was not started again";
  EXPECT_EQ(r.all("create-controller").size(), 2u);
  auto navigations = r.all("navigate");
  ASSERT_GE(navigations.size(), 3u) << r.dump();
  EXPECT_GE(navigations.back().value("scripts_ready", 0), 1) << "the new web view's page came without the bridge";
}

TEST_F(Host, FollowsTheWindowFocusMinimiseAndMove) {
  Launch r = run({started,
               wait_for("\"ev\":\"focus\""),
               {{"do", "minimize"}},
               {{"do", "restore"}},
               {{"do", "activate"}},
               {{"do", "move"}},
               close_window});
  ASSERT_EQ(r.exit_code, 0u) << r.dump();
  const int minimize = r.index_where([](const Json& e) { return e.value("do", "") == "minimize"; });
  const int restore = r.index_where([](const Json& e) { return e.value("do", "") == "restore"; });
  const int activate = r.index_where([](const Json& e) { return e.value("do", "") == "activate"; });
  const int move = r.index_where([](const Json& e) { return e.value("do", "") == "move"; });
  auto after = [&](int from, int to, const std::string& ev) {
    for (int i = from + 1; i < (to < 0 ? static_cast<int>(r.log.size()) : to); ++i)
      if (r.log[i].value("ev", "") == ev) return r.log[i];
    return Json();
  };
  EXPECT_EQ(after(minimize, restore, "visible").value("value", true), false) << r.dump();
  EXPECT_EQ(after(restore, activate, "visible").value("value", false), true) << r.dump();
  EXPECT_TRUE(after(activate, move, "focus").is_object()) << "activation left the keys with the host window";
  EXPECT_TRUE(after(move, -1, "parent-moved").is_object());
}

TEST_F(Host, DownloadsAndInstallsBelowAProfileWithChineseCharactersAndEndsCleanlyMidDownload) {
  const std::string server = env("VANTORY_TEST_SERVER");
  const fs::path pem = profile / L"证书 文件.pem";
  std::ofstream(pem, std::ios::binary) << env("VANTORY_TEST_SERVER_PEM");
  // install_update takes only this launch's download: both in one run.
  Launch r = run({started,
                  invoke(1, "download_update", {{"url", server + "/small"}, {"expectedSha256", nullptr}}),
                  answered(1),
                  close_window},
                 {L"--trust-cert", pem.native()});
  ASSERT_EQ(r.exit_code, 0u) << r.dump();
  Json got = r.answer(1);
  ASSERT_TRUE(got.value("ok", false)) << r.dump();
  const std::string path = got.value("value", "");
  EXPECT_NE(path.find("张 三"), std::string::npos) << path;
  EXPECT_TRUE(fs::is_regular_file(vantory::path_from_utf8(path))) << path;

  // install_update finds the file the download named (what failed was "安装包不存在"); whether it
  // may start it (signature, a program at all) is another matter.
  Launch install = run({started,
                        invoke(1, "download_update", {{"url", server + "/small"}, {"expectedSha256", nullptr}}),
                        answered(1),
                        {{"do", "invoke"}, {"id", 2}, {"cmd", "install_update"}, {"path_from", 1}},
                        answered(2),
                        close_window},
                       {L"--trust-cert", pem.native()});
  Json answer = install.answer(2);
  ASSERT_TRUE(answer.is_object()) << install.dump();
  EXPECT_NE(answer.value("error", ""), "安装包不存在") << install.dump();
  EXPECT_NE(answer.value("error", "").rfind("不允许", 0), 0u) << install.dump();

  // Closed while a download stalls, once the server has the request: the program ends at once,
  // with 0, whatever the worker does.
  const std::wstring seen = windows_path(env("VANTORY_TEST_SERVER_SEEN"));
  ASSERT_FALSE(env("VANTORY_TEST_SERVER_SEEN").empty());
  Launch stalled = run({started,
                     invoke(2, "download_update", {{"url", server + "/stall-body"}, {"expectedSha256", nullptr}}),
                     {{"do", "wait-file"}, {"path", win::utf8(seen)}, {"for", "/stall-body"}},
                     close_window},
                    {L"--trust-cert", pem.native()});
  EXPECT_EQ(stalled.exit_code, 0u) << stalled.dump();
  EXPECT_TRUE(stalled.answer(2).is_null());
}

// A program started from Explorer has no standard error: a start-up failure (here the real
// loader finding no runtime) is shown in a box, which says where to get the runtime. The test
// answers the box as the operator would and the program still ends with 101.
TEST_F(Host, StartUpFailureWithoutStandardErrorIsShownInABox) {
  fs::copy_file(self_folder() / "WebView2Loader.dll", app / "WebView2Loader.dll", fs::copy_options::overwrite_existing);
  const fs::path exe = app / "vantory-desktop.exe";
  std::wstring command = win::quote_argument(exe.native());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;  // and none given: nowhere to write
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, app.c_str(), &si, &pi));
  struct Found {
    DWORD pid;
    HWND box = nullptr;
  } found{pi.dwProcessId};
  auto find_box = [&] {
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* f = reinterpret_cast<Found*>(p);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          wchar_t title[64] = {};
          GetWindowTextW(w, title, 64);
          if (pid == f->pid && std::wstring(title) == L"Vantory 卡密管理") f->box = w;
          return f->box == nullptr;
        },
        reinterpret_cast<LPARAM>(&found));
    return found.box != nullptr;
  };
  const bool shown = vantory::test::wait_for(find_box, std::chrono::seconds(60));
  std::string text;
  if (shown) {
    EnumChildWindows(
        found.box,
        [](HWND w, LPARAM p) -> BOOL {
          wchar_t buffer[2048] = {};
          GetWindowTextW(w, buffer, 2048);
          *reinterpret_cast<std::string*>(p) += win::utf8(buffer) + "\n";
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&text));
    PostMessageW(found.box, WM_COMMAND, IDOK, 0);
  }
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_TRUE(shown) << "no box";
  EXPECT_NE(text.find("无法启动"), std::string::npos) << text;
  EXPECT_NE(text.find("WebView2 runtime is not installed"), std::string::npos) << text;
  EXPECT_NE(text.find("https://developer.microsoft.com/microsoft-edge/webview2/"), std::string::npos) << text;
  EXPECT_EQ(code, 101u);
}

}  // namespace
