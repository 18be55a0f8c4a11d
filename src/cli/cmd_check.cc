// check: verifies the baseline, observes the target again, diffs the run against the baseline
// and decides the drift with a policy; the exit status follows the verdict.
#include <algorithm>
#include <limits>
#include <optional>

#include "baseline/baseline.h"
#include "cli/cli.h"
#include "cli/files.h"
#include "cli/reports.h"
#include "cli/target_run.h"
#include "diff/diff.h"
#include "policy/policy.h"

namespace vantorquill::cli {
namespace {

// What check takes from its command line. The optional members stay empty when their option is
// absent, which lets run_check refuse them next to --diff-only.
struct CheckArgs {
  OsString baseline = OsString(DEFAULT_LOCKFILE);
  std::optional<OsString> policy;
  bool diff_only = false;
  bool json = false;
  std::optional<OsString> json_output;
  std::optional<OsString> markdown_output;
  RootOptions roots;
  TargetCommand target;
};

// The lambda is the callback through which parse_target_command offers check its own options. It
// answers true when it took the option, false when the word is not one of check's, and an error to
// end parsing. It moves i past what it took: a flag by one, an option with a value by two, so
// after --policy at position 3 the next word read is at 5.
Result<CheckArgs, std::string> parse_check(Args args) {
  CheckArgs parsed;
  const auto own_option = [&](std::size_t& i) -> Result<bool, std::string> {
    // An error and an accepted root option both return here; only a plain false goes on to the
    // options below.
    if (auto root = parse_root_option(args, i, parsed.roots); !root || *root) return root;
    const std::string arg = path_string(args[i]);
    if (arg == "--diff-only" || arg == "--json") {
      (arg == "--json" ? parsed.json : parsed.diff_only) = true;
      i += 1;
      return true;
    }
    // --baseline has no slot because its member is not optional. A null slot therefore means
    // either --baseline or a word that is not check's, and the next test tells the two apart. A
    // repeated option replaces the earlier value.
    std::optional<OsString>* slot = arg == "--policy"            ? &parsed.policy
                                    : arg == "--json-output"     ? &parsed.json_output
                                    : arg == "--markdown-output" ? &parsed.markdown_output
                                                                 : nullptr;
    if (slot == nullptr && arg != "--baseline") return false;
    auto value = option_value(args, i, arg);
    if (!value) return unexpected(std::move(value.error()));
    if (slot)
      *slot = OsString(*value);
    else
      parsed.baseline = OsString(*value);
    i += 2;
    return true;
  };
  auto target = parse_target_command(args, "check", own_option);
  if (!target) return unexpected(std::move(target.error()));
  parsed.target = std::move(*target);
  return parsed;
}

}  // namespace

StatusResult run_check(Args args) {
  auto parsed = parse_check(args);
  if (!parsed) return unexpected(std::move(parsed.error()));
  CheckArgs& options = *parsed;
  // --diff-only returns before a policy is loaded, so the options that matter only for a verdict
  // are refused rather than ignored. --json stays allowed, since it also picks the form of the
  // diff.
  if (options.diff_only && (options.policy || options.json_output || options.markdown_output))
    return unexpected(
        std::string("cannot combine --diff-only with --policy/--json-output/--markdown-output"));

  // A missing or tampered baseline costs no target run.
  auto bytes = read_file(options.baseline);
  if (!bytes)
    return unexpected("cannot read baseline " + path_string(options.baseline) + ": " +
                      bytes.error());
  auto lock = baseline::parse_and_verify(*bytes);
  if (!lock) return unexpected(lock.error().display());
  // A record made in the other mode names other limitations, so it could never be compared;
  // the user learns which option to change before the target runs.
  const auto& limitations = lock->payload.observer.limitations;
  const bool certified =
      std::ranges::find(limitations, observe::CERTIFY_THREADS_LIMITATION) != limitations.end();
  if (certified && !options.target.options.certify_threads)
    return unexpected(std::string(
        "baseline was learned with --certify-threads; pass --certify-threads to check against it"));
  if (!certified && options.target.options.certify_threads)
    return unexpected(std::string(
        "baseline was learned without --certify-threads; drop --certify-threads to check against "
        "it"));

  // Counted now because the target is moved into observe_target, after which its args can no
  // longer be relied on.
  const std::size_t argument_count = options.target.args.size();
  auto observation = observe_target(std::move(options.target));
  if (!observation) return unexpected(std::move(observation.error()));

  auto run = normalize_run(*observation, std::move(options.roots));
  if (!run) return unexpected(std::move(run.error()));
  // The candidate holds the count in 32 bits; without this test the cast below would turn
  // 4294967296 arguments into 0.
  if (argument_count > std::numeric_limits<std::uint32_t>::max())
    return unexpected(std::string("target argument count exceeds diff format"));

  // The label is copied from the baseline, as check has no option for one, so it cannot differ
  // between the two sides. Platform and observer are derived from the backend that this run really
  // used.
  diff::CandidateSnapshot candidate{
      {std::move(run->executable), static_cast<std::uint32_t>(argument_count),
       lock->payload.command.label},
      platform_identity(observation->backend),
      observer_identity(observation->backend),
      std::move(run->surface),
      {observation->outcome.exit_code, observation->outcome.signal}};
  // The lock is unchanged since parse_and_verify accepted it: no second digest.
  auto drift = diff::diff_verified(*lock, candidate);
  if (!drift) return unexpected(drift.error().display());

  // With --diff-only the status is 0 however much drift there is; it says only that the diff was
  // made and printed.
  if (options.diff_only) {
    auto printed = options.json ? write_stdout(diff::to_pretty_json(*drift) + "\n")
                                : print_diff_report(*drift);
    if (!printed) return unexpected(printed.error());
    return std::uint8_t{0};
  }

  auto loaded = load_policy(options.policy);
  if (!loaded) return unexpected(std::move(loaded.error()));
  auto report = policy::evaluate(*drift, loaded->policy, std::move(loaded->source));
  if (!report) return unexpected(report.error().display());
  if (auto written = write_verdict_outputs(*report, options.json_output, options.markdown_output);
      !written)
    return unexpected(written.error());

  // The verdict files written above stay when standard output fails.
  auto printed = options.json ? write_stdout(policy::to_pretty_json(*report) + "\n")
                              : print_verdict_report(*report);
  if (!printed) return unexpected(printed.error());
  // Pass is the only verdict that gives 0, so a script that tests just for success stops on a
  // review as well as on a block.
  switch (report->verdict) {
    case policy::Verdict::Pass:
      return std::uint8_t{0};
    case policy::Verdict::Review:
      return std::uint8_t{10};
    case policy::Verdict::Block:
      return std::uint8_t{20};
    case policy::Verdict::Error:
      return std::uint8_t{2};
  }
  // Reached only by a value that is none of the enumerators, and treated like Error. The switch
  // has no default, so a compiler can warn when a new verdict has no status here.
  return std::uint8_t{2};
}

}  // namespace vantorquill::cli
