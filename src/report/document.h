#pragma once
// The one reader of the documents the tool writes and reads back: a raw observation (observe),
// a diff report (check --diff-only --json) or a verdict report (check --json), known by their
// top-level keys.
#include <string>
#include <variant>

#include "diff/diff.h"
#include "model/json_reader.h"
#include "model/observation.h"
#include "policy/policy.h"
#include "support/result.h"

namespace vantorquill::report {

/// One document of any of the three kinds.
using Document = std::variant<model::Observation, diff::DiffReport, policy::VerdictReport>;

/// Why a document could not be read.
class DocumentError {
 public:
  enum class Kind {
    Malformed,  // not JSON, or the reader of its kind refused it
    Unknown,    // valid JSON without the keys of any of the three kinds
  };

  static DocumentError malformed(model::json::Error error) {
    return {Kind::Malformed, std::move(error.message)};
  }
  static DocumentError unknown() { return {Kind::Unknown, {}}; }

  Kind kind() const { return kind_; }
  /// Malformed: the reader's message with its position; Unknown: policy::NOT_A_REPORT.
  std::string display() const;
  bool operator==(const DocumentError&) const = default;

 private:
  DocumentError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

/// Reads `bytes` as the document its top-level keys name: "backend", "events" or "warnings"
/// an observation (whatever else it holds), otherwise a diff or a verdict report as
/// policy::read_report_document tells them apart. The input's string cut, if any, applies to
/// every kind. Unknown for valid JSON with the keys of no kind.
[[nodiscard]] Result<Document, DocumentError> read_document(model::json::Input bytes);

}  // namespace vantorquill::report
