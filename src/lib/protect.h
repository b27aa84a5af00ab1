// Per-user data protection on Linux: AES-256-GCM under a key derived with HKDF-SHA-256 from a
// random per-user secret (a 0600 file in the per-user data folder) and the machine id. Only the
// same user (who can read the secret) on the same machine (same id) can read a text back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"

namespace vantory {

// Every protected text starts with this marker; a text without it was written in the clear.
inline constexpr std::string_view protected_marker = "vantory-protected:v1:";

inline bool is_protected_text(std::string_view text) {
  return text.substr(0, protected_marker.size()) == protected_marker;
}

class Protector {
 public:
  // `secret`: the per-user random secret; `machine_id`: the machine's id text.
  Protector(std::string secret, std::string machine_id);

  // "vantory-protected:v1:" + base64(nonce ‖ ciphertext ‖ tag).
  Result<std::string> protect(std::string_view clear) const;
  // Fails with "文本未受保护" for a text without the marker and with
  // "无法解除保护：该数据属于其他用户或其他设备" when it does not open under this key.
  Result<std::string> unprotect(std::string_view text) const;

 private:
  unsigned char key_[32];
};

// Reads the secret file `dir`/protect.key and the machine id from `machine_id_file`, and builds
// the Protector. A new secret (32 random bytes, mode 0600, written to a temporary file and
// renamed into place, so that no interrupted start leaves it empty) replaces a file that is
// absent, not a regular file of ours, not of the secret's size (nothing can have been protected
// under it), or readable or writable by others (what was protected under it then no longer
// opens: the operator signs in once).
Result<Protector> load_protector(const std::filesystem::path& dir,
                                 const std::filesystem::path& machine_id_file = "/etc/machine-id");

// The Protector of one launch, loaded at its first use; a failed load is tried again at the next
// call, never remembered. For the main thread (not synchronised).
class LazyProtector {
 public:
  explicit LazyProtector(std::filesystem::path dir, std::filesystem::path machine_id_file = "/etc/machine-id")
      : dir_(std::move(dir)), machine_id_file_(std::move(machine_id_file)) {}
  Result<std::string> protect(std::string_view clear);
  Result<std::string> unprotect(std::string_view text);

 private:
  Result<const Protector*> get();
  std::filesystem::path dir_, machine_id_file_;
  std::optional<Protector> loaded_;
};

}  // namespace vantory
