#pragma once
// The policy that decides drift findings (allow, review, block), its strict JSON reading and
// validation, and the verdict report that evaluating a diff against it produces.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diff/diff.h"
#include "model/canonical.h"
#include "model/json_reader.h"
#include "model/json_writer.h"
#include "support/result.h"

namespace vantorquill::policy {

/// Declaration order is the order of severity: Allow < Review < Block.
enum class FindingAction : std::uint8_t { Allow, Review, Block };
enum class ChangeKind : std::uint8_t { Added, Removed, Changed };
enum class EffectKind : std::uint8_t {
  ProcessSpawn,
  ProcessExec,
  FileOpen,
  FileCreate,
  FileDelete,
  FileRead,
  FileWrite,
  FileRename,
  NetworkConnect,
  DnsQuery,  // policy schema 3 only
};

/// Seven optional conditions, and two more in policy schema 3; an absent one does not
/// constrain. `path_prefix` matches whole components of the canonical path value.
struct RuleMatcher {
  std::optional<ChangeKind> change = std::nullopt;
  std::optional<EffectKind> effect = std::nullopt;
  std::optional<model::PathClass> path_class = std::nullopt;
  std::optional<std::string> path_prefix = std::nullopt;  // whole-component prefix of the value
  std::optional<std::string> executable_family = std::nullopt;
  std::optional<std::string> network_ip = std::nullopt;  // compared as text, never parsed
  std::optional<std::uint16_t> network_port = std::nullopt;
  /// The name of a DNS query, or the name a connect's address was resolved from: exact, or
  /// with a leading "." (".example.com") that name and every name below it.
  std::optional<std::string> dns_name = std::nullopt;
  /// A path pattern in the text form of model/path_pattern.h ("$TMP/cc{alnum:6}.o") that the
  /// whole canonical path value must match: narrower than a prefix where the varying part is
  /// inside a file name.
  std::optional<std::string> path_pattern = std::nullopt;
  bool operator==(const RuleMatcher&) const = default;
};

struct PolicyRule {
  std::string id;  // unique within a valid policy; reported in matched_rules
  FindingAction action;
  RuleMatcher match;
  bool operator==(const PolicyRule&) const = default;
};

struct Policy {
  std::uint32_t schema_version;   // 1, 2 or 3 (DNS matchers) in a valid policy
  FindingAction default_action;   // for findings that no rule matches
  std::vector<PolicyRule> rules;  // in file order
  bool operator==(const Policy&) const = default;
};

/// The first semantic fault `validate_policy` found; `display()` is its fixed message.
class PolicyError {
 public:
  enum class Kind {
    UnsupportedSchemaVersion,
    EmptyRuleId,
    DuplicateRuleId,
    EmptyMatcher,
    InvalidMatcher
  };

  static PolicyError unsupported_schema_version(std::uint32_t version) {
    return {Kind::UnsupportedSchemaVersion, {}, {}, version};
  }
  static PolicyError empty_rule_id() { return {Kind::EmptyRuleId, {}, {}, 0}; }
  static PolicyError duplicate_rule_id(std::string id) {
    return {Kind::DuplicateRuleId, std::move(id), {}, 0};
  }
  static PolicyError empty_matcher(std::string id) {
    return {Kind::EmptyMatcher, std::move(id), {}, 0};
  }
  static PolicyError invalid_matcher(std::string id, std::string reason) {
    return {Kind::InvalidMatcher, std::move(id), std::move(reason), 0};
  }

  Kind kind() const { return kind_; }
  const std::string& rule_id() const { return id_; }     // empty for the first two kinds
  const std::string& reason() const { return reason_; }  // InvalidMatcher only
  std::uint32_t version() const { return version_; }     // UnsupportedSchemaVersion only
  /// "unsupported policy schema version: 3", "duplicate policy rule id: a", ...
  [[nodiscard]] std::string display() const;
  bool operator==(const PolicyError&) const = default;

 private:
  PolicyError(Kind kind, std::string id, std::string reason, std::uint32_t version)
      : kind_(kind), id_(std::move(id)), reason_(std::move(reason)), version_(version) {}
  Kind kind_;
  std::string id_;
  std::string reason_;
  std::uint32_t version_;
};

/// The three reasons of PolicyError::Kind::InvalidMatcher.
inline constexpr std::string_view EMPTY_PATH_PREFIX = "path_prefix must not be empty";
inline constexpr std::string_view NETWORK_NEEDS_CONNECT =
    "network_ip/network_port require effect=network_connect when effect is specified";
inline constexpr std::string_view READ_WRITE_NEED_V2 =
    "file_read/file_write require policy schema version 2";
/// The reasons a schema 3 matcher adds.
inline constexpr std::string_view DNS_NEEDS_V3 =
    "dns_query/dns_name require policy schema version 3";
inline constexpr std::string_view DNS_NAME_EFFECT =
    "dns_name requires effect=dns_query or effect=network_connect when effect is specified";
inline constexpr std::string_view EMPTY_DNS_NAME = "dns_name must name a domain";
inline constexpr std::string_view PATTERN_NEEDS_V3 =
    "path_pattern requires policy schema version 3";
/// Followed by the pattern reader's message: "invalid path_pattern: stray `}` in pattern".
inline constexpr std::string_view INVALID_PATH_PATTERN = "invalid path_pattern: ";

/// Parses a policy document. Rejects, at every level, unknown and duplicate keys, missing
/// required keys, wrong JSON types, enumeration values outside their lists and numbers out of
/// range, with the JSON reader's message and position. Matcher keys may be null (= absent).
/// Semantic rules are left to `validate_policy`. A std::string with room for the parser's
/// padding is parsed in place.
[[nodiscard]] Result<Policy, model::json::Error> parse_policy(model::json::Input bytes);

/// Checks the schema version, then each rule in file order; returns the first failure.
[[nodiscard]] Result<void, PolicyError> validate_policy(const Policy& policy);

/// The overall result. Pass, Review and Block correspond to the three actions; Error is only
/// made by render-error.
enum class Verdict : std::uint8_t { Pass, Review, Block, Error };

/// What a finding is about. A changed finding holds its ChangedEffect behind a pointer (it is
/// large); copies are deep and equality compares the pointed-to values.
struct AddedEvidence {
  model::CanonicalEffect effect;
  bool operator==(const AddedEvidence&) const = default;
};
struct RemovedEvidence {
  model::CanonicalEffect effect;
  bool operator==(const RemovedEvidence&) const = default;
};
struct ChangedEvidence {
  explicit ChangedEvidence(diff::ChangedEffect changed)
      : finding(std::make_unique<diff::ChangedEffect>(std::move(changed))) {}
  ChangedEvidence(const ChangedEvidence& other)
      : finding(std::make_unique<diff::ChangedEffect>(*other.finding)) {}
  ChangedEvidence(ChangedEvidence&&) noexcept = default;
  ChangedEvidence& operator=(const ChangedEvidence& other) {
    if (this != &other) finding = std::make_unique<diff::ChangedEffect>(*other.finding);
    return *this;
  }
  ChangedEvidence& operator=(ChangedEvidence&&) noexcept = default;
  bool operator==(const ChangedEvidence& other) const { return *finding == *other.finding; }

  std::unique_ptr<diff::ChangedEffect> finding;  // never null, except after being moved from
};
using FindingEvidence = std::variant<AddedEvidence, RemovedEvidence, ChangedEvidence>;

struct FindingDecision {
  ChangeKind change;
  EffectKind effect_kind;  // of the matched effect (the `after` side of a change)
  FindingAction action;
  std::vector<std::string> matched_rules;  // ids of every matching rule, ascending bytewise
  FindingEvidence evidence;
  bool operator==(const FindingDecision&) const = default;
};

/// Which policy decided.
struct PolicySummary {
  std::uint32_t schema_version;
  std::string source;  // the policy path as given, or "builtin:review-unmatched-drift"
  FindingAction default_action;
  bool operator==(const PolicySummary&) const = default;
};

struct VerdictReport {
  std::uint32_t schema_version = 2;
  std::optional<std::string> baseline_digest;
  std::optional<diff::TargetOutcome> target;
  Verdict verdict = Verdict::Pass;
  std::optional<PolicySummary> policy;
  std::vector<FindingDecision> findings;  // added, then removed, then changed
  std::optional<std::string> error;       // only in an ERROR report
  bool operator==(const VerdictReport&) const = default;
};

/// Validates the policy, then decides every finding of the report: added, removed, changed
/// (judged by its `after` effect). The verdict is the most severe action, Pass without
/// findings. `source` becomes the policy summary's source.
[[nodiscard]] Result<VerdictReport, PolicyError> evaluate(const diff::DiffReport& report,
                                                          const Policy& policy, std::string source);

/// Decides one finding: matches `effect` against every rule, sorts the matched ids, takes the
/// most severe matched action or else the default action. A rename is decided so on its
/// destination and again on its source; the stricter action stands and the ids of both are
/// listed once each. Expects a validated policy.
[[nodiscard]] FindingDecision decide_finding(ChangeKind change,
                                             const model::CanonicalEffect& effect,
                                             FindingEvidence evidence, const Policy& policy);

/// The effect kind of a canonical effect (file accesses by operation).
[[nodiscard]] EffectKind effect_kind(const model::CanonicalEffect& effect);

/// One finding of a drift, pointing into it: the effect a rule matches (a change's `after`
/// side) and, for a change only, its `before` side.
struct DriftFinding {
  ChangeKind change;
  const model::CanonicalEffect* effect;
  const model::CanonicalEffect* before;  // null unless a change
};

/// The findings of a drift in report order: added, removed, changed.
[[nodiscard]] std::vector<DriftFinding> drift_findings(const diff::DiffReport& drift);

/// True when every condition that `matcher` specifies holds for the finding.
[[nodiscard]] bool matches(const RuleMatcher& matcher, ChangeKind change, EffectKind kind,
                           const model::CanonicalEffect& effect);

/// True when every finding that `narrow` matches is matched by `broad` too: each condition of
/// `broad` is open or the same in `narrow`, its prefix a whole-component prefix of narrow's
/// (or of the directory that narrow's pattern starts with), its pattern the same as narrow's.
[[nodiscard]] bool covers(const RuleMatcher& broad, const RuleMatcher& narrow);

/// A policy document: "schema_version", "default_action", "rules"; each rule "id", "action",
/// "match" with all seven matcher keys, null when absent, and "dns_name" and "path_pattern"
/// when present.
/// `parse_policy` reads it back.
void write_json(model::JsonWriter& out, const Policy& policy);
/// The policy pretty-printed with two spaces per level, without a final line feed.
[[nodiscard]] std::string to_pretty_json(const Policy& policy);

/// The verdict report JSON: keys in declaration order, none omitted.
void write_json(model::JsonWriter& out, const VerdictReport& report);
/// The whole report pretty-printed with two spaces per level, without a final line feed.
[[nodiscard]] std::string to_pretty_json(const VerdictReport& report);

// Text forms: JSON lower snake ("file_write"), text report upper camel ("FileWrite"),
// Markdown upper snake ("FILE_WRITE").
[[nodiscard]] std::string_view to_json_name(FindingAction action);
[[nodiscard]] std::string_view to_json_name(ChangeKind change);
[[nodiscard]] std::string_view to_json_name(EffectKind kind);
[[nodiscard]] std::string_view to_json_name(Verdict verdict);
[[nodiscard]] std::string_view to_text_name(FindingAction action);
[[nodiscard]] std::string_view to_text_name(ChangeKind change);
[[nodiscard]] std::string_view to_text_name(EffectKind kind);
[[nodiscard]] std::string_view to_markdown_name(FindingAction action);
[[nodiscard]] std::string_view to_markdown_name(ChangeKind change);
[[nodiscard]] std::string_view to_markdown_name(EffectKind kind);
/// "PASS", "REVIEW", "BLOCK", "ERROR": the verdict word of the text report and the Markdown.
[[nodiscard]] std::string_view to_markdown_name(Verdict verdict);

/// A drift document written earlier: a diff report (check --diff-only --json) or a verdict
/// report (check --json, --json-output).
using ReportDocument = std::variant<diff::DiffReport, VerdictReport>;

/// What parse_report_document says of a document with the keys of neither kind.
inline constexpr std::string_view NOT_A_REPORT =
    "not a diff or verdict report: expected `added`, `removed` and `changed`, or `verdict` and "
    "`findings`";

/// parse_report_document, with none for a document that has the keys of neither kind (and is
/// otherwise valid as far as it was read) instead of the NOT_A_REPORT error.
[[nodiscard]] Result<std::optional<ReportDocument>, model::json::Error> read_report_document(
    model::json::Input bytes);

/// Reads a diff or a verdict report, telling them apart by their keys ("verdict" and
/// "findings" against "added", "removed" and "changed"). Refuses a document that is neither,
/// a schema version other than 2 ("unsupported verdict report schema version: 3"), and a
/// finding whose evidence names another change. Unknown keys are skipped.
[[nodiscard]] Result<ReportDocument, model::json::Error> parse_report_document(
    model::json::Input bytes);

/// The verdict that corresponds to an action (Allow -> Pass, Review -> Review, Block -> Block).
[[nodiscard]] Verdict verdict_of(FindingAction action);

}  // namespace vantorquill::policy
