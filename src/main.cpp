// vantory-desktop: start-up in a fixed order, then the window until it closes.
// Exit codes: 0 when the window closes (or a command asks for it), 101 when start-up fails
// (the cause on standard error).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "platform.h"
#include "protect.h"
#include "instance_lock.h"
#include "save_file.h"
#include "shell.h"
#ifdef VANTORY_HAVE_UPDATER
#include "updater_hooks.h"
#endif

extern const char vantory_bridge_js[];
extern const char vantory_bridge_relay_js[];

namespace {

[[noreturn]] void leave(int code) {
  std::fflush(nullptr);
  // Worker threads (a running download) are not waited for: closing the window ends everything.
  std::_Exit(code);
}

[[noreturn]] void fail(const std::string& cause) {
  std::fprintf(stderr, "vantory-desktop: start-up failed: %s\n", cause.c_str());
  std::fflush(stderr);
  vantory::platform::report_startup_failure(cause);
  leave(101);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantory;
  // For the installer and for scripts: which version this file is, without a display.
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("%s\n", version_line(Identity::version).c_str());
    leave(0);
  }
  try {
#ifdef _WIN32
    auto options = parse_options(platform::arguments());
    if (!options) fail(options.error());
    const auto data_dir = platform::user_data_folder();
    if (data_dir.empty()) fail("cannot determine the per-user data folder (the LocalAppData known folder)");
    // The tests' stand-ins for the save dialog and the default browser have no place in an
    // operator's run.
    forget_test_hooks_unless_automated(*options);
#else
    auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) fail(options.error());
    const auto data_dir = user_data_dir([](const char* name) { return std::getenv(name); });
    if (data_dir.empty()) fail("cannot determine the per-user data folder (set XDG_DATA_HOME or HOME)");
    // Held until the process ends: an update's installer waits for it before replacing the program.
    static InstanceLock running(data_dir);
    // The tests' stand-ins for the save dialog and the default browser: a silent write and a
    // program run on the page's behalf have no place in an operator's run.
    forget_test_hooks_unless_automated(*options);
#endif

    // 1–2: the open-URL facility with the link rule (carried by the bridge script), then the
    // command table. The protection key is read when first needed, not at every start.
    CommandTable commands;
    Facilities facilities;
    facilities.open_with_default_handler = platform::open_with_default_handler;
    facilities.set_dark_theme = platform::set_dark_theme;
#ifdef _WIN32
    facilities.protect = platform::protect_text;
    facilities.unprotect = platform::unprotect_text;
#else
    auto protector = std::make_shared<LazyProtector>(data_dir);
    facilities.protect = [protector](const std::string& text) { return protector->protect(text); };
    facilities.unprotect = [protector](const std::string& text) { return protector->unprotect(text); };
#endif
    register_shell_commands(commands, std::move(facilities));
    register_file_commands(commands, {platform::choose_save_path, platform::show_in_folder});
#ifdef VANTORY_HAVE_UPDATER
    UpdaterConfig updater{data_dir, options->trust_cert, Identity::version};
    register_updater_commands(commands, updater);
#endif

    // 3: the configuration (identity, window and asset table are compiled in).
    platform::AppConfig config;
    config.options = *options;
    config.data_dir = data_dir;
    config.bridge_key = random_key();
#ifdef _WIN32
    config.bridge_script = bridge_script(vantory_bridge_js, config.bridge_key, options->server_url);
#else
    // The event type between the page's bridge and the relay is a secret of its own: a page
    // script that does not know it can neither listen to a call nor send one to the relay.
    const std::string channel = "vantory-" + random_key();
    config.bridge_script = bridge_script(vantory_bridge_js, config.bridge_key, options->server_url, channel);
    config.relay_script = bridge_script(vantory_bridge_relay_js, "", std::nullopt, channel);  // needs no key
#endif

    // 4–5: the toolkit, the window and its event loop.
    if (auto ok = platform::init_toolkit(argc, argv); !ok) fail(ok.error());
    auto code = platform::run_app(config, commands);
    if (!code) fail(code.error());
    leave(*code);
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown error");
  }
}
