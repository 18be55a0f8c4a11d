/*
 * Finds out which kind of JSON document the bytes hold and hands them to the parser for that kind.
 * read_document first scans the top-level keys, and the chosen parser then reads the same bytes
 * again from the start, so the input has to stay valid for both passes.
 */
#include "report/document.h"

#include <string_view>
#include <utility>

#include "model/observation_json.h"

namespace vantorquill::report {
namespace {

bool is_observation_key(std::string_view key) {
  return key == "backend" || key == "events" || key == "warnings";
}

/// Whether the document's top level has a member that only an observation has; one pass that
/// skips every value.
Result<bool, model::json::Error> has_observation_keys(model::json::Input bytes) {
  bool found = false;
  auto done = model::json::read_document(bytes, [&](model::json::Value& root) {
    return root
        .members([&](std::string_view key, model::json::Value& value) {
          // Once set, found stays true whatever keys follow.
          found = found || is_observation_key(key);
          return value.skip();
        })
        .map([](const model::json::Mark&) {});
  });
  if (!done) return unexpected(std::move(done.error()));
  return found;
}

}  // namespace

std::string DocumentError::display() const {
  switch (kind_) {
    case Kind::Malformed:
      return text_;
    case Kind::Unknown:
      return std::string(policy::NOT_A_REPORT);
  }
  return text_;
}

Result<Document, DocumentError> read_document(model::json::Input bytes) {
  auto observation_keys = has_observation_keys(bytes);
  if (!observation_keys)
    return unexpected(DocumentError::malformed(std::move(observation_keys.error())));
  // A single such key decides: a report that also had a top-level events member would go to the
  // observation parser, and its error is final, with no second try as a report.
  if (*observation_keys) {
    auto observation = model::parse_observation(bytes);
    if (!observation) return unexpected(DocumentError::malformed(std::move(observation.error())));
    return Document(std::move(*observation));
  }
  auto report = policy::read_report_document(bytes);
  if (!report) return unexpected(DocumentError::malformed(std::move(report.error())));
  // The read succeeded but yielded no report, which is Unknown and not Malformed.
  if (!*report) return unexpected(DocumentError::unknown());
  return std::visit([](auto& document) { return Document(std::move(document)); }, **report);
}

}  // namespace vantorquill::report
