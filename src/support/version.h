#pragma once
// The program's name and version, as the help text, the lockfile's tool identity and the
// observer's backend descriptor carry them.
#include <string_view>

namespace vantorquill::support {

inline constexpr std::string_view PROGRAM_NAME = "vantorquill";
inline constexpr std::string_view VERSION = "0.1.0-alpha.5";

}  // namespace vantorquill::support
