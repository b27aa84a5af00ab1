// Password storage: PBKDF2-HMAC-SHA256 with a per-password random salt.
#pragma once
#include <string>

namespace vs {
// The iteration count of new hashes: 600 000 unless --password-iterations lowered it (the test
// suites, which sign in thousands of times). Set once at start, before any thread runs.
inline constexpr int kPasswordIterations = 600000;
inline constexpr int kMinPasswordIterations = 1000;
void set_password_iterations(int iterations);
std::string hash_password(const std::string& password);
bool verify_password(const std::string& password, const std::string& stored);
// True when `stored` was made with fewer iterations than new hashes get: re-hashed at the next
// successful sign-in.
bool password_hash_outdated(const std::string& stored);
}  // namespace vs
