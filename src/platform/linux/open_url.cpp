// The open-URL facility on Linux: the desktop's default handler through GIO, or, when the
// environment variable VANTORY_OPEN_URL_HANDLER names a program, that program with the URL as
// its one argument (for tests and for desktops without a registered handler). No shell is
// involved: the URL is never parsed as a command line.
#include <gio/gio.h>

#include <string>

#include "platform.h"

namespace vantory::platform {

Result<bool> open_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  gboolean ok;
  const char* handler = g_getenv("VANTORY_OPEN_URL_HANDLER");
  if (handler && *handler) {
    const gchar* argv[] = {handler, url.c_str(), nullptr};
    ok = g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr, nullptr,
                       nullptr, &error);
  } else {
    ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  }
  if (!ok) {
    std::string message = "打开链接失败：" + std::string(error ? error->message : "未知错误");
    if (error) g_error_free(error);
    return Result<bool>::fail(message);
  }
  return true;
}

}  // namespace vantory::platform
