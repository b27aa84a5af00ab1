// The Windows window and web view: one Win32 window hosting WebView2, written against the
// WebView2 SDK's own header (restored from NuGet). WebView2Loader.dll is loaded at run time from
// the program's folder; without it, or without the WebView2 runtime, start-up fails (exit 101)
// before any window exists.
#include <windows.h>
#include <dwmapi.h>
#include <objbase.h>
#include <shlwapi.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "WebView2.h"
#include "assets.h"
#include "platform.h"
#include "win.h"
#include "worker_pool.h"

namespace vantory::platform {

namespace {

using win::utf8;
using win::wide;

constexpr const char* refused = "拒绝访问：该页面无权调用";
constexpr UINT kRunOnMain = WM_APP + 1;
constexpr UINT_PTR kExitTimer = 1, kReadyTimer = 2;
constexpr const wchar_t* kWindowClass = win::kMainWindowClass;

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

// One completion or event handler: IUnknown plus Invoke forwarding to a std::function.
template <typename I, typename F>
class Callback;
template <typename I, typename... A>
class Callback<I, HRESULT (STDMETHODCALLTYPE I::*)(A...)> final : public I {
 public:
  Callback(const IID& iid, std::function<HRESULT(A...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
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
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
    try {
      return fn_(args...);
    } catch (...) {
      return E_FAIL;  // nothing may unwind into the web view
    }
  }

 private:
  const IID& iid_;
  std::function<HRESULT(A...)> fn_;
  std::atomic<ULONG> refs_{1};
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

// PEM texts compared without their line breaks (the web view writes CRLF or LF).
std::string pem_body(std::string_view pem) {
  std::string out;
  for (char c : pem)
    if (c != '\r' && c != '\n' && c != ' ') out += c;
  return out;
}

bool loopback_uri(std::string_view uri) {
  auto rest = uri.substr(uri.find("://") == std::string_view::npos ? 0 : uri.find("://") + 3);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.substr(0, host.size()) == host &&
        (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/'))
      return true;
  }
  return false;
}

int scaled(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), 96); }

class App final : public Host {
 public:
  App(const AppConfig& config, const CommandTable& commands) : config_(config), commands_(commands) {}

  Result<int> run();

  void emit(const std::string& event, Json payload) override {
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
    on_main([this, exit_code, delay] {
      exit_code_ = exit_code;
      SetTimer(window_, kExitTimer, static_cast<UINT>(delay.count()), nullptr);
    });
  }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  // Runs `fn` on the window's thread; dropped when the window is gone.
  void on_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    if (!window_ || !PostMessageW(window_, kRunOnMain, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
  }

  void fail(std::string cause) {
    if (failure_.empty()) failure_ = std::move(cause);
    if (window_) DestroyWindow(window_);
  }
  void quit(int code) {
    exit_code_ = code;
    if (window_) DestroyWindow(window_);
  }

  HRESULT on_environment(HRESULT rc, ICoreWebView2Environment* env);
  HRESULT on_controller(HRESULT rc, ICoreWebView2Controller* controller);
  void wire_view();
  void handle_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void resize();
  void poll_ready();
  void take_screenshot();

  const AppConfig& config_;
  const CommandTable& commands_;
  WorkerPool pool_{4};
  HWND window_ = nullptr;
  HMODULE loader_ = nullptr;
  Ref<ICoreWebView2Environment> env_;
  Ref<ICoreWebView2Controller> controller_;
  Ref<ICoreWebView2> view_;
  std::string trusted_pem_;
  std::string failure_;
  int exit_code_ = 0;
  bool screenshot_started_ = false;
  std::chrono::steady_clock::time_point ready_deadline_{};
};

LRESULT CALLBACK App::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    static_cast<App*>(create->lpCreateParams)->window_ = hwnd;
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
      resize();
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

Result<int> App::run() {
  using R = Result<int>;
  const auto& options = config_.options;
  if (options.automation) return R::fail("--automation is not available in the Windows program");
  if (options.trust_cert) {
    trusted_pem_ = read_text(*options.trust_cert);
    if (trusted_pem_.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return R::fail("cannot read the certificate " + utf8(options.trust_cert->native()));
  }

  // The loader from the program's folder (never from the search path), then the runtime: both
  // are checked before a window exists, so a missing runtime shows nothing at all.
  const auto loader_path = program_folder() / "WebView2Loader.dll";
  loader_ = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!loader_) return R::fail("cannot load " + utf8(loader_path.native()) + ": " + win::error_text(GetLastError()));
  auto create_environment = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
  auto browser_version = reinterpret_cast<BrowserVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(loader_, "GetAvailableCoreWebView2BrowserVersionString")));
  if (!create_environment || !browser_version) return R::fail(utf8(loader_path.native()) + " is not a WebView2 loader");
  LPWSTR version = nullptr;
  HRESULT rc = browser_version(nullptr, &version);
  std::string runtime = take(version);
  if (FAILED(rc) || runtime.empty())
    return R::fail("the Microsoft Edge WebView2 runtime is not installed" +
                   (FAILED(rc) ? " (" + win::error_text(static_cast<unsigned long>(rc)) + ")" : std::string()));

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), 0));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc)) return R::fail("cannot register the window class: " + win::error_text(GetLastError()));

  // 1200 × 800 inner size in logical pixels; the system places the window.
  UINT dpi = GetDpiForSystem();
  RECT r{0, 0, scaled(WindowConfig::width, dpi), scaled(WindowConfig::height, dpi)};
  AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  CreateWindowExW(0, kWindowClass, wide(WindowConfig::title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                  CW_USEDEFAULT, r.right - r.left, r.bottom - r.top, nullptr, nullptr, instance, this);
  if (!window_) return R::fail("cannot create the window: " + win::error_text(GetLastError()));
  ShowWindow(window_, SW_SHOWNORMAL);
  UpdateWindow(window_);

  // The web view's storage (the console's persisted settings) lives in the per-user folder.
  const auto data = config_.data_dir / "webview";
  rc = create_environment(nullptr, data.c_str(), nullptr,
                          VANTORY_CALLBACK(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                           [this](HRESULT result, ICoreWebView2Environment* env) {
                                             return on_environment(result, env);
                                           })
                              .get());
  if (FAILED(rc)) {
    DestroyWindow(window_);
    return R::fail("cannot create the web view: " + win::error_text(static_cast<unsigned long>(rc)));
  }

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (!failure_.empty()) return R::fail(failure_);
  return exit_code_;
}

HRESULT App::on_environment(HRESULT rc, ICoreWebView2Environment* env) {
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
  if (FAILED(rc) || !controller) {
    fail("cannot create the web view: " + win::error_text(static_cast<unsigned long>(rc)));
    return S_OK;
  }
  if (!window_) return S_OK;  // closed meanwhile
  controller->AddRef();
  controller_ = Ref<ICoreWebView2Controller>(controller);
  if (FAILED(controller_->get_CoreWebView2(view_.out())) || !view_) {
    fail("cannot create the web view");
    return S_OK;
  }
  wire_view();
  resize();
  controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  view_->Navigate(wide(WindowConfig::start_page).c_str());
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
  }

  // The bridge: before any page script, top frame of the app origin only (the script checks
  // both itself; the browser may run it in frames too).
  view_->AddScriptToExecuteOnDocumentCreated(wide(config_.bridge_script).c_str(), nullptr);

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
                                                   handle_message(args);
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
  // Full screen is refused: the window never changes for it, and the page is told to leave it.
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

  // --trust-cert: that certificate, for loopback hosts only.
  if (!trusted_pem_.empty()) {
    auto view14 = view_.as<ICoreWebView2_14>(IID_ICoreWebView2_14);
    if (view14) {
      view14->add_ServerCertificateErrorDetected(
          VANTORY_CALLBACK(ICoreWebView2ServerCertificateErrorDetectedEventHandler,
                           [this](ICoreWebView2*, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
                             LPWSTR uri = nullptr;
                             args->get_RequestUri(&uri);
                             Ref<ICoreWebView2Certificate> cert;
                             LPWSTR pem = nullptr;
                             if (loopback_uri(take(uri)) && SUCCEEDED(args->get_ServerCertificate(cert.out())) && cert &&
                                 SUCCEEDED(cert->ToPemEncoding(&pem)) &&
                                 pem_body(trusted_pem_).find(pem_body(take(pem))) != std::string::npos)
                               args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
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
  std::wstring headers = L"Content-Type: " + wide(answer.content_type);
  Ref<ICoreWebView2WebResourceResponse> response;
  const wchar_t* reason = answer.status == 200 ? L"OK" : answer.status == 404 ? L"Not Found" : L"Internal Server Error";
  if (SUCCEEDED(env_->CreateWebResourceResponse(stream.get(), answer.status, reason, headers.c_str(), response.out())))
    args->put_Response(response.get());
}

void App::handle_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR raw_source = nullptr, raw_text = nullptr;
  args->get_Source(&raw_source);
  const std::string source = take(raw_source);
  // [number, {key, cmd, args}] from the bridge; without a number there is nobody to answer.
  Json call;
  if (SUCCEEDED(args->TryGetWebMessageAsString(&raw_text))) call = Json::parse(take(raw_text), nullptr, false);
  if (!call.is_array() || call.size() != 2 || !call[0].is_number_unsigned()) return;
  const auto id = call[0].get<std::uint64_t>();
  const Json& message = call[1];
  auto send = [this, id](const Outcome& outcome) {
    Json envelope = outcome.ok ? Json{{"ok", true}, {"value", outcome.value}} : Json{{"ok", false}, {"error", outcome.error}};
    Json answer = Json::array({id, envelope});
    if (view_) view_->PostWebMessageAsJson(wide(answer.dump(-1, ' ', false, Json::error_handler_t::replace)).c_str());
  };
  if (!message.is_object()) return send(Outcome::failure(refused));
  if (!is_app_origin(source) || !message.contains("key") || message["key"] != config_.bridge_key ||
      !message.contains("cmd") || !message["cmd"].is_string())
    return send(Outcome::failure(refused));
  std::string name = message["cmd"].get<std::string>();
  Reply answer(name, [this, send](Outcome outcome) { on_main([send, outcome = std::move(outcome)] { send(outcome); }); });
  commands_.dispatch(name, message.contains("args") ? message["args"] : Json::object(), answer, *this);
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
  App app(config, commands);
  return app.run();
}

void set_dark_theme(bool dark) {
  // The title bar follows the console's theme (Windows 10 20H1 and later; ignored elsewhere).
  HWND window = FindWindowW(kWindowClass, nullptr);
  if (!window || GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) return;
  BOOL value = dark ? TRUE : FALSE;
  constexpr DWORD kImmersiveDarkMode = 20;
  DwmSetWindowAttribute(window, kImmersiveDarkMode, &value, sizeof value);
}

}  // namespace vantory::platform
