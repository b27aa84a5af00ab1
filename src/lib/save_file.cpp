#include "save_file.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "text.h"

namespace vantory {

namespace fs = std::filesystem;

namespace {

// Code points a suggested name may not hold, on either system: a name the page suggests is shown
// to the operator as the file's name, so nothing in it may make it read as another name or
// reach another folder. Inclusive ranges.
struct Refused {
  char32_t first, last;
};
constexpr Refused kRefused[] = {
    {0x00, 0x1F},      // C0 controls
    {'"', '"'},        // Windows: " * / : < > ? \ |
    {'*', '*'},
    {'/', '/'},
    {':', ':'},
    {'<', '<'},
    {'>', '>'},
    {'?', '?'},
    {'\\', '\\'},
    {'|', '|'},
    {0x7F, 0x9F},      // DEL, C1 controls
    {0x061C, 0x061C},  // Arabic letter mark
    {0x200B, 0x200F},  // zero-width characters, left-to-right and right-to-left marks
    {0x2028, 0x202E},  // line and paragraph separators, bidirectional embeddings and overrides
    {0x2044, 0x2044},  // fraction slash
    {0x2060, 0x2069},  // word joiner, invisible operators, bidirectional isolates
    {0x2215, 0x2216},  // division slash, set minus
    {0x2571, 0x2571},  // box drawing diagonal
    {0x29F8, 0x29F9},  // big solidus, big reverse solidus
    {0xFE68, 0xFE68},  // small reverse solidus
    {0xFEFF, 0xFEFF},  // zero-width no-break space
    {0xFF0F, 0xFF0F},  // fullwidth solidus
    {0xFF3C, 0xFF3C},  // fullwidth reverse solidus
    {0xFFF9, 0xFFFB},  // interlinear annotation controls
};

// Windows gives these names (with any extension, in any case) to devices.
constexpr std::string_view kReserved[] = {
    "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "COM0", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6",
    "COM7", "COM8", "COM9", "COM\xC2\xB9", "COM\xC2\xB2", "COM\xC2\xB3", "LPT0", "LPT1", "LPT2", "LPT3", "LPT4",
    "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "LPT\xC2\xB9", "LPT\xC2\xB2", "LPT\xC2\xB3",
};

char32_t decode(std::string_view s, std::size_t at, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[at + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

std::string code_point_name(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

bool reserved_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view r : kReserved) {
    if (r.size() != stem.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < r.size() && same; ++i)
      same = std::toupper(static_cast<unsigned char>(stem[i])) == static_cast<unsigned char>(r[i]);
    if (same) return true;
  }
  return false;
}

}  // namespace

Result<std::string> check_file_name(std::string_view name) {
  using R = Result<std::string>;
  // The reason, never the name: a refused name may be long or hold what a message should not show.
  auto bad = [](const std::string& why) { return R::fail("文件名无效：" + why); };
  if (name.empty()) return bad("文件名为空");
  if (name.size() > max_file_name_bytes) return bad("超过 " + std::to_string(max_file_name_bytes) + " 字节");
  if (name.front() == '.') return bad("不能以“.”开头");
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = utf8_sequence_length(name, i);
    if (n == 0) return bad("不是有效的 UTF-8 文本");
    char32_t c = decode(name, i, n);
    for (const auto& r : kRefused)
      if (c >= r.first && c <= r.last) return bad("含有不允许的字符 " + code_point_name(c));
    i += n;
  }
  if (name.back() == ' ' || name.back() == '.') return bad("不能以空格或“.”结尾");
  if (reserved_device_name(name)) return bad("是系统保留的设备名");
  return std::string(name);
}

#ifndef _WIN32
// Windows has its own (src/platform/windows/save_file.cpp): no mkstemp or rename over a file there.
Result<bool> write_file_atomically(const fs::path& target, std::string_view content) {
  using R = Result<bool>;
  auto failed = [](const std::string& cause) { return R::fail("保存文件失败：" + cause); };
  if (!target.is_absolute() || !target.has_filename()) return failed("路径无效：" + target.string());
  // Card keys are bearer secrets: a new file is the owner's alone, whatever the umask; a file
  // being replaced keeps the mode its owner gave it.
  mode_t mode = 0600;
  struct stat old {};
  if (stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  // A hidden temporary beside the target: the same file system, so the rename is atomic. Its name
  // does not grow with the target's, so that a name of the longest length still gets one.
  std::string tmpl = (target.parent_path() / ".vantory-save-XXXXXX").string();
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
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0) return abandon(errno);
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

constexpr const char* too_large = "保存文件失败：内容超过 256 MB";

struct FileState {
  FileFacilities facilities;
  std::mutex mutex;
  std::set<fs::path> saved;  // what this launch wrote: the only folders open_folder shows
  bool dialog_open = false;
  // Texts under construction by handle, and their bytes together (bounded as one budget).
  std::map<std::string, std::shared_ptr<std::string>, std::less<>> building;
  std::size_t building_bytes = 0;
  unsigned long long next_file = 0;

  // Takes the text of `handle` out of the table; null when there is none.
  std::shared_ptr<std::string> take(std::string_view handle) {
    auto it = building.find(handle);
    if (it == building.end()) return nullptr;
    auto text = std::move(it->second);
    building.erase(it);
    building_bytes -= text->size();
    return text;
  }
};

}  // namespace

void register_file_commands(CommandTable& table, FileFacilities facilities) {
  auto state = std::make_shared<FileState>();
  state->facilities = std::move(facilities);

  table.add("begin_text_file", [state](const Json&, Reply reply, Host&) {
    std::lock_guard lock(state->mutex);
    if (state->building.size() >= max_open_text_files) return reply.reject("保存文件失败：未保存的导出过多");
    std::string handle = "t" + std::to_string(++state->next_file);
    state->building.emplace(handle, std::make_shared<std::string>());
    reply.resolve(handle);
  });

  table.add("append_text_file", [state](const Json& args, Reply reply, Host&) {
    auto handle = string_arg(args, "append_text_file", "file");
    if (!handle) return reply.reject(handle.error());
    auto content = string_arg(args, "append_text_file", "content");
    if (!content) return reply.reject(content.error());
    std::lock_guard lock(state->mutex);
    auto it = state->building.find(*handle);
    if (it == state->building.end()) return reply.reject("保存文件失败：导出已结束");
    if (content->size() > max_saved_text_bytes - state->building_bytes) {
      // Nothing half-added: the export fails whole, and its text is given back at once.
      state->take(*handle);
      return reply.reject(too_large);
    }
    it->second->append(*content);
    state->building_bytes += content->size();
    reply.resolve(nullptr);
  });

  table.add("discard_text_file", [state](const Json& args, Reply reply, Host&) {
    auto handle = string_arg(args, "discard_text_file", "file");
    if (!handle) return reply.reject(handle.error());
    std::lock_guard lock(state->mutex);
    state->take(*handle);
    reply.resolve(nullptr);
  });

  table.add("save_text_file", [state](const Json& args, Reply reply, Host& host) {
    auto name = string_arg(args, "save_text_file", "suggestedName");
    if (!name) return reply.reject(name.error());
    const bool built = args.contains("file");
    auto source = string_arg(args, "save_text_file", built ? "file" : "content");
    if (!source) return reply.reject(source.error());
    auto checked = check_file_name(*name);
    if (!checked) return reply.reject(checked.error());
    if (!built && source->size() > max_saved_text_bytes) return reply.reject(too_large);
    std::shared_ptr<std::string> content;
    {
      std::lock_guard lock(state->mutex);
      if (state->dialog_open) return reply.reject("保存对话框已打开");
      if (built) {
        // Taken now: while the dialog is open no further part can be added to it.
        content = state->take(*source);
        if (!content) return reply.reject("保存文件失败：导出已结束");
      }
      state->dialog_open = true;
    }
    if (!built) content = std::make_shared<std::string>(std::move(*source));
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
