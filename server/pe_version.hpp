// Version detection for uploaded installers: the fixed file version of a
// Windows program's version resource, or else a dotted number in the file name.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vs {
// "major.minor.build" (".revision" added when not 0) from VS_FIXEDFILEINFO, or
// nullopt when the data is no PE file or carries no version resource.
std::optional<std::string> pe_file_version(std::string_view file);
// The first dotted number of two to four parts in a file name ("setup_5.3.0.exe" → "5.3.0").
std::optional<std::string> version_from_file_name(const std::string& name);
}  // namespace vs
