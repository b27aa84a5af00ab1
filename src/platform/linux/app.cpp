// The window `main` on GTK 3 + WebKitGTK 4.1: the app scheme, the bridge channel, the
// navigation rules, --trust-cert, --screenshot and --automation. All GTK/WebKit code of the
// shell lives in this folder; the decisions it makes are the platform-free functions of src/lib.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "assets.h"
#include "platform.h"
#include "worker_pool.h"

// WebKitGTK 2.40 brought script message handlers with replies, which the bridge needs.
#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or newer is required"
#endif

namespace vantory::platform {

namespace {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::thread::id main_thread;  // set once by init_toolkit, before any worker exists

// Runs `fn` on the main thread: at once when called there, else queued to the main loop. Never
// on the calling worker: g_main_context_invoke() runs a function right on the caller whenever the
// main loop is not running (as once the window has closed), and GTK/WebKit then get called from a
// worker on objects that are gone. Queued functions that the loop never reaches are dropped.
void on_main(std::function<void()> fn) {
  if (std::this_thread::get_id() == main_thread) return fn();
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class App final : public Host {
 public:
  App(const AppConfig& config, const CommandTable& commands) : config_(config), commands_(commands) {}

  Result<int> run();

  void emit(const std::string& event, Json payload) override {
    if (closed_) return;
    std::string script;
    try {
      // replace: a payload with invalid UTF-8 still reaches the page rather than throwing here.
      script = "window.__vantoryShellEmit&&window.__vantoryShellEmit(" + Json(config_.bridge_key).dump() + "," +
               Json(event).dump(-1, ' ', true, Json::error_handler_t::replace) + "," +
               payload.dump(-1, ' ', true, Json::error_handler_t::replace) + ")";
    } catch (...) {
      return;  // a failed emit is ignored
    }
    on_main([this, script = std::move(script)] {
      if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  void run_in_background(std::function<void()> task) override { pool_.post(std::move(task)); }

  void request_exit(int exit_code, std::chrono::milliseconds delay) override {
    if (closed_) return;
    on_main([this, exit_code, delay] {
      auto* data = new std::pair<App*, int>(this, exit_code);
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
          [](gpointer d) -> gboolean {
            auto [app, code] = *static_cast<std::pair<App*, int>*>(d);
            app->quit(code);
            return G_SOURCE_REMOVE;
          },
          data, [](gpointer d) { delete static_cast<std::pair<App*, int>*>(d); });
    });
  }

 private:
  void quit(int code) {
    exit_code_ = code;
    // Ending the web process here, while its connection is still up, lets it go quietly rather
    // than noticing an orphaned connection later and complaining on the shared stderr.
    if (view_ && !quitting_) webkit_web_view_terminate_web_process(view_);
    if (!quitting_) {
      quitting_ = true;
      gtk_main_quit();
    }
  }

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, App* app);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, App*);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, App* app);
  static void on_ready_mark(WebKitUserContentManager*, gpointer result, App* app);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, App* app);

  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void screenshot_after_next_frame();
  void take_screenshot();
  void set_icons();

  const AppConfig& config_;
  const CommandTable& commands_;
  WorkerPool pool_{4};
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int exit_code_ = 0;
  bool quitting_ = false;
  // Set once the event loop has ended: a download still running on a worker emits into nothing.
  std::atomic<bool> closed_{false};
  bool screenshot_started_ = false;
  bool ready_deadline_set_ = false;
  bool ready_heard_ = false;
  gulong after_paint_handler_ = 0;
};

void respond(WebKitURISchemeRequest* request, const AssetResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              r.content_type.empty() ? "text/plain" : r.content_type.c_str());
  // The content policy travels as a header, as it would from a server: unlike a <meta> tag it
  // covers every document and cannot be left out of one.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response_headers(r)) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void App::serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  try {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !is_app_origin(uri)) return respond(request, {404, "text/plain", "not found"});
    const char* path = webkit_uri_scheme_request_get_path(request);
    respond(request, serve_asset(embedded_assets(), path ? path : "/"));
  } catch (const std::exception& e) {
    respond(request, {500, "text/plain", e.what()});
  }
}

// The script world of the bridge's message handler and its relay (bridge_relay.js).
constexpr const char* bridge_world = "vantory-bridge";

// Holds one page call's reply handle; released on the main thread, where WebKit objects live.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    auto* r = reply;
    auto* c = context;
    on_main([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  void send(const Outcome& outcome) const {
    std::string text = reply_envelope(outcome);
    GPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }
};

// The length of a string value (UTF-16 code units), read by the value's own engine: asking it
// copies nothing.
double message_length(JSCValue* value) {
  JSCContext* context = jsc_value_get_context(value);
  GPtr<JSCValue> length_of(jsc_context_evaluate(context, "(function (s) { return s.length; })", -1));
  if (!length_of || !jsc_value_is_function(length_of.get())) return 0;
  GPtr<JSCValue> length(jsc_value_function_call(length_of.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE));
  return length && jsc_value_is_number(length.get()) ? jsc_value_to_double(length.get()) : 0;
}

gboolean App::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, App* app) {
  app->handle_message(value, reply);
  return TRUE;
}

void App::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // The handler hears every frame of the page: only the top frame of an app-origin page, which
  // alone holds the per-launch key, is answered.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri || !is_app_origin(uri) || !jsc_value_is_string(value)) {
    pending->send(Outcome::failure(bridge_refusal));
    return;
  }
  // The page's bridge and the relay refuse a longer message before it is posted; this check
  // stays should either ever let one past, and measures it before it is copied again as UTF-8.
  if (message_length(value) > max_bridge_message_length) {
    pending->send(Outcome::failure(bridge_message_too_large));
    return;
  }
  char* text = jsc_value_to_string(value);
  dispatch_bridge_message(text ? text : "", config_.bridge_key, commands_, *this, [pending](Outcome outcome) {
    on_main([pending, outcome = std::move(outcome)] { pending->send(outcome); });
  });
  g_free(text);
}

gboolean App::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, App*) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // The top frame never leaves the app origin. (Links meant for the browser are taken by
      // the link rule in the page before they get here.)
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_app_origin(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);  // no second window, ever
      return TRUE;
    default:
      return FALSE;
  }
}

// --screenshot only: the console marks its first view (console/ready.ts) once that view is
// painted; this script, in the relay's script world, hears the mark being set and tells the
// shell at once, so no time is lost looking for it.
constexpr const char* ready_mark_script = R"js((function () {
  'use strict';
  if (window !== window.top) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantoryReady;
  const root = document.documentElement;
  if (!handler || !root) return;
  const marked = function () { return root.getAttribute('data-console-ready') === '1'; };
  if (marked()) return handler.postMessage('');
  new MutationObserver(function (_, observer) {
    if (!marked()) return;
    observer.disconnect();
    handler.postMessage('');
  }).observe(root, { attributes: true, attributeFilter: ['data-console-ready'] });
})();)js";

void App::on_load_changed(WebKitWebView*, WebKitLoadEvent event, App* app) {
  if (event != WEBKIT_LOAD_FINISHED || !app->config_.options.screenshot || app->ready_deadline_set_) return;
  // A console that never marks its first view still gets its screenshot, so scripts/run never
  // hangs.
  app->ready_deadline_set_ = true;
  g_timeout_add_seconds(20, [](gpointer d) -> gboolean {
    auto* app = static_cast<App*>(d);
    app->take_screenshot();
    return G_SOURCE_REMOVE;
  }, app);
}

void App::on_ready_mark(WebKitUserContentManager*, gpointer, App* app) {
  if (app->ready_heard_ || !app->view_) return;
  app->ready_heard_ = true;
  app->screenshot_after_next_frame();
}

// The page has painted its view by the time it sets the mark; the window shows it once the
// toolkit has drawn its next frame, and the picture is taken then. A window that draws no frame
// (not mapped) gets its picture half a second later all the same.
void App::screenshot_after_next_frame() {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(view_));
  if (!clock) return take_screenshot();
  after_paint_handler_ = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, App* app) {
                                            g_signal_handler_disconnect(c, app->after_paint_handler_);
                                            app->after_paint_handler_ = 0;
                                            app->take_screenshot();
                                          }),
                                          this);
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
  g_timeout_add(500, [](gpointer d) -> gboolean { static_cast<App*>(d)->take_screenshot(); return G_SOURCE_REMOVE; }, this);
}

// Once: whichever of the next frame, its fallback and the deadline comes first.
void App::take_screenshot() {
  if (screenshot_started_ || !view_) return;
  screenshot_started_ = true;
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* app = static_cast<App*>(data);
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        ErrorPtr guard(error);
        const auto& file = *app->config_.options.screenshot;
        if (!surface) {
          g_printerr("vantory-desktop: screenshot failed: %s\n", error ? error->message : "unknown error");
          return app->quit(1);
        }
        cairo_status_t status = cairo_surface_write_to_png(surface, file.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          g_printerr("vantory-desktop: cannot write %s: %s\n", file.c_str(), cairo_status_to_string(status));
          return app->quit(1);
        }
        app->quit(0);
      },
      this);
}

void App::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, App* app) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, Identity::product_name);
  webkit_application_info_set_version(info, VANTORY_VERSION_MAJOR, VANTORY_VERSION_MINOR, VANTORY_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver gets the one main web view, never a new one.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, App* a) -> WebKitWebView* { return a->view_; }), app);
}

void App::set_icons() {
  GList* icons = nullptr;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    auto asset = serve_asset(embedded_assets(), "/icons/vantory-" + std::to_string(size) + ".png");
    if (asset.status != 200) continue;
    GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    if (gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(asset.body.data()), asset.body.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()))
        icons = g_list_append(icons, g_object_ref(pixbuf));
    }
  }
  if (icons) {
    gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
}

Result<int> App::run() {
  using R = Result<int>;
  const auto& options = config_.options;
  std::string data = (config_.data_dir / "webview").string();
  const char* cache_home = g_get_user_cache_dir();
  std::string cache = (std::filesystem::path(cache_home ? cache_home : data) / Identity::app_id).string();
  GPtr<WebKitWebsiteDataManager> manager(
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));

  // A day of use, measured (bench/shell/soak.mjs): the web process grew by 10 to 14 MiB per round of
  // the menu although the console's live objects stay at ~20 MiB. Two kinds of memory the engine kept:
  // - JavaScriptCore's young-generation collections promote whatever is alive at that moment, which
  //   is the view on screen; once left, that view is dead in the old generation, which only a full
  //   collection clears, and JSC ran none after start-up in 100 view changes while the old generation
  //   grew from 27 to 52 MiB. With every collection a full one, what survives one stays at ~20 MiB.
  //   The engine reads its options from the environment of the web process, which inherits ours; a
  //   value set by whoever started us wins.
  // - freed malloc memory and the font and glyph caches, which the memory-pressure handler's
  //   conservative level gives back (and trims) at each poll while the process is above it.
  // What still grows (~4 MiB a round of the walk; not the console's objects, which stay flat) meets
  // the strict level, which also throws compiled code away and returns the allocator's free pages:
  // a ceiling well above the working set, so the views keep their compiled code in normal use. The
  // process is never killed. (The handler counts the process's private anonymous memory.)
  g_setenv("JSC_useGenerationalGC", "false", FALSE);
  std::unique_ptr<WebKitMemoryPressureSettings, decltype(&webkit_memory_pressure_settings_free)> pressure(
      webkit_memory_pressure_settings_new(), webkit_memory_pressure_settings_free);
  webkit_memory_pressure_settings_set_memory_limit(pressure.get(), 1024);                // MB
  // Conservative first: each threshold is refused unless it stays on its side of the other.
  webkit_memory_pressure_settings_set_conservative_threshold(pressure.get(), 0.15);      // ~154 MB
  webkit_memory_pressure_settings_set_strict_threshold(pressure.get(), 0.25);            // ~256 MB
  webkit_memory_pressure_settings_set_poll_interval(pressure.get(), 10);                 // seconds
  GPtr<WebKitWebContext> context(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                                 manager.get(), "memory-pressure-settings",
                                                                 pressure.get(), nullptr)));
  if (!context) return R::fail("cannot create the web context");

  // Without this the page's default locale is the engine's own guess ("en-US" under LANG=C), and
  // the console's toLocaleString() dates come out in English in a Chinese interface.
  std::vector<std::string> names;
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) names.emplace_back(*n);
  std::vector<std::string> tags = preferred_languages(names);
  std::vector<const gchar*> languages;
  for (const auto& t : tags) languages.push_back(t.c_str());
  languages.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context.get(), languages.data());

  webkit_web_context_register_uri_scheme(context.get(), "vantory", serve_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, "vantory");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vantory");

  if (options.trust_cert) {
    GError* error = nullptr;
    GPtr<GTlsCertificate> cert(g_tls_certificate_new_from_file(options.trust_cert->c_str(), &error));
    ErrorPtr guard(error);
    if (!cert) return R::fail("cannot read --trust-cert " + options.trust_cert->string() + ": " + error->message);
    // Loopback only: the sandbox and the tests, never a host on the network.
    for (const char* host : {"127.0.0.1", "localhost", "::1"})
      webkit_web_context_allow_tls_certificate_for_host(context.get(), cert.get(), host);
  }

  if (options.automation) {
    webkit_web_context_set_automation_allowed(context.get(), TRUE);
    g_signal_connect(context.get(), "automation-started", G_CALLBACK(on_automation_started), this);
  }

  GPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const char* allow[] = {"vantory://localhost/*", nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(
      config_.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      allow, nullptr);
  webkit_user_content_manager_add_script(content.get(), bridge);
  webkit_user_script_unref(bridge);
  // The handler lives in a script world of its own, with the relay as its only script: in the
  // page's world (and its frames') window.webkit.messageHandlers.vantory does not exist, so no
  // page script can post WebKit a message that it copies whole into this process before
  // on_message could measure it. The relay measures first.
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      config_.relay_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      bridge_world, allow, nullptr);
  webkit_user_content_manager_add_script(content.get(), relay);
  webkit_user_script_unref(relay);
  g_signal_connect(content.get(), "script-message-with-reply-received::vantory", G_CALLBACK(on_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "vantory", bridge_world))
    return R::fail("cannot register the bridge's message handler");
  if (options.screenshot) {
    WebKitUserScript* ready = webkit_user_script_new_for_world(
        ready_mark_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world,
        allow, nullptr);
    webkit_user_content_manager_add_script(content.get(), ready);
    webkit_user_script_unref(ready);
    g_signal_connect(content.get(), "script-message-received::vantoryReady", G_CALLBACK(on_ready_mark), this);
    if (!webkit_user_content_manager_register_script_message_handler_in_world(content.get(), "vantoryReady", bridge_world))
      return R::fail("cannot register the ready mark's message handler");
  }

  // One local application in one view: no memory cache sized for browsing, no pages kept alive for
  // back/forward, nothing of the web platform the console never uses.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_enable_page_cache(settings.get(), FALSE);
  webkit_settings_set_enable_webgl(settings.get(), FALSE);
  webkit_settings_set_enable_webaudio(settings.get(), FALSE);
  webkit_settings_set_enable_media(settings.get(), FALSE);
  webkit_settings_set_enable_mediasource(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  // Drawn without GPU compositing: setting up GL and compiling its shaders (in software where
  // there is no GPU) cost more than a second and ~90 MiB before the first view, for a page of
  // forms and tables that never needs it. The one effect that needs compositing, a blur of what
  // lies beneath, is drawn by blurring the layout itself (Layout.vue).
  webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                       content.get(), "settings", settings.get(), "is-controlled-by-automation",
                                       options.automation ? TRUE : FALSE, nullptr));
  if (!view_) return R::fail("cannot create the web view");
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // No full screen: the interface never changes the window's size. The page does not even see
  // the Fullscreen API, and a request that still arrives is declined.
  webkit_settings_set_enable_fullscreen(webkit_web_view_get_settings(view_), FALSE);
  g_signal_connect(view_, "enter-fullscreen", G_CALLBACK(+[](WebKitWebView*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), WindowConfig::title);
  gtk_window_set_role(GTK_WINDOW(window_), WindowConfig::label);
  gtk_window_set_default_size(GTK_WINDOW(window_), WindowConfig::width, WindowConfig::height);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  // The minimum is the web view's, so the inner size (not the frame) stays at least 900 × 600.
  gtk_widget_set_size_request(GTK_WIDGET(view_), WindowConfig::min_width, WindowConfig::min_height);
  set_icons();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, App* app) {
                     app->quit(app->exit_code_);
                     app->view_ = nullptr;
                     app->window_ = nullptr;
                   }),
                   this);

  webkit_web_view_load_uri(view_, WindowConfig::start_page);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));

  gtk_main();
  closed_ = true;
  if (window_) {
    GtkWidget* w = window_;
    view_ = nullptr;
    window_ = nullptr;
    gtk_widget_destroy(w);
  }
  return exit_code_;
}

}  // namespace

Result<bool> init_toolkit(int& argc, char**& argv) {
  main_thread = std::this_thread::get_id();
  g_set_prgname(Identity::app_id);
  g_set_application_name(Identity::product_name);
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    std::string where = display ? std::string("DISPLAY=") + display
                        : wayland ? std::string("WAYLAND_DISPLAY=") + wayland
                                  : std::string("neither DISPLAY nor WAYLAND_DISPLAY is set");
    return Result<bool>::fail("cannot open a display (" + where + ")");
  }
  return true;
}

Result<int> run_app(const AppConfig& config, const CommandTable& commands) {
  // Never destroyed: a command still running on a worker when the window closes (a download)
  // holds this object as its Host until the process ends, which the caller does at once with
  // _Exit. On the stack it was gone while that worker could still emit through it.
  auto* app = new App(config, commands);
  return app->run();
}

void report_startup_failure(const std::string&) {}  // standard error is where a Linux program says it

void set_dark_theme(bool dark) {
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

}  // namespace vantory::platform
