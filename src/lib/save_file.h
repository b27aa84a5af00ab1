// save_text_file and open_folder: a text from the page written to a file the operator chose in
// the desktop's save dialog, and that file shown in the file manager. The page never names a
// path: it suggests a bare file name, and open_folder accepts only a file this launch saved.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"

namespace vantory {

// The dialog's title: both exports the console offers are of card keys.
inline constexpr const char* save_dialog_title = "导出卡密";
// A generous bound on one saved text (100 000 cards as CSV take about 15 MiB).
inline constexpr std::size_t max_saved_text_bytes = 256u * 1024 * 1024;

using ChosenPath = Result<std::optional<std::filesystem::path>>;  // nullopt: the operator cancelled

// What the platform gives the two commands; each is called on the main thread.
struct FileFacilities {
  // Shows the save dialog titled `title` suggesting `name`, then calls `done` once, on the main
  // thread, with the chosen absolute path or nullopt.
  std::function<void(const std::string& title, const std::string& name, std::function<void(ChosenPath)> done)>
      choose_save_path;
  // Shows `file` (an existing file) in the desktop's file manager.
  std::function<Result<bool>(const std::filesystem::path& file)> show_in_folder;
};

inline constexpr std::size_t max_file_name_bytes = 255;

// The one rule, on both systems, for the name the page suggests: `name` when it is valid UTF-8 of
// at most 255 bytes that names a plain file on Linux and on Windows and reads as what it is (no
// leading ".", no trailing "." or space, none of the code points of the table in save_file.cpp:
// controls, path and Windows-reserved characters, look-alike slashes, bidirectional and invisible
// format characters; not a device name such as CON or COM1); otherwise "文件名无效：{reason}",
// which never repeats the name.
Result<std::string> check_file_name(std::string_view name);

// Writes `content` to `target` through a temporary file in the same folder that is renamed over
// it at the end, so that a failure leaves neither half a file nor a changed old one. A new file
// is made 0600 (on Windows it takes the folder's inherited ACL); a replaced file keeps its mode.
// Fails with "保存文件失败：{cause}".
Result<bool> write_file_atomically(const std::filesystem::path& target, std::string_view content);

// Texts being built part by part (a large export arrives in parts smaller than a bridge message)
// share one bound: all of them together at most max_saved_text_bytes, at most this many at once.
inline constexpr std::size_t max_open_text_files = 4;

// begin_text_file {} → a handle (text) for a file built in the shell's memory;
// append_text_file {file, content} → null, the content added at the end;
// discard_text_file {file} → null, the text dropped (an unknown handle is no error);
// save_text_file {suggestedName, content} or {suggestedName, file} → the saved path, or null when
// cancelled; a file handle is used up once save_text_file accepts it (saved, cancelled or failed);
// open_folder {path} → null.
void register_file_commands(CommandTable& table, FileFacilities facilities);

}  // namespace vantory
