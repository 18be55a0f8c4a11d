#pragma once
// The text reports that check prints, and the verdict files shared by check and render-error.
#include <optional>
#include <string>

#include "cli/cli.h"
#include "diff/diff.h"
#include "policy/policy.h"

namespace vantorquill::cli {

/// The verdict report as text: verdict, baseline, target, counts, then one line per finding.
[[nodiscard]] std::string verdict_report_text(const policy::VerdictReport& report);
/// Prints verdict_report_text on standard output; the error of a failed write.
[[nodiscard]] CommandResult print_verdict_report(const policy::VerdictReport& report);

/// The drift as text: header lines, then "+ ", "- " and "~ " lines with compact JSON.
[[nodiscard]] std::string diff_report_text(const diff::DiffReport& report);
/// Prints diff_report_text on standard output; the error of a failed write.
[[nodiscard]] CommandResult print_diff_report(const diff::DiffReport& report);

/// Writes the verdict JSON (pretty, with a final line feed) and then the Markdown summary to
/// the paths that are given, each created or truncated; the first failure is returned and
/// files already written stay.
[[nodiscard]] CommandResult write_verdict_outputs(const policy::VerdictReport& report,
                                                  const std::optional<OsString>& json_path,
                                                  const std::optional<OsString>& markdown_path);

/// A policy as the command line names it, with the source text its verdicts show.
struct LoadedPolicy {
  policy::Policy policy;
  std::string source;  // the path as given, or "builtin:review-unmatched-drift"
};

/// The policy file at `path`, parsed but not validated, or without a path the built-in policy
/// that reviews every drift finding. Errors: "cannot read policy {path}: {os error}", "cannot
/// parse policy {path}: {reader message}".
[[nodiscard]] Result<LoadedPolicy, std::string> load_policy(const std::optional<OsString>& path);

}  // namespace vantorquill::cli
