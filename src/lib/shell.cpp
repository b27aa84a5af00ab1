/*
 * Implements the shell's platform-independent parts: parsing the command line, clearing the
 * test-hook variables, choosing the data folder and the web view's languages, checking origins and
 * links, and linking page messages to the command table. A page message goes through
 * dispatch_bridge_message, which checks UTF-8, the JSON shape and the per-launch key from
 * random_key before it hands cmd and args to the table. reply_envelope turns the outcome into the
 * JSON the page reads. bridge_script writes that same key and the message bounds into the injected
 * script. register_shell_commands binds the commands to one Facilities value that the closures
 * using it share through a shared_ptr.
 */
#include "shell.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/rand.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <stdexcept>

#include "text.h"

namespace vantory {

Result<Options> parse_options(const std::vector<std::string>& args) {
  using R = Result<Options>;
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "--automation") {
      if (value) return R::fail("--automation takes no value");
      o.automation = true;
      continue;
    }
    if (name != "--server-url" && name != "--trust-cert" && name != "--screenshot")
      return R::fail("unknown option: " + args[i] +
                     " (usage: vantory-desktop [--server-url URL] [--trust-cert FILE] [--screenshot FILE] [--automation])");
    // Without "=value", the next argument is taken as the value even when it starts with "--". So
    // "--trust-cert --automation" sets trust_cert to "--automation".
    if (!value) {
      if (i + 1 >= args.size()) return R::fail(name + " needs a value");
      value = args[++i];
    }
    // Both "--server-url=" and "--server-url ''" reach here with an empty value and fail. When an
    // option is repeated, the later value overwrites the earlier one.
    if (value->empty()) return R::fail(name + " needs a non-empty value");
    if (name == "--server-url") o.server_url = *value;
    else if (name == "--trust-cert") o.trust_cert = path_from_utf8(*value);
    else o.screenshot = path_from_utf8(*value);
  }
  return o;
}

void forget_test_hooks_unless_automated(const Options& options) {
  if (options.automation) return;
  for (const char* name : test_hook_variables) {
#ifdef _WIN32
    SetEnvironmentVariableA(name, nullptr);
#else
    unsetenv(name);
#endif
  }
}

std::filesystem::path user_data_dir(const std::function<const char*(const char*)>& getenv) {
  // An unset, empty or relative value is ignored. So XDG_DATA_HOME=data falls through to HOME.
  auto absolute = [](const char* v) { return v && *v == '/'; };
  if (const char* xdg = getenv("XDG_DATA_HOME"); absolute(xdg))
    return std::filesystem::path(xdg) / Identity::app_id;
  if (const char* home = getenv("HOME"); absolute(home))
    return std::filesystem::path(home) / ".local" / "share" / Identity::app_id;
  return {};
}

bool is_app_origin(std::string_view uri) {
  constexpr std::string_view origin = WindowConfig::app_origin;
  if (uri.substr(0, origin.size()) != origin) return false;
  auto rest = uri.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

bool open_url_allowed(std::string_view target) {
  // The rule "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+" read off by hand: a backtracking
  // regex engine recurses once per character and a long address ran the main thread out of
  // stack. \w+ followed by .+ holds exactly when a word character follows the scheme and the
  // character after it exists and is not a line break ('.' stops at \n and \r); a longer run of
  // word characters needs nothing more, since its second character already satisfies '.'.
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (!target.starts_with(scheme)) continue;
    auto rest = target.substr(scheme.size());
    return rest.size() >= 2 && word(rest[0]) && rest[1] != '\n' && rest[1] != '\r';
  }
  return false;
}

std::vector<std::string> preferred_languages(const std::vector<std::string>& locale_names) {
  auto alpha = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c); });
  };
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  std::vector<std::string> out;
  for (const auto& name : locale_names) {
    std::string_view n = name;
    // Removes the codeset and modifier: "zh_CN.UTF-8" becomes "zh_CN", and "sr_RS@latin" becomes
    // "sr_RS".
    n = n.substr(0, n.find_first_of(".@"));
    auto sep = n.find('_');
    std::string_view lang = n.substr(0, sep), region = sep == std::string_view::npos ? "" : n.substr(sep + 1);
    // "C" and "POSIX" have no letters to spare for a 2-3 letter language subtag; both fail here.
    if (lang.size() < 2 || lang.size() > 3 || !alpha(lang)) continue;
    // A region must be two letters or three digits. For example, "es_419" gives "es-419", while
    // "en_USA" is skipped.
    if (!region.empty() && !((region.size() == 2 && alpha(region)) || (region.size() == 3 && digits(region)))) continue;
    std::string tag;
    for (char c : lang) tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!region.empty()) {
      tag += '-';
      for (char c : region) tag += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // "zh_CN.UTF-8" and "zh_CN" both give "zh-CN". It is kept once, at the position where it first
    // appeared, so the best-first order is preserved.
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  }
  if (out.empty()) out.push_back("zh-CN");
  return out;
}

std::string bridge_script(std::string_view script_template, std::string_view key,
                          const std::optional<std::string>& server_url, const std::optional<std::string>& channel) {
  constexpr std::string_view slot = "__VANTORY_BRIDGE_CONFIG__";
  Json config = {{"key", key},
                 {"serverUrl", server_url ? Json(*server_url) : Json(nullptr)},
                 {"channel", channel ? Json(*channel) : Json(nullptr)},
                 {"maxMessageLength", max_bridge_message_length},
                 {"tooLarge", bridge_message_too_large},
                 {"notText", bridge_message_not_text}};
  std::string out(script_template);
  auto at = out.find(slot);
  // Only the first occurrence of the slot is replaced.
  if (at == std::string::npos) throw std::runtime_error("the bridge script has no configuration slot");
  // JSON is a JS expression; U+2028/2029 are escaped by dump() with ensure_ascii.
  out.replace(at, slot.size(), config.dump(-1, ' ', true));
  return out;
}

void dispatch_bridge_message(std::string_view text, std::string_view key, const CommandTable& table, Host& host,
                             Reply::Sink answer) {
  if (!valid_utf8(text)) return answer(Outcome::failure(bridge_message_not_text));
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is not an
  // object. It therefore falls through to the refusal below.
  Json message = Json::parse(text, nullptr, false);
  const Json* k = message.is_object() && message.contains("key") ? &message["key"] : nullptr;
  const Json* cmd = message.is_object() && message.contains("cmd") ? &message["cmd"] : nullptr;
  // Every failed check gets the same refusal, so the answer does not say which part was wrong. A
  // message with the wrong key never reaches the table.
  if (!k || !k->is_string() || k->get_ref<const std::string&>() != key || !cmd || !cmd->is_string()) {
    answer(Outcome::failure(bridge_refusal));
    return;
  }
  std::string name = cmd->get<std::string>();
  Reply reply(name, std::move(answer));
  // args is passed on as given, even when it is not an object. Checking the argument types is left
  // to each command.
  table.dispatch(name, message.contains("args") ? message["args"] : Json::object(), reply, host);
}

std::string reply_envelope(const Outcome& outcome) {
  Json envelope = outcome.ok ? Json{{"ok", true}, {"value", outcome.value}} : Json{{"ok", false}, {"error", outcome.error}};
  // With the replace handler, invalid UTF-8 inside a value or error becomes U+FFFD instead of
  // throwing while the reply is being written.
  return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string random_key() {
  // The key is 24 random bytes. If no random source is available, the call throws instead of
  // returning a weaker key.
  unsigned char bytes[24];
#ifdef _WIN32
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    throw std::runtime_error("no random source");
#else
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source");
#endif
  return hex_lower(bytes);
}

void register_shell_commands(CommandTable& table, Facilities f) {
  // One heap copy of the facilities is kept alive by each closure that captures it, for as long as
  // the table keeps that closure.
  auto shared = std::make_shared<Facilities>(std::move(f));

  table.add("get_app_version", [](const Json&, Reply reply, Host&) { reply.resolve(Identity::version); });

  table.add("open_url", [shared](const Json& args, Reply reply, Host&) {
    auto url = string_arg(args, "open_url", "url");
    if (!url) return reply.reject(url.error());
    if (!open_url_allowed(*url)) return reply.reject("不允许打开该链接：" + *url);
    auto opened = shared->open_with_default_handler(*url);
    if (!opened) return reply.reject(opened.error());
    reply.resolve(nullptr);
  });

  // Registers a command that reads "text", passes it to the Facilities member picked by the member
  // pointer fn, and resolves with the result. name points at a string literal, which exists for
  // the whole run.
  auto text_command = [&table](const char* name, std::function<Result<std::string>(const std::string&)> Facilities::*fn,
                               std::shared_ptr<Facilities> fs) {
    table.add(name, [name, fn, fs](const Json& args, Reply reply, Host&) {
      auto text = string_arg(args, name, "text");
      if (!text) return reply.reject(text.error());
      auto out = ((*fs).*fn)(*text);
      if (!out) return reply.reject(out.error());
      reply.resolve(*out);
    });
  };
  text_command("protect_text", &Facilities::protect, shared);
  text_command("unprotect_text", &Facilities::unprotect, shared);

  table.add("set_window_theme", [shared](const Json& args, Reply reply, Host&) {
    auto theme = string_arg(args, "set_window_theme", "theme");
    if (!theme) return reply.reject(theme.error());
    // Only the exact lowercase strings are accepted; "Dark" is refused.
    if (*theme != "dark" && *theme != "light")
      return reply.reject("命令 set_window_theme 的参数 theme 应为 \"dark\" 或 \"light\"");
    shared->set_dark_theme(*theme == "dark");
    reply.resolve(nullptr);
  });
}

}  // namespace vantory
