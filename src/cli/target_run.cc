/*
 * Takes a command from its argument list to the payload of a lockfile. The option loop splits off
 * the target after `--`, observe_target runs it under the observer, normalize_run reduces the
 * observation to a surface and a root executable, and baseline_payload joins these with the tool,
 * platform and observer identity. Failures travel back as text in a Result. The signal behind a
 * failed observation is kept in a variable of this file, so it has to be read after observe_target
 * returns.
 */
#include "cli/target_run.h"

#include <cstdint>

#include "normalize/normalize.h"
#include "observe/observe.h"

namespace vantorquill::cli {
namespace {

// Written only when an observation fails: a failure without a signal sets it back to 0, while a
// successful run leaves it as it was.
int INTERRUPTING_SIGNAL = 0;

/// `--linger SECONDS` at `index`: true when it was that option (index then past its value).
Result<bool, std::string> parse_linger(Args args, std::size_t& index,
                                       observe::ObserveOptions& options) {
  // `index` stays untouched here, so the caller can offer the same argument to the next handler.
  if (args[index] != "--linger") return false;
  auto value = option_value(args, index, "--linger");
  if (!value) return unexpected(std::move(value.error()));
  const auto seconds = whole_number<std::uint32_t>(*value);
  if (!seconds)
    return unexpected(
        usage("invalid --linger value: " + path_string(*value) + " (expected whole seconds)"));
  options.linger = std::chrono::seconds(*seconds);
  // Skips the option and its value together: found at 3, the walk goes on at 5.
  index += 2;
  return true;
}

constexpr std::string_view TOOL_NAME = "vantorquill";

}  // namespace

Result<OptionsAndTarget, std::string> parse_options_and_target(Args args, std::string_view command,
                                                               OptionHandler own_option) {
  OptionsAndTarget parsed;
  // The loop header does not advance `i`; each accepted option has to do so. An own_option that
  // returns true without moving the index would make the walk repeat forever.
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "--") {
      // A `--` at the very end is an error, unlike a missing `--`, which leaves the target empty.
      if (i + 1 >= args.size()) return unexpected(usage("missing target command after `--`"));
      // For `--linger 2 -- make test`, i is 2, the program is args[3] and the arguments start at
      // args[4]. With no arguments the range is empty. The options are copied now, when all those
      // before `--` have been applied; anything after it belongs to the target, even another
      // `--linger`.
      parsed.target = TargetCommand{args[i + 1],
                                    {args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end()},
                                    parsed.options};
      return parsed;
    }
    if (args[i] == "--certify-threads") {
      parsed.options.certify_threads = true;
      // Lets a caller tell options that were given from plain defaults, also when no target
      // follows.
      parsed.observe_options_given = true;
      i += 1;
      continue;
    }
    // Shared options are tried first, so own_option never gets to see `--linger` or
    // `--certify-threads`.
    auto shared = parse_linger(args, i, parsed.options);
    if (!shared) return unexpected(std::move(shared.error()));
    if (*shared) {
      parsed.observe_options_given = true;
      continue;
    }
    auto own = own_option(i);
    if (!own) return unexpected(std::move(own.error()));
    if (*own) continue;
    return unexpected(
        usage("unknown " + std::string(command) + " option: " + path_string(args[i])));
  }
  return parsed;
}

Result<TargetCommand, std::string> parse_target_command(Args args, std::string_view command,
                                                        OptionHandler own_option) {
  auto parsed = parse_options_and_target(args, command, own_option);
  if (!parsed) return unexpected(std::move(parsed.error()));
  // The walk itself accepts a missing target; this is where it becomes an error for commands that
  // need one.
  if (!parsed->target) return unexpected(usage("expected `--` before the target command"));
  return std::move(*parsed->target);
}

// Taken by value because program and arguments are moved into the command; the options are not
// moved and are still read afterwards.
Result<model::Observation, std::string> observe_target(TargetCommand target) {
  const auto command =
      observe::CommandSpec(std::move(target.program)).args_from(std::move(target.args));
  auto observation = observe::observe_command_with_options(command, target.options);
  if (!observation) {
    // Stored before either return, so interrupting_signal() already matches the error the caller
    // receives.
    INTERRUPTING_SIGNAL = observation.error().signal();
    if (INTERRUPTING_SIGNAL != 0)
      return unexpected(observation.error().display() +
                        "; the target has exited, nothing was written");
    return unexpected(observation.error().display());
  }
  return std::move(*observation);
}

int interrupting_signal() { return INTERRUPTING_SIGNAL; }

Result<NormalizedRun, std::string> normalize_run(const model::Observation& observation,
                                                 RootOptions roots) {
  // One configuration serves both the surface and the executable, so their paths are canonicalized
  // by the same roots.
  auto config = normalization_config(std::move(roots));
  if (!config) return unexpected(std::move(config.error()));
  auto surface = normalize::canonicalize(observation, *config);
  if (!surface) return unexpected(surface.error().display());

  // The root program is the first exec by sequence number (the earliest listed on a tie).
  const model::RawEvent* first = nullptr;
  // Events need not be in sequence order: with exec 7, exec 3 and a spawn 1, exec 3 is chosen. The
  // pointer refers into `observation`, which outlives it.
  for (const model::RawEvent& event : observation.events)
    if (std::holds_alternative<model::raw::ProcessExec>(event.kind) &&
        (first == nullptr || event.sequence < first->sequence))
      first = &event;
  if (first == nullptr)
    return unexpected(std::string("observer produced no confirmed root executable event"));
  auto executable = normalize::canonicalize_executable(
      std::get<model::raw::ProcessExec>(first->kind).path, *config);
  if (!executable) return unexpected(executable.error().display());
  return NormalizedRun{std::move(*surface), std::move(*executable)};
}

// `run` is consumed, its surface and executable moved into the payload. The target's arguments are
// not passed in, only how many there were.
baseline::BaselinePayload baseline_payload(NormalizedRun run, const model::Observation& observation,
                                           std::uint32_t argument_count,
                                           std::optional<std::string> label) {
  baseline::BaselinePayload payload;
  payload.tool = {std::string(TOOL_NAME), std::string(VERSION)};
  payload.command = {std::move(run.executable), argument_count, std::move(label)};
  payload.platform = platform_identity(observation.backend);
  payload.observer = observer_identity(observation.backend);
  payload.canonical_surface = std::move(run.surface);
  return payload;
}

baseline::PlatformIdentity platform_identity(const model::BackendMetadata& backend) {
  return {backend.platform, backend.architecture};
}

// The drift diff compares the name and the capabilities; the limitations are recorded but not
// compared.
baseline::ObserverIdentity observer_identity(const model::BackendMetadata& backend) {
  return {backend.name, backend.capabilities, backend.limitations};
}

}  // namespace vantorquill::cli
