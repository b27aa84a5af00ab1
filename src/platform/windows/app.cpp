// The Windows window and web view: one Win32 window hosting WebView2, written against the
// WebView2 SDK's own header (restored from NuGet). WebView2Loader.dll is loaded at run time from
// the program's folder; without it, or without the WebView2 runtime, start-up fails (exit 101)
// before any window exists.
#include <windows.h>
#include <dwmapi.h>
#include <objbase.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "WebView2.h"
#include "assets.h"
#include "platform.h"
#include "updater.h"
#include "win.h"
#include "worker_pool.h"

namespace vantory::platform {

namespace {

using win::utf8;
using win::wide;

constexpr UINT kRunOnMain = WM_APP + 1;
constexpr UINT_PTR kExitTimer = 1, kReadyTimer = 2;
constexpr const wchar_t* kWindowClass = L"VantoryDesktopMain";
// Where an operator without the runtime gets it (Microsoft's page for the Evergreen runtime).
constexpr const char* kRuntimePage = "https://developer.microsoft.com/microsoft-edge/webview2/";

// A COM reference that releases itself.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ref& operator=(Ref o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** out() {
    *this = Ref();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }
  template <typename U>
  Ref<U> as(const IID& iid) const {
    Ref<U> r;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(r.out()));
    return r;
  }

 private:
  T* p_ = nullptr;
};

// Strings the web view hands out are freed with CoTaskMemFree.
std::string take(LPWSTR s) {
  std::string out = s ? utf8(s) : std::string();
  CoTaskMemFree(s);
  return out;
}

// IUnknown for a class D of ours that implements the one interface I (D derives from
// ComObject<D, I>): the reference count, and QueryInterface answering IUnknown and `iid`. The last
// Release deletes D as D: COM interfaces have no virtual destructor, so a delete through I or this
// base would leave D's own members (a std::function, a string) undestroyed. The base adds no
// virtual function of its own, so the object's table is I's, in I's order, as the web view reads it.
template <typename D, typename I>
class ComObject : public I {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete static_cast<D*>(this);
    return n;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 protected:
  explicit ComObject(const IID& iid) : iid_(iid) {}
  ~ComObject() = default;

 private:
  const IID iid_;
  std::atomic<ULONG> refs_{1};
};

// One completion or event handler: Invoke forwarding to a std::function.
template <typename I, typename F>
class Callback;
template <typename I, typename... A>
class Callback<I, HRESULT (STDMETHODCALLTYPE I::*)(A...)> final
    : public ComObject<Callback<I, HRESULT (STDMETHODCALLTYPE I::*)(A...)>, I> {
 public:
  Callback(const IID& iid, std::function<HRESULT(A...)> fn)
      : ComObject<Callback, I>(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
    try {
      return fn_(args...);
    } catch (...) {
      return E_FAIL;  // nothing may unwind into the web view
    }
  }

 private:
  std::function<HRESULT(A...)> fn_;
};

template <typename I, typename Fn>
Ref<I> callback(const IID& iid, Fn fn) {
  return Ref<I>(new Callback<I, decltype(&I::Invoke)>(iid, std::move(fn)));
}
#define VANTORY_CALLBACK(I, ...) callback<I>(IID_##I, __VA_ARGS__)

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

std::filesystem::path program_folder() {
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return std::filesystem::path(buffer).parent_path();
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The certificates of a PEM text, each without its line breaks (the web view writes CRLF or LF).
std::vector<std::string> pem_certificates(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  for (size_t at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at + 1)) {
    size_t stop = pem.find(end, at);
    if (stop == std::string_view::npos) break;
    std::string body;
    for (char c : pem.substr(at + begin.size(), stop - at - begin.size()))
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') body += c;
    if (!body.empty()) out.push_back(std::move(body));
  }
  return out;
}

// An https address whose host is this machine: no user information ("https://127.0.0.1@x/" is
// the host x), the port left aside.
bool loopback_uri(std::string_view uri) {
  constexpr std::string_view scheme = "https://";
  if (uri.substr(0, scheme.size()) != scheme) return false;
  std::string_view authority = uri.substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  std::string_view port = authority.substr(host.size());
  if (!port.empty() && (port.front() != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos))
    return false;
  return updater::is_loopback_host(host);
}

int scaled(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), 96); }

// The page's language, from the user's locale as the Linux window takes it from the process's:
// without it the console's toLocaleString() dates follow the runtime's own guess.
std::wstring user_language() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH];
  int n = GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
  return n > 1 ? std::wstring(name, static_cast<size_t>(n - 1)) : L"zh-CN";
}

// The environment's options: the language and the SDK's runtime version; the loader only reads them.
class EnvironmentOptions final : public ComObject<EnvironmentOptions, ICoreWebView2EnvironmentOptions> {
 public:
  explicit EnvironmentOptions(std::wstring language)
      : ComObject(IID_ICoreWebView2EnvironmentOptions), language_(std::move(language)) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return copy(L"", value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copy(VANTORY_WEBVIEW2_TARGET, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

 private:
  static HRESULT copy(std::wstring_view text, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!*out) return E_OUTOFMEMORY;
    std::copy(text.begin(), text.end(), *out);
    (*out)[text.size()] = L'\0';
    return S_OK;
  }
  std::wstring language_;
};

// The system's app theme (Settings → Personalisation → Colours), read before the console says
// which it uses: the window's first frame is drawn in it rather than white.
bool system_prefers_dark() {
  DWORD light = 1, size = sizeof light;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
    return false;
  return light == 0;
}
// The console's --bg-base of each theme (console/styles/tokens.css).
constexpr COLORREF kLightBackground = RGB(0xf5, 0xf5, 0xf5), kDarkBackground = RGB(0x17, 0x17, 0x1a);

// A bridge call as the page's script posts it: "[number,{...}]". The number and the object's
// text, or nothing when the text has another form (there is then nobody to answer).
std::optional<std::pair<std::uint64_t, std::wstring_view>> split_call(std::wstring_view text) {
  if (text.size() < 4 || text.front() != L'[' || text.back() != L']') return std::nullopt;
  size_t comma = text.find(L',');
  if (comma == std::wstring_view::npos || comma < 2 || comma > 16) return std::nullopt;
  std::uint64_t id = 0;
  for (wchar_t c : text.substr(1, comma - 1)) {
    if (c < L'0' || c > L'9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return std::make_pair(id, text.substr(comma + 1, text.size() - comma - 2));
}

class App final : public Host {
 public:
  App(const AppConfig& config, const CommandTable& commands) : config_(config), commands_(commands) {}

  Result<int> run();

  void emit(const std::string& event, Json payload) override {
    if (closed_) return;
    std::wstring script;
    try {
      script = wide("window.__vantoryShellEmit&&window.__vantoryShellEmit(" + Json(config_.bridge_key).dump() + "," +
                    Json(event).dump(-1, ' ', true, Json::error_handler_t::replace) + "," +
                    payload.dump(-1, ' ', true, Json::error_handler_t::replace) + ")");
    } catch (...) {
      return;  // a failed emit is ignored
    }
    on_main([this, script = std::move(script)] {
      if (view_) view_->ExecuteScript(script.c_str(), nullptr);
    });
  }

  void run_in_background(std::function<void()> task) override { pool_.post(std::move(task)); }

  void request_exit(int exit_code, std::chrono::milliseconds delay) override {
    if (closed_) return;
    on_main([this, exit_code, delay] {
      exit_code_ = exit_code;
      SetTimer(window_, kExitTimer, static_cast<UINT>(delay.count()), nullptr);
    });
  }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  // Runs `fn` on the window's thread, from its queue (never inside the caller); dropped once the
  // window is gone.
  void on_main(std::function<void()> fn) {
    HWND target = queue_;
    auto* boxed = new std::function<void()>(std::move(fn));
    if (!target || !PostMessageW(target, kRunOnMain, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
  }

  void fail(std::string cause) {
    if (failure_.empty()) failure_ = std::move(cause);
    if (window_) DestroyWindow(window_);
  }
  void quit(int code) {
    exit_code_ = code;
    if (window_) DestroyWindow(window_);
  }

  HRESULT create_web_view();
  HRESULT on_environment(HRESULT rc, ICoreWebView2Environment* env);
  HRESULT on_controller(HRESULT rc, ICoreWebView2Controller* controller);
  void wire_view();
  void on_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void resize();
  void focus_view();
  void poll_ready();
  void take_screenshot();

  const AppConfig& config_;
  const CommandTable& commands_;
  WorkerPool pool_{4};
  HWND window_ = nullptr;
  std::atomic<HWND> queue_{nullptr};  // read by workers; cleared when the window goes
  std::atomic<bool> closed_{false};
  HMODULE loader_ = nullptr;
  CreateEnvironmentFn create_environment_ = nullptr;
  Ref<ICoreWebView2Environment> env_;
  Ref<ICoreWebView2Controller> controller_;
  Ref<ICoreWebView2> view_;
  // Counts the web views and documents: an answer meant for a page that a process failure
  // replaced is dropped, not handed to the new page's call of the same number.
  unsigned generation_ = 0;
  std::vector<std::string> trusted_certificates_;
  std::string failure_;
  int exit_code_ = 0;
  bool screenshot_started_ = false;
  std::chrono::steady_clock::time_point ready_deadline_{};
};

LRESULT CALLBACK App::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    auto* app = static_cast<App*>(create->lpCreateParams);
    app->window_ = hwnd;
    app->queue_ = hwnd;
  }
  auto* app = reinterpret_cast<App*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return app ? app->handle(hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT App::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kRunOnMain: {
      std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
      try {
        (*fn)();
      } catch (...) {
      }
      return 0;
    }
    case WM_GETMINMAXINFO: {
      // The minimum is for the inner (client) area, in logical pixels of the window's monitor.
      UINT dpi = GetDpiForWindow(hwnd);
      RECT r{0, 0, scaled(WindowConfig::min_width, dpi), scaled(WindowConfig::min_height, dpi)};
      AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      info->ptMinTrackSize = {r.right - r.left, r.bottom - r.top};
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      // Hidden while minimised, so that the page stops drawing and its timers slow down.
      if (controller_) controller_->put_IsVisible(wp == SIZE_MINIMIZED ? FALSE : TRUE);
      resize();
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      // Drop-downs and tooltips the runtime draws in windows of its own follow the window.
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      return msg == WM_MOVE ? 0 : TRUE;
    case WM_ACTIVATE:
      // Alt+Tab back, a click on the taskbar: the keys go to the page, not to this window.
      if (LOWORD(wp) != WA_INACTIVE && !HIWORD(wp)) focus_view();
      return 0;
    case WM_SETFOCUS:
      focus_view();
      return 0;
    case WM_TIMER:
      if (wp == kExitTimer) {
        KillTimer(window_, kExitTimer);
        quit(exit_code_);
      } else if (wp == kReadyTimer) {
        KillTimer(window_, kReadyTimer);
        poll_ready();
      }
      return 0;
    case WM_DESTROY:
      closed_ = true;
      queue_ = nullptr;
      win::set_main_window(nullptr);
      if (controller_) controller_->Close();
      view_ = {};
      controller_ = {};
      window_ = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

void App::resize() {
  if (!controller_ || !window_) return;
  RECT bounds;
  GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);
}

void App::focus_view() {
  if (controller_ && window_ && !IsIconic(window_)) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

Result<int> App::run() {
  using R = Result<int>;
  const auto& options = config_.options;
  if (options.trust_cert) {
    trusted_certificates_ = pem_certificates(read_text(*options.trust_cert));
    if (trusted_certificates_.empty())
      return R::fail("cannot read the certificate " + utf8(options.trust_cert->native()) + " (no PEM certificate in it)");
  }

  // The loader from the program's folder (never from the search path), then the runtime: both
  // are checked before a window exists.
  const auto loader_path = program_folder() / "WebView2Loader.dll";
  loader_ = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!loader_) return R::fail("cannot load " + utf8(loader_path.native()) + ": " + win::error_text(GetLastError()));
  create_environment_ = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
  auto browser_version = reinterpret_cast<BrowserVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(loader_, "GetAvailableCoreWebView2BrowserVersionString")));
  if (!create_environment_ || !browser_version) return R::fail(utf8(loader_path.native()) + " is not a WebView2 loader");
  LPWSTR version = nullptr;
  HRESULT rc = browser_version(nullptr, &version);
  std::string runtime = take(version);
  if (FAILED(rc) || runtime.empty())
    return R::fail("the Microsoft Edge WebView2 runtime is not installed" +
                   (FAILED(rc) ? " (" + win::error_text(static_cast<unsigned long>(rc)) + ")" : std::string()) +
                   "; get it from " + kRuntimePage);

  const bool dark = system_prefers_dark();
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), 0));
  // The theme's background, not white, behind the web view until its first frame.
  wc.hbrBackground = CreateSolidBrush(dark ? kDarkBackground : kLightBackground);
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc)) return R::fail("cannot register the window class: " + win::error_text(GetLastError()));

  // 1200 × 800 inner size in logical pixels where the work area of the monitor the system puts
  // the window on has room (1366 × 768, or 1920 × 1080 at 150 %, has not), never below the
  // minimum; the system places the window.
  UINT dpi = GetDpiForSystem();
  constexpr DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  RECT r{0, 0, scaled(WindowConfig::width, dpi), scaled(WindowConfig::height, dpi)};
  AdjustWindowRectExForDpi(&r, style, FALSE, 0, dpi);
  RECT least{0, 0, scaled(WindowConfig::min_width, dpi), scaled(WindowConfig::min_height, dpi)};
  AdjustWindowRectExForDpi(&least, style, FALSE, 0, dpi);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  int width = r.right - r.left, height = r.bottom - r.top;
  if (GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    width = std::max<int>(std::min<int>(width, monitor.rcWork.right - monitor.rcWork.left), least.right - least.left);
    height = std::max<int>(std::min<int>(height, monitor.rcWork.bottom - monitor.rcWork.top), least.bottom - least.top);
  }
  CreateWindowExW(0, kWindowClass, wide(WindowConfig::title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, width,
                  height, nullptr, nullptr, instance, this);
  if (!window_) return R::fail("cannot create the window: " + win::error_text(GetLastError()));
  win::set_main_window(window_);
  if (dark) set_dark_theme(true);
  ShowWindow(window_, SW_SHOWNORMAL);
  UpdateWindow(window_);

  rc = create_web_view();
  if (FAILED(rc)) {
    DestroyWindow(window_);
    return R::fail("cannot create the web view: " + win::error_text(static_cast<unsigned long>(rc)));
  }

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  closed_ = true;
  if (!failure_.empty()) return R::fail(failure_);
  return exit_code_;
}

// The environment, then its controller; at start and again after the browser process failed.
HRESULT App::create_web_view() {
  // The web view's storage (the console's persisted settings) lives in the per-user folder.
  const auto data = config_.data_dir / "webview";
  Ref<ICoreWebView2EnvironmentOptions> options(new EnvironmentOptions(user_language()));
  return create_environment_(nullptr, data.c_str(), options.get(),
                             VANTORY_CALLBACK(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                              [this](HRESULT result, ICoreWebView2Environment* env) {
                                                return on_environment(result, env);
                                              })
                                 .get());
}

HRESULT App::on_environment(HRESULT rc, ICoreWebView2Environment* env) {
  if (!window_) return S_OK;  // closed meanwhile
  if (FAILED(rc) || !env) {
    fail("cannot create the web view environment: " + win::error_text(static_cast<unsigned long>(rc)));
    return S_OK;
  }
  env->AddRef();
  env_ = Ref<ICoreWebView2Environment>(env);
  rc = env_->CreateCoreWebView2Controller(
      window_, VANTORY_CALLBACK(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                [this](HRESULT result, ICoreWebView2Controller* controller) {
                                  return on_controller(result, controller);
                                })
                   .get());
  if (FAILED(rc)) fail("cannot create the web view: " + win::error_text(static_cast<unsigned long>(rc)));
  return S_OK;
}

HRESULT App::on_controller(HRESULT rc, ICoreWebView2Controller* controller) {
  if (!window_) return S_OK;  // closed meanwhile
  if (FAILED(rc) || !controller) {
    fail("cannot create the web view: " + win::error_text(static_cast<unsigned long>(rc)));
    return S_OK;
  }
  controller->AddRef();
  controller_ = Ref<ICoreWebView2Controller>(controller);
  if (FAILED(controller_->get_CoreWebView2(view_.out())) || !view_) {
    fail("cannot create the web view");
    return S_OK;
  }
  ++generation_;
  if (auto controller2 = controller_.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
    const COLORREF c = system_prefers_dark() ? kDarkBackground : kLightBackground;
    controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, GetRValue(c), GetGValue(c), GetBValue(c)});
  }
  wire_view();
  resize();
  controller_->put_IsVisible(IsIconic(window_) ? FALSE : TRUE);
  focus_view();
  return S_OK;
}

void App::wire_view() {
  EventRegistrationToken token;
  Ref<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(settings.out())) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    // As in the Linux window: no browser menu, zoom, keys or form memory in an application.
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    if (auto s3 = settings.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    if (auto s4 = settings.as<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
      s4->put_IsGeneralAutofillEnabled(FALSE);
      s4->put_IsPasswordAutosaveEnabled(FALSE);
    }
    if (auto s5 = settings.as<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5)) s5->put_IsPinchZoomEnabled(FALSE);
    if (auto s6 = settings.as<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6)) s6->put_IsSwipeNavigationEnabled(FALSE);
  }

  // The embedded console under https://vantory.localhost/.
  view_->AddWebResourceRequestedFilter((wide(WindowConfig::app_origin) + L"/*").c_str(),
                                       COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view_->add_WebResourceRequested(
      VANTORY_CALLBACK(ICoreWebView2WebResourceRequestedEventHandler,
                       [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                         serve(args);
                         return S_OK;
                       })
          .get(),
      &token);

  view_->add_WebMessageReceived(VANTORY_CALLBACK(ICoreWebView2WebMessageReceivedEventHandler,
                                                 [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                                                   on_message(args);
                                                   return S_OK;
                                                 })
                                    .get(),
                                &token);

  // The top frame never leaves the app origin, and no frame loads another origin.
  view_->add_NavigationStarting(VANTORY_CALLBACK(ICoreWebView2NavigationStartingEventHandler,
                                                 [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                                   LPWSTR uri = nullptr;
                                                   args->get_Uri(&uri);
                                                   if (!is_app_origin(take(uri))) args->put_Cancel(TRUE);
                                                   return S_OK;
                                                 })
                                    .get(),
                                &token);
  view_->add_FrameNavigationStarting(VANTORY_CALLBACK(ICoreWebView2NavigationStartingEventHandler,
                                                      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                                        LPWSTR uri = nullptr;
                                                        args->get_Uri(&uri);
                                                        auto target = take(uri);
                                                        if (!is_app_origin(target) && target != "about:blank" &&
                                                            target != "about:srcdoc")
                                                          args->put_Cancel(TRUE);
                                                        return S_OK;
                                                      })
                                         .get(),
                                     &token);
  // No second window, ever: handled without a new window means none is opened.
  view_->add_NewWindowRequested(VANTORY_CALLBACK(ICoreWebView2NewWindowRequestedEventHandler,
                                                 [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                                   args->put_Handled(TRUE);
                                                   return S_OK;
                                                 })
                                    .get(),
                                &token);
  // Full screen is refused by the bridge before anything shows; should an element still get
  // there (a frame's own request), the page is told to leave it and the window never changes.
  view_->add_ContainsFullScreenElementChanged(
      VANTORY_CALLBACK(ICoreWebView2ContainsFullScreenElementChangedEventHandler,
                       [](ICoreWebView2* sender, IUnknown*) {
                         BOOL full = FALSE;
                         if (SUCCEEDED(sender->get_ContainsFullScreenElement(&full)) && full)
                           sender->ExecuteScript(L"document.exitFullscreen&&document.exitFullscreen().catch(()=>{})",
                                                 nullptr);
                         return S_OK;
                       })
          .get(),
      &token);
  view_->add_ProcessFailed(VANTORY_CALLBACK(ICoreWebView2ProcessFailedEventHandler,
                                            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                              on_process_failed(args);
                                              return S_OK;
                                            })
                               .get(),
                           &token);

  // --trust-cert: that certificate, for loopback hosts only.
  if (!trusted_certificates_.empty()) {
    auto view14 = view_.as<ICoreWebView2_14>(IID_ICoreWebView2_14);
    if (view14) {
      view14->add_ServerCertificateErrorDetected(
          VANTORY_CALLBACK(ICoreWebView2ServerCertificateErrorDetectedEventHandler,
                           [this](ICoreWebView2*, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
                             LPWSTR uri = nullptr;
                             args->get_RequestUri(&uri);
                             Ref<ICoreWebView2Certificate> cert;
                             LPWSTR pem = nullptr;
                             if (!loopback_uri(take(uri)) || FAILED(args->get_ServerCertificate(cert.out())) || !cert ||
                                 FAILED(cert->ToPemEncoding(&pem)))
                               return S_OK;
                             const auto presented = pem_certificates(take(pem));
                             for (const auto& trusted : trusted_certificates_) {
                               if (presented.size() == 1 && presented.front() == trusted) {
                                 args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
                                 break;
                               }
                             }
                             return S_OK;
                           })
              .get(),
          &token);
    }
  }

  if (config_.options.screenshot) {
    view_->add_NavigationCompleted(VANTORY_CALLBACK(ICoreWebView2NavigationCompletedEventHandler,
                                                    [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
                                                      if (ready_deadline_ == std::chrono::steady_clock::time_point{}) {
                                                        ready_deadline_ = std::chrono::steady_clock::now() +
                                                                          std::chrono::seconds(20);
                                                        poll_ready();
                                                      }
                                                      return S_OK;
                                                    })
                                       .get(),
                                   &token);
  }

  // The bridge, before any page script, top frame of the app origin only (the script checks
  // both itself; the runtime may run it in frames too). The runtime adds it for documents created
  // after the registration has completed, so the first page is asked for only then.
  Ref<ICoreWebView2> view = view_;
  const unsigned generation = generation_;
  HRESULT rc = view_->AddScriptToExecuteOnDocumentCreated(
      wide(config_.bridge_script).c_str(),
      VANTORY_CALLBACK(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                       [this, view, generation](HRESULT done, LPCWSTR) {
                         if (generation != generation_ || !view_) return S_OK;  // replaced meanwhile
                         if (FAILED(done)) {
                           fail("cannot add the bridge to the web view: " + win::error_text(static_cast<unsigned long>(done)));
                           return S_OK;
                         }
                         view_->Navigate(wide(WindowConfig::start_page).c_str());
                         return S_OK;
                       })
          .get());
  if (FAILED(rc)) fail("cannot add the bridge to the web view: " + win::error_text(static_cast<unsigned long>(rc)));
}

void App::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: {
      // The environment and everything made from it are gone: make them again, as at start. The
      // per-user folder is the same, so the console finds its settings (and session) again.
      ++generation_;
      if (controller_) controller_->Close();
      view_ = {};
      controller_ = {};
      env_ = {};
      HRESULT rc = create_web_view();
      if (FAILED(rc)) fail("cannot create the web view again: " + win::error_text(static_cast<unsigned long>(rc)));
      return;
    }
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      // The page is gone or hung; the web view itself is fine: load the console again.
      ++generation_;
      if (view_) view_->Reload();
      return;
    default:
      return;  // a frame's, GPU or utility process: the runtime goes on without it
  }
}

void App::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  Ref<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.out())) || !request) return;
  LPWSTR raw = nullptr;
  request->get_Uri(&raw);
  const std::string uri = take(raw);
  AssetResponse answer{404, "text/plain", "not found"};
  if (is_app_origin(uri)) {
    try {
      std::string_view path(uri);
      path.remove_prefix(std::string_view(WindowConfig::app_origin).size());
      answer = serve_asset(embedded_assets(), path.empty() ? "/" : path);
      if (answer.status == 404) answer = {404, "text/plain", "not found"};
    } catch (const std::exception& e) {
      answer = {500, "text/plain", e.what()};
    }
  }
  Ref<IStream> stream(SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                        static_cast<UINT>(answer.body.size())));
  std::wstring headers;
  for (const auto& [name, value] : response_headers(answer)) headers += wide(name) + L": " + wide(value) + L"\r\n";
  Ref<ICoreWebView2WebResourceResponse> response;
  const wchar_t* reason = answer.status == 200 ? L"OK" : answer.status == 404 ? L"Not Found" : L"Internal Server Error";
  if (SUCCEEDED(env_->CreateWebResourceResponse(stream.get(), answer.status, reason, headers.c_str(), response.out())))
    args->put_Response(response.get());
}

void App::on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw_source = nullptr, raw_text = nullptr;
  args->get_Source(&raw_source);
  std::string source = take(raw_source);
  // The bridge posts strings; anything else is nobody's call. The runtime hands the text over
  // once, as UTF-16: it is measured there, before it is converted or parsed.
  if (FAILED(args->TryGetWebMessageAsString(&raw_text)) || !raw_text) return CoTaskMemFree(raw_text);
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> text(raw_text, &CoTaskMemFree);
  auto call = split_call(std::wstring_view(raw_text));
  if (!call) return;
  std::optional<std::string> refusal;
  std::string message;
  if (!is_app_origin(source)) refusal = bridge_refusal;
  else if (call->second.size() > max_bridge_message_length) refusal = bridge_message_too_large;
  // A lone surrogate has no UTF-8 form: the lenient conversion would pass the call on with U+FFFD
  // in its place, changed, and under the access-denied answer if the key were what changed.
  else if (auto exact = win::utf8_exact(call->second)) message = std::move(*exact);
  else refusal = bridge_message_not_text;
  text.reset();
  // Answered from the window's queue, never inside the web view's event: a command may show a
  // modal dialog (the save dialog), and the runtime does not support a nested message loop here.
  on_main([this, id = call->first, generation = generation_, refusal = std::move(refusal),
           message = std::move(message)] {
    auto send = [this, id, generation](const Outcome& outcome) {
      if (generation != generation_ || !view_) return;  // that page is gone
      const std::string answer = "[" + std::to_string(id) + "," + reply_envelope(outcome) + "]";
      view_->PostWebMessageAsJson(wide(answer).c_str());
    };
    if (refusal) return send(Outcome::failure(*refusal));
    dispatch_bridge_message(message, config_.bridge_key, commands_, *this,
                            [this, send](Outcome outcome) { on_main([send, outcome = std::move(outcome)] { send(outcome); }); });
  });
}

void App::poll_ready() {
  if (screenshot_started_ || !view_) return;
  if (std::chrono::steady_clock::now() > ready_deadline_) return take_screenshot();
  view_->ExecuteScript(L"document.documentElement.dataset.consoleReady === '1'",
                       VANTORY_CALLBACK(ICoreWebView2ExecuteScriptCompletedHandler,
                                        [this](HRESULT rc, LPCWSTR result) {
                                          if (SUCCEEDED(rc) && result && std::wstring_view(result) == L"true") {
                                            take_screenshot();
                                          } else if (window_) {
                                            SetTimer(window_, kReadyTimer, 30, nullptr);
                                          }
                                          return S_OK;
                                        })
                           .get());
}

void App::take_screenshot() {
  if (screenshot_started_ || !view_) return;
  screenshot_started_ = true;
  const auto& file = *config_.options.screenshot;
  Ref<IStream> stream;
  HRESULT rc = SHCreateStreamOnFileEx(file.c_str(), STGM_CREATE | STGM_WRITE, FILE_ATTRIBUTE_NORMAL, TRUE, nullptr,
                                      stream.out());
  if (FAILED(rc)) {
    std::fprintf(stderr, "vantory-desktop: cannot write %s: %s\n", utf8(file.native()).c_str(),
                 win::error_text(static_cast<unsigned long>(rc)).c_str());
    return quit(1);
  }
  rc = view_->CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT_PNG, stream.get(),
                             VANTORY_CALLBACK(ICoreWebView2CapturePreviewCompletedHandler, [this, stream](HRESULT done) {
                               if (FAILED(done)) {
                                 std::fprintf(stderr, "vantory-desktop: screenshot failed: %s\n",
                                              win::error_text(static_cast<unsigned long>(done)).c_str());
                                 quit(1);
                               } else {
                                 quit(0);
                               }
                               return S_OK;
                             }).get());
  if (FAILED(rc)) quit(1);
}

}  // namespace

Result<bool> init_toolkit(int&, char**&) {
  // Held until the process ends: the installer waits while it exists (installer.nsi).
  CreateMutexW(nullptr, FALSE, L"Local\\com.vantory.desktop.running");
  // The web view's callbacks arrive on this thread through its message loop (single-threaded
  // apartment).
  HRESULT rc = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(rc)) return Result<bool>::fail("cannot initialise COM: " + win::error_text(static_cast<unsigned long>(rc)));
  return true;
}

Result<int> run_app(const AppConfig& config, const CommandTable& commands) {
  // Never destroyed: a command still running on a worker when the window closes (a download)
  // holds this object as its Host until the process ends, which the caller does at once with
  // _Exit.
  auto* app = new App(config, commands);
  return app->run();
}

void set_dark_theme(bool dark) {
  // The title bar follows the console's theme (Windows 10 20H1 and later; ignored elsewhere).
  HWND window = win::main_window();
  if (!window || GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) return;
  BOOL value = dark ? TRUE : FALSE;
  constexpr DWORD kImmersiveDarkMode = 20;
  DwmSetWindowAttribute(window, kImmersiveDarkMode, &value, sizeof value);
}

void report_startup_failure(const std::string& cause) {
  // A program of the graphical subsystem started from Explorer has no standard error: the cause
  // goes into a box then. Where standard error leads somewhere (a console, a file, a test's
  // pipe) it is read there, and nobody may be there to close a box.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE && GetFileType(err) != FILE_TYPE_UNKNOWN) return;
  std::string text = std::string(Identity::product_name) + " 无法启动。\n\n" + cause;
  MessageBoxW(nullptr, wide(text).c_str(), wide(WindowConfig::title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace vantory::platform
