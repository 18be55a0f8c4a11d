// learn: observes the target once, refuses unless it ended cleanly, normalizes the observation
// against the declared roots and publishes the digested baseline lockfile.
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "baseline/baseline.h"
#include "cli/cli.h"
#include "cli/root_options.h"
#include "normalize/normalize.h"
#include "observe/observe.h"

namespace vantorquill::cli {
namespace {

constexpr std::string_view DEFAULT_LOCKFILE = "vantorquill.lock.json";
constexpr std::string_view TOOL_NAME = "vantorquill";

struct LearnOptions {
  OsString output = OsString(DEFAULT_LOCKFILE);
  bool overwrite = false;
  std::optional<std::string> label;
  RootOptions roots;
  OsString program;
  std::vector<OsString> target_args;
};

Result<LearnOptions, std::string> parse_learn(Args args) {
  LearnOptions options;
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "--") {
      if (i + 1 >= args.size()) return unexpected(usage("missing target command after `--`"));
      options.program = args[i + 1];
      options.target_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end());
      return options;
    }
    auto root = parse_root_option(args, i, options.roots);
    if (!root) return unexpected(std::move(root.error()));
    if (*root) continue;  // `i` is already past the value

    const std::string arg = path_string(args[i]);
    if (arg == "--overwrite") {
      options.overwrite = true;
      i += 1;
      continue;
    }
    if (arg == "--output" || arg == "--label") {
      auto value = option_value(args, i, arg);
      if (!value) return unexpected(std::move(value.error()));
      if (arg == "--output")
        options.output = OsString(*value);
      else
        options.label = path_string(*value);
      i += 2;
      continue;
    }
    return unexpected(usage("unknown learn option: " + arg));
  }
  return unexpected(usage("expected `--` before the target command"));
}

std::string optional_text(const std::optional<std::int32_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

/// The path of the first exec by sequence number (the earliest listed on a tie), if any.
const std::string* root_exec_path(const model::Observation& observation) {
  const model::RawEvent* first = nullptr;
  for (const model::RawEvent& event : observation.events)
    if (std::holds_alternative<model::raw::ProcessExec>(event.kind) &&
        (first == nullptr || event.sequence < first->sequence))
      first = &event;
  return first ? &std::get<model::raw::ProcessExec>(first->kind).path : nullptr;
}

}  // namespace

CommandResult run_learn(Args args) {
  auto parsed = parse_learn(args);
  if (!parsed) return unexpected(std::move(parsed.error()));
  LearnOptions& options = *parsed;

  const std::size_t argument_count = options.target_args.size();
  const auto command =
      observe::CommandSpec(std::move(options.program)).args_from(std::move(options.target_args));
  auto observation = observe::observe_command(command);
  if (!observation) return unexpected(observation.error().display());

  // The gate comes before the roots: a failed run is reported as such even when the root
  // declarations are bad as well.
  const model::CommandOutcome& outcome = observation->outcome;
  if (outcome.exit_code != 0 || outcome.signal)
    return unexpected("target command did not complete successfully (exit_code=" +
                      optional_text(outcome.exit_code) +
                      ", signal=" + optional_text(outcome.signal) + "); no baseline written");

  auto config = normalization_config(std::move(options.roots));
  if (!config) return unexpected(std::move(config.error()));
  auto surface = normalize::canonicalize(*observation, *config);
  if (!surface) return unexpected(surface.error().display());

  const std::string* exec_path = root_exec_path(*observation);
  if (exec_path == nullptr)
    return unexpected(std::string("observer produced no confirmed root executable event"));
  auto executable = normalize::canonicalize_executable(*exec_path, *config);
  if (!executable) return unexpected(executable.error().display());

  if (argument_count > std::numeric_limits<std::uint32_t>::max())
    return unexpected(std::string("target argument count exceeds lockfile format"));

  const model::BackendMetadata& backend = observation->backend;
  baseline::BaselinePayload payload;
  payload.digest_format_version = baseline::DIGEST_FORMAT_VERSION;
  payload.tool = {std::string(TOOL_NAME), std::string(VERSION)};
  payload.command = {std::move(*executable), static_cast<std::uint32_t>(argument_count),
                     std::move(options.label)};
  payload.platform = {backend.platform, backend.architecture};
  payload.observer = {backend.name, backend.capabilities, backend.limitations};
  payload.canonical_surface = std::move(*surface);

  auto lock = baseline::build_lock(std::move(payload));
  if (!lock) return unexpected(lock.error().display());
  if (auto written = baseline::write_lockfile(options.output, *lock, options.overwrite); !written)
    return unexpected(written.error().display());

  const std::string summary =
      "VantorQuill baseline learned\ndigest: " + lock->baseline_digest +
      "\neffects: " + std::to_string(lock->payload.canonical_surface.effects.size()) +
      "\nlockfile: " + path_string(options.output) + "\n";
  if (!write_stdout(summary))
    return unexpected("cannot write learn summary to standard output: " +
                      support::os_error_text(errno));
  return {};
}

}  // namespace vantorquill::cli
