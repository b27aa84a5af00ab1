/* The start-up floor: a minimal GTK 3 + WebKitGTK window showing a one-line page from a custom
 * scheme. With --screenshot FILE it writes a PNG of the page once loaded and exits, exactly as
 * the shell does once the console reports ready, so the two are timed the same way. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char page[] = "<!doctype html><meta charset=utf-8><p>baseline</p>";
static const char* shot;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_data(page, (gssize)strlen(page), NULL);
  webkit_uri_scheme_request_finish(request, stream, (gint64)strlen(page), "text/html");
  g_object_unref(stream);
}

static void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  (void)data;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, NULL);
  int ok = surface && cairo_surface_write_to_png(surface, shot) == CAIRO_STATUS_SUCCESS;
  if (surface) cairo_surface_destroy(surface);
  /* As the shell does on the way out: end the web process while its connection is up. */
  webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(source));
  fflush(NULL);
  _exit(ok ? 0 : 1);
}

static gulong after_paint;

static void take_snapshot(GdkFrameClock* clock, gpointer view) {
  g_signal_handler_disconnect(clock, after_paint);
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               NULL, snapshot_done, NULL);
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || !shot) return;
  /* As the shell does once the console marks its first view: the picture at the window's next
   * frame. */
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(view));
  after_paint = g_signal_connect(clock, "after-paint", G_CALLBACK(take_snapshot), view);
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--screenshot") == 0) shot = argv[2];
  if (!gtk_init_check(&argc, &argv)) return 101;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", serve, NULL, NULL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
