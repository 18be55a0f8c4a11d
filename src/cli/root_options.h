#pragma once
// The five options that declare semantic roots, shared by the learn and check option loops, and
// the normalization config built from them, the current directory, HOME and TMPDIR.
#include <cstddef>
#include <string>

#include "cli/cli.h"
#include "normalize/normalize.h"

namespace vantorquill::cli {

/// The root option values as given, lossy UTF-8 text, neither cleaned nor checked (a bad root
/// is reported later by `normalize::build_root_rules`): the normalization config before its
/// defaults are filled. --workspace, --home and --run-tmp: the last one wins; --tmp: each in
/// command-line order; --cache NAME=PATH: each NAME once.
using RootOptions = normalize::NormalizationConfig;

/// Offers `args[index]` to the root options. When it is exactly one of "--workspace", "--home",
/// "--tmp", "--run-tmp" or "--cache", its value (the next argument) is recorded in `options`,
/// `index` moves past the value and the result is true. Any other argument gives false and
/// leaves `index` unchanged. Errors: the `option_value` usage error for a missing value, and
/// "--cache expects NAME=PATH" or "duplicate cache name: {name}" without usage text.
[[nodiscard]] Result<bool, std::string> parse_root_option(Args args, std::size_t& index,
                                                          RootOptions& options);

/// Fills the defaults: home from HOME when not given (even when empty); workspace the current
/// directory unless given, or unless the home text equals the directory text byte for byte;
/// temp roots TMPDIR and "/tmp" (once) unless any --tmp was given. Fails only when the current
/// directory cannot be determined: "cannot determine current directory: {os error}".
[[nodiscard]] Result<normalize::NormalizationConfig, std::string> normalization_config(
    RootOptions config);

}  // namespace vantorquill::cli
