/*
 * Feeds report documents to parse_report_document from two sides. One test builds a drift report,
 * a verdict on it and an error verdict, writes each with to_pretty_json and requires the parsed
 * value to equal the original. The other passes hand-written JSON, with one thing wrong in each
 * document, and compares the complete error text. The two helpers at the top build the drift
 * report, and the verdict is evaluated from that same report, so a change to the helpers reaches
 * both halves of the round trip.
 */
#include <gtest/gtest.h>

#include "model/effect_fixtures.h"
#include "policy/policy.h"

namespace vantorquill::policy {
namespace {

using namespace model::fixtures;
using model::FileOperation;
using model::Inet;
using model::Unix;

diff::ChangedEffect changed_port() {
  const CanonicalEffect before = connection(Inet{"127.0.0.1", 80});
  const CanonicalEffect after = connection(Inet{"127.0.0.1", 8080});
  return {*diff::effect_subject(after), before, after};
}

// Mixes effect kinds and empty optionals on purpose: a spawn without an actor, a unix socket
// without a path, a rename and a target with one unset member. Each must survive being written and
// read.
diff::DiffReport drift() {
  diff::DiffReport report;
  report.baseline_digest = "sha256:ab";
  report.target = {std::nullopt, 9};
  report.added = {opened("$WORKSPACE/new"), spawned(std::nullopt), connection(Unix{})};
  report.removed = {renamed("$TMP/a", "$TMP/b", std::nullopt), executed(std::nullopt, SH)};
  // These two reads differ in path class alone, so the round trip would fail if the class were
  // lost on either side of the change.
  const CanonicalEffect before = accessed(FileOperation::Read, path("$HOME/k"));
  const CanonicalEffect after =
      accessed(FileOperation::Read, path("$HOME/k", PathClass::CredentialSensitive));
  report.changed = {{*diff::effect_subject(after), before, after}, changed_port()};
  return report;
}

TEST(ParseReportDocument, ReadsBackWhatTheWritersWrote) {
  const diff::DiffReport report = drift();
  auto read_drift = parse_report_document(diff::to_pretty_json(report));
  ASSERT_TRUE(read_drift) << read_drift.error().message;
  // std::get throws when the variant holds the other kind of report, so this also checks that the
  // parser picked the right one.
  EXPECT_EQ(std::get<diff::DiffReport>(*read_drift), report);

  // The prefix is the path of the first added effect, which gives the verdict a finding with a
  // matched rule id beside findings left to the default action.
  const Policy policy{2,
                      FindingAction::Review,
                      {{"allow-new", FindingAction::Allow, {.path_prefix = "$WORKSPACE/new"}}}};
  auto verdict = evaluate(report, policy, "p.json");
  ASSERT_TRUE(verdict);
  auto read_verdict = parse_report_document(to_pretty_json(*verdict));
  ASSERT_TRUE(read_verdict) << read_verdict.error().message;
  EXPECT_EQ(std::get<VerdictReport>(*read_verdict), *verdict);

  // Only the verdict and the error are set. The digest and the target stay empty, and must read
  // back as empty.
  VerdictReport error_report;
  error_report.verdict = Verdict::Error;
  error_report.error = "could not start";
  auto read_error = parse_report_document(to_pretty_json(error_report));
  ASSERT_TRUE(read_error) << read_error.error().message;
  EXPECT_EQ(std::get<VerdictReport>(*read_error), error_report);
}

TEST(ParseReportDocument, RefusesWhatNoReportLooksLike) {
  const std::string target = R"("target":{"exit_code":0,"signal":null})";
  // A run of members without outer braces or a trailing comma, so each case supplies the comma
  // before its next key. Its length counts towards the columns in the expected messages.
  const std::string drift_keys = R"("baseline_digest":"d",)" + target;
  const std::string open_effect =
      R"({"event_type":"file_path_access","actor":null,"execution_chain":[],"operation":"read",)"
      R"("target":{"value":"a","class":"unknown","resolution":"relative_unresolved"},)"
      R"("open_intent":null})";
  // Used as both before and after in the network cases, which leaves the subject as the only part
  // that can disagree.
  const std::string connect_effect =
      R"({"event_type":"network_connect_attempt","actor":null,"execution_chain":[],)"
      R"("endpoint":{"address_family":"inet","ip":"::1","port":1}})";
  struct Case {
    const char* name;
    std::string document;
    std::string error;
  };
  // Expected messages are exact, columns included. The errors inside a subject are reported at its
  // closing brace: the shared start takes 80 characters, the text up to the subject's type 78 more
  // and the rest of the subject 48, giving column 206. Rewording a fragment moves these numbers. A
  // nullable key must still be present: leaving out `error` is refused, while the later verdict
  // cases write it as null and fail for another reason.
  const Case cases[] = {
      {"a policy", R"({"schema_version":2,"default_action":"review","rules":[]})",
       "not a diff or verdict report: expected `added`, `removed` and `changed`, or `verdict` "
       "and `findings`"},
      {"a later version", R"({"schema_version":3,"added":[]})",
       "unsupported report schema version: 3"},
      {"both kinds", R"({"schema_version":2,"added":[],"verdict":"pass"})",
       "a document with the keys of both a diff report and a verdict report"},
      {"a diff without removed",
       R"({"schema_version":2,)" + drift_keys + R"(,"added":[],"changed":[]})",
       "missing field `removed`"},
      {"a verdict without error",
       R"({"schema_version":2,"baseline_digest":null,"target":null,"verdict":"pass",)"
       R"("policy":null,"findings":[]})",
       "missing field `error`"},
      {"evidence of another change",
       R"({"schema_version":2,"baseline_digest":null,"target":null,"verdict":"review",)"
       R"("policy":null,"error":null,"findings":[{"change":"added","effect_kind":"file_read",)"
       R"("action":"review","matched_rules":[],"evidence":{"change":"removed","effect":)" +
           open_effect + "}}]}",
       "finding evidence names the change `removed` of a finding that was added"},
      {"a change without its finding",
       R"({"schema_version":2,"baseline_digest":null,"target":null,"verdict":"review",)"
       R"("policy":null,"error":null,"findings":[{"change":"changed","effect_kind":"file_read",)"
       R"("action":"review","matched_rules":[],"evidence":{"change":"changed","effect":)" +
           open_effect + "}}]}",
       "missing field `finding` in the evidence of a change"},
      {"a subject of other effects",
       R"({"schema_version":2,)" + drift_keys +
           R"(,"added":[],"removed":[],"changed":[{"subject":{"subject_type":"network_unix",)"
           R"("actor":null,"path":null},"before":)" +
           connect_effect + R"(,"after":)" + connect_effect + "}]}",
       "changed effect whose subject is not the subject of its before and after effects"},
      {"an inet subject of another family",
       R"({"schema_version":2,)" + drift_keys +
           R"(,"added":[],"removed":[],"changed":[{"subject":{"subject_type":"network_inet",)"
           R"("actor":null,"address_family":"unix","ip":"::1"},"before":)" +
           connect_effect + R"(,"after":)" + connect_effect + "}]}",
       "unknown variant `unix`, expected one of `inet`, `inet6` at line 1 column 206"},
      {"a file subject without its path",
       R"({"schema_version":2,)" + drift_keys +
           R"(,"added":[],"removed":[],"changed":[{"subject":{"subject_type":"file_access",)"
           R"("actor":null,"operation":"read","path":null},"before":)" +
           open_effect + R"(,"after":)" + open_effect + "}]}",
       "missing field `path` at line 1 column 201"},
      {"a scalar", "2", "invalid type: scalar document, expected a map at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_report_document(c.document);
    // Reading error() is valid only after a failed parse, so an unexpected success ends the test
    // here and the remaining cases do not run.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.error);
  }
}

}  // namespace
}  // namespace vantorquill::policy
