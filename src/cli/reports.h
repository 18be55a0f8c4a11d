#pragma once
// The text reports that check prints, and the verdict files shared by check and render-error.
#include <optional>
#include <string>

#include "cli/cli.h"
#include "diff/diff.h"
#include "pipeline/pipeline.h"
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

/// What `learn --runs` and `merge` print: on standard error one line per unstable effect
/// ("vantorquill: unstable, not in every run, left out of the baseline: {compact JSON}"), then
/// the summary on standard output ("VantorQuill baseline learned" or "merged", runs, digest,
/// exact, folded and optional effects, unstable effects, lockfile).
[[nodiscard]] CommandResult print_folded(std::string_view command, const pipeline::Learned& learned,
                                         const OsString& output);

/// Writes the verdict JSON (pretty, with a final line feed) and then the Markdown summary to
/// the paths that are given, each created or truncated; the first failure is returned and
/// files already written stay.
[[nodiscard]] CommandResult write_verdict_outputs(const policy::VerdictReport& report,
                                                  const std::optional<OsString>& json_path,
                                                  const std::optional<OsString>& markdown_path);

}  // namespace vantorquill::cli
