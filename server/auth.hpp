// Password storage: PBKDF2-HMAC-SHA256 with a per-password random salt.
#pragma once
#include <string>

namespace vs {
std::string hash_password(const std::string& password);
bool verify_password(const std::string& password, const std::string& stored);
}  // namespace vs
