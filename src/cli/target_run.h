#pragma once
// What the commands that run a target share: the option loop that ends at "--" with the target
// command, the observation of that command, and the normalization of an observed run (roots,
// canonical surface, root executable).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baseline/baseline.h"
#include "cli/cli.h"
#include "cli/root_options.h"
#include "model/canonical.h"
#include "model/observation.h"
#include "observe/observe.h"
#include "support/function_ref.h"

namespace vantorquill::cli {

/// Where learn writes the baseline and check reads it unless told otherwise.
inline constexpr std::string_view DEFAULT_LOCKFILE = "vantorquill.lock.json";

struct TargetCommand {
  OsString program;
  std::vector<OsString> args;       // passed on unchanged
  observe::ObserveOptions options;  // from the options every target-running command accepts
};

/// Handles one command-specific option at `index` (advancing it past any value) and returns
/// true, or returns false when the argument is not one of its options.
using OptionHandler = support::FunctionRef<Result<bool, std::string>(std::size_t& index)>;

/// Walks `args` until "--"; everything after "--" is the target. The options of every
/// target-running command come first (`--certify-threads`, `--linger SECONDS` with a whole
/// number), the rest go to `own_option`. Errors: "unknown {command} option: {argument}",
/// "expected `--` before the target command", "missing target command after `--`" and
/// "invalid --linger value: {value} (expected whole seconds)", each with the usage text.
[[nodiscard]] Result<TargetCommand, std::string> parse_target_command(Args args,
                                                                      std::string_view command,
                                                                      OptionHandler own_option);

/// What `parse_options_and_target` found: the target after "--", if there was one, and the
/// options of every target-running command.
struct OptionsAndTarget {
  std::optional<TargetCommand> target;
  observe::ObserveOptions options;
  bool observe_options_given = false;
};

/// The walk of `parse_target_command` for a command that may also run without a target:
/// arguments that run out before "--" end it with no target instead of an error.
[[nodiscard]] Result<OptionsAndTarget, std::string> parse_options_and_target(
    Args args, std::string_view command, OptionHandler own_option);

/// Runs `target` under the observer with its options; the error as its display text.
[[nodiscard]] Result<model::Observation, std::string> observe_target(TargetCommand target);

/// The signal that interrupted an observation of this process (observe_target failed with
/// it), 0 when none did. The command then exits with 128 + that number.
[[nodiscard]] int interrupting_signal();

/// The normalized form of one observed run.
struct NormalizedRun {
  model::CanonicalSurface surface;
  model::CanonicalExecutable executable;  // of the first process_exec by sequence number
};

/// Roots from the options and environment, the canonical surface, and the root executable;
/// each failure as its message ("observer produced no confirmed root executable event").
[[nodiscard]] Result<NormalizedRun, std::string> normalize_run(
    const model::Observation& observation, RootOptions roots);

/// The lockfile payload of one normalized run, as learn stores it: the tool, the command (its
/// root executable, `argument_count` and `label`), platform and observer, and the surface.
[[nodiscard]] baseline::BaselinePayload baseline_payload(NormalizedRun run,
                                                         const model::Observation& observation,
                                                         std::uint32_t argument_count,
                                                         std::optional<std::string> label);

/// The identity records copied from the observation's backend metadata.
[[nodiscard]] baseline::PlatformIdentity platform_identity(const model::BackendMetadata& backend);
[[nodiscard]] baseline::ObserverIdentity observer_identity(const model::BackendMetadata& backend);

}  // namespace vantorquill::cli
