// The seams to the operating system. Linux: GTK 3 + WebKitGTK 4.1 (src/platform/linux/);
// Windows: Win32 + WebView2 (src/platform/windows/). Everything above this header is
// platform-free.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "save_file.h"
#include "shell.h"

namespace vantory::platform {

struct AppConfig {
  Options options;
  std::filesystem::path data_dir;  // per-user data folder (web view storage lives below it)
  std::string bridge_script;       // the bridge with its per-launch configuration put in
  std::string relay_script;        // Linux: the relay in the handler's own script world
  std::string bridge_key;          // the key every bridge message must carry
};

// Starts the toolkit; false with the cause when there is no display. Must run before
// anything else here.
Result<bool> init_toolkit(int& argc, char**& argv);

// Creates the window `main`, serves the console, dispatches `commands`, and runs the event loop
// until the window closes (0) or a command requests exit (its code). A failure to create the
// window or web view is returned as an error (the caller exits 101).
Result<int> run_app(const AppConfig& config, const CommandTable& commands);

// Tells the operator that start-up failed when standard error leads nowhere (Windows: a program
// started from Explorer) — a message box titled as the window; nothing on Linux. The caller has
// written the cause to standard error and exits 101.
void report_startup_failure(const std::string& cause);

// Hands `url` to the desktop's default handler (xdg-open, or the program named by the
// environment variable VANTORY_OPEN_URL_HANDLER), detached.
Result<bool> open_with_default_handler(const std::string& url);

// The save dialog of the desktop on the window `main` (or the file VANTORY_SAVE_FILE_PATH names,
// for tests); `done` is called once, on the main thread.
void choose_save_path(const std::string& title, const std::string& name, std::function<void(ChosenPath)> done);

// Shows `file` in the desktop's file manager (its folder through the default handler when the
// desktop has no file manager service).
Result<bool> show_in_folder(const std::filesystem::path& file);

// Follows the GTK dark preference for the window (Windows: the title bar's dark mode).
void set_dark_theme(bool dark);

#ifdef _WIN32
// The per-user data folder: the known folder LocalAppData + com.vantory.desktop; empty when
// the system cannot give LocalAppData.
std::filesystem::path user_data_folder();
// The command line as UTF-8 (argv[0] left out), whatever the ANSI code page is.
std::vector<std::string> arguments();
// DPAPI token protection (protect_text / unprotect_text).
Result<std::string> protect_text(const std::string& clear);
Result<std::string> unprotect_text(const std::string& text);
#endif

}  // namespace vantory::platform
