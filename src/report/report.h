#pragma once
// The Markdown summary of a verdict report, for a CI job summary or a pull-request comment.
// A pure function from report to text: it never fails and reads nothing else.
#include <string>
#include <string_view>

#include "policy/policy.h"

namespace vantorquill::report {

/// The Markdown document (UTF-8): heading, baseline, target, counts, policy, the findings
/// table, the error section and the SARIF note, ending with a single line feed. Every value
/// that comes from outside the program (digest, policy source, rule ids, error message) is
/// passed through `escape_markdown`; no evidence (paths, addresses) is shown.
[[nodiscard]] std::string render_markdown(const policy::VerdictReport& report);

/// `text` made safe inside Markdown and inside a table cell: line feed and carriage return
/// become a space; &, < and > become entities; * [ \ ] _ ` | get a backslash before them.
/// Everything else is copied unchanged.
[[nodiscard]] std::string escape_markdown(std::string_view text);

}  // namespace vantorquill::report
