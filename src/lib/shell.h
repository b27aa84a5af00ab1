// The shell's fixed configuration, its command line, the app origin and link rules, and the
// platform commands (open_url, protect_text, unprotect_text, set_window_theme) in terms of
// facilities the platform layer supplies. No GTK header: all of it is tested without a window.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

namespace vantory {

struct Identity {
  static constexpr const char* product_name = VANTORY_PRODUCT_NAME;  // "Vantory Desktop"
  static constexpr const char* version = VANTORY_VERSION;            // "5.2.3"
  static constexpr const char* app_id = VANTORY_APP_ID;              // "com.vantory.desktop"
};

struct WindowConfig {
  static constexpr const char* label = "main";
  static constexpr const char* title = "Vantory 卡密管理";
  static constexpr int width = 1200, height = 800;
  static constexpr int min_width = 900, min_height = 600;
#ifdef _WIN32
  // WebView2 serves the embedded files from a virtual host name of its own.
  static constexpr const char* app_origin = "https://vantory.localhost";
  static constexpr const char* start_page = "https://vantory.localhost/index.html";
#else
  static constexpr const char* app_origin = "vantory://localhost";
  static constexpr const char* start_page = "vantory://localhost/index.html";
#endif
};

// The command line: vantory-desktop [--server-url URL] [--trust-cert FILE] [--screenshot FILE]
// [--automation]; "--opt=value" is accepted too.
struct Options {
  std::optional<std::string> server_url;
  std::optional<std::filesystem::path> trust_cert;
  std::optional<std::filesystem::path> screenshot;
  bool automation = false;
};
// Fails with the message printed before exit 101 (unknown option, missing value, empty value).
Result<Options> parse_options(const std::vector<std::string>& args);

// The environment variables that stand in for the save dialog (VANTORY_SAVE_FILE_PATH) and the
// desktop's default handler (VANTORY_OPEN_URL_HANDLER) in tests: honoured only with --automation.
inline constexpr const char* test_hook_variables[] = {"VANTORY_SAVE_FILE_PATH", "VANTORY_OPEN_URL_HANDLER"};
// Removes those variables from the process's environment unless `options.automation`; called at
// start, before any thread exists, so that no child (an installer) inherits them either.
void forget_test_hooks_unless_automated(const Options& options);

// $XDG_DATA_HOME/com.vantory.desktop, else $HOME/.local/share/com.vantory.desktop; empty when
// neither variable gives an absolute path. `getenv` is injected for the tests.
std::filesystem::path user_data_dir(const std::function<const char*(const char*)>& getenv);

// True when `uri` is a page of the app origin (vantory://localhost; https://vantory.localhost on
// Windows), scheme and host compared exactly: no port, no user info, no longer host.
bool is_app_origin(std::string_view uri);

// The open-URL rule: what "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+" (case-sensitive,
// ECMAScript, \w ASCII) finds, decided in one pass over the first few characters, whatever the
// length of `target`.
bool open_url_allowed(std::string_view target);

// The web view's languages (BCP-47, best first) from the process's POSIX locale names as
// g_get_language_names() lists them ("zh_CN.UTF-8", "zh_CN", "zh", "C"): codeset and modifier
// dropped, duplicates and names that are no language left out. The console is written for zh-CN
// operators, so a process with no real language (only "C"/"POSIX") gets {"zh-CN"}.
std::vector<std::string> preferred_languages(const std::vector<std::string>& locale_names);

// The bridge script (or the Linux relay) with its per-launch configuration put in: `key` (random,
// held only by the injected closure), the optional server URL written into the console's
// settings, the message bound, and the optional `channel`, the private event type through which
// the page's bridge reaches the relay in its own script world (Linux).
std::string bridge_script(std::string_view script_template, std::string_view key,
                          const std::optional<std::string>& server_url,
                          const std::optional<std::string>& channel = std::nullopt);

// The longest bridge message the shell takes, in UTF-16 code units (a page string's length, as
// both web views hand it over): room for save_text_file's largest content (256 MB) with its
// JSON escapes. Checked in the page before a message is posted and by each platform before it
// copies a message out of the web view; a longer one is refused with `bridge_message_too_large`.
inline constexpr std::size_t max_bridge_message_length = 272u * 1024 * 1024;
inline constexpr const char* bridge_message_too_large = "调用被拒绝：消息超过 272 MB";
// A message that is not valid text (a lone UTF-16 surrogate cannot become UTF-8).
inline constexpr const char* bridge_message_not_text = "调用被拒绝：消息不是有效的文本";

// One message from the page's bridge channel (text as posted): answered exactly once through
// `answer`, with `bridge_message_not_text` when it is not UTF-8, with "拒绝访问：该页面无权调用"
// unless it is a JSON object carrying the launch's `key` and a string `cmd`; otherwise
// dispatched through `table` with its `args` ({} when absent).
inline constexpr const char* bridge_refusal = "拒绝访问：该页面无权调用";
void dispatch_bridge_message(std::string_view text, std::string_view key, const CommandTable& table, Host& host,
                             Reply::Sink answer);

// The JSON text the page's invoke() reads: {"ok":true,"value":…} or {"ok":false,"error":"…"};
// text that is not UTF-8 is replaced, never thrown on.
std::string reply_envelope(const Outcome& outcome);

// A fresh random key for one launch (hex).
std::string random_key();

// What the platform layer gives the platform commands; each runs on the main thread.
struct Facilities {
  // Hands `url` (already checked against the rule) to the desktop's default handler.
  std::function<Result<bool>(const std::string& url)> open_with_default_handler;
  std::function<void(bool dark)> set_dark_theme;
  std::function<Result<std::string>(const std::string&)> protect;
  std::function<Result<std::string>(const std::string&)> unprotect;
};

// get_app_version, open_url, protect_text, unprotect_text, set_window_theme.
void register_shell_commands(CommandTable& table, Facilities facilities);

}  // namespace vantory
