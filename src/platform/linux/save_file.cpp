// The save dialog and "show in folder" on Linux. GtkFileChooserNative is the desktop's own save
// dialog (the portal's where there is one), modal on the window `main`. For tests,
// VANTORY_SAVE_FILE_PATH names the file to save to instead of asking, as
// VANTORY_OPEN_URL_HANDLER stands in for the default browser.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform.h"

namespace vantory::platform {

namespace fs = std::filesystem;

namespace {

GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
    if (role && std::string(role) == WindowConfig::label) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// The folder the last export went to in this launch; Documents (or home) before that.
std::string& last_folder() {
  static std::string folder;
  return folder;
}

struct Pending {
  GtkFileChooserNative* chooser;
  std::function<void(ChosenPath)> done;
};

}  // namespace

void choose_save_path(const std::string& title, const std::string& name, std::function<void(ChosenPath)> done) {
  if (const char* forced = g_getenv("VANTORY_SAVE_FILE_PATH"); forced && *forced) {
    fs::path p(forced);
    if (!p.is_absolute()) return done(ChosenPath::fail("VANTORY_SAVE_FILE_PATH 必须是绝对路径"));
    return done(std::optional<fs::path>(p));
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), main_window(),
                                                              GTK_FILE_CHOOSER_ACTION_SAVE, "保存(_S)", "取消(_C)");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  gtk_file_chooser_set_local_only(fc, TRUE);
  std::string folder = last_folder();
  if (folder.empty() || !g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
    const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    folder = docs && g_file_test(docs, G_FILE_TEST_IS_DIR) ? docs : g_get_home_dir();
  }
  gtk_file_chooser_set_current_folder(fc, folder.c_str());
  gtk_file_chooser_set_current_name(fc, name.c_str());

  auto* pending = new Pending{chooser, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     std::optional<fs::path> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         chosen = fs::path(file);
                         g_free(file);
                         last_folder() = chosen->parent_path().string();
                       }
                     }
                     auto done = std::move(p->done);
                     g_object_unref(p->chooser);
                     done(chosen);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

Result<bool> show_in_folder(const fs::path& file) {
  // The file manager's own "show this item" (it opens the folder with the file selected); a
  // desktop without one gets the folder opened by its default handler.
  const char* handler = g_getenv("VANTORY_OPEN_URL_HANDLER");
  GError* error = nullptr;
  gchar* file_uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  if (!file_uri) {
    std::string message = "打开文件夹失败：" + std::string(error ? error->message : "路径无效");
    if (error) g_error_free(error);
    return Result<bool>::fail(message);
  }
  bool shown = false;
  if (!(handler && *handler)) {
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      const gchar* uris[] = {file_uri, nullptr};
      GVariant* result = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
      if (result) {
        shown = true;
        g_variant_unref(result);
      }
      g_object_unref(bus);
    }
  }
  g_free(file_uri);
  if (shown) return true;
  gchar* folder_uri = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);
  if (!folder_uri) return Result<bool>::fail("打开文件夹失败：路径无效");
  auto opened = open_with_default_handler(folder_uri);
  g_free(folder_uri);
  if (!opened) {
    // The open-URL facility's text names a link; the operator asked for a folder.
    const std::string& e = opened.error();
    const std::string colon = "：";
    auto at = e.find(colon);
    return Result<bool>::fail("打开文件夹失败：" + (at == std::string::npos ? e : e.substr(at + colon.size())));
  }
  return true;
}

}  // namespace vantory::platform
