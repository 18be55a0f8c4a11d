/*
 * Turns verdict, diff and baseline results into terminal text and files for the command line. The
 * two printable reports are built completely as strings by their text functions, and the matching
 * print functions hand them to write_stdout, so the wording can be tested without any output.
 * Verdict files and the learn or merge summary are written directly, with error messages that say
 * which output failed.
 */
#include "cli/reports.h"

#include <unistd.h>

#include "cli/files.h"
#include "model/canonical_json.h"
#include "report/report.h"
#include "support/text.h"

namespace vantorquill::cli {

using policy::FindingAction;

// The baseline and target lines are left out when their values are absent, so the shortest report
// is the verdict line and the counts. The report's error text is not read here.
std::string verdict_report_text(const policy::VerdictReport& report) {
  std::string text = "VantorQuill: " + std::string(policy::to_markdown_name(report.verdict)) + "\n";
  if (report.baseline_digest) text += "baseline: " + *report.baseline_digest + "\n";
  if (report.target)
    text += "target: exit_code=" + optional_number_text(report.target->exit_code) +
            " signal=" + optional_number_text(report.target->signal) + "\n";
  // The numeric value of the action is the index, so Allow, Review and Block must stay 0, 1 and 2.
  // Two Review findings and one Block give total=3 allow=0 review=2 block=1.
  std::size_t counts[3] = {0, 0, 0};
  for (const policy::FindingDecision& f : report.findings) ++counts[static_cast<int>(f.action)];
  text += "findings: total=" + std::to_string(report.findings.size()) +
          " allow=" + std::to_string(counts[0]) + " review=" + std::to_string(counts[1]) +
          " block=" + std::to_string(counts[2]) + "\n";
  for (const policy::FindingDecision& f : report.findings) {
    text += std::string(policy::to_text_name(f.action)) + " " +
            std::string(policy::to_text_name(f.change)) + " " +
            std::string(policy::to_text_name(f.effect_kind)) + " rules=";
    // Without a matched rule the loop below adds nothing, so this marker keeps the field from
    // being blank.
    if (f.matched_rules.empty()) text += "<default>";
    // The comma precedes every id but the first, so a and b give rules=a,b.
    for (std::size_t i = 0; i < f.matched_rules.size(); ++i)
      text += (i ? "," : "") + support::terminal_safe(f.matched_rules[i]);
    text += "\n";
  }
  return text;
}

CommandResult print_verdict_report(const policy::VerdictReport& report) {
  return write_stdout(verdict_report_text(report));
}

std::string diff_report_text(const diff::DiffReport& report) {
  std::string text = "VantorQuill diff\nbaseline: " + report.baseline_digest +
                     "\ntarget: exit_code=" + optional_number_text(report.target.exit_code) +
                     " signal=" + optional_number_text(report.target.signal) + "\ndrift: +" +
                     std::to_string(report.added.size()) + " -" +
                     std::to_string(report.removed.size()) + " ~" +
                     std::to_string(report.changed.size()) + "\n";
  // The JSON escaping leaves C1 controls and invisible characters of paths as they are.
  const auto line = [&](std::string_view sign, const std::string& json) {
    // Escaping runs over the finished JSON, and the line feed is added afterwards so that it stays
    // a real line end.
    text.append(sign).append(support::terminal_safe(json)).push_back('\n');
  };
  for (const model::CanonicalEffect& e : report.added) line("+ ", model::to_compact_json(e));
  for (const model::CanonicalEffect& e : report.removed) line("- ", model::to_compact_json(e));
  for (const diff::ChangedEffect& c : report.changed) line("~ ", diff::to_compact_json(c));
  return text;
}

CommandResult print_diff_report(const diff::DiffReport& report) {
  // The JSON writer cannot fail on these records, so the whole report is built first and no
  // line is ever partly written.
  return write_stdout(diff_report_text(report));
}

CommandResult write_verdict_outputs(const policy::VerdictReport& report,
                                    const std::optional<OsString>& json_path,
                                    const std::optional<OsString>& markdown_path) {
  // The JSON comes first, so its failure leaves the Markdown path untouched. With neither path
  // given, nothing is written and the result is success.
  if (json_path) {
    auto written = write_file_truncating(*json_path, policy::to_pretty_json(report) + "\n");
    if (!written)
      return unexpected("cannot write verdict JSON " + path_string(*json_path) + ": " +
                        written.error());
  }
  if (markdown_path) {
    auto written = write_file_truncating(*markdown_path, report::render_markdown(report));
    if (!written)
      return unexpected("cannot write Markdown summary " + path_string(*markdown_path) + ": " +
                        written.error());
  }
  return {};
}

CommandResult print_folded(std::string_view command, const pipeline::Learned& learned,
                           const OsString& output) {
  std::string unstable;
  for (const model::CanonicalEffect& effect : learned.unstable)
    unstable += "vantorquill: unstable, not in every run, left out of the baseline: " +
                support::terminal_safe(model::to_compact_json(effect)) + "\n";
  // The list is advice: a failure to show it does not undo the published lockfile.
  if (!unstable.empty()) (void)write_all(STDERR_FILENO, unstable);

  // The learned section must be present, since the loop and the runs line both dereference it.
  const baseline::BaselinePayload& payload = learned.lock.payload;
  std::size_t folded = 0, optional = 0;
  // Each variable effect is counted once: three entries of which one is optional give folded 2 and
  // optional 1.
  for (const model::VariableEffect& v : payload.learned->variable_effects)
    ++(v.optional ? optional : folded);
  const std::string summary =
      std::string("VantorQuill baseline ") + (command == "merge" ? "merged" : "learned") +
      "\nruns: " + std::to_string(payload.learned->runs) +
      "\ndigest: " + learned.lock.baseline_digest +
      "\neffects: " + std::to_string(payload.canonical_surface.effects.size()) +
      "\nfolded effects: " + std::to_string(folded) +
      "\noptional effects: " + std::to_string(optional) +
      "\nunstable effects left out: " + std::to_string(learned.unstable.size()) +
      "\nlockfile: " + path_string(output) + "\n";
  // Unlike the list of unstable effects, a summary that cannot be written makes the command fail.
  if (auto written = write_all(STDOUT_FILENO, summary); !written)
    return unexpected("cannot write " + std::string(command) +
                      " summary to standard output: " + written.error());
  return {};
}

}  // namespace vantorquill::cli
