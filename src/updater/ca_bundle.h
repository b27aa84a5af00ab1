// The public root certificates the updater trusts, embedded at build time (PEM).
#pragma once
#include <string_view>

namespace vantory::updater {
std::string_view builtin_root_certificates();
}
