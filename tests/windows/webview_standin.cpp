// A stand-in WebView2Loader.dll for the tests: the WebView2 runtime cannot be had on the build
// machines, so the program's real web view host (src/platform/windows/app.cpp) runs under wine
// against this one instead. It is written against the SDK's own header in its C form, so every
// interface it hands out has the header's full vtable: the methods the host calls do what the
// runtime documents, every other slot answers E_NOTIMPL.
//
// Like the runtime, it delivers completions and events later, on the creating thread's message
// queue, never inside the call that caused them. A test drives it through a folder named by
// VANTORY_WEBVIEW_STANDIN: script.jsonl holds the steps (one JSON object a line, played in order
// once the previous one is done), log.jsonl receives everything the host did.
//
// Steps ("do"): "wait" {for, count?} until `count` (1) log lines contain the text; "wait-file"
// {path, for} until that file (written by someone else, e.g. the test's server) contains the text;
// "invoke" {cmd, args, source?} a bridge call as the injected script sends it (the key taken from
// the script the host registered; "path_from" N puts the value answered to call N in as
// args.path); "message" {text|json|parts, source?}, where "parts" builds a text that a JSON line
// cannot carry or should not: strings as they are, {"unit": n} one UTF-16 code unit (a lone
// surrogate), {"repeat": s, "count": n}; "frame-message" {text, source}; "navigate" {uri};
// "frame-navigate" {uri}; "new-window" {uri}; "full-screen"; "request" {uri}; "certificate-error"
// {uri, pem}; "process-failed" {kind}; "fail-next" {what: "environment"|"controller"}, whose next
// creation fails (at the head of the script it is taken at once: for the creations at start);
// "activate"; "minimize"; "restore"; "move"; "close".
#define CINTERFACE
#define COBJMACROS
#include <windows.h>
#include <objidl.h>
#include <shlwapi.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "WebView2.h"

namespace {

using Json = nlohmann::json;

// Converts a null-terminated wide string: with -1 as length the size returned counts the
// terminator, which the final resize drops. A null or empty input gives an empty string.
std::string utf8(const wchar_t* s) {
  if (!s || !*s) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
  return out;
}

// The input length is passed explicitly, so no terminator is counted and n is exactly the number
// of wide characters needed.
std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Copies the terminator as well into CoTaskMemAlloc memory, the allocator COM uses for
// out-strings, so the host frees it with CoTaskMemFree; if allocation fails, null is returned.
LPWSTR co_string(const std::wstring& w) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (out) std::copy(w.c_str(), w.c_str() + w.size() + 1, out);
  return out;
}
LPWSTR co_string(const std::string& s) { return co_string(wide(s)); }

// --- The control folder, the log and the steps ---------------------------------------------------

struct Control {
  // Empty when the environment variable is unset or too long; log then keeps its lines in memory
  // only.
  std::wstring folder;
  // Read by wait steps, which also count lines from before they started, and by invoke's
  // path_from.
  std::vector<std::string> lines;  // the log so far
  // Steps still to play, front first; each is popped just before it runs.
  std::deque<Json> steps;
  // Text a wait step is still looking for; while it is non-empty, schedule_step queues nothing.
  std::string waiting_for;
  int waiting_left = 0;  // lines still to come that contain waiting_for
  std::optional<std::pair<std::filesystem::path, std::string>> waiting_file;  // a file, and the text it must come to hold
  // At most one step is queued at a time, so each posted message plays exactly one step.
  bool step_scheduled = false;
  // Written into every log line, so a test can tell calls the host made inside one of its event
  // handlers from calls made outside.
  int in_handler = 0;  // > 0 while a host handler of ours runs
} control;

// A message-only window made by start_control; until it exists, later drops the work it is given.
HWND queue_window = nullptr;
// The posted message whose LPARAM carries a boxed function for queue_proc to run.
constexpr UINT kRun = WM_APP + 7;
constexpr UINT_PTR kRecheck = 1;  // the timer of a "wait-file" step

// Runs `fn` later on the creating thread, as the runtime delivers its completions and events.
void later(std::function<void()> fn) {
  // Boxed on the heap because a message carries only a pointer; queue_proc takes ownership and
  // deletes it after running. With no window, or if posting fails, the box is freed here and fn
  // never runs.
  auto* boxed = new std::function<void()>(std::move(fn));
  if (!queue_window || !PostMessageW(queue_window, kRun, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
}

// Declared ahead because log and run_step call them before their definitions.
void schedule_step();
void recheck_file();

// Every log line goes through here: in_handler is added, the line is kept in memory, appended to
// log.jsonl and then checked against a pending wait step.
void log(Json entry) {
  entry["in_handler"] = control.in_handler > 0;
  // A value that is not valid UTF-8 is replaced instead of making dump throw.
  std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace);
  control.lines.push_back(line);
  if (!control.folder.empty()) {
    // Opened for every line: the program ends with _Exit, and the test reads the file afterwards.
    if (FILE* f = _wfopen((control.folder + L"\\log.jsonl").c_str(), L"ab")) {
      std::fputs((line + "\n").c_str(), f);
      std::fclose(f);
    }
  }
  // Each new matching line counts one down, and at zero the wait ends and the next step is
  // scheduled. Example: waiting for "post" with count 2 and one match already logged leaves
  // waiting_left 1, so the next post line releases it.
  if (!control.waiting_for.empty() && line.find(control.waiting_for) != std::string::npos && --control.waiting_left <= 0) {
    control.waiting_for.clear();
    schedule_step();
  }
}

// --- Objects: the vtable pointer first, as COM wants, then what the stand-in keeps ---------------

struct Obj {
  // Must stay the first member: a COM caller reads the object's first pointer as its vtable.
  const void* vtbl;
  // Starts at 1 in make; obj_release calls destroy when it reaches 0.
  long refs;
  // The interfaces QueryInterface answers besides IUnknown.
  std::vector<const IID*> iids;
  // Deletes through the real derived type, as set by make, so obj_release needs no type of its
  // own.
  void (*destroy)(Obj*);
};

HRESULT STDMETHODCALLTYPE notimpl() { return E_NOTIMPL; }  // x64: one convention, caller cleans up

// Every listed interface answers with the same pointer: each object has one vtable of the newest
// interface version, whose layout begins with the slots of all earlier versions.
HRESULT STDMETHODCALLTYPE obj_qi(Obj* self, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(riid, IID_IUnknown)) {
    *out = self;
  } else {
    for (const IID* iid : self->iids)
      if (IsEqualIID(riid, *iid)) *out = self;
  }
  if (!*out) return E_NOINTERFACE;
  // A successful query adds a reference, as COM requires of QueryInterface.
  ++self->refs;
  return S_OK;
}
ULONG STDMETHODCALLTYPE obj_addref(Obj* self) { return static_cast<ULONG>(++self->refs); }
ULONG STDMETHODCALLTYPE obj_release(Obj* self);

// A vtable of the header's layout: every slot E_NOTIMPL, IUnknown ours.
template <typename V>
V base_vtable() {
  // A vtable struct is nothing but function pointers, so it is filled as an array of sizeof(V) /
  // sizeof(void*) slots, all E_NOTIMPL.
  V v;
  void** slots = reinterpret_cast<void**>(&v);
  for (size_t i = 0; i < sizeof(V) / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&notimpl);
  // QueryInterface, AddRef and Release are then set over the fill, so every object shares one
  // reference-counting scheme.
  v.QueryInterface = reinterpret_cast<decltype(v.QueryInterface)>(&obj_qi);
  v.AddRef = reinterpret_cast<decltype(v.AddRef)>(&obj_addref);
  v.Release = reinterpret_cast<decltype(v.Release)>(&obj_release);
  return v;
}

template <typename T>
T* self_of(void* p) {
  // Valid because an interface pointer handed out here is the Obj's own address, with the vtable
  // pointer first.
  return static_cast<T*>(static_cast<Obj*>(p));
}

template <typename I>
I* as(Obj* o) {
  // The reverse of self_of: an object handed out as the interface type the host expects.
  return reinterpret_cast<I*>(o);
}

// Owns one COM reference: AddRef on taking, Release on destruction, and a copy takes one of its
// own. Lambdas given to later capture it, so a completion handler lives until the deferred call
// has run.
struct Held {  // a reference the stand-in keeps to a host object
  IUnknown* p = nullptr;
  Held() = default;
  explicit Held(IUnknown* q) : p(q) {
    if (p) IUnknown_AddRef(p);
  }
  Held(const Held& o) : Held(o.p) {}
  // Assignment is deleted, so a Held never changes its pointer after construction.
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (p) IUnknown_Release(p);
  }
};

// --- Event arguments -------------------------------------------------------------------------

struct MessageArgs : Obj {
  // What get_Source and get_WebMessageAsJson hand out; a text without value means the message was
  // no string.
  std::string source, json;
  std::optional<std::wstring> text;  // UTF-16, as the page had it: it may hold a lone surrogate
};
struct NavigationArgs : Obj {
  std::string uri;
  // user answers get_IsUserInitiated; cancel is read back once the handlers have run.
  bool user = false, cancel = false;
};
struct NewWindowArgs : Obj {
  std::string uri;
  // Both are set only by the host and read back by the new-window step after raising.
  bool handled = false, new_window = false;
};
struct Request : Obj {
  std::string uri;
};
struct Response : Obj {
  // Filled in env_response; headers keep the CRLF-separated form the host gave.
  int status = 0;
  std::string reason, headers, body;
};
struct ResourceArgs : Obj {
  // The request is made and released by request(); response holds a reference of its own, taken in
  // put_Response.
  Request* request = nullptr;
  Response* response = nullptr;
};
struct Certificate : Obj {
  std::string pem;
};
struct CertificateArgs : Obj {
  std::string uri;
  // Made and released by the certificate-error step; get_ServerCertificate hands it out with an
  // extra reference.
  Certificate* cert = nullptr;
  // Starts at DEFAULT, and the certificate-error step logs only ALWAYS_ALLOW as allowed.
  COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION action = COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_DEFAULT;
};
struct ProcessArgs : Obj {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
};
struct CompletedArgs : Obj {
  // Nothing here sets it false, so every navigation completes as a success.
  bool ok = true;
};

ULONG STDMETHODCALLTYPE obj_release(Obj* self) {
  long n = --self->refs;
  // Destroys at zero; the return is clamped so that a count below zero reports 0.
  if (n == 0) self->destroy(self);
  return static_cast<ULONG>(n < 0 ? 0 : n);
}

template <typename T, typename V>
T* make(const V* vtbl, std::vector<const IID*> iids) {
  // Each object starts with one reference, owned by the caller of make, and carries its own
  // deleter, so obj_release can free it without knowing its type.
  auto* o = new T();
  o->vtbl = vtbl;
  o->refs = 1;
  o->iids = std::move(iids);
  o->destroy = [](Obj* p) { delete static_cast<T*>(p); };
  return o;
}

// WebMessageReceived
HRESULT STDMETHODCALLTYPE msg_source(ICoreWebView2WebMessageReceivedEventArgs* s, LPWSTR* out) {
  *out = co_string(self_of<MessageArgs>(s)->source);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE msg_json(ICoreWebView2WebMessageReceivedEventArgs* s, LPWSTR* out) {
  *out = co_string(self_of<MessageArgs>(s)->json);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE msg_string(ICoreWebView2WebMessageReceivedEventArgs* s, LPWSTR* out) {
  auto* a = self_of<MessageArgs>(s);
  *out = nullptr;
  if (!a->text) return E_INVALIDARG;  // what the runtime answers for a message that is no string
  *out = co_string(*a->text);
  return S_OK;
}
// Built once at load time; objects hold only a pointer to such a static vtable.
const auto message_vtbl = [] {
  auto v = base_vtable<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
  v.get_Source = msg_source;
  v.get_WebMessageAsJson = msg_json;
  v.TryGetWebMessageAsString = msg_string;
  return v;
}();

// NavigationStarting / FrameNavigationStarting
HRESULT STDMETHODCALLTYPE nav_uri(ICoreWebView2NavigationStartingEventArgs* s, LPWSTR* out) {
  *out = co_string(self_of<NavigationArgs>(s)->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE nav_user(ICoreWebView2NavigationStartingEventArgs* s, BOOL* out) {
  *out = self_of<NavigationArgs>(s)->user;
  return S_OK;
}
// Redirects are not modelled, so every navigation reports itself as not redirected.
HRESULT STDMETHODCALLTYPE nav_redirected(ICoreWebView2NavigationStartingEventArgs*, BOOL* out) {
  *out = FALSE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE nav_get_cancel(ICoreWebView2NavigationStartingEventArgs* s, BOOL* out) {
  *out = self_of<NavigationArgs>(s)->cancel;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE nav_put_cancel(ICoreWebView2NavigationStartingEventArgs* s, BOOL v) {
  self_of<NavigationArgs>(s)->cancel = v;
  return S_OK;
}
const auto navigation_vtbl = [] {
  auto v = base_vtable<ICoreWebView2NavigationStartingEventArgsVtbl>();
  v.get_Uri = nav_uri;
  v.get_IsUserInitiated = nav_user;
  v.get_IsRedirected = nav_redirected;
  v.get_Cancel = nav_get_cancel;
  v.put_Cancel = nav_put_cancel;
  return v;
}();

// NewWindowRequested
HRESULT STDMETHODCALLTYPE nw_uri(ICoreWebView2NewWindowRequestedEventArgs* s, LPWSTR* out) {
  *out = co_string(self_of<NewWindowArgs>(s)->uri);
  return S_OK;
}
// put_Handled and put_NewWindow only record what they are given; no window is ever opened here.
HRESULT STDMETHODCALLTYPE nw_put_handled(ICoreWebView2NewWindowRequestedEventArgs* s, BOOL v) {
  self_of<NewWindowArgs>(s)->handled = v;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE nw_get_handled(ICoreWebView2NewWindowRequestedEventArgs* s, BOOL* out) {
  *out = self_of<NewWindowArgs>(s)->handled;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE nw_put_window(ICoreWebView2NewWindowRequestedEventArgs* s, ICoreWebView2* w) {
  // Only whether the host supplied a view is kept; that view is never used.
  self_of<NewWindowArgs>(s)->new_window = w != nullptr;
  return S_OK;
}
// Every new-window request is reported as user-initiated.
HRESULT STDMETHODCALLTYPE nw_user(ICoreWebView2NewWindowRequestedEventArgs*, BOOL* out) {
  *out = TRUE;
  return S_OK;
}
const auto new_window_vtbl = [] {
  auto v = base_vtable<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
  v.get_Uri = nw_uri;
  v.put_Handled = nw_put_handled;
  v.get_Handled = nw_get_handled;
  v.put_NewWindow = nw_put_window;
  v.get_IsUserInitiated = nw_user;
  return v;
}();

// WebResourceRequested: the request, the host's response, the arguments
HRESULT STDMETHODCALLTYPE req_uri(ICoreWebView2WebResourceRequest* s, LPWSTR* out) {
  *out = co_string(self_of<Request>(s)->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE req_method(ICoreWebView2WebResourceRequest*, LPWSTR* out) {
  *out = co_string("GET");
  return S_OK;
}
const auto request_vtbl = [] {
  auto v = base_vtable<ICoreWebView2WebResourceRequestVtbl>();
  v.get_Uri = req_uri;
  v.get_Method = req_method;
  return v;
}();
const auto response_vtbl = base_vtable<ICoreWebView2WebResourceResponseVtbl>();  // the stand-in reads its fields itself

HRESULT STDMETHODCALLTYPE res_request(ICoreWebView2WebResourceRequestedEventArgs* s, ICoreWebView2WebResourceRequest** out) {
  auto* a = self_of<ResourceArgs>(s);
  // The shared request is handed out with one more reference, which the host releases.
  ++a->request->refs;
  *out = as<ICoreWebView2WebResourceRequest>(a->request);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE res_put_response(ICoreWebView2WebResourceRequestedEventArgs* s,
                                           ICoreWebView2WebResourceResponse* r) {
  auto* a = self_of<ResourceArgs>(s);
  // An earlier response is released first, so a handler that replaces its answer leaves only the
  // last one held.
  if (a->response) obj_release(a->response);
  a->response = r ? static_cast<Response*>(reinterpret_cast<Obj*>(r)) : nullptr;
  if (a->response) ++a->response->refs;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE res_context(ICoreWebView2WebResourceRequestedEventArgs*, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) {
  *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
  return S_OK;
}
const auto resource_vtbl = [] {
  auto v = base_vtable<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
  v.get_Request = res_request;
  v.put_Response = res_put_response;
  v.get_ResourceContext = res_context;
  return v;
}();

// ServerCertificateErrorDetected
HRESULT STDMETHODCALLTYPE cert_pem(ICoreWebView2Certificate* s, LPWSTR* out) {
  *out = co_string(self_of<Certificate>(s)->pem);
  return S_OK;
}
const auto certificate_vtbl = [] {
  auto v = base_vtable<ICoreWebView2CertificateVtbl>();
  v.ToPemEncoding = cert_pem;
  return v;
}();
HRESULT STDMETHODCALLTYPE ce_uri(ICoreWebView2ServerCertificateErrorDetectedEventArgs* s, LPWSTR* out) {
  *out = co_string(self_of<CertificateArgs>(s)->uri);
  return S_OK;
}
// Every certificate error reports the invalid-certificate status.
HRESULT STDMETHODCALLTYPE ce_status(ICoreWebView2ServerCertificateErrorDetectedEventArgs*, COREWEBVIEW2_WEB_ERROR_STATUS* out) {
  *out = COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ce_cert(ICoreWebView2ServerCertificateErrorDetectedEventArgs* s, ICoreWebView2Certificate** out) {
  auto* a = self_of<CertificateArgs>(s);
  ++a->cert->refs;
  *out = as<ICoreWebView2Certificate>(a->cert);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ce_get_action(ICoreWebView2ServerCertificateErrorDetectedEventArgs* s,
                                        COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION* out) {
  *out = self_of<CertificateArgs>(s)->action;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ce_put_action(ICoreWebView2ServerCertificateErrorDetectedEventArgs* s,
                                        COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION v) {
  self_of<CertificateArgs>(s)->action = v;
  return S_OK;
}
const auto certificate_args_vtbl = [] {
  auto v = base_vtable<ICoreWebView2ServerCertificateErrorDetectedEventArgsVtbl>();
  v.get_RequestUri = ce_uri;
  v.get_ErrorStatus = ce_status;
  v.get_ServerCertificate = ce_cert;
  v.get_Action = ce_get_action;
  v.put_Action = ce_put_action;
  return v;
}();

// ProcessFailed
HRESULT STDMETHODCALLTYPE pf_kind(ICoreWebView2ProcessFailedEventArgs2* s, COREWEBVIEW2_PROCESS_FAILED_KIND* out) {
  *out = self_of<ProcessArgs>(s)->kind;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE pf_reason(ICoreWebView2ProcessFailedEventArgs2*, COREWEBVIEW2_PROCESS_FAILED_REASON* out) {
  *out = COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE pf_exit(ICoreWebView2ProcessFailedEventArgs2*, int* out) {
  *out = -1;
  return S_OK;
}
const auto process_vtbl = [] {
  auto v = base_vtable<ICoreWebView2ProcessFailedEventArgs2Vtbl>();
  v.get_ProcessFailedKind = pf_kind;
  v.get_Reason = pf_reason;
  v.get_ExitCode = pf_exit;
  return v;
}();

// NavigationCompleted
HRESULT STDMETHODCALLTYPE nc_ok(ICoreWebView2NavigationCompletedEventArgs* s, BOOL* out) {
  *out = self_of<CompletedArgs>(s)->ok;
  return S_OK;
}
const auto completed_vtbl = [] {
  auto v = base_vtable<ICoreWebView2NavigationCompletedEventArgsVtbl>();
  v.get_IsSuccess = nc_ok;
  return v;
}();

// --- The web view ----------------------------------------------------------------------------

struct Env;
struct Controller;

struct View : Obj {
  Env* env = nullptr;  // weak: the environment outlives its views in the host
  Controller* controller = nullptr;
  // The last URI navigated to: get_Source, Reload and message steps without a source of their own
  // use it.
  std::string source;
  // Cleared by the controller's Close or by a browser failure; after that Navigate, Reload,
  // ExecuteScript and both post calls fail with ERROR_INVALID_STATE.
  bool full_screen = false, alive = true;
  int scripts_added = 0, scripts_ready = 0;  // registrations asked for, and completed
  // The key from the last registered script holding the key marker; invoke steps send it back. It
  // stays empty until such a script is registered.
  std::string bridge_key;
  // Patterns from AddWebResourceRequestedFilter, tested by filtered.
  std::vector<std::string> filters;
  // Handlers kept per event name and keyed by token; the map's order makes raise call them in
  // registration order.
  std::map<std::string, std::map<INT64, Held>> handlers;
  // Tokens start at 1 and only grow, so a view never reuses one.
  INT64 next_token = 1;
  // One settings object per view, made with it; each get_Settings hands it out with another
  // reference.
  Obj* settings = nullptr;
  std::map<std::string, Json> setting_values;
  // The next id for invoke steps; the first is 1000.
  unsigned next_call = 1000;
};

struct Controller : Obj {
  View* view = nullptr;
  HWND parent = nullptr;
  // Set by the first Close; get_CoreWebView2 fails from then on.
  bool closed = false;
};

struct Env : Obj {
  bool dead = false;  // its browser process "failed": every later call fails, as the runtime's would
};

std::vector<View*> views;  // live views, newest last

// The newest view still alive, so after a browser failure and a fresh creation steps go to the new
// view; null when no view is alive.
View* current_view() {
  for (auto it = views.rbegin(); it != views.rend(); ++it)
    if ((*it)->alive) return *it;
  return nullptr;
}

HRESULT add_handler(View* v, const char* event, IUnknown* handler, EventRegistrationToken* token) {
  // Both pointers are required; the handler then holds its own reference until remove_handler
  // erases it, and each registration logs a listen line a wait step can count.
  if (!handler || !token) return E_INVALIDARG;
  INT64 t = v->next_token++;
  v->handlers[event].emplace(t, Held(handler));
  token->value = t;
  log({{"ev", "listen"}, {"event", event}});
  return S_OK;
}
HRESULT remove_handler(View* v, const char* event, EventRegistrationToken token) {
  // An unknown token erases nothing and still succeeds.
  v->handlers[event].erase(token.value);
  return S_OK;
}

// Calls each handler of `event` (Invoke(sender, args) for every event kind of the header).
template <typename H, typename A>
void raise(View* v, const char* event, A* args) {
  // The copied Held entries hold references of their own, so a handler removed during the loop
  // stays valid until its call returns.
  auto copy = v->handlers[event];  // a handler may remove itself
  for (auto& [token, h] : copy) {
    auto* handler = reinterpret_cast<H*>(h.p);
    ++control.in_handler;
    // The sender passed is the view itself as ICoreWebView2; an event without arguments passes
    // null.
    handler->lpVtbl->Invoke(handler, reinterpret_cast<ICoreWebView2*>(v), args);
    --control.in_handler;
  }
}

bool filtered(View* v, const std::string& uri) {
  for (const auto& f : v->filters) {
    if (!f.empty() && f.back() == '*' ? uri.compare(0, f.size() - 1, f, 0, f.size() - 1) == 0 : uri == f) return true;
  }
  return false;
}

std::string read_stream(IStream* stream) {
  std::string out;
  if (!stream) return out;
  LARGE_INTEGER zero{};
  // Rewinds first, so the whole body is read wherever the stream was left; reading stops when a
  // read fails or returns no bytes.
  IStream_Seek(stream, zero, STREAM_SEEK_SET, nullptr);
  char buffer[65536];
  ULONG got = 0;
  while (SUCCEEDED(IStream_Read(stream, buffer, sizeof buffer, &got)) && got > 0) out.append(buffer, got);
  return out;
}

// The page asks for `uri`; the host's WebResourceRequested answers when its filter matches.
void request(View* v, const std::string& uri) {
  Json entry = {{"ev", "response"}, {"uri", uri}};
  // An unmatched URI is logged as not served, and no event is raised for it.
  if (!filtered(v, uri)) {
    entry["served"] = false;
    return log(entry);
  }
  auto* req = make<Request>(&request_vtbl, {&IID_ICoreWebView2WebResourceRequest});
  req->uri = uri;
  auto* args = make<ResourceArgs>(&resource_vtbl, {&IID_ICoreWebView2WebResourceRequestedEventArgs});
  args->request = req;
  // The handlers run synchronously, so a response they put is there to read as soon as raise
  // returns.
  raise<ICoreWebView2WebResourceRequestedEventHandler>(v, "WebResourceRequested",
                                                       as<ICoreWebView2WebResourceRequestedEventArgs>(args));
  entry["served"] = args->response != nullptr;
  if (auto* r = args->response) {
    entry["status"] = r->status;
    entry["reason"] = r->reason;
    Json headers = Json::object();
    std::string_view rest(r->headers);
    // Splits the headers on CRLF, skips lines without a colon and trims leading spaces from each
    // value; a repeated name keeps its last value. Example: "Content-Type: text/html\r\nX: 1"
    // gives Content-Type text/html and X 1.
    while (!rest.empty()) {
      auto end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon)), value(line.substr(colon + 1));
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      headers[name] = value;
    }
    entry["headers"] = headers;
    entry["length"] = r->body.size();
    // Only the first 64 bytes of the body are logged, with the full length next to them.
    entry["head"] = r->body.substr(0, 64);
  }
  log(entry);
  // Releases the reference put_Response took, then the args and the request made above.
  if (args->response) obj_release(args->response);
  obj_release(args);
  obj_release(req);
}

void navigate(View* v, const std::string& uri, bool by_page) {
  // Logged at once, with the scripts registered at call time, while NavigationStarting and the
  // rest arrive later on the queue.
  log({{"ev", "navigate"}, {"uri", uri}, {"by_page", by_page}, {"scripts_ready", v->scripts_ready}});
  later([v, uri, by_page] {
    // A view closed between the call and the delivery gets no events.
    if (!v->alive) return;
    auto* args = make<NavigationArgs>(&navigation_vtbl, {&IID_ICoreWebView2NavigationStartingEventArgs});
    args->uri = uri;
    args->user = by_page;
    raise<ICoreWebView2NavigationStartingEventHandler>(v, "NavigationStarting",
                                                       as<ICoreWebView2NavigationStartingEventArgs>(args));
    bool cancelled = args->cancel;
    obj_release(args);
    log({{"ev", "navigation-starting"}, {"uri", uri}, {"cancelled", cancelled}});
    // A cancelled navigation leaves source as it was and requests nothing.
    if (cancelled) return;
    v->source = uri;
    // The document is fetched through the same filter path as a request step, so the host's
    // resource handler serves the page.
    request(v, uri);
    // The document is created: the scripts whose registration has completed run in it.
    log({{"ev", "document"}, {"uri", uri}, {"bridge", v->scripts_ready > 0 && !v->bridge_key.empty()}});
    auto* done = make<CompletedArgs>(&completed_vtbl, {&IID_ICoreWebView2NavigationCompletedEventArgs});
    raise<ICoreWebView2NavigationCompletedEventHandler>(v, "NavigationCompleted",
                                                        as<ICoreWebView2NavigationCompletedEventArgs>(done));
    obj_release(done);
    log({{"ev", "navigation-completed"}, {"uri", uri}});
  });
}

#define VIEW(s) self_of<View>(s)
// Each expands to a captureless lambda that unary + turns into a plain function pointer, with the
// signature of the view vtable's add_ or remove_ slot.
#define LISTEN(name, Handler)                                                                                  \
  +[](ICoreWebView2_14* s, Handler* h, EventRegistrationToken* t) -> HRESULT {                \
    return add_handler(VIEW(s), name, reinterpret_cast<IUnknown*>(h), t);                                      \
  }
#define UNLISTEN(name) \
  +[](ICoreWebView2_14* s, EventRegistrationToken t) -> HRESULT { return remove_handler(VIEW(s), name, t); }

HRESULT STDMETHODCALLTYPE view_settings(ICoreWebView2_14* s, ICoreWebView2Settings** out) {
  auto* v = VIEW(s);
  // One more reference for the caller, which releases it.
  ++v->settings->refs;
  *out = as<ICoreWebView2Settings>(v->settings);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_source(ICoreWebView2_14* s, LPWSTR* out) {
  *out = co_string(VIEW(s)->source);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_navigate(ICoreWebView2_14* s, LPCWSTR uri) {
  if (!VIEW(s)->alive) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  navigate(VIEW(s), utf8(uri), false);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_reload(ICoreWebView2_14* s) {
  auto* v = VIEW(s);
  if (!v->alive) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  log({{"ev", "reload"}, {"uri", v->source}});
  // Reload navigates to source again, reported as not started by the page.
  navigate(v, v->source, false);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_add_script(ICoreWebView2_14* s, LPCWSTR script,
                                          ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
  auto* v = VIEW(s);
  std::string text = utf8(script);
  // The bridge's per-launch key, which the page's injected script would hold.
  auto at = text.find("{\"key\":\"");
  if (at != std::string::npos) {
    // start skips the eight characters of {"key":" so the key is everything up to the next quote.
    auto start = at + 8, end = text.find('"', start);
    v->bridge_key = text.substr(start, end - start);
  }
  ++v->scripts_added;
  log({{"ev", "add-script"}, {"length", text.size()}, {"bridge", at != std::string::npos},
       {"full_screen_off", text.find("requestFullscreen") != std::string::npos}});
  Held keep(reinterpret_cast<IUnknown*>(done));
  // The registration completes later, and only then counts in scripts_ready, so a navigation begun
  // before it creates its document without the bridge.
  later([v, keep, n = v->scripts_added] {
    ++v->scripts_ready;
    log({{"ev", "script-registered"}, {"id", n}});
    if (auto* h = reinterpret_cast<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*>(keep.p)) {
      std::wstring id = L"script-" + std::to_wstring(n);
      ++control.in_handler;
      h->lpVtbl->Invoke(h, S_OK, id.c_str());
      --control.in_handler;
    }
  });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_execute(ICoreWebView2_14* s, LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) {
  auto* v = VIEW(s);
  if (!v->alive) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  std::string text = utf8(script);
  log({{"ev", "execute"}, {"script", text.substr(0, 160)}});
  // A script that exits full screen clears the flag at once, so get_ContainsFullScreenElement
  // reads false from then on.
  if (text.find("exitFullscreen") != std::string::npos) v->full_screen = false;
  Held keep(reinterpret_cast<IUnknown*>(done));
  later([keep] {
    // Every script completes with S_OK and the JSON result null.
    if (auto* h = reinterpret_cast<ICoreWebView2ExecuteScriptCompletedHandler*>(keep.p)) h->lpVtbl->Invoke(h, S_OK, L"null");
  });
  return S_OK;
}
HRESULT post_message(View* v, const char* kind, LPCWSTR text) {
  if (!v->alive) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  std::string body = utf8(text);
  Json entry = {{"ev", "post"}, {"kind", kind}};
  // Host-to-page messages are only logged: text that parses as JSON goes in as message, anything
  // else as text. invoke's path_from reads these lines back.
  Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) entry["message"] = parsed; else entry["text"] = body;
  log(entry);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_post_json(ICoreWebView2_14* s, LPCWSTR json) { return post_message(VIEW(s), "json", json); }
HRESULT STDMETHODCALLTYPE view_post_string(ICoreWebView2_14* s, LPCWSTR text) { return post_message(VIEW(s), "string", text); }
HRESULT STDMETHODCALLTYPE view_full_screen(ICoreWebView2_14* s, BOOL* out) {
  *out = VIEW(s)->full_screen;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_add_filter(ICoreWebView2_14* s, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
  // Filters are only appended, never replaced, and any one of them matching serves a URI.
  VIEW(s)->filters.push_back(utf8(uri));
  log({{"ev", "filter"}, {"uri", utf8(uri)}});
  return S_OK;
}

const auto view_vtbl = [] {
  // The vtable of ICoreWebView2_14 holds the slots of every earlier version in order, which is why
  // the IIDs in view_iids can all share it.
  auto v = base_vtable<ICoreWebView2_14Vtbl>();
  v.get_Settings = view_settings;
  v.get_Source = view_source;
  v.Navigate = view_navigate;
  v.Reload = view_reload;
  v.AddScriptToExecuteOnDocumentCreated = view_add_script;
  v.ExecuteScript = view_execute;
  v.PostWebMessageAsJson = view_post_json;
  v.PostWebMessageAsString = view_post_string;
  v.get_ContainsFullScreenElement = view_full_screen;
  v.AddWebResourceRequestedFilter = view_add_filter;
  v.add_NavigationStarting = LISTEN("NavigationStarting", ICoreWebView2NavigationStartingEventHandler);
  v.remove_NavigationStarting = UNLISTEN("NavigationStarting");
  v.add_FrameNavigationStarting = LISTEN("FrameNavigationStarting", ICoreWebView2NavigationStartingEventHandler);
  v.remove_FrameNavigationStarting = UNLISTEN("FrameNavigationStarting");
  v.add_NavigationCompleted = LISTEN("NavigationCompleted", ICoreWebView2NavigationCompletedEventHandler);
  v.remove_NavigationCompleted = UNLISTEN("NavigationCompleted");
  v.add_ProcessFailed = LISTEN("ProcessFailed", ICoreWebView2ProcessFailedEventHandler);
  v.remove_ProcessFailed = UNLISTEN("ProcessFailed");
  v.add_WebMessageReceived = LISTEN("WebMessageReceived", ICoreWebView2WebMessageReceivedEventHandler);
  v.remove_WebMessageReceived = UNLISTEN("WebMessageReceived");
  v.add_NewWindowRequested = LISTEN("NewWindowRequested", ICoreWebView2NewWindowRequestedEventHandler);
  v.remove_NewWindowRequested = UNLISTEN("NewWindowRequested");
  v.add_ContainsFullScreenElementChanged =
      LISTEN("ContainsFullScreenElementChanged", ICoreWebView2ContainsFullScreenElementChangedEventHandler);
  v.remove_ContainsFullScreenElementChanged = UNLISTEN("ContainsFullScreenElementChanged");
  v.add_WebResourceRequested = LISTEN("WebResourceRequested", ICoreWebView2WebResourceRequestedEventHandler);
  v.remove_WebResourceRequested = UNLISTEN("WebResourceRequested");
  v.add_ServerCertificateErrorDetected =
      LISTEN("ServerCertificateErrorDetected", ICoreWebView2ServerCertificateErrorDetectedEventHandler);
  v.remove_ServerCertificateErrorDetected = UNLISTEN("ServerCertificateErrorDetected");
  return v;
}();

const std::vector<const IID*> view_iids = {&IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,
                                           &IID_ICoreWebView2_4,  &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,
                                           &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,  &IID_ICoreWebView2_9,
                                           &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
                                           &IID_ICoreWebView2_13, &IID_ICoreWebView2_14};

// Settings: every setter the host calls is logged with its value.
#define SETTING(name)                                                                             \
  v.put_##name = +[](ICoreWebView2Settings9*, BOOL value) -> HRESULT {                            \
    log({{"ev", "setting"}, {"name", #name}, {"value", value != FALSE}});                         \
    return S_OK;                                                                                  \
  };
const auto settings_vtbl = [] {
  auto v = base_vtable<ICoreWebView2Settings9Vtbl>();
  // Setters not listed keep their E_NOTIMPL slot, as do all the getters.
  SETTING(IsScriptEnabled)
  SETTING(IsWebMessageEnabled)
  SETTING(AreDefaultScriptDialogsEnabled)
  SETTING(IsStatusBarEnabled)
  SETTING(AreDevToolsEnabled)
  SETTING(AreDefaultContextMenusEnabled)
  SETTING(AreHostObjectsAllowed)
  SETTING(IsZoomControlEnabled)
  SETTING(IsBuiltInErrorPageEnabled)
  SETTING(AreBrowserAcceleratorKeysEnabled)
  SETTING(IsPasswordAutosaveEnabled)
  SETTING(IsGeneralAutofillEnabled)
  SETTING(IsPinchZoomEnabled)
  SETTING(IsSwipeNavigationEnabled)
  SETTING(IsReputationCheckingRequired)
  SETTING(IsNonClientRegionSupportEnabled)
  return v;
}();
const std::vector<const IID*> settings_iids = {&IID_ICoreWebView2Settings,  &IID_ICoreWebView2Settings2,
                                               &IID_ICoreWebView2Settings3, &IID_ICoreWebView2Settings4,
                                               &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6,
                                               &IID_ICoreWebView2Settings7, &IID_ICoreWebView2Settings8,
                                               &IID_ICoreWebView2Settings9};

// --- The controller ----------------------------------------------------------------------------

#define CONTROLLER(s) self_of<Controller>(s)
HRESULT STDMETHODCALLTYPE ctl_view(ICoreWebView2Controller4* s, ICoreWebView2** out) {
  auto* c = CONTROLLER(s);
  // Fails once Close has run or when no view is attached.
  if (c->closed || !c->view) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  ++c->view->refs;
  *out = reinterpret_cast<ICoreWebView2*>(c->view);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctl_bounds(ICoreWebView2Controller4*, RECT r) {
  // Only the size is logged, never the position.
  log({{"ev", "bounds"}, {"width", r.right - r.left}, {"height", r.bottom - r.top}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctl_visible(ICoreWebView2Controller4*, BOOL v) {
  log({{"ev", "visible"}, {"value", v != FALSE}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctl_get_visible(ICoreWebView2Controller4*, BOOL* v) {
  *v = TRUE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctl_focus(ICoreWebView2Controller4*, COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  log({{"ev", "focus"}, {"reason", static_cast<int>(reason)}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctl_moved(ICoreWebView2Controller4*) {
  log({{"ev", "parent-moved"}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctl_close(ICoreWebView2Controller4* s) {
  auto* c = CONTROLLER(s);
  // A second Close logs nothing; the view is marked dead but stays in views.
  if (!c->closed) {
    c->closed = true;
    if (c->view) c->view->alive = false;
    log({{"ev", "controller-closed"}});
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctl_background(ICoreWebView2Controller4*, COREWEBVIEW2_COLOR c) {
  char hex[16];
  // Logged as lowercase #rrggbb with alpha apart; for example R 32, G 33, B 36 gives #202124.
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", c.R, c.G, c.B);
  log({{"ev", "background"}, {"color", hex}, {"alpha", c.A}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctl_parent(ICoreWebView2Controller4* s, HWND* out) {
  *out = CONTROLLER(s)->parent;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctl_drop(ICoreWebView2Controller4*, BOOL v) {
  // Logged as a setting line, alongside those of the settings object.
  log({{"ev", "setting"}, {"name", "AllowExternalDrop"}, {"value", v != FALSE}});
  return S_OK;
}
const auto controller_vtbl = [] {
  auto v = base_vtable<ICoreWebView2Controller4Vtbl>();
  v.get_CoreWebView2 = ctl_view;
  v.put_Bounds = ctl_bounds;
  v.put_IsVisible = ctl_visible;
  v.get_IsVisible = ctl_get_visible;
  v.MoveFocus = ctl_focus;
  v.NotifyParentWindowPositionChanged = ctl_moved;
  v.Close = ctl_close;
  v.put_DefaultBackgroundColor = ctl_background;
  v.get_ParentWindow = ctl_parent;
  v.put_AllowExternalDrop = ctl_drop;
  return v;
}();

// --- The environment ---------------------------------------------------------------------------

std::map<std::string, std::string> fail_once;  // "controller"/"environment" → the next creation fails

HRESULT STDMETHODCALLTYPE env_create_controller(ICoreWebView2Environment* s, HWND parent,
                                                ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
  auto* e = self_of<Env>(s);
  // A dead environment refuses at once and never calls the handler.
  if (e->dead) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  log({{"ev", "create-controller"}, {"parent_is_window", IsWindow(parent) != FALSE}});
  Held keep(reinterpret_cast<IUnknown*>(done));
  // The failure is taken when the call is made, so one armed fail-next fails exactly the next
  // creation, even with several creations queued.
  bool failing = fail_once.erase("controller") > 0;
  later([e, parent, keep, failing] {
    auto* h = reinterpret_cast<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*>(keep.p);
    if (failing) {
      log({{"ev", "controller-failed"}});
      // The host learns of the failure only through its completion handler, with E_ABORT and no
      // controller.
      h->lpVtbl->Invoke(h, E_ABORT, nullptr);
      return;
    }
    auto* c = make<Controller>(&controller_vtbl, {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2,
                                                  &IID_ICoreWebView2Controller3, &IID_ICoreWebView2Controller4});
    auto* v = make<View>(&view_vtbl, view_iids);
    v->env = e;
    v->controller = c;
    v->settings = make<Obj>(&settings_vtbl, settings_iids);
    c->view = v;
    c->parent = parent;
    views.push_back(v);
    ++v->refs;  // the list's own
    h->lpVtbl->Invoke(h, S_OK, as<ICoreWebView2Controller>(c));
    // Drops make's reference once the handler has run, so the controller lives only while the host
    // holds references to it.
    obj_release(c);
  });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE env_response(ICoreWebView2Environment*, IStream* content, int status, LPCWSTR reason,
                                       LPCWSTR headers, ICoreWebView2WebResourceResponse** out) {
  // The stream is read into body at once, so it is not needed after this call; the caller gets the
  // new response's single reference.
  auto* r = make<Response>(&response_vtbl, {&IID_ICoreWebView2WebResourceResponse});
  r->status = status;
  r->reason = utf8(reason);
  r->headers = utf8(headers);
  r->body = read_stream(content);
  *out = as<ICoreWebView2WebResourceResponse>(r);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE env_version(ICoreWebView2Environment*, LPWSTR* out) {
  *out = co_string("120.0.0.0 stand-in");
  return S_OK;
}
const auto env_vtbl = [] {
  auto v = base_vtable<ICoreWebView2EnvironmentVtbl>();
  v.CreateCoreWebView2Controller = env_create_controller;
  v.CreateWebResourceResponse = env_response;
  v.get_BrowserVersionString = env_version;
  return v;
}();

// --- The steps -------------------------------------------------------------------------------

HWND main_window() {
  // The parent window of the newest live view's controller; window steps do nothing without one.
  View* v = current_view();
  return v && v->controller ? v->controller->parent : nullptr;
}

// Plays one step and schedules the next; only wait and wait-file return early, leaving that to log
// or to recheck_file.
void run_step(const Json& step) {
  const std::string what = step.value("do", "");
  log({{"ev", "step"}, {"do", what}});
  View* v = current_view();
  auto message = [&](const std::string& source, std::optional<std::wstring> text, std::string json) {
    // With no live view, the message is dropped without any event.
    if (!v) return;
    auto* args = make<MessageArgs>(&message_vtbl, {&IID_ICoreWebView2WebMessageReceivedEventArgs});
    args->source = source;
    args->text = std::move(text);
    args->json = std::move(json);
    raise<ICoreWebView2WebMessageReceivedEventHandler>(v, "WebMessageReceived",
                                                       as<ICoreWebView2WebMessageReceivedEventArgs>(args));
    obj_release(args);
  };
  if (what == "wait") {
    const std::string text = step.value("for", "");
    int left = step.value("count", 1);
    // Lines logged before the step count too, so text that already appeared count times ends the
    // wait at once.
    for (const auto& line : control.lines)
      if (line.find(text) != std::string::npos) --left;
    if (left <= 0) return schedule_step();
    control.waiting_for = text;
    control.waiting_left = left;
    return;
  }
  if (what == "wait-file") {
    // Looked at on a timer until it holds the text; the test's own bound ends a hang.
    control.waiting_file = {std::filesystem::path(wide(step.value("path", ""))), step.value("for", "")};
    return recheck_file();
  }
  if (what == "invoke" && v) {
    // The call is built as the injected script would send it, with the view's bridge key, or an
    // empty key when no registered script held one.
    Json call = {{"key", v->bridge_key}, {"cmd", step.value("cmd", "")}, {"args", step.value("args", Json::object())}};
    // "path_from": N puts the value answered to call N in as args.path (a download's path).
    if (step.contains("path_from")) {
      // Matches a posted reply whose message array starts with N, such as "message":[1001, for
      // path_from 1001; of several matching lines with a value, the last one wins.
      const std::string prefix = "\"message\":[" + std::to_string(step.value("path_from", 0)) + ",";
      for (const auto& line : control.lines) {
        if (line.find(prefix) == std::string::npos) continue;
        Json posted = Json::parse(line, nullptr, false);
        if (posted.contains("message") && posted["message"][1].contains("value"))
          call["args"]["path"] = posted["message"][1]["value"];
      }
    }
    // next_call++ is evaluated as the default argument, so the counter advances on every invoke,
    // even when the step gives its own id.
    unsigned id = step.value("id", v->next_call++);
    // The page sends [id, call] as a string: text is that string, and its JSON form is the same
    // string quoted once more.
    std::string text = "[" + std::to_string(id) + "," + call.dump() + "]";
    message(step.value("source", v->source), wide(text), Json(text).dump());
  } else if (what == "message") {
    const std::string source = step.value("source", v ? v->source : "");
    if (step.contains("json")) {
      // A json message is no string, so text stays empty and TryGetWebMessageAsString fails.
      message(source, std::nullopt, step["json"].dump());
    } else if (step.contains("parts")) {
      std::wstring text;
      for (const auto& part : step["parts"]) {
        if (part.is_string()) text += wide(part.get<std::string>());
        else if (part.contains("unit")) text += static_cast<wchar_t>(part.value("unit", 0));
        else {
          const std::wstring piece = wide(part.value("repeat", ""));
          const size_t count = part.value("count", size_t{0});
          // Reserved first so that a long repeat grows the string only once; repeat "ab" with
          // count 3 appends "ababab".
          text.reserve(text.size() + piece.size() * count);
          for (size_t i = 0; i < count; ++i) text += piece;
        }
      }
      // Its JSON form is never read by the host (and would be as long again).
      message(source, std::move(text), "\"(parts)\"");
    } else {
      message(source, wide(step.value("text", "")), Json(step.value("text", "")).dump());
    }
  } else if (what == "frame-message") {
    // A frame's message: the runtime names the frame's document as its source.
    message(step.value("source", ""), wide(step.value("text", "")), Json(step.value("text", "")).dump());
  } else if (what == "navigate" && v) {
    navigate(v, step.value("uri", ""), true);
  } else if (what == "frame-navigate" && v) {
    // Raised at once rather than through later, and a cancel is only logged: the view's source is
    // untouched either way.
    auto* args = make<NavigationArgs>(&navigation_vtbl, {&IID_ICoreWebView2NavigationStartingEventArgs});
    args->uri = step.value("uri", "");
    args->user = true;
    raise<ICoreWebView2NavigationStartingEventHandler>(v, "FrameNavigationStarting",
                                                       as<ICoreWebView2NavigationStartingEventArgs>(args));
    log({{"ev", "frame-navigation-starting"}, {"uri", args->uri}, {"cancelled", args->cancel}});
    obj_release(args);
  } else if (what == "new-window" && v) {
    auto* args = make<NewWindowArgs>(&new_window_vtbl, {&IID_ICoreWebView2NewWindowRequestedEventArgs});
    args->uri = step.value("uri", "");
    raise<ICoreWebView2NewWindowRequestedEventHandler>(v, "NewWindowRequested",
                                                       as<ICoreWebView2NewWindowRequestedEventArgs>(args));
    // Unhandled, the runtime would open a browser window of its own.
    log({{"ev", "new-window"}, {"uri", args->uri}, {"opened", !args->handled || args->new_window}});
    obj_release(args);
  } else if (what == "full-screen" && v) {
    // Set before raising, so a handler reading get_ContainsFullScreenElement sees true; "still"
    // then logs whether a script from the handler turned it off.
    v->full_screen = true;
    raise<ICoreWebView2ContainsFullScreenElementChangedEventHandler>(v, "ContainsFullScreenElementChanged",
                                                                     static_cast<IUnknown*>(nullptr));
    log({{"ev", "full-screen"}, {"still", v->full_screen}});
  } else if (what == "request" && v) {
    request(v, step.value("uri", ""));
  } else if (what == "certificate-error" && v) {
    auto* cert = make<Certificate>(&certificate_vtbl, {&IID_ICoreWebView2Certificate});
    cert->pem = step.value("pem", "");
    auto* args = make<CertificateArgs>(&certificate_args_vtbl, {&IID_ICoreWebView2ServerCertificateErrorDetectedEventArgs});
    args->uri = step.value("uri", "");
    args->cert = cert;
    raise<ICoreWebView2ServerCertificateErrorDetectedEventHandler>(
        v, "ServerCertificateErrorDetected", as<ICoreWebView2ServerCertificateErrorDetectedEventArgs>(args));
    log({{"ev", "certificate"}, {"uri", args->uri},
         {"allowed", args->action == COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW}});
    obj_release(args);
    obj_release(cert);
  } else if (what == "process-failed" && v) {
    const std::string kind = step.value("kind", "");
    auto* args = make<ProcessArgs>(&process_vtbl, {&IID_ICoreWebView2ProcessFailedEventArgs,
                                                   &IID_ICoreWebView2ProcessFailedEventArgs2});
    // A kind not listed falls to FRAME_RENDER_PROCESS_EXITED.
    args->kind = kind == "browser"  ? COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
                 : kind == "render" ? COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED
                 : kind == "unresponsive" ? COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE
                                          : COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED;
    if (kind == "browser") {
      // The browser process is gone: its environment, controllers and views with it.
      v->env->dead = true;
      v->alive = false;
    }
    // Handed out as the first event-args interface, though the vtable is that of the second
    // version, which begins with the same slots.
    raise<ICoreWebView2ProcessFailedEventHandler>(v, "ProcessFailed", as<ICoreWebView2ProcessFailedEventArgs>(args));
    obj_release(args);
  } else if (what == "fail-next") {
    // Mid-script it only arms the flag; the creation it fails is whichever one the host asks for
    // next.
    fail_once[step.value("what", "")] = "1";
  } else if (HWND w = main_window()) {
    // activate is sent and handled before SendMessageW returns; close is posted and handled later
    // by the window's own thread.
    if (what == "activate") SendMessageW(w, WM_ACTIVATE, WA_ACTIVE, 0);
    else if (what == "minimize") ShowWindow(w, SW_MINIMIZE);
    else if (what == "restore") ShowWindow(w, SW_RESTORE);
    else if (what == "move") SetWindowPos(w, nullptr, 40, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    else if (what == "close") PostMessageW(w, WM_CLOSE, 0, 0);
  }
  schedule_step();
}

void recheck_file() {
  if (!control.waiting_file) return;
  // Reads the whole file on each check; a missing file reads as empty and keeps the wait going.
  std::ifstream in(control.waiting_file->first, std::ios::binary);
  const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (seen.find(control.waiting_file->second) == std::string::npos) {
    // A one-shot 50 ms timer: queue_proc kills it before checking again, and it is only set again
    // while the text is still missing.
    SetTimer(queue_window, kRecheck, 50, nullptr);
    return;
  }
  control.waiting_file.reset();
  schedule_step();
}

void schedule_step() {
  // Nothing is queued while a step is already queued, while a wait is pending or once the script
  // is done.
  if (control.step_scheduled || !control.waiting_for.empty() || control.waiting_file || control.steps.empty()) return;
  control.step_scheduled = true;
  later([] {
    control.step_scheduled = false;
    if (control.steps.empty()) return;
    Json step = control.steps.front();
    control.steps.pop_front();
    run_step(step);
  });
}

LRESULT CALLBACK queue_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_TIMER && wp == kRecheck) {
    KillTimer(hwnd, kRecheck);
    recheck_file();
    return 0;
  }
  if (msg == kRun) {
    // The unique_ptr takes ownership of the box posted by later and deletes it after the call,
    // even when fn posts further work.
    std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
    (*fn)();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void start_control() {
  // Runs once per process, on the thread that creates the first environment; that thread's message
  // queue receives every deferred call.
  if (queue_window) return;
  WNDCLASSW wc{};
  wc.lpfnWndProc = queue_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VantoryWebViewStandInQueue";
  RegisterClassW(&wc);
  // HWND_MESSAGE makes a message-only window: never shown, it only receives posted messages and
  // timers.
  queue_window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  wchar_t folder[MAX_PATH * 2];
  DWORD n = GetEnvironmentVariableW(L"VANTORY_WEBVIEW_STANDIN", folder, MAX_PATH * 2);
  // Unset or too long: no log file and no script, and calls are still answered and logged in
  // memory only.
  if (n == 0 || n >= MAX_PATH * 2) return;
  control.folder.assign(folder, n);
  std::ifstream in(std::filesystem::path(control.folder + L"\\script.jsonl"), std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    // Lines that are not JSON objects, blank ones included, are skipped.
    Json step = Json::parse(line, nullptr, false);
    if (step.is_object()) control.steps.push_back(step);
  }
  // The creations at start happen before any step could run: the script's leading "fail-next"
  // steps are for them.
  while (!control.steps.empty() && control.steps.front().value("do", "") == "fail-next") {
    fail_once[control.steps.front().value("what", "")] = "1";
    control.steps.pop_front();
  }
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  // Any non-null out pointer gets the fixed version text; the folder argument is ignored.
  if (!version) return E_POINTER;
  *version = co_string("120.0.0.0 stand-in");
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  (void)browser_folder;
  // The host calls this first: it sets up the queue and script, logs the user data folder with the
  // options' language and extra arguments, and completes later on the queue.
  if (!done) return E_POINTER;
  start_control();
  Json entry = {{"ev", "environment"}, {"user_data", utf8(user_data_folder)}};
  if (options) {
    LPWSTR language = nullptr, arguments = nullptr;
    if (SUCCEEDED(options->lpVtbl->get_Language(options, &language))) entry["language"] = utf8(language);
    if (SUCCEEDED(options->lpVtbl->get_AdditionalBrowserArguments(options, &arguments))) entry["arguments"] = utf8(arguments);
    // Both strings are freed after logging; CoTaskMemFree accepts a null pointer when a getter
    // failed.
    CoTaskMemFree(language);
    CoTaskMemFree(arguments);
  }
  log(entry);
  // A leading fail-next for the environment, armed by start_control just above, is taken here.
  bool failing = fail_once.erase("environment") > 0;
  Held keep(reinterpret_cast<IUnknown*>(done));
  later([keep, failing] {
    auto* h = reinterpret_cast<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*>(keep.p);
    // A failed creation answers E_ABORT and starts no steps.
    if (failing) return (void)h->lpVtbl->Invoke(h, E_ABORT, nullptr);
    auto* e = make<Env>(&env_vtbl, {&IID_ICoreWebView2Environment});
    h->lpVtbl->Invoke(h, S_OK, as<ICoreWebView2Environment>(e));
    obj_release(e);
    // Steps begin only after the environment has reached the host's handler.
    schedule_step();
  });
  return S_OK;
}
