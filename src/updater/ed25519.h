// Ed25519 verification of our own (RFC 8032), for the Windows program: see ed25519.cpp.
#pragma once

#include <span>

#include "signature.h"

namespace vantory::updater {

// True when `signature` is `key`'s valid Ed25519 signature of `message` (cofactorless check, S
// below the group order, as OpenSSL judges it).
bool ed25519_verify_rfc8032(const PublicKey& key, std::span<const unsigned char> message, const Signature& signature);

}  // namespace vantory::updater
