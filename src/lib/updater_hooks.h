// The seam between the shell and the updater (src/updater). The shell's main calls
// register_updater_commands once, before the window exists, when the target vantory_updater is
// part of the build (src/updater/CMakeLists.txt defines it and links vantory_core PUBLIC).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

namespace vantory {

struct UpdaterConfig {
  // The per-user data folder ($XDG_DATA_HOME/com.vantory.desktop or ~/.local/share/...);
  // empty when it cannot be determined: the updates folder is then <temp>/VantoryDesktop/updates.
  std::filesystem::path app_data_dir;
  // PEM file given with --trust-cert: trusted in addition to the built-in roots, for loopback
  // hosts (127.0.0.1, localhost, ::1) only. Empty when not given.
  std::optional<std::filesystem::path> trust_cert_pem;
  std::string version;  // "5.2.3"
  // The public keys installers must be signed with; unset: the ones built into the program.
  // Tests set their own.
  std::optional<std::vector<std::array<unsigned char, 32>>> update_keys;
  // Installed by the system's package manager (the .deb), which alone may replace it; unset:
  // judged from where the program's own file lies. Tests set it.
  std::optional<bool> package_managed;
};

// The --version line, "vantory-desktop 5.2.3", with " (unsigned updates)" after it when there is
// no publisher's key (a development build starts any installer it downloaded): scripts/package
// and the end-to-end support tell the two builds apart by that text. `keys` unset: the ones
// built into the program.
std::string version_line(std::string_view version,
                         const std::optional<std::vector<std::array<unsigned char, 32>>>& keys = std::nullopt);

// Adds download_update and install_update to `table`. `config` outlives the table.
void register_updater_commands(CommandTable& table, const UpdaterConfig& config);

}  // namespace vantory
