// learn: observes the target once, refuses unless it ended cleanly, normalizes the observation
// against the declared roots and publishes the digested baseline lockfile.
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "baseline/baseline.h"
#include "cli/cli.h"
#include "cli/files.h"
#include "cli/target_run.h"

namespace vantorquill::cli {
namespace {

struct LearnOptions {
  OsString output = OsString(DEFAULT_LOCKFILE);
  bool overwrite = false;
  std::optional<std::string> label;
  RootOptions roots;
  TargetCommand target;
};

Result<LearnOptions, std::string> parse_learn(Args args) {
  LearnOptions options;
  // Called by parse_target_command for learn's own options: true means the option was taken and i
  // moved past it, false that the word is not learn's, and an error ends parsing.
  const auto own_option = [&](std::size_t& i) -> Result<bool, std::string> {
    if (auto root = parse_root_option(args, i, options.roots); !root || *root) return root;
    const std::string arg = path_string(args[i]);
    if (arg == "--overwrite") {
      options.overwrite = true;
      i += 1;
      return true;
    }
    if (arg != "--output" && arg != "--label") return false;
    auto value = option_value(args, i, arg);
    if (!value) return unexpected(std::move(value.error()));
    // The output path keeps its raw bytes because it is opened as given, while the label is text
    // for the lockfile and is made valid UTF-8 first.
    if (arg == "--output")
      options.output = OsString(*value);
    else
      options.label = path_string(*value);
    i += 2;
    return true;
  };
  auto target = parse_target_command(args, "learn", own_option);
  if (!target) return unexpected(std::move(target.error()));
  options.target = std::move(*target);
  return options;
}

}  // namespace

// The lockfile is written only after the target ended with 0, the run was normalized and the lock
// was built, so a failure in one of these steps leaves an existing lockfile as it was.
CommandResult run_learn(Args args) {
  auto parsed = parse_learn(args);
  if (!parsed) return unexpected(std::move(parsed.error()));
  LearnOptions& options = *parsed;

  // Taken before the target is moved into observe_target; the count is needed again for the
  // payload.
  const std::size_t argument_count = options.target.args.size();
  auto observation = observe_target(std::move(options.target));
  if (!observation) return unexpected(std::move(observation.error()));

  // The gate comes before the roots: a failed run is reported as such even when the root
  // declarations are bad as well.
  const model::CommandOutcome& outcome = observation->outcome;
  // An empty exit_code compares unequal to 0, so a target without one is refused too. With no exit
  // code and signal 9 the message reads "(exit_code=None, signal=Some(9))".
  if (outcome.exit_code != 0 || outcome.signal)
    return unexpected("target command did not complete successfully (exit_code=" +
                      optional_number_text(outcome.exit_code) + ", signal=" +
                      optional_number_text(outcome.signal) + "); no baseline written");

  auto run = normalize_run(*observation, std::move(options.roots));
  if (!run) return unexpected(std::move(run.error()));
  // Guards the cast to 32 bits below, which would otherwise silently drop the upper bits of a
  // larger count.
  if (argument_count > std::numeric_limits<std::uint32_t>::max())
    return unexpected(std::string("target argument count exceeds lockfile format"));

  baseline::BaselinePayload payload =
      baseline_payload(std::move(*run), *observation, static_cast<std::uint32_t>(argument_count),
                       std::move(options.label));
  auto lock = baseline::build_lock(std::move(payload));
  if (!lock) return unexpected(lock.error().display());
  if (auto written = baseline::write_lockfile(options.output, *lock, options.overwrite); !written)
    return unexpected(written.error().display());

  const std::string summary =
      "VantorQuill baseline learned\ndigest: " + lock->baseline_digest +
      "\neffects: " + std::to_string(lock->payload.canonical_surface.effects.size()) +
      "\nlockfile: " + path_string(options.output) + "\n";
  // The lockfile is already in place at this point, so the error concerns the summary alone and
  // the new baseline stays.
  if (auto written = write_all(STDOUT_FILENO, summary); !written)
    return unexpected("cannot write learn summary to standard output: " + written.error());
  return {};
}

}  // namespace vantorquill::cli
