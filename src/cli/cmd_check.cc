// check: verifies the baseline, observes the target again, diffs the run against the baseline
// and decides the drift with a policy; the exit status follows the verdict.
#include <optional>
#include <variant>

#include "cli/cli.h"
#include "cli/observation_file.h"
#include "cli/options.h"
#include "cli/reports.h"
#include "diff/diff.h"
#include "pipeline/pipeline.h"
#include "policy/policy.h"

namespace vantorquill::cli {
namespace {

// Extends the pipeline's request, so the parser fills it in place and `run_check` passes the same
// object to `pipeline::check`. The fields added here only say where and in which form results are
// written.
struct Fields : pipeline::CheckRequest {
  bool json = false;
  std::optional<OsString> json_output;
  std::optional<OsString> markdown_output;
  std::optional<OsString> observation_output;
};

constexpr Option<Fields> OWN_OPTIONS[] = {
    {"--baseline", "PATH", "baseline lockfile (default: vantorquill.lock.json)",
     set_raw<&Fields::baseline>},
    {"--policy", "PATH", "explicit policy JSON (default: built-in REVIEW for unmatched drift)",
     set_raw<&Fields::policy>},
    {"--diff-only", "", "emit raw M4 diff and do not evaluate policy",
     set_flag<&Fields::diff_only>},
    {"--json", "", "emit machine-readable JSON to stdout", set_flag<&Fields::json>},
    {"--json-output", "PATH", "write verdict JSON directly to a file",
     set_raw<&Fields::json_output>},
    {"--markdown-output", "PATH", "write Markdown verdict summary directly to a file",
     set_raw<&Fields::markdown_output>},
};

/// Every option of check, in the order of its help.
constexpr auto CHECK_OPTIONS = options_of<Fields>(
    OWN_OPTIONS, ROOT_OPTIONS<Fields>, OBSERVE_OPTIONS<Fields>, RECORD_DNS_OPTIONS<Fields>,
    OBSERVATION_OUTPUT_OPTIONS<Fields>, PREFILTER_OPTIONS<Fields>);

// Review and Block have statuses of their own, so a script can tell drift that needs a look (10)
// from refused drift (20) and from an error (2).
std::uint8_t exit_status(policy::Verdict verdict) {
  switch (verdict) {
    case policy::Verdict::Pass:
      return 0;
    case policy::Verdict::Review:
      return 10;
    case policy::Verdict::Block:
      return 20;
    case policy::Verdict::Error:
      return 2;
  }
  // Reached only when the value is none of the enumerators; it then counts as an error and not as
  // a pass.
  return 2;
}

}  // namespace

std::vector<OptionDoc> check_option_docs() { return docs_of<Fields>(CHECK_OPTIONS); }

StatusResult run_check(Args args) {
  Fields options;
  if (auto parsed = parse_target_command<Fields>(args, "check", CHECK_OPTIONS, options); !parsed)
    return unexpected(std::move(parsed.error()));
  // The three refused options concern a policy or a verdict, and a raw diff has neither. --json
  // stays allowed: together with --diff-only it selects the JSON form of the diff.
  if (options.diff_only && (options.policy || options.json_output || options.markdown_output))
    return unexpected(
        std::string("cannot combine --diff-only with --policy/--json-output/--markdown-output"));

  // Set up before the pipeline starts, because the check is given the keeper's observer. A keeper
  // that is not ready ends the command before `pipeline::check` is called.
  ObservationKeeper keeper(options.observation_output);
  if (auto ready = keeper.ready(); !ready) return unexpected(std::move(ready.error()));

  auto outcome = pipeline::check(options, keeper.observer());
  // Looked at before the outcome: a failure to keep the observation is reported even when the
  // check itself succeeded, and it wins over the check's own error.
  if (keeper.error()) return unexpected(*keeper.error());
  if (!outcome) return unexpected(failure_text(outcome.error()));

  if (const auto* drift = std::get_if<diff::DiffReport>(&*outcome)) {
    auto printed = options.json ? write_stdout(diff::to_pretty_json(*drift) + "\n")
                                : print_diff_report(*drift);
    if (!printed) return unexpected(printed.error());
    // A raw diff ends with status 0 however much drift it lists, because no policy has judged it.
    return std::uint8_t{0};
  }
  // `std::get` throws for another alternative, so a new kind of outcome needs its own branch above
  // this line.
  const auto& report = std::get<policy::VerdictReport>(*outcome);
  if (auto written = write_verdict_outputs(report, options.json_output, options.markdown_output);
      !written)
    return unexpected(written.error());
  // The verdict files written above stay when standard output fails.
  auto printed = options.json ? write_stdout(policy::to_pretty_json(report) + "\n")
                              : print_verdict_report(report);
  if (!printed) return unexpected(printed.error());
  return exit_status(report.verdict);
}

}  // namespace vantorquill::cli
