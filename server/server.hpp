// Start-up pieces used by main(): the certificate and the HTTPS listener.
#pragma once
#include <filesystem>

#include "core.hpp"

namespace vs {
// Creates DIR/cert.pem and DIR/key.pem (self-signed, for 127.0.0.1 and localhost)
// unless both already exist.
void ensure_certificate(const std::filesystem::path& cert, const std::filesystem::path& key);

// Binds 127.0.0.1:opts.port, writes the ready file, prints the banner, serves
// until SIGINT/SIGTERM. Returns the process exit code.
int run_server(App& app, const std::filesystem::path& cert, const std::filesystem::path& key);
}  // namespace vs
