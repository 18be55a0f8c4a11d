#pragma once
// What learn and check share: the option loop that ends at "--" with the target command, and
// the normalization of an observed run (roots, canonical surface, root executable).
#include <functional>
#include <string_view>
#include <vector>

#include "baseline/baseline.h"
#include "cli/cli.h"
#include "cli/root_options.h"
#include "model/canonical.h"
#include "model/observation.h"

namespace vantorquill::cli {

struct TargetCommand {
  OsString program;
  std::vector<OsString> args;  // passed on unchanged
};

/// Handles one command-specific option at `index` (advancing it past any value) and returns
/// true, or returns false when the argument is not one of its options.
using OptionHandler = std::function<Result<bool, std::string>(std::size_t& index)>;

/// Walks `args`: the root options, then `own_option`, until "--"; everything after "--" is the
/// target. Errors: "unknown {command} option: {argument}", "expected `--` before the target
/// command" and "missing target command after `--`", each with the usage text.
[[nodiscard]] Result<TargetCommand, std::string> parse_target_command(
    Args args, std::string_view command, RootOptions& roots, const OptionHandler& own_option);

/// The normalized form of one observed run.
struct NormalizedRun {
  model::CanonicalSurface surface;
  model::CanonicalExecutable executable;  // of the first process_exec by sequence number
};

/// Roots from the options and environment, the canonical surface, and the root executable;
/// each failure as its message ("observer produced no confirmed root executable event").
[[nodiscard]] Result<NormalizedRun, std::string> normalize_run(const model::Observation& observation,
                                                               RootOptions roots);

/// The identity records copied from the observation's backend metadata.
[[nodiscard]] baseline::PlatformIdentity platform_identity(const model::BackendMetadata& backend);
[[nodiscard]] baseline::ObserverIdentity observer_identity(const model::BackendMetadata& backend);

}  // namespace vantorquill::cli
