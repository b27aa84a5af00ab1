// The real vantory-desktop binary on its own Xvfb display. Page script is driven through
// WebKitWebDriver (the shell's --automation); the open-URL facility is observed through
// VANTORY_OPEN_URL_HANDLER, a script that records what the shell hands it.
#include <gtest/gtest.h>

// Before X11, whose macros (Success, None ...) collide with names in cpp-httplib.
#include "shell.h"
#include "temp_dir.h"
#include "tls_server.h"
#ifdef VANTORY_SHELL_HAS_UPDATER
#include "signing.h"
#endif

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <curl/curl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Generous guards so that a broken shell fails a test instead of hanging it; never asserted.
constexpr auto patience = 60s;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool eventually(const std::function<bool()>& ok, std::chrono::seconds limit = patience) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

using vantory::test::TempDir;

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A child process with its own environment, stopped (SIGTERM, then SIGKILL) when it goes away.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& env,
          const fs::path& out, int keep_fd = -1) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) vars[k] = *v;
      else vars.erase(k);
    }
    std::vector<std::string> envs;
    for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that stopping it also stops what it started (web processes).
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    (void)keep_fd;
    if (posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The exit code once the process has ended within `limit`; nothing when it is still running.
  std::optional<int> wait(std::chrono::seconds limit = patience) {
    if (status_) return status_;
    eventually([&] {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_.has_value();
    }, limit);
    return status_;
  }

  void stop() {
    if (pid_ <= 0 || status_) return;
    kill(-pid_, SIGTERM);
    if (!wait(5s)) {
      kill(-pid_, SIGKILL);
      wait(5s);
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A virtual display of the test's own.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path&) {
    // Other programs on this shared machine start and clean up X servers too: a display is only
    // taken once a client has really connected to it.
    for (int attempt = 0; attempt < 5 && name_.empty(); ++attempt) {
      name_ = start();
      if (name_.empty()) stop();
    }
  }
  ~VirtualDisplay() { stop(); }
  const std::string& name() const { return name_; }

 private:
  // A display number of our own, well above what xvfb-run -a (99 up) and -displayfd (0 up)
  // pick; empty when this Xvfb could not take it.
  std::string start() {
    static std::mt19937 pick(std::random_device{}());
    std::string name = ":" + std::to_string(300 + pick() % 600);
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // -noreset: without it the server resets whenever its last client leaves (our probe), and a
      // client connecting during the reset is refused.
      execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset", nullptr);
      _exit(127);
    }
    pid_ = pid;
    bool up = eventually([&] {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;  // it gave up (the display is taken): stop waiting
      }
      ::Display* d = XOpenDisplay(name.c_str());
      if (d) XCloseDisplay(d);
      return d != nullptr;
    }, std::chrono::seconds(20));
    return up && pid_ > 0 ? name : "";
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string name_;
};

// Sends WM_DELETE_WINDOW to the top-level window titled `title`, as a window manager's close
// button does. False when no such window is mapped yet.
bool close_window(const std::string& display, const std::string& title) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  // Windows come and go between listing them and asking for their names (the toolkit's short-lived
  // helper windows at start-up); Xlib's default handler would end the test at such a BadWindow.
  auto* previous = XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  bool sent = false;
  if (XQueryTree(d, root, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !sent; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* prop = nullptr;
      if (XGetWindowProperty(d, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &prop) ==
              Success &&
          prop) {
        if (std::string(reinterpret_cast<char*>(prop), items) == title) {
          XEvent e{};
          e.xclient.type = ClientMessage;
          e.xclient.window = children[i];
          e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
          e.xclient.format = 32;
          e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
          e.xclient.data.l[1] = CurrentTime;
          sent = XSendEvent(d, children[i], False, NoEventMask, &e) != 0;
        }
        XFree(prop);
      }
    }
    if (children) XFree(children);
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return sent;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The few WebDriver commands the tests need.
class WebDriver {
 public:
  explicit WebDriver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

  Json request(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    CURL* curl = curl_easy_init();
    std::string response, payload = body ? body->dump() : "";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return {{"value", {{"error", curl_easy_strerror(rc)}}}};
    return Json::parse(response, nullptr, false);
  }

  bool ready() { return request("GET", "/status").value("value", Json::object()).value("ready", false); }

  // Starts the shell under automation with `args` and selects its window. The error text on failure.
  std::string start(const std::string& binary, const std::vector<std::string>& args) {
    Json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    Json r = request("POST", "/session", caps);
    if (!r["value"].contains("sessionId")) return r.dump();
    session_ = "/session/" + r["value"]["sessionId"].get<std::string>();
    Json handles = request("GET", session_ + "/window/handles");
    if (!handles["value"].is_array() || handles["value"].empty()) return handles.dump();
    request("POST", session_ + "/window", Json{{"handle", handles["value"][0]}});
    return "";
  }

  // Runs `body` as an async script; it calls done(value). Returns the value (or the error object).
  Json run(const std::string& body) {
    Json r = request("POST", session_ + "/execute/async",
                     Json{{"script", "const done = arguments[arguments.length - 1];\n" + body}, {"args", Json::array()}});
    return r["value"];
  }

  std::string element(const std::string& css) {
    Json r = request("POST", session_ + "/element", Json{{"using", "css selector"}, {"value", css}});
    for (auto& [k, v] : r["value"].items())
      if (v.is_string()) return v.get<std::string>();
    return "";
  }
  Json click(const std::string& css) {
    return request("POST", session_ + "/element/" + element(css) + "/click", Json::object());
  }
  Json url() { return request("GET", session_ + "/url")["value"]; }
  Json window_handles() { return request("GET", session_ + "/window/handles")["value"]; }

  void quit() {
    if (!session_.empty()) request("DELETE", session_);
    session_.clear();
  }
  ~WebDriver() { quit(); }

 private:
  std::string base_;
  std::string session_;
};

// One shell under WebDriver on a private display with private per-user data.
class ShellUnderDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    opened_ = tmp_.path / "opened.txt";
    handler_ = tmp_.path / "open-url-handler.sh";
    std::ofstream(handler_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    fs::permissions(handler_, fs::perms::owner_all);
    fs::create_directories(tmp_.path / "data");
    start_shell({});
  }
  // (Re)starts the driver and the shell under it, with `env` over the test's own environment.
  void start_shell(const std::map<std::string, std::optional<std::string>>& env,
                   const std::string& binary = VANTORY_SHELL_BINARY, const std::vector<std::string>& extra = {}) {
    if (driver_) driver_->quit();
    driver_.reset();
    driver_proc_.reset();
    int port = free_port();
    std::map<std::string, std::optional<std::string>> vars = {
        {"DISPLAY", display_.name()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"XDG_DATA_HOME", (tmp_.path / "data").string()},
        {"XDG_CACHE_HOME", (tmp_.path / "cache").string()},
        {"NO_AT_BRIDGE", "1"},
        {"VANTORY_OPEN_URL_HANDLER", handler_.string()}};
    for (const auto& [k, v] : env) vars[k] = v;
    driver_proc_.emplace(std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, vars,
                         tmp_.path / "driver.log");
    driver_.emplace(port);
    ASSERT_TRUE(eventually([&] { return driver_->ready(); })) << read_file(tmp_.path / "driver.log");
    std::vector<std::string> args = {"--automation", "--server-url", "https://127.0.0.1:9/"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error = driver_->start(binary, args);
    ASSERT_EQ(error, "") << read_file(tmp_.path / "driver.log");
    // The console marks its first view once it can be seen and typed into, which is the login
    // view index.html paints before the application has run; the tests here work on the running
    // application, which moves the page to its route (#/login) as it takes that view over.
    ASSERT_TRUE(eventually([&] {
      return driver_->run("done(document.documentElement.dataset.consoleReady === '1'"
                          " && document.getElementById('prepaint') === null)") == true;
    })) << read_file(tmp_.path / "driver.log");
  }
  void TearDown() override {
    if (driver_) driver_->quit();
  }

  std::vector<std::string> opened() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(opened_));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Runs `script` in the page, then calls `then` (a function of nothing, ending in done(…)) once a
  // later navigation of an app-origin frame has been decided and loaded. The shell decides every
  // navigation in the order the page asked, so by then a refusal (or a wrongful acceptance) of
  // what `script` asked for has happened: the event a "did not happen" check waits for.
  Json after_later_navigation(const std::string& script, const std::string& then) {
    return driver_->run(script +
                        ";\nsetTimeout(() => { const f = document.createElement('iframe');"
                        " f.onload = () => { f.remove(); (" + then + ")() };"
                        " f.src = '/privacy.html'; document.body.appendChild(f) }, 0)");
  }
  // Calls a bridge command from page script: {"ok":…, "value"|"error":…, "type": typeof error}.
  Json invoke(const std::string& name, const Json& args) {
    return driver_->run("window.__VANTORY_SHELL__.invoke(" + Json(name).dump() + ", " + args.dump() +
                        ").then(v => done({ok: true, value: v}), e => done({ok: false, error: e, type: typeof e}))");
  }

  TempDir tmp_;
  VirtualDisplay display_{tmp_.path};
  fs::path opened_, handler_;
  std::optional<Process> driver_proc_;
  std::optional<WebDriver> driver_;
};

}  // namespace

TEST_F(ShellUnderDriver, ShowsTheConsoleFromEmbeddedAssetsOnTheAppOrigin) {
  // The page paints its login view before the application's code has run; the application itself
  // mounts once it is loaded.
  ASSERT_TRUE(eventually([&] { return driver_->run("done(document.querySelector('#app').children.length)") > 0; }))
      << "the application never mounted";
  Json page = driver_->run(
      "done({href: location.href, origin: location.origin, secure: isSecureContext, title: document.title,"
      " app: document.querySelector('#app').children.length, inTop: window === window.top,"
      " server: localStorage.getItem('vantory_server_url'), w: innerWidth, h: innerHeight})");
  EXPECT_EQ(page["origin"], "vantory://localhost") << page;
  EXPECT_EQ(page["href"].get<std::string>().rfind("vantory://localhost/", 0), 0u) << page;
  EXPECT_EQ(page["secure"], true);
  EXPECT_GT(page["app"].get<int>(), 0);
  // --server-url lands in the console's persisted settings before its scripts run.
  EXPECT_EQ(page["server"], "https://127.0.0.1:9/");
  EXPECT_EQ(page["w"], 1200);
  EXPECT_EQ(page["h"], 800);
  // A path outside the table is a 404 from the scheme handler, not a page.
  Json missing = driver_->run("fetch('/no/such/file.js').then(r => done(r.status), e => done(String(e)))");
  EXPECT_EQ(missing, 404);
}

TEST_F(ShellUnderDriver, BridgeAnswersPageScriptAndRejectsWithOneString) {
  for (int i = 0; i < 3; ++i) {
    Json v = invoke("get_app_version", Json::object());
    EXPECT_EQ(v["ok"], true) << v;
    EXPECT_EQ(v["value"], VANTORY_VERSION) << v;
  }
  Json unknown = invoke("make_coffee", Json::object());
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["type"], "string");
  EXPECT_EQ(unknown["error"], "未知命令：make_coffee");
  Json mistyped = invoke("open_url", {{"url", 42}});
  EXPECT_EQ(mistyped["error"], "命令 open_url 的参数 url 类型错误：应为字符串");
  Json ftp = invoke("open_url", {{"url", "ftp://files.example.com/x"}});
  EXPECT_EQ(ftp["error"], "不允许打开该链接：ftp://files.example.com/x");
  EXPECT_EQ(invoke("set_window_theme", {{"theme", "dark"}})["ok"], true);
#ifdef VANTORY_SHELL_HAS_UPDATER
  // The updater's commands are wired into the same table (their behaviour is tested with them).
  EXPECT_EQ(invoke("download_update", {{"url", "http://example.com/setup.exe"}, {"expectedSha256", nullptr}})["error"],
            "更新链接必须为 HTTPS");
  EXPECT_EQ(invoke("install_update", {{"path", "/nonexistent/setup.exe"}})["error"], "安装包不存在");
#endif

  // Protection through the real shell: marked, round trip, key file private to the user.
  Json sealed = invoke("protect_text", {{"text", "token-123"}});
  ASSERT_EQ(sealed["ok"], true) << sealed;
  EXPECT_EQ(sealed["value"].get<std::string>().rfind("vantory-protected:v1:", 0), 0u);
  EXPECT_EQ(invoke("unprotect_text", {{"text", sealed["value"]}})["value"], "token-123");
  EXPECT_EQ(invoke("unprotect_text", {{"text", "token-123"}})["error"], "文本未受保护");
  struct stat st {};
  ASSERT_EQ(stat((tmp_.path / "data" / "com.vantory.desktop" / "protect.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // listen gives a working unlisten function.
  Json listened = driver_->run(
      "window.__VANTORY_SHELL__.listen('update://progress', () => {}).then(un => { un(); done(typeof un); })");
  EXPECT_EQ(listened, "function");
}

TEST_F(ShellUnderDriver, BlankLinksGoToTheBrowserAndThePageStays) {
  driver_->run(
      "document.body.insertAdjacentHTML('beforeend',"
      " '<a id=\"plain\" href=\"https://example.com/plain\" style=\"position:fixed;top:0;left:0;z-index:99999\">plain</a>'"
      " + '<a id=\"blank\" target=\"_blank\" href=\"https://example.com/blank\" style=\"position:fixed;top:40px;left:0;z-index:99999\">blank</a>'"
      " + '<a id=\"icon\" target=\"_blank\" href=\"mailto:ops@example.com\" style=\"position:fixed;top:80px;left:0;z-index:99999\">"
      "<svg id=\"icon-svg\" width=\"20\" height=\"20\"><rect width=\"20\" height=\"20\"/></svg></a>'"
      " + '<a id=\"ftp\" target=\"_blank\" href=\"ftp://example.com/f\" style=\"position:fixed;top:120px;left:0;z-index:99999\">ftp</a>'); done(1)");
  Json before = driver_->run("done(location.href)");

  // Without _blank the click is not intercepted; the web view refuses to leave the app origin.
  driver_->click("#plain");
  driver_->click("#ftp");
  driver_->click("#blank");
  driver_->click("#icon-svg");
  // A handler process per address, so the lines come in any order; the last address is handed over
  // after the clicks, so once it is there any wrongly handed-over click has been too.
  EXPECT_EQ(invoke("open_url", {{"url", "https://example.com/last"}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return opened().size() >= 3; })) << "open-URL handler was not called";
  auto handed = opened();
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{"https://example.com/blank", "https://example.com/last", "mailto:ops@example.com"}));
  EXPECT_EQ(driver_->run("done(location.href)"), before);
  EXPECT_EQ(driver_->window_handles().size(), 1u);

  // window.open and a scripted navigation away are refused too: one window, same page.
  Json after = after_later_navigation("window.open('https://example.com/popup'); location.href = 'https://example.com/away'",
                                      "() => done(location.href)");
  EXPECT_EQ(after, before);
  // The web view's own address moves as soon as a load is allowed to start, long before it commits.
  EXPECT_EQ(driver_->url(), before);
  EXPECT_EQ(driver_->window_handles().size(), 1u);
  EXPECT_EQ(invoke("get_app_version", Json::object())["value"], VANTORY_VERSION);
}

// What a script that got into the page can still do: the content policy (a response header of
// the scheme) refuses inline script, eval and plain-HTTP connections; the console itself runs.
TEST_F(ShellUnderDriver, ContentPolicyRefusesInlineScriptEvalAndPlainHttp) {
  Json header = driver_->run(
      "fetch('/index.html').then(r => done(r.headers.get('content-security-policy')), e => done(String(e)))");
  ASSERT_TRUE(header.is_string()) << header;
  EXPECT_NE(header.get<std::string>().find("script-src 'self'"), std::string::npos) << header;
  Json tried = driver_->run(
      "const seen = [];"
      "document.addEventListener('securitypolicyviolation', e => seen.push(e.effectiveDirective));"
      "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = 1'; document.head.append(s);"
      "let evalRan; try { evalRan = eval('1 + 1') === 2 } catch (e) { evalRan = e.name }"
      "let fnRan; try { fnRan = new Function('return 1')() === 1 } catch (e) { fnRan = e.name }"
      "const http = fetch('http://127.0.0.1:9/beacon').then(() => 'fetched', e => 'refused');"
      "http.then(h => setTimeout(() => done({inline: window.__inlineRan === 1, evalRan, fnRan, http: h,"
      "  violations: [...new Set(seen)].sort()}), 100));");
  EXPECT_EQ(tried["inline"], false) << tried;
  EXPECT_EQ(tried["evalRan"], "EvalError") << tried;
  EXPECT_EQ(tried["fnRan"], "EvalError") << tried;
  EXPECT_EQ(tried["http"], "refused") << tried;
  EXPECT_EQ(tried["violations"], Json({"connect-src", "script-src", "script-src-elem"})) << tried;
}

// A message is bounded before it leaves the page (no page script can post one past the bridge:
// see PageScriptFindsNoMessageHandler); a string with a lone surrogate gets its own answer, not
// the access refusal.
TEST_F(ShellUnderDriver, OversizedAndMalformedMessagesAreRefusedWithTheirOwnTexts) {
  const std::string too_long = std::to_string(vantory::max_bridge_message_length + 1);
  Json from_bridge = driver_->run(
      "window.__VANTORY_SHELL__.invoke('save_text_file', {suggestedName: 'a.csv', content: 'x'.repeat(" + too_long +
      ")}).then(v => done({ok: true}), e => done({ok: false, error: e}))");
  EXPECT_EQ(from_bridge["error"], vantory::bridge_message_too_large) << from_bridge;
  Json split = driver_->run(
      "window.__VANTORY_SHELL__.invoke('save_text_file', {suggestedName: '游戏\\uD83D.csv', content: 'x'})"
      ".then(v => done({ok: true}), e => done({ok: false, error: e}))");
  EXPECT_EQ(split["error"], vantory::bridge_message_not_text) << split;
  // A pair, and the six characters "\\uD83D" typed as text, are text.
  Json pair = driver_->run(
      "window.__VANTORY_SHELL__.invoke('unprotect_text', {text: '\\uD83D\\uDE00 \\\\uD83D'})"
      ".then(v => done({ok: true}), e => done({ok: false, error: e}))");
  EXPECT_EQ(pair["error"], "文本未受保护") << pair;
}

// The shell's message handler lives in a script world of its own: neither the page's script nor a
// same-origin frame's (about:blank, or a page of the app origin) can reach it, so none can hand
// WebKit a message to copy into the shell unmeasured; the console's bridge still works.
TEST_F(ShellUnderDriver, PageScriptFindsNoMessageHandler) {
  Json seen = driver_->run(
      "const handler = (w) => typeof (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.vantory);"
      "const frame = (src) => new Promise(resolve => { const f = document.createElement('iframe');"
      "  f.onload = () => resolve(f.contentWindow); if (src) f.src = src; document.body.appendChild(f); });"
      "Promise.all([frame(''), frame('/privacy.html')]).then(([blank, app]) => {"
      "  done({top: handler(window), blank: handler(blank), app: handler(app),"
      "    bridge: [typeof blank.__VANTORY_SHELL__, typeof app.__VANTORY_SHELL__]});"
      "});");
  EXPECT_EQ(seen, Json({{"top", "undefined"},
                        {"blank", "undefined"},
                        {"app", "undefined"},
                        {"bridge", {"undefined", "undefined"}}}))
      << seen;
  Json version = invoke("get_app_version", Json::object());
  EXPECT_EQ(version["ok"], true) << version;
  // Calls cross in both directions at once and each takes its own answer.
  Json both = driver_->run(
      "const s = window.__VANTORY_SHELL__;"
      "Promise.all([s.invoke('unprotect_text', {text: 'plain'}).catch(e => e), s.invoke('get_app_version')])"
      ".then(r => done(r), e => done(String(e)))");
  EXPECT_EQ(both[0], "文本未受保护") << both;
  EXPECT_EQ(both[1], version["value"]) << both;
}

TEST_F(ShellUnderDriver, SubframesAndForeignMessagesCannotInvoke) {
  // A subframe (here of the app origin, the only one any frame may load) gets no bridge of its
  // own.
  Json frame = driver_->run(
      "const f = document.createElement('iframe');"
      "f.onload = () => done({bridge: typeof f.contentWindow.__VANTORY_SHELL__});"
      "f.src = '/privacy.html';"
      "document.body.appendChild(f);");
  EXPECT_EQ(frame["bridge"], "undefined") << frame;

  // A frame of another origin is not even loaded: it stays empty.
  Json foreign = driver_->run(
      "const g = document.createElement('iframe');"
      "g.src = 'data:text/html,<script>parent.postMessage(\"loaded\", \"*\")</script>';"
      "let heard = false; window.addEventListener('message', e => { if (e.data === 'loaded') heard = true; });"
      "document.body.appendChild(g);"
      "setTimeout(() => { const f = document.createElement('iframe');"
      "  f.onload = () => { let mine; try { mine = g.contentDocument !== null } catch { mine = false }"
      "    done({heard, mine}) };"
      "  f.src = '/privacy.html'; document.body.appendChild(f) }, 0);");
  // Had it loaded, its document would be of an opaque origin, out of this page's reach.
  EXPECT_EQ(foreign, Json({{"heard", false}, {"mine", true}})) << foreign;

  // The bridge global cannot be replaced by page script.
  Json replaced = driver_->run(
      "try { window.__VANTORY_SHELL__ = {}; } catch (e) {}"
      "done(typeof window.__VANTORY_SHELL__.invoke)");
  EXPECT_EQ(replaced, "function");

  // Nothing reached the open-URL facility but the one legitimate call that follows.
  EXPECT_EQ(invoke("open_url", {{"url", "https://example.com/legit"}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<std::string>{"https://example.com/legit"});
}

// The production path of open_url: the desktop's default handler (here a desktop entry of the
// test's own, made the default for https and mailto). The address reaches it as one argument,
// character for character, and nothing in it is run as a command.
TEST_F(ShellUnderDriver, OpenUrlHandsAnAddressWithQuotesSpacesAndCommandsOverAsOneArgument) {
  const fs::path apps = tmp_.path / "data" / "applications", config = tmp_.path / "config";
  const fs::path marker = tmp_.path / "ran";
  fs::create_directories(apps);
  fs::create_directories(config);
  const fs::path browser = tmp_.path / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << opened_.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  std::ofstream(apps / "vantory-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string() << " %u\n"
      << "MimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                             "x-scheme-handler/https=vantory-test-browser.desktop\n"
                                             "x-scheme-handler/mailto=vantory-test-browser.desktop\n";
  start_shell({{"VANTORY_OPEN_URL_HANDLER", std::nullopt}, {"XDG_CONFIG_HOME", config.string()}});
  if (HasFatalFailure()) return;

  const std::string m = marker.string();
  const std::vector<std::string> addresses = {
      "https://example.com/a b?q=\"x\" 'y'",
      "https://example.com/$(touch " + m + ")",
      "https://example.com/`touch " + m + "`",
      "https://example.com/x;touch " + m + " && touch " + m + " | touch " + m,
      "mailto:ops@example.com?subject=$(touch " + m + ")&body='\"",
  };
  for (const auto& address : addresses) {
    Json r = invoke("open_url", {{"url", address}});
    EXPECT_EQ(r["ok"], true) << address << " " << r;
  }
  ASSERT_TRUE(eventually([&] { return opened().size() >= addresses.size(); })) << "the default handler was not started";
  auto handed = opened();
  std::vector<std::string> expected;
  for (const auto& a : addresses) expected.push_back("1|" + a);
  std::sort(handed.begin(), handed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(handed, expected);
  EXPECT_FALSE(fs::exists(marker)) << "part of an address was run as a command";
}

// Events come only from the shell: page script calling the shell's emit function with a wrong
// or missing key, replacing it, or raising a DOM event of the same name reaches no listener,
// while the real events of a download do.
TEST_F(ShellUnderDriver, ForgedEventsReachNoListener) {
  const std::string body = vantory::test::as_this_build_takes(std::string(40000, 'z'), "99.0.0");
  vantory::test::TlsServer server([&body](httplib::Server& s, vantory::test::TlsServer&) {
    s.Get("/setup.exe", [&body](const auto&, auto& res) { res.set_content(body, "application/octet-stream"); });
  });
  const fs::path pem = tmp_.path / "loopback.pem";
  std::ofstream(pem) << server.pem();
  start_shell({}, VANTORY_SHELL_BINARY, {"--trust-cert", pem.string()});
  if (HasFatalFailure()) return;

  Json forged = driver_->run(
      "window.__heard = [];"
      "window.__VANTORY_SHELL__.listen('update://progress', e => window.__heard.push(e.payload)).then(() => {"
      "  const fake = {downloaded: 1, total: 1, percent: 100, speed_bps: 666};"
      "  const emit = window.__vantoryShellEmit, threw = [];"
      "  for (const k of [undefined, null, '', 'guess', {toString: () => 'guess'}, 0]) {"
      "    try { emit(k, 'update://progress', fake); } catch (e) { threw.push(String(e)); }"
      "  }"
      "  try { emit.call(null, 'guess', 'update://progress', fake); } catch (e) { threw.push(String(e)); }"
      "  try { window.__vantoryShellEmit = () => {}; } catch (e) {}"
      "  try { Object.defineProperty(window, '__vantoryShellEmit', {value: () => {}}); } catch (e) {}"
      "  window.dispatchEvent(new CustomEvent('update://progress', {detail: fake}));"
      "  setTimeout(() => done({heard: window.__heard.length, same: window.__vantoryShellEmit === emit, threw}), 200);"
      "})");
  EXPECT_EQ(forged["heard"], 0) << forged;
  EXPECT_EQ(forged["same"], true) << forged;
  EXPECT_EQ(forged["threw"], Json::array()) << forged;

  Json got = driver_->run("window.__VANTORY_SHELL__.invoke('download_update', {url: " + Json(server.url("/setup.exe")).dump() +
                          ", expectedSha256: null}).then(p => done({path: p}), e => done({error: e}))");
  ASSERT_TRUE(got.contains("path")) << got;
  Json heard;
  ASSERT_TRUE(eventually([&] {
    heard = driver_->run("done(window.__heard)");
    return heard.is_array() && !heard.empty() && heard.back().value("percent", 0.0) == 100.0;
  })) << heard;
  for (const auto& p : heard) {
    EXPECT_NE(p.value("speed_bps", 0), 666) << p;
    EXPECT_EQ(p.value("total", 0), body.size()) << p;
  }
}

TEST_F(ShellUnderDriver, PageScriptReplacingWhatTheBridgeUsesSeesNeitherTheKeyNorAReply) {
  Json sealed = invoke("protect_text", {{"text", "token-9f3a"}});
  ASSERT_EQ(sealed["ok"], true) << sealed;
  // Recorders over what a bridge could look up at call time: they pass every call on and
  // write down what they saw. The test reads its own answers through the original then().
  Json seen = driver_->run(
      "const sealed = " + sealed["value"].dump() + ";"
      "const seen = [];"
      "const S = JSON.stringify, P = JSON.parse, T = Promise.prototype.then;"
      "const D = EventTarget.prototype.dispatchEvent;"
      "const detail = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail');"
      "const note = (what, v) => { try { seen.push(what + ' ' + S(v)); } catch (e) { seen.push(what); } };"
      "JSON.stringify = function (...a) { note('stringify', a[0]); return S.apply(JSON, a); };"
      "JSON.parse = function (...a) { note('parse', a[0]); return P.apply(JSON, a); };"
      "EventTarget.prototype.dispatchEvent = function (e) { note('dispatch', e.detail); return D.call(this, e); };"
      "Object.defineProperty(CustomEvent.prototype, 'detail', {configurable: true,"
      "  get() { const v = detail.get.call(this); note('detail', v); return v; }});"
      "for (const k of ['bubbles', 'cancelable', 'composed', 'detail'])"
      "  Object.defineProperty(Object.prototype, k, {configurable: true, get() { note('read ' + k, this); }});"
      // Resolving a promise with an object reads its `then`: Promise.all's own array of answers
      // may show, a reply may not.
      "Object.defineProperty(Object.prototype, 'then', {configurable: true,"
      "  get() { if (!Array.isArray(this)) note('read then', this); }});"
      "Promise.prototype.then = function (ok, no) {"
      "  T.call(this, v => note('then', v), () => {});"
      "  return T.call(this, ok, no);"
      "};"
      "const restore = () => { JSON.stringify = S; JSON.parse = P; EventTarget.prototype.dispatchEvent = D;"
      "  Object.defineProperty(CustomEvent.prototype, 'detail', detail); Promise.prototype.then = T;"
      "  for (const k of ['bubbles', 'cancelable', 'composed', 'detail', 'then']) delete Object.prototype[k]; };"
      "const a = window.__VANTORY_SHELL__.invoke('get_app_version');"
      "const b = window.__VANTORY_SHELL__.invoke('unprotect_text', {text: sealed});"
      "T.call(Promise.all([a, b]), v => { restore(); done({answers: v, seen}); },"
      "                            e => { restore(); done({error: String(e), seen}); });");
  EXPECT_EQ(seen["answers"], Json::array({"5.2.3", "token-9f3a"})) << seen;
  // Promise.all calls then() on the two answers itself; the bridge's own traffic must not show.
  for (const auto& line : seen["seen"]) {
    const std::string text = line.get<std::string>();
    EXPECT_EQ(text.find("key"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"ok\""), std::string::npos) << text;
    EXPECT_TRUE(text.rfind("then ", 0) == 0) << text;
  }
}

TEST_F(ShellUnderDriver, PageCannotEnterFullScreen) {
  driver_->run(
      "document.body.insertAdjacentHTML('beforeend', '<button id=\"fs\" style=\"position:fixed;top:0;left:0;z-index:99999\">fs</button>');"
      "window.__fs = 'pending';"
      "document.getElementById('fs').addEventListener('click', () => {"
      "  const el = document.documentElement;"
      "  const ask = el.requestFullscreen || el.webkitRequestFullscreen;"
      "  if (typeof ask !== 'function') { window.__fs = 'no api'; return; }"
      "  try {"
      "    Promise.resolve(ask.call(el)).then(() => { window.__fs = 'resolved'; }, e => { window.__fs = 'rejected'; });"
      "  } catch (e) { window.__fs = 'threw'; }"
      "});"
      "done(1)");
  driver_->click("#fs");  // a real click: full screen needs a user gesture
  Json state;
  eventually([&] {
    state = driver_->run(
        "done({fs: window.__fs, element: !!(document.fullscreenElement || document.webkitFullscreenElement),"
        " w: innerWidth, h: innerHeight})");
    return state["fs"] != "pending";
  }, 10s);
  // Allow a full-screen transition time to happen, should it be under way.
  std::this_thread::sleep_for(500ms);
  state = driver_->run(
      "done({fs: window.__fs, element: !!(document.fullscreenElement || document.webkitFullscreenElement),"
      " w: innerWidth, h: innerHeight})");
  EXPECT_NE(state["fs"], "resolved") << state;
  EXPECT_EQ(state["element"], false) << state;
  EXPECT_EQ(state["w"], 1200) << state;
  EXPECT_EQ(state["h"], 800) << state;
}

// Closing the window while download_update is still receiving: the program ends with exit 0,
// the partial installer stays (the next download clears it), and the worker that was writing
// it uses nothing of the window after it is gone. In the AddressSanitizer build (build-asan/)
// a use of a destroyed object ends the program with a report instead of exit 0.
TEST_F(ShellUnderDriver, ClosingTheWindowMidDownloadExitsZeroAndKeepsThePartialFile) {
  const std::string body(64 * 1024 * 1024, 'x');
  vantory::test::TlsServer server([&body](httplib::Server& s, vantory::test::TlsServer& self) {
    s.Get("/setup.exe", [&body, &self](const auto&, auto& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [&body, &self](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= 256 * 1024) {
                                   // Slowly from here on, until the client goes or the test ends.
                                   std::this_thread::sleep_for(50ms);
                                   if (self.gate_open()) return false;
                                 }
                                 return sink.write(body.data() + offset, 16 * 1024);
                               });
    });
  });
  const fs::path pem = tmp_.path / "loopback.pem", status = tmp_.path / "exit-status";
  std::ofstream(pem) << server.pem();
  // The driver starts this wrapper, which waits for the shell and writes down its exit code.
  const fs::path wrapper = tmp_.path / "shell-wrapper.sh";
  std::ofstream(wrapper) << "#!/bin/sh\n'" << VANTORY_SHELL_BINARY << "' \"$@\"\necho $? > '" << status.string() << "'\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  start_shell({}, wrapper.string(), {"--trust-cert", pem.string()});
  if (HasFatalFailure()) return;

  Json started = driver_->run(
      "window.__VANTORY_SHELL__.listen('update://progress', e => { window.__got = e.payload.downloaded; })"
      ".then(() => { window.__VANTORY_SHELL__.invoke('download_update', {url: " +
      Json(server.url("/setup.exe")).dump() + ", expectedSha256: null}).catch(e => { window.__failed = e; }); done(1); })");
  ASSERT_EQ(started, 1) << started;
  const fs::path updates = tmp_.path / "data" / "com.vantory.desktop" / "updates";
  auto partial = [&]() -> std::optional<fs::path> {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(updates, ec))
      if (e.path().filename().string().starts_with("VantoryDesktop_setup_") && fs::file_size(e.path(), ec) > 0)
        return e.path();
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] {
    return partial() && driver_->run("done(window.__got > 0)") == true;
  })) << driver_->run("done(String(window.__failed))") << read_file(tmp_.path / "driver.log");

  ASSERT_TRUE(eventually([&] { return close_window(display_.name(), "Vantory 卡密管理"); }));
  ASSERT_TRUE(eventually([&] { return fs::exists(status) && !read_file(status).empty(); }))
      << "the shell did not end; " << read_file(tmp_.path / "driver.log");
  server.open_gate();
  EXPECT_EQ(read_file(status), "0\n") << read_file(tmp_.path / "driver.log");
  auto kept = partial();
  ASSERT_TRUE(kept) << "the partial installer is gone";
  EXPECT_LT(fs::file_size(*kept), body.size());
  const std::string log = read_file(tmp_.path / "driver.log");
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  driver_.reset();
}

TEST_F(ShellUnderDriver, PageDefaultLocaleFollowsTheProcessLocaleAndIsChineseWithoutOne) {
  const std::string probe =
      "done({locale: new Intl.DateTimeFormat().resolvedOptions().locale, date: new Date(2026, 11, 16, 8, 53, 1).toLocaleString(),"
      " language: navigator.language})";
  using Env = std::map<std::string, std::optional<std::string>>;
  const Env no_locale = {{"LANG", "C"}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANGUAGE", std::nullopt}};
  start_shell(no_locale);
  if (HasFatalFailure()) return;
  Json c = driver_->run(probe);
  EXPECT_EQ(c["locale"], "zh-CN") << c;
  EXPECT_EQ(c["language"], "zh-CN") << c;
  // Local time, so the machine's zone does not enter.
  EXPECT_EQ(c["date"], "2026/12/16 08:53:01") << c;

  // The languages are read from the environment's names, so this holds whether or not the
  // machine has en_US.UTF-8 installed (it need not be).
  Env english = no_locale;
  english["LANG"] = "en_US.UTF-8";
  start_shell(english);
  if (HasFatalFailure()) return;
  Json e = driver_->run(probe);
  EXPECT_EQ(e["locale"], "en-US") << e;
  // The space before "AM" differs between ICU versions.
  EXPECT_EQ(e["date"].get<std::string>().rfind("12/16/2026, 8:53:01", 0), 0u) << e;
}

namespace {

struct ShellRun {
  TempDir tmp;
  fs::path log = tmp.path / "shell.log";
  std::map<std::string, std::optional<std::string>> env(const std::string& display) {
    return {{"DISPLAY", display},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XDG_DATA_HOME", (tmp.path / "data").string()},
            {"XDG_CACHE_HOME", (tmp.path / "cache").string()},
            {"NO_AT_BRIDGE", "1"}};
  }
};

}  // namespace

TEST(ShellProcess, ClosingTheWindowExitsZero) {
  ShellRun run;
  VirtualDisplay display(run.tmp.path);
  ASSERT_FALSE(display.name().empty());
  Process shell({VANTORY_SHELL_BINARY}, run.env(display.name()), run.log);
  ASSERT_TRUE(eventually([&] { return close_window(display.name(), "Vantory 卡密管理"); })) << read_file(run.log);
  auto code = shell.wait();
  ASSERT_TRUE(code) << "still running after the close request";
  EXPECT_EQ(*code, 0) << read_file(run.log);
}

TEST(ShellProcess, ScreenshotWritesThe1200x800WindowAndExitsZero) {
  ShellRun run;
  VirtualDisplay display(run.tmp.path);
  ASSERT_FALSE(display.name().empty());
  auto shot = run.tmp.path / "shot.png";
  Process shell({VANTORY_SHELL_BINARY, "--screenshot", shot.string()}, run.env(display.name()), run.log);
  auto code = shell.wait(120s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << read_file(run.log);
  // A whole normal run (start, console shown, picture, exit) says nothing on its output streams.
  EXPECT_EQ(read_file(run.log), "");
  std::string png = read_file(shot);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](size_t at) {
    return (unsigned char)png[at] << 24 | (unsigned char)png[at + 1] << 16 | (unsigned char)png[at + 2] << 8 |
           (unsigned char)png[at + 3];
  };
  EXPECT_EQ(be32(16), 1200u);
  EXPECT_EQ(be32(20), 800u);
  // The picture is of the first view painted, not of the page on its way there (blank, or the
  // markup before its styles): the login card's "登 录" button, 314 × 40 pixels of the brand
  // colour (#165dff in the light theme a fresh data folder starts in), is in it.
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(shot.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int brand = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (std::abs(p[0] - 0x16) < 8 && std::abs(p[1] - 0x5d) < 8 && std::abs(p[2] - 0xff) < 8) ++brand;
    }
  g_object_unref(pixbuf);
  EXPECT_GT(brand, 8000) << "no login button in the picture";
}

TEST(ShellProcess, StartUpFailuresExit101WithTheCause) {
  ShellRun run;
  struct Row {
    std::vector<std::string> argv;
    std::map<std::string, std::optional<std::string>> env;
    std::string cause;
  };
  const fs::path bad_cert = run.tmp.path / "not-a-cert.pem";
  std::ofstream(bad_cert) << "not a certificate\n";
  const fs::path no_cert = run.tmp.path / "missing.pem";
  VirtualDisplay display(run.tmp.path);
  auto without_data_folder = run.env(display.name());
  without_data_folder["XDG_DATA_HOME"] = std::nullopt;
  without_data_folder["HOME"] = std::nullopt;
  const Row rows[] = {
      {{VANTORY_SHELL_BINARY}, without_data_folder, "cannot determine the per-user data folder (set XDG_DATA_HOME or HOME)"},
      {{VANTORY_SHELL_BINARY, "--trust-cert", no_cert.string()}, run.env(display.name()),
       "cannot read --trust-cert " + no_cert.string() + ": "},
      {{VANTORY_SHELL_BINARY}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, "display"},
      {{VANTORY_SHELL_BINARY}, {{"DISPLAY", ":9987"}, {"WAYLAND_DISPLAY", std::nullopt}}, "display"},
      {{VANTORY_SHELL_BINARY, "--no-such-option"}, run.env(display.name()), "unknown option"},
      {{VANTORY_SHELL_BINARY, "--trust-cert", bad_cert.string()}, run.env(display.name()), "--trust-cert"},
  };
  for (const auto& row : rows) {
    fs::remove(run.log);
    auto env = row.env;
    env.emplace("XDG_DATA_HOME", (run.tmp.path / "data").string());
    Process shell(row.argv, env, run.log);
    auto code = shell.wait();
    ASSERT_TRUE(code) << row.cause;
    EXPECT_EQ(*code, 101) << row.cause;
    std::string err = read_file(run.log);
    EXPECT_NE(err.find("start-up failed"), std::string::npos) << err;
    EXPECT_NE(err.find(row.cause), std::string::npos) << err;
  }
}

TEST_F(ShellUnderDriver, SaveTextFileWritesWhereToldAndShowsTheFolder) {
  const fs::path out = tmp_.path / "export" / "卡密.csv";
  fs::create_directories(out.parent_path());
  start_shell({{"VANTORY_SAVE_FILE_PATH", out.string()}});
  if (HasFatalFailure()) return;
  const std::string content = "\xEF\xBB\xBF卡密,备注\r\nK-1,\"a,b\"\r\n";
  Json saved = invoke("save_text_file", {{"suggestedName", "卡密-全部-全部-20261216-130501.csv"}, {"content", content}});
  ASSERT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["value"], out.string());
  EXPECT_EQ(read_file(out), content);
  // The folder goes to the desktop's handler (here the recording stand-in) as a file URI.
  Json shown = invoke("open_folder", {{"path", out.string()}});
  EXPECT_EQ(shown["ok"], true) << shown;
  ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<std::string>{"file://" + out.parent_path().string()});
  // Only what this launch saved.
  EXPECT_EQ(invoke("open_folder", {{"path", "/etc/passwd"}})["error"], "只能打开本次导出的文件所在的文件夹");
  EXPECT_EQ(invoke("save_text_file", {{"suggestedName", "../up.csv"}, {"content", "x"}})["error"],
            "文件名无效：不能以“.”开头");
}

TEST_F(ShellUnderDriver, SaveTextFileIntoAFolderThatCannotTakeItFailsAndWritesNothing) {
  // A regular file where the folder should be: no user, root included, can write below it.
  std::ofstream(tmp_.path / "not-a-folder") << "x";
  start_shell({{"VANTORY_SAVE_FILE_PATH", (tmp_.path / "not-a-folder" / "keys.txt").string()}});
  if (HasFatalFailure()) return;
  Json failed = invoke("save_text_file", {{"suggestedName", "keys.txt"}, {"content", "K-1\n"}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["type"], "string");
  EXPECT_EQ(failed["error"], "保存文件失败：Not a directory") << failed;
  EXPECT_EQ(read_file(tmp_.path / "not-a-folder"), "x");
}

TEST_F(ShellUnderDriver, SaveDialogClosedByTheOperatorAnswersNull) {
  // The real save dialog: it opens titled "导出卡密" over the window; closing it is a cancel.
  driver_->run(
      "window.__saved = undefined; window.__VANTORY_SHELL__.invoke('save_text_file', {suggestedName: 'keys.txt', content: 'K'})"
      ".then(v => window.__saved = {ok: true, value: v}, e => window.__saved = {ok: false, error: e}); done(1)");
  ASSERT_TRUE(eventually([&] { return close_window(display_.name(), "导出卡密"); })) << "no save dialog appeared";
  Json result;
  ASSERT_TRUE(eventually([&] {
    result = driver_->run("done(window.__saved ?? null)");
    return !result.is_null();
  }));
  EXPECT_EQ(result["ok"], true) << result;
  EXPECT_TRUE(result["value"].is_null()) << result;
  // A second export may ask again.
  Json again = driver_->run(
      "window.__VANTORY_SHELL__.invoke('save_text_file', {suggestedName: 'keys.txt', content: 'K'})"
      ".then(v => window.__again = v, e => window.__again = e); setTimeout(() => done(window.__again ?? 'pending'), 500)");
  EXPECT_EQ(again, "pending");
  ASSERT_TRUE(eventually([&] { return close_window(display_.name(), "导出卡密"); }));
}
