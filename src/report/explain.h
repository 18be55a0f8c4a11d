#pragma once
// explain: what a verdict report, a diff report or a raw observation says, for people. Pure
// functions from a document to text; they never fail and read nothing else.
#include <cstddef>
#include <string>
#include <string_view>

#include "diff/diff.h"
#include "model/observation.h"
#include "policy/policy.h"

namespace vantorquill::report {

/// Annotations: one GitHub Actions workflow command (::error or ::warning) per ranked finding
/// that needs attention, for a CI step to print.
enum class ExplainFormat { Text, Markdown, Annotations };

/// The default number of finding lines (groups) shown before the "N more" cut: a report of
/// ordinary paths stays near 15 KiB, far below the 1 MiB of a GitHub step summary.
inline constexpr std::size_t EXPLAIN_DEFAULT_LIMIT = 100;
/// Outside values (paths, rule ids, messages) longer than this are cut, on a UTF-8 boundary,
/// and end in "…".
inline constexpr std::size_t EXPLAIN_VALUE_LIMIT = 300;
/// Documents are read for explain with every string longer than this cut on reading
/// (model::json::Input::cut_strings_at): far above any path the observer records and above what
/// a line shows, so the output is the same, while a hostile value of hundreds of megabytes is
/// never copied whole.
inline constexpr std::size_t EXPLAIN_READ_LIMIT = std::size_t{64} << 10;
/// Whatever the limit, the Markdown adds no table row once it is this long (hostile values
/// escape to several times their size), and says how many findings it left out.
inline constexpr std::size_t EXPLAIN_MARKDOWN_CAP = std::size_t{512} << 10;
/// The headline of a ranked explanation names at most this many findings, one line each.
inline constexpr std::size_t EXPLAIN_HEADLINE_LIMIT = 5;

struct ExplainOptions {
  ExplainFormat format = ExplainFormat::Text;
  std::size_t limit = EXPLAIN_DEFAULT_LIMIT;  // finding lines shown in all before the cut
  bool colour = false;                        // ANSI colour for the actions of the text form
  bool rank = false;  // risk ranking and the headline (policy/risk.h); always for annotations
};

/// The findings, sorted block, review, allow (report order within each), each with its change,
/// effect, what it touched (path and class, address and port, or the program executed), the
/// acting program and its execution chain, and the matched rules. Findings that differ only
/// in volatile names (model/volatile_names.h) form one line with their count; a changed finding
/// shows before and after. Markdown: block and review findings in a table, allowed ones in a
/// collapsed <details> block, every outside value escaped; text: controls written as \u{hex}.
///
/// With `rank`, findings of the same action come in the order of their risk (credential,
/// network, new program from the workspace or temp, other new program, write outside the
/// roots, write into home), then the rest in report order; the limit shows ranked findings
/// before any unranked one; and a headline below the title names the ranked block and review
/// findings in one line each ("attention: read of $HOME/.ssh/id_rsa by cmake"), at most
/// EXPLAIN_HEADLINE_LIMIT, then how many more there are. Annotations: one line per ranked block
/// (::error) or review (::warning) finding, at most `limit`, titled with its path, endpoint or
/// program; nothing when there is none.
[[nodiscard]] std::string explain_verdict(const policy::VerdictReport& report,
                                          const ExplainOptions& options);

/// The drift of a diff report in the same form, without actions or rules: added, removed and
/// changed effects in report order (ranked as a review would be, with `rank`).
[[nodiscard]] std::string explain_diff(const diff::DiffReport& report,
                                       const ExplainOptions& options);

/// Whether the observation is complete and, when it is not, its warnings grouped by code (in
/// order of first appearance) with their count, the first message and what to do about them.
/// Annotations: one ::warning per code.
[[nodiscard]] std::string explain_observation(const model::Observation& observation,
                                              const ExplainOptions& options);

/// What to do about an observer warning of this code; a generic hint for a code it does not
/// know.
[[nodiscard]] std::string_view warning_advice(std::string_view code);

}  // namespace vantorquill::report
