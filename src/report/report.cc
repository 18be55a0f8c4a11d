#include "report/report.h"

#include <array>
#include <string>

namespace vantorquill::report {
namespace {

using policy::FindingAction;
using policy::VerdictReport;

/// What each ASCII character that Markdown (or a table cell) would read as syntax becomes;
/// empty for characters copied unchanged.
constexpr std::array<std::string_view, 128> MARKDOWN_ESCAPES = [] {
  std::array<std::string_view, 128> table{};
  table['\n'] = table['\r'] = " ";
  table['&'] = "&amp;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  table['*'] = "\\*";
  table['['] = "\\[";
  table['\\'] = "\\\\";
  table[']'] = "\\]";
  table['_'] = "\\_";
  table['`'] = "\\`";
  table['|'] = "\\|";
  return table;
}();

// U+2014 EM DASH, with the spaces around it.
constexpr std::string_view DASH = " \xE2\x80\x94 ";

void append_optional_number(std::string& out, const std::optional<std::int32_t>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  out += std::to_string(*value);
  out += ')';
}

void append_rules_cell(std::string& out, const std::vector<std::string>& rules) {
  if (rules.empty()) {
    out += escape_markdown("<default>");
    return;
  }
  // Joined first and escaped as one text, so a ", " inside an id reads the same as a separator.
  std::string joined;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += rules[i];
  }
  out += escape_markdown(joined);
}

}  // namespace

std::string escape_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Every character that changes is ASCII, so a byte walk treats UTF-8 sequences as the
  // characters they encode: their bytes are all 0x80 or above and are copied through.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < MARKDOWN_ESCAPES.size() && !MARKDOWN_ESCAPES[byte].empty())
      out += MARKDOWN_ESCAPES[byte];
    else
      out += c;
  }
  return out;
}

std::string render_markdown(const VerdictReport& report) {
  std::string out;
  out += "# VantorQuill";
  out += DASH;
  out += policy::to_markdown_name(report.verdict);
  out += "\n\n";

  if (report.baseline_digest) {
    out += "**Baseline:** ";
    out += escape_markdown(*report.baseline_digest);
    out += "\n\n";
  }
  if (report.target) {
    out += "**Target:** exit_code=";
    append_optional_number(out, report.target->exit_code);
    out += ", signal=";
    append_optional_number(out, report.target->signal);
    out += "\n\n";
  }

  std::size_t counts[3] = {0, 0, 0};  // by FindingAction
  for (const auto& finding : report.findings) ++counts[static_cast<std::size_t>(finding.action)];
  out += "**Findings:** ";
  out += std::to_string(report.findings.size());
  out += " total";
  out += DASH;
  out += std::to_string(counts[static_cast<std::size_t>(FindingAction::Allow)]);
  out += " allow / ";
  out += std::to_string(counts[static_cast<std::size_t>(FindingAction::Review)]);
  out += " review / ";
  out += std::to_string(counts[static_cast<std::size_t>(FindingAction::Block)]);
  out += " block\n\n";

  if (report.policy) {
    out += "**Policy:** ";
    out += escape_markdown(report.policy->source);
    out += "\n\n";
  }

  if (!report.findings.empty()) {
    out += "| Action | Change | Effect | Matched rules |\n";
    out += "| --- | --- | --- | --- |\n";
    for (const auto& finding : report.findings) {
      out += "| ";
      out += policy::to_markdown_name(finding.action);
      out += " | ";
      out += policy::to_markdown_name(finding.change);
      out += " | ";
      out += policy::to_markdown_name(finding.effect_kind);
      out += " | ";
      append_rules_cell(out, finding.matched_rules);
      out += " |\n";
    }
    out += '\n';
  }

  if (report.error) {
    out += "## Error\n\n";
    out += escape_markdown(*report.error);
    out += "\n\n";
  }

  out +=
      "## SARIF\n\n"
      "SARIF not generated: current runtime evidence has no causal source-code location.\n\n"
      "VantorQuill will not invent a repository file or source line solely to create a "
      "code-scanning annotation.\n";
  return out;
}

}  // namespace vantorquill::report
