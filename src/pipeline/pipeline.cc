/*
 * Turns a target command into an observation, the observation into a canonical surface and root
 * executable, and those into a lockfile payload or a diff candidate. The first step that fails
 * ends the call with its PipelineError, so later steps, above all the writing of a lockfile, are
 * not reached. Learning and merging both end in a published lock, while checking and the
 * run-to-run comparison write nothing. Values are moved from step to step, so several statements
 * must read a result before the statement that gives it away.
 */
#include "pipeline/pipeline.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "support/files.h"

namespace vantorquill::pipeline {
namespace {

/// The argument count as the lockfile and the diff store it, or the refusal naming `format`.
Result<std::uint32_t, PipelineError> argument_count(const Target& target, std::string_view format) {
  // The size is compared before it is narrowed: without this, 4294967296 arguments would be stored
  // as 0. The largest accepted count is 4294967295.
  if (target.args.size() > std::numeric_limits<std::uint32_t>::max())
    return unexpected(PipelineError::argument_count(format));
  return static_cast<std::uint32_t>(target.args.size());
}

// Both conditions must hold. An absent exit code compares unequal to 0, so a target without one
// does not count as clean.
bool ended_cleanly(const model::CommandOutcome& outcome) {
  return outcome.exit_code == 0 && !outcome.signal;
}

/// The baseline at `path`, read and verified.
Result<baseline::BaselineLock, PipelineError> read_baseline(const OsString& path) {
  // The file is opened by its original path bytes; the lossy text serves the message alone. A file
  // that cannot be read is an Input failure, while content refused below is a Baseline failure.
  auto bytes = support::read_file(path);
  if (!bytes)
    return unexpected(PipelineError::input("cannot read baseline " + support::lossy_utf8(path) +
                                           ": " + bytes.error()));
  auto lock = baseline::parse_and_verify(*bytes);
  if (!lock) return unexpected(PipelineError::baseline(lock.error()));
  return std::move(*lock);
}

/// A record made in other modes names other limitations, so it could never be compared; the
/// user learns which option to change before the target runs.
Result<void, PipelineError> same_modes(const baseline::BaselineLock& lock,
                                       const observe::ObserveOptions& options) {
  const model::ObserverModes learned = baseline::observer_modes(lock);
  const model::ObserverModes asked = observe::modes_of(options);
  // Walks the rows in table order and stops at the first difference, so a user with two wrong
  // options is told of one at a time. The direction decides the advice: a mode only in the
  // baseline must be passed, a mode only in the request must be dropped.
  for (const model::ObserverModeRow& row : model::OBSERVER_MODES) {
    const std::string option(row.option);
    if (learned.has(row.mode) && !asked.has(row.mode))
      return unexpected(PipelineError::mode("baseline was learned with " + option + "; pass " +
                                            option + " to check against it"));
    if (!learned.has(row.mode) && asked.has(row.mode))
      return unexpected(PipelineError::mode("baseline was learned without " + option + "; drop " +
                                            option + " to check against it"));
  }
  return {};
}

/// One observed, cleanly ended and normalized run as a lockfile payload. `run` numbers the
/// run in the refusal of a failed one.
Result<baseline::BaselinePayload, PipelineError> observed_payload(const LearnRequest& request,
                                                                  std::optional<std::uint32_t> run,
                                                                  Observer observer) {
  // Shared by the single-run and repeated forms of learn. Without a run number the refusal leaves
  // out "in run N".
  auto observation = observe_target(request.run, observer);
  if (!observation) return unexpected(std::move(observation.error()));
  if (!ended_cleanly(observation->outcome))
    return unexpected(PipelineError::target_failed(observation->outcome, run, "baseline"));
  auto normalized = normalize_run(*observation, request.run.roots);
  if (!normalized) return unexpected(std::move(normalized.error()));
  // The count is taken from the request, not from the observation, and is checked before a payload
  // exists that would have to store it.
  auto count = argument_count(request.run.target, "lockfile");
  if (!count) return unexpected(std::move(count.error()));
  return baseline::run_payload({std::move(normalized->executable), *count, request.label},
                               observation->backend, std::move(normalized->surface));
}

/// Publishes a lock folded from runs.
Result<Learned, PipelineError> publish(Result<baseline::RunsLock, baseline::BaselineError> folded,
                                       const OsString& output, bool overwrite) {
  // Takes the fold's result unopened so that learn and merge report a failed fold alike; merge
  // first picks out the incompatible runs, which it can tie to an input file.
  if (!folded) return unexpected(PipelineError::baseline(folded.error()));
  // The lock must be written before the return below moves it out of `folded`.
  if (auto written = baseline::write_lockfile(output, folded->lock, overwrite); !written)
    return unexpected(PipelineError::baseline(written.error()));
  return Learned{std::move(folded->lock), std::move(folded->unstable)};
}

}  // namespace

PipelineError PipelineError::incomplete(const normalize::NormalizeError& error,
                                        const model::Observation& observation) {
  // Starts from the ordinary normalization error, so kind and message stay the same and only the
  // warning codes are added.
  PipelineError refused = normalize(error);
  // Keeps the first appearance of each code: warnings a, b, a give a, b. The linear search
  // preserves that order, which a sorted set would lose.
  for (const model::ObserverWarning& warning : observation.warnings)
    if (std::ranges::find(refused.warning_codes_, warning.code) == refused.warning_codes_.end())
      refused.warning_codes_.push_back(warning.code);
  return refused;
}

PipelineError PipelineError::observe(const observe::ObserveError& error) {
  // A nonzero signal marks an interruption and is carried along in the error; other observer
  // failures keep the default 0.
  if (error.signal() != 0)
    return {Kind::Observe, error.display() + "; the target has exited, nothing was written",
            error.signal()};
  return {Kind::Observe, error.display()};
}

PipelineError PipelineError::target_failed(const model::CommandOutcome& outcome,
                                           std::optional<std::uint32_t> run,
                                           std::string_view what) {
  // For exit code 3 in run 2 with `what` as "baseline", the text starts "target command did not
  // complete successfully in run 2 (exit_code=3" and ends "no baseline written".
  std::string text = "target command did not complete successfully";
  if (run) text += " in run " + std::to_string(*run);
  text += " (exit_code=" + support::optional_number_text(outcome.exit_code) +
          ", signal=" + support::optional_number_text(outcome.signal) + "); no " +
          std::string(what) + " written";
  return {Kind::TargetFailed, std::move(text)};
}

Observer ptrace_observer() {
  // Static storage keeps the callable alive after this function returns, so the Observer made from
  // it stays usable.
  static constexpr auto OBSERVE = [](const observe::CommandSpec& command,
                                     const observe::ObserveOptions& options) {
    return observe::observe_command_with_options(command, options);
  };
  return OBSERVE;
}

Result<model::Observation, PipelineError> observe_target(const Run& run, Observer observer) {
  const auto command = observe::CommandSpec(run.target.program).args_from(run.target.args);
  auto observation = observer(command, run.observe);
  if (!observation) return unexpected(PipelineError::observe(observation.error()));
  return std::move(*observation);
}

Result<NormalizedRun, PipelineError> normalize_run(const model::Observation& observation,
                                                   const normalize::NormalizationConfig& declared) {
  // The same completed roots serve the surface and the executable below, so both are expressed
  // against one set of directories.
  auto config = normalization_config(declared);
  if (!config) return unexpected(std::move(config.error()));
  auto surface = normalize::canonicalize(observation, *config);
  // This case must come before the general one: it needs the observation's warnings, which the
  // normalization error alone does not supply. Reversed, the refusal would lose its warning codes.
  if (!surface && surface.error().kind() == normalize::NormalizeError::Kind::IncompleteObservation)
    return unexpected(PipelineError::incomplete(surface.error(), observation));
  if (!surface) return unexpected(PipelineError::normalize(surface.error()));
  auto executable = normalize::root_executable(observation, *config);
  if (!executable) return unexpected(PipelineError::normalize(executable.error()));
  return NormalizedRun{std::move(*surface), std::move(*executable)};
}

Result<Learned, PipelineError> learn(const LearnRequest& request, Observer observer) {
  // The presence of a count, not its value, selects the folding path and with it the kind of lock
  // that is built.
  if (!request.runs) {
    auto payload = observed_payload(request, std::nullopt, observer);
    if (!payload) return unexpected(std::move(payload.error()));
    auto lock = baseline::build_lock(std::move(*payload));
    if (!lock) return unexpected(PipelineError::baseline(lock.error()));
    if (auto written = baseline::write_lockfile(request.output, *lock, request.overwrite); !written)
      return unexpected(PipelineError::baseline(written.error()));
    return Learned{std::move(*lock), {}};
  }
  // Payloads stay in memory until all runs have succeeded. If run 2 of 3 fails, run 3 is not
  // started and the output path is not touched.
  std::vector<baseline::BaselinePayload> runs;
  for (std::uint32_t number = 1; number <= *request.runs; ++number) {
    auto payload = observed_payload(request, number, observer);
    if (!payload) return unexpected(std::move(payload.error()));
    runs.push_back(std::move(*payload));
  }
  // The modes come from the request because all of these runs used the same options; merge has to
  // take them from its lockfiles instead.
  return publish(
      baseline::build_runs_lock(std::move(runs), observe::modes_of(request.run.observe).list()),
      request.output, request.overwrite);
}

Result<Learned, PipelineError> merge(const MergeRequest& request) {
  // `runs` and `modes` grow together, one entry per input, so an index into either also names the
  // file in `request.inputs`.
  std::vector<baseline::BaselinePayload> runs;
  std::vector<model::ObserverModes> modes;
  for (const OsString& input : request.inputs) {
    auto lock = read_baseline(input);
    if (!lock) return unexpected(std::move(lock.error()));
    // `learned` is set on a lock that was itself folded from several runs; such a lock cannot
    // stand for a single run here.
    if (lock->payload.learned)
      return unexpected(PipelineError::input("cannot merge " + support::lossy_utf8(input) +
                                             ": it was learned from " +
                                             std::to_string(lock->payload.learned->runs) +
                                             " runs; merge takes lockfiles of one run each"));
    // Must come before the next line, which moves the payload out of the lock that the modes are
    // read from.
    modes.push_back(baseline::observer_modes(*lock));
    runs.push_back(std::move(lock->payload));
  }
  // Names files through `request.inputs`, which stays intact; `runs` has already been moved away
  // when the second use of this lambda builds its message.
  const auto refusal = [&](std::size_t run, std::string_view what) {
    return PipelineError::input("cannot merge " + support::lossy_utf8(request.inputs[run]) + ": " +
                                std::string(what) + " not the same as in " +
                                support::lossy_utf8(request.inputs.front()));
  };
  // Modes first: a lockfile of another mode also names other observer limitations.
  for (std::size_t i = 1; i < runs.size(); ++i)
    if (modes[i] != modes.front()) return unexpected(refusal(i, "observer modes"));
  // The loop above has shown all modes equal, so the first entry speaks for every input. This
  // relies on the caller giving at least one input, as front() on an empty vector is undefined.
  auto folded = baseline::build_runs_lock(std::move(runs), modes.front().list());
  // For incompatible runs, version() carries the number of the offending run counted from 1: a
  // value of 3 means `request.inputs[2]`. Other fold errors pass on to publish, which reports them
  // as Baseline failures.
  if (!folded && folded.error().kind() == baseline::BaselineError::Kind::IncompatibleRuns)
    return unexpected(refusal(folded.error().version() - 1, folded.error().text()));
  return publish(std::move(folded), request.output, request.overwrite);
}

Result<CheckOutcome, PipelineError> check(const CheckRequest& request, Observer observer) {
  auto lock = read_baseline(request.baseline);
  if (!lock) return unexpected(std::move(lock.error()));
  // Runs before the observer is called, so a wrong option is reported without starting the target.
  if (auto modes = same_modes(*lock, request.run.observe); !modes)
    return unexpected(std::move(modes.error()));

  // Unlike learn, check takes any outcome: the diff reports how the target ended.
  auto observation = observe_target(request.run, observer);
  if (!observation) return unexpected(std::move(observation.error()));
  auto normalized = normalize_run(*observation, request.run.roots);
  if (!normalized) return unexpected(std::move(normalized.error()));
  auto count = argument_count(request.run.target, "diff");
  if (!count) return unexpected(std::move(count.error()));

  // The label is copied from the lock because a check request has none; otherwise a labelled
  // baseline would differ from its candidate in a field the run cannot supply. Platform and
  // observer come from this run's backend, so a change in either reaches the comparison.
  const diff::CandidateSnapshot candidate{
      {std::move(normalized->executable), *count, lock->payload.command.label},
      baseline::platform_identity(observation->backend),
      baseline::observer_identity(observation->backend),
      std::move(normalized->surface),
      {observation->outcome.exit_code, observation->outcome.signal}};
  // The lock is unchanged since parse_and_verify accepted it: no second digest.
  auto drift = diff::diff_verified(*lock, candidate);
  if (!drift) return unexpected(PipelineError::diff(drift.error().display()));
  // Returning here means a missing or broken policy file cannot fail a call that asked for the
  // diff alone.
  if (request.diff_only) return CheckOutcome(std::move(*drift));

  // The policy is read only once there is a drift to decide.
  auto loaded = load_policy(request.policy);
  if (!loaded) return unexpected(std::move(loaded.error()));
  // Moving the source leaves `loaded->policy` untouched, as they are separate members.
  auto report = policy::evaluate(*drift, loaded->policy, std::move(loaded->source));
  if (!report) return unexpected(PipelineError::policy(report.error()));
  return CheckOutcome(std::move(*report));
}

Result<std::vector<diff::DiffReport>, PipelineError> drifts_of_runs(const Run& run,
                                                                    std::uint32_t runs,
                                                                    Observer observer) {
  // Holds one report fewer than there are runs: three runs give 1 against 2 and 2 against 3, and a
  // single run gives an empty list.
  std::vector<diff::DiffReport> drifts;
  std::optional<baseline::BaselineLock> previous;
  for (std::uint32_t number = 1; number <= runs; ++number) {
    auto observation = observe_target(run, observer);
    if (!observation) return unexpected(std::move(observation.error()));
    // A reference into `observation`, still read when the candidate is built, so the observation
    // must stay alive until then.
    const model::CommandOutcome& outcome = observation->outcome;
    // A failed run says nothing about an unchanged command.
    if (!ended_cleanly(outcome))
      return unexpected(PipelineError::target_failed(outcome, number, "policy"));
    auto normalized = normalize_run(*observation, run.roots);
    if (!normalized) return unexpected(std::move(normalized.error()));
    auto count = argument_count(run.target, "lockfile");
    if (!count) return unexpected(std::move(count.error()));
    // Each run is built into a lock in memory because the comparison needs one as its older side.
    // The label is left empty for every run, so it cannot show up as a difference.
    auto lock = baseline::build_lock(
        baseline::run_payload({std::move(normalized->executable), *count, {}}, observation->backend,
                              std::move(normalized->surface)));
    if (!lock) return unexpected(PipelineError::baseline(lock.error()));
    // The first run has nothing to be compared with and only becomes `previous`.
    if (previous) {
      const baseline::BaselinePayload& payload = lock->payload;
      // The candidate is taken from the payload of the lock just built, so both sides of the
      // comparison went through the same construction. Only the outcome comes from the
      // observation.
      const diff::CandidateSnapshot candidate{payload.command,
                                              payload.platform,
                                              payload.observer,
                                              payload.canonical_surface,
                                              {outcome.exit_code, outcome.signal}};
      auto drift = diff::diff_verified(*previous, candidate);
      // The message names both runs, as in "run 3 against run 2: ", since the same diff error
      // could come from any pair.
      if (!drift)
        return unexpected(PipelineError::diff("run " + std::to_string(number) + " against run " +
                                              std::to_string(number - 1) + ": " +
                                              drift.error().display()));
      drifts.push_back(std::move(*drift));
    }
    // Must follow the comparison: `payload` refers into this lock, and `previous` has to hold the
    // older run until the diff is done. Each run is thus measured against its neighbour, not
    // against the first.
    previous = std::move(*lock);
  }
  return drifts;
}

Result<LoadedPolicy, PipelineError> load_policy(const std::optional<OsString>& path) {
  // The built-in policy is made in memory, so a call without a path reads no file and cannot fail.
  if (!path)
    return LoadedPolicy{{2, policy::FindingAction::Review, {}}, "builtin:review-unmatched-drift"};
  // This text serves the messages and the source shown with verdicts; the file itself is opened by
  // the original path.
  const std::string shown = support::lossy_utf8(*path);
  auto bytes = support::read_file(*path);
  if (!bytes)
    return unexpected(PipelineError::input("cannot read policy " + shown + ": " + bytes.error()));
  // A policy that cannot be parsed is an Input failure here; one that parses but is refused by
  // policy::evaluate appears in check as a Policy failure.
  auto parsed = policy::parse_policy(*bytes);
  if (!parsed)
    return unexpected(
        PipelineError::input("cannot parse policy " + shown + ": " + parsed.error().message));
  return LoadedPolicy{std::move(*parsed), shown};
}

}  // namespace vantorquill::pipeline
