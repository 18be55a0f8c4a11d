// The report reader and the policy suggestion on arbitrary bytes: neither may crash, every
// rejection must say why, and a suggestion from a report must be a valid policy that the policy
// reader reads back unchanged and under which every finding of that report is allowed, except
// the findings listed as unstable.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "policy/policy.h"
#include "policy/suggest.h"
#include "property.h"

namespace {

namespace policy = vantorquill::policy;
namespace diff = vantorquill::diff;
namespace model = vantorquill::model;

using vantorquill::fuzz::fail;

const model::CanonicalEffect& matched_effect(const policy::FindingDecision& finding) {
  if (const auto* added = std::get_if<policy::AddedEvidence>(&finding.evidence))
    return added->effect;
  if (const auto* removed = std::get_if<policy::RemovedEvidence>(&finding.evidence))
    return removed->effect;
  return std::get<policy::ChangedEvidence>(finding.evidence).finding->after;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto document = policy::parse_report_document(bytes);
  if (!document) {
    if (document.error().message.empty()) fail("a rejection without its reason", bytes);
    return 0;
  }
  const diff::DiffReport drift = std::holds_alternative<diff::DiffReport>(*document)
                                     ? std::get<diff::DiffReport>(*document)
                                     : policy::drift_of(std::get<policy::VerdictReport>(*document));
  const policy::Policy builtin{2, policy::FindingAction::Review, {}};
  auto suggestion = policy::suggest_policy({&drift, 1}, builtin);
  if (!suggestion) fail("the built-in policy was refused", bytes);

  const std::string text = policy::to_pretty_json(suggestion->policy);
  auto read = policy::parse_policy(text);
  if (!read) fail("the suggested policy does not read back", text);
  if (!(*read == suggestion->policy)) fail("the suggested policy reads back changed", text);
  if (auto valid = policy::validate_policy(*read); !valid)
    fail("the suggested policy is invalid", text);

  std::set<std::tuple<policy::ChangeKind, model::CanonicalEffect>> unstable;
  for (const policy::UnstableFinding& f : suggestion->unstable)
    unstable.emplace(f.change, f.effect);
  auto verdict = policy::evaluate(drift, suggestion->policy, "suggested");
  if (!verdict) fail("the suggested policy cannot decide its own report", text);
  for (const policy::FindingDecision& finding : verdict->findings)
    if (finding.action != policy::FindingAction::Allow &&
        !unstable.contains({finding.change, matched_effect(finding)}))
      fail("a finding of the report is neither allowed nor listed as unstable", bytes);
  return 0;
}
