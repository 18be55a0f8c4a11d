#pragma once
// The pipeline below the commands: run the target under the observer, normalize the run against
// the declared roots, build the baseline, compare a run with a baseline and decide the drift
// with a policy. learn, check and suggest each call one function here, so the steps happen in
// one order and fail with one set of messages; the commands only parse and print.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "baseline/baseline.h"
#include "diff/diff.h"
#include "model/canonical.h"
#include "model/observation.h"
#include "normalize/normalize.h"
#include "observe/observe.h"
#include "policy/policy.h"
#include "support/function_ref.h"
#include "support/result.h"
#include "support/text.h"

namespace vantorquill::pipeline {

using support::OsString;

/// Where learn writes the baseline and check reads it unless told otherwise.
inline constexpr std::string_view DEFAULT_LOCKFILE = "vantorquill.lock.json";

/// Every failure of the pipeline. Failures of the modules below keep their own messages; the
/// kind says which step refused, so callers can tell them apart without reading the text.
class PipelineError {
 public:
  enum class Kind {
    Input,          // a file named on the command line cannot be read or parsed
    Baseline,       // the lockfile module refused (verification, build, publication)
    Mode,           // the baseline was made in another observer mode
    Observe,        // the observer failed or was interrupted
    TargetFailed,   // a run that must end cleanly did not
    Environment,    // the current directory cannot be determined
    Normalize,      // roots, canonical surface or root executable
    ArgumentCount,  // more target arguments than a lockfile or diff can hold
    Diff,           // baseline and candidate cannot be compared
    Policy,         // the policy is invalid or cannot decide
  };

  static PipelineError input(std::string text) { return {Kind::Input, std::move(text)}; }
  static PipelineError baseline(const baseline::BaselineError& error) {
    return {Kind::Baseline, error.display()};
  }
  static PipelineError mode(std::string text) { return {Kind::Mode, std::move(text)}; }
  /// The observer's message; after an interruption it adds that nothing was written, and
  /// `signal()` is the interrupting signal.
  static PipelineError observe(const observe::ObserveError& error);
  /// "target command did not complete successfully[ in run N] (exit_code=.., signal=..); no
  /// {what} written", the outcome values as optional_number_text shows them.
  static PipelineError target_failed(const model::CommandOutcome& outcome,
                                     std::optional<std::uint32_t> run, std::string_view what);
  static PipelineError environment(std::string text) {
    return {Kind::Environment, std::move(text)};
  }
  static PipelineError normalize(const normalize::NormalizeError& error) {
    return {Kind::Normalize, error.display()};
  }
  /// Normalization refused `observation` as incomplete: the refusal's message, and the codes of
  /// the warnings that made it so.
  static PipelineError incomplete(const normalize::NormalizeError& error,
                                  const model::Observation& observation);
  /// "target argument count exceeds {format} format".
  static PipelineError argument_count(std::string_view format) {
    return {Kind::ArgumentCount,
            "target argument count exceeds " + std::string(format) + " format"};
  }
  static PipelineError diff(std::string text) { return {Kind::Diff, std::move(text)}; }
  static PipelineError policy(const policy::PolicyError& error) {
    return {Kind::Policy, error.display()};
  }

  Kind kind() const { return kind_; }
  /// The signal that interrupted the observation (Kind::Observe only), else 0. The command
  /// then exits with 128 + that number.
  int signal() const { return signal_; }
  /// The message a command shows as its error.
  const std::string& display() const { return text_; }
  /// The warning codes of an observation refused as incomplete, each once, in order of first
  /// appearance; empty for every other failure.
  const std::vector<std::string>& warning_codes() const { return warning_codes_; }
  bool operator==(const PipelineError&) const = default;

 private:
  PipelineError(Kind kind, std::string text, int signal = 0)
      : kind_(kind), text_(std::move(text)), signal_(signal) {}
  Kind kind_;
  std::string text_;
  int signal_;
  std::vector<std::string> warning_codes_;
};

/// The target command: the program (looked up on PATH) and its arguments, passed on unchanged.
struct Target {
  OsString program;
  std::vector<OsString> args;
};

/// What every command that runs a target takes: the target, how to observe it, and the
/// declared roots as given (their defaults are filled after the run, by normalization_config).
struct Run {
  Target target;
  observe::ObserveOptions observe;
  normalize::NormalizationConfig roots;
};

/// The declared roots with their defaults: home from HOME when not given (even when empty);
/// workspace the current directory unless given, or unless the home text equals the directory
/// text byte for byte; temp roots TMPDIR and "/tmp" (once) unless any was given. Fails only when
/// the current directory cannot be determined: "cannot determine current directory: {error}".
[[nodiscard]] Result<normalize::NormalizationConfig, PipelineError> normalization_config(
    normalize::NormalizationConfig declared);

/// Runs one observation: the pipeline's seam to the observer, so that its refusals can be
/// tested without tracing anything.
using Observer = support::FunctionRef<Result<model::Observation, observe::ObserveError>(
    const observe::CommandSpec&, const observe::ObserveOptions&)>;
/// The observer the commands use: observe::observe_command_with_options.
[[nodiscard]] Observer ptrace_observer();

/// Observes the target of `run` with its options.
[[nodiscard]] Result<model::Observation, PipelineError> observe_target(
    const Run& run, Observer observer = ptrace_observer());

/// The normalized form of one observed run.
struct NormalizedRun {
  model::CanonicalSurface surface;
  model::CanonicalExecutable executable;  // the root program
};

/// Roots with their defaults, the canonical surface, then the root executable, each failure
/// as its own message.
[[nodiscard]] Result<NormalizedRun, PipelineError> normalize_run(
    const model::Observation& observation, const normalize::NormalizationConfig& declared);

/// The most runs `learn --runs` makes.
inline constexpr std::uint32_t MAX_LEARN_RUNS = 10;

/// What learn is asked to do.
struct LearnRequest {
  Run run;
  OsString output = OsString(DEFAULT_LOCKFILE);
  bool overwrite = false;
  std::optional<std::string> label;
  /// With 2 to MAX_LEARN_RUNS: run the target that often and fold the runs into a schema 3
  /// lock. None: one run, a schema 2 lock.
  std::optional<std::uint32_t> runs;
};

/// A published baseline and the security-relevant effects that only some of its runs had:
/// they are not in it, so a check that sees them reports them (always empty for one run).
struct Learned {
  baseline::BaselineLock lock;
  std::vector<model::CanonicalEffect> unstable;
};

/// learn: observe once (or `runs` times), refuse a run that did not end cleanly (before the
/// roots are looked at, so a failed run is reported as such; "... in run N ..." with `runs`),
/// normalize, check the argument count, build the lock (folding the runs) and publish it at
/// the output path.
[[nodiscard]] Result<Learned, PipelineError> learn(const LearnRequest& request,
                                                   Observer observer = ptrace_observer());

/// What merge is asked to do.
struct MergeRequest {
  std::vector<OsString> inputs;  // 2 to model::MAX_FOLDED_RUNS lockfiles, each of one run
  OsString output;
  bool overwrite = false;
};

/// merge: read and verify every input (a bad one costs nothing), refuse inputs learned from
/// several runs or from another command, other roots or modes, platform or observer than the
/// first ("cannot merge {input}: command not the same as in {first}"), fold them into a
/// schema 3 lock as `learn --runs` does and publish it.
[[nodiscard]] Result<Learned, PipelineError> merge(const MergeRequest& request);

/// What check is asked to do.
struct CheckRequest {
  Run run;
  OsString baseline = OsString(DEFAULT_LOCKFILE);
  std::optional<OsString> policy;  // none: the built-in policy
  bool diff_only = false;          // stop at the diff
};

/// The diff (with `diff_only`) or the decided verdict report.
using CheckOutcome = std::variant<diff::DiffReport, policy::VerdictReport>;

/// check: read and verify the baseline and its observer mode (a bad baseline costs no run),
/// observe, normalize, compare; then, unless `diff_only`, load the policy and decide.
[[nodiscard]] Result<CheckOutcome, PipelineError> check(const CheckRequest& request,
                                                        Observer observer = ptrace_observer());

/// The target of `run` observed `runs` times, each run compared with the one before it; every
/// run must end cleanly ("... in run N ...; no policy written").
[[nodiscard]] Result<std::vector<diff::DiffReport>, PipelineError> drifts_of_runs(
    const Run& run, std::uint32_t runs, Observer observer = ptrace_observer());

/// A policy as the command line names it, with the source text its verdicts show.
struct LoadedPolicy {
  policy::Policy policy;
  std::string source;  // the path as given, or "builtin:review-unmatched-drift"
};

/// The policy file at `path`, parsed but not validated, or without a path the built-in policy
/// that reviews every drift finding. Errors (Input): "cannot read policy {path}: {os error}",
/// "cannot parse policy {path}: {reader message}".
[[nodiscard]] Result<LoadedPolicy, PipelineError> load_policy(const std::optional<OsString>& path);

}  // namespace vantorquill::pipeline
