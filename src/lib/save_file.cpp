#include "save_file.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

namespace vantory {

namespace fs = std::filesystem;

Result<std::string> check_file_name(std::string_view name) {
  using R = Result<std::string>;
  auto bad = [&] { return R::fail("文件名无效：" + std::string(name)); };
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return bad();
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return bad();
  return std::string(name);
}

#ifndef _WIN32
// Windows has its own (src/platform/windows/save_file.cpp): no mkstemp or rename over a file there.
Result<bool> write_file_atomically(const fs::path& target, std::string_view content) {
  using R = Result<bool>;
  auto failed = [](const std::string& cause) { return R::fail("保存文件失败：" + cause); };
  if (!target.is_absolute() || !target.has_filename()) return failed("路径无效：" + target.string());
  // A hidden temporary beside the target: the same file system, so the rename is atomic.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return failed(std::strerror(errno));
  auto abandon = [&](int err) {
    close(fd);
    unlink(tmpl.c_str());
    return failed(std::strerror(err));
  };
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon(n < 0 ? errno : EIO);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // mkstemp makes the file private; an exported list is an ordinary document of the user's.
  if (fchmod(fd, 0644) != 0 || fsync(fd) != 0) return abandon(errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return failed(std::strerror(err));
  }
  if (rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return failed(std::strerror(err));
  }
  return true;
}

#endif

namespace {

// Paths travel to and from the page as UTF-8, whatever the system's narrow encoding is.
fs::path path_from_utf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }
std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

struct FileState {
  FileFacilities facilities;
  std::mutex mutex;
  std::set<fs::path> saved;  // what this launch wrote: the only folders open_folder shows
  bool dialog_open = false;
};

}  // namespace

void register_file_commands(CommandTable& table, FileFacilities facilities) {
  auto state = std::make_shared<FileState>();
  state->facilities = std::move(facilities);

  table.add("save_text_file", [state](const Json& args, Reply reply, Host& host) {
    auto name = string_arg(args, "save_text_file", "suggestedName");
    if (!name) return reply.reject(name.error());
    auto content_arg = string_arg(args, "save_text_file", "content");
    if (!content_arg) return reply.reject(content_arg.error());
    auto checked = check_file_name(*name);
    if (!checked) return reply.reject(checked.error());
    if (content_arg->size() > max_saved_text_bytes) return reply.reject("保存文件失败：内容超过 256 MB");
    {
      std::lock_guard lock(state->mutex);
      if (state->dialog_open) return reply.reject("保存对话框已打开");
      state->dialog_open = true;
    }
    auto content = std::make_shared<std::string>(std::move(*content_arg));
    state->facilities.choose_save_path(save_dialog_title, *checked, [state, content, reply, &host](ChosenPath chosen) {
      {
        std::lock_guard lock(state->mutex);
        state->dialog_open = false;
      }
      if (!chosen) return reply.reject("保存文件失败：" + chosen.error());
      if (!*chosen) return reply.resolve(nullptr);
      fs::path target = **chosen;
      // Off the window's thread: a slow disk must not freeze the window.
      host.run_in_background([state, content, reply, target] {
        auto written = write_file_atomically(target, *content);
        if (!written) return reply.reject(written.error());
        {
          std::lock_guard lock(state->mutex);
          state->saved.insert(target);
        }
        reply.resolve(utf8_of(target));
      });
    });
  });

  table.add("open_folder", [state](const Json& args, Reply reply, Host&) {
    auto path = string_arg(args, "open_folder", "path");
    if (!path) return reply.reject(path.error());
    const fs::path file = path_from_utf8(*path);
    bool known;
    {
      std::lock_guard lock(state->mutex);
      known = state->saved.count(file) > 0;
    }
    if (!known) return reply.reject("只能打开本次导出的文件所在的文件夹");
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return reply.reject("打开文件夹失败：文件已不存在");
    auto shown = state->facilities.show_in_folder(file);
    if (!shown) return reply.reject(shown.error());
    reply.resolve(nullptr);
  });
}

}  // namespace vantory
