/*
 * Feeds small JSON documents to read_document and checks which kind comes back or how the read
 * fails. The first test flattens each result into one string through outcome, so a table of name,
 * document and expected text covers successes and failures alike. The second looks only at the
 * error kind and a non-empty message, leaving the parser's wording free.
 */
#include "report/document.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorquill::report {
namespace {

/// The kind read, or "error {kind}: {display}".
std::string outcome(const Result<Document, DocumentError>& read) {
  if (!read)
    return std::string(read.error().kind() == DocumentError::Kind::Unknown ? "unknown"
                                                                           : "malformed") +
           ": " + read.error().display();
  // Indexed by the variant's position, so the order must match the alternatives of Document: index
  // 1 is the DiffReport.
  constexpr const char* NAMES[] = {"observation", "diff report", "verdict report"};
  return NAMES[read->index()];
}

// Carries its own JSON quotes, so it is spliced in as a complete string value.
constexpr std::string_view DIGEST =
    "\"sha256:abababababababababababababababababababababababababababababababab\"";

TEST(ReadDocument, KindsByTheirKeys) {
  const std::string target = R"("target":{"exit_code":0,"signal":null})";
  const std::string observation =
      R"({"schema_version":2,"backend":{"name":"b","platform":"linux","architecture":"x86_64",)"
      R"("capabilities":[],"limitations":[]},"complete":true,)"
      R"("outcome":{"exit_code":0,"signal":null},"events":[],"warnings":[]})";
  const std::string drift = R"({"schema_version":2,"baseline_digest":)" + std::string(DIGEST) +
                            "," + target + R"(,"added":[],"removed":[],"changed":[]})";
  // An error verdict may have null for the digest, target and policy.
  const std::string verdict =
      R"({"schema_version":2,"verdict":"error","baseline_digest":null,"target":null,)"
      R"("policy":null,"findings":[],"error":"baseline digest mismatch"})";
  struct Case {
    const char* name;
    std::string document;
    std::string want;
  };
  // Messages are compared whole, positions included: in the last case the 3 sits at column 19, and
  // the reported column 20 is just past it. The schema 3 report lacks "removed" and "changed", yet
  // the version is what gets reported.
  const Case cases[] = {
      {"observation", observation, "observation"},
      {"diff report", drift, "diff report"},
      {"verdict report", verdict, "verdict report"},
      {"observation keys win over report keys",
       observation.substr(0, observation.size() - 1) + R"(,"added":[]})", "observation"},
      {"a lockfile is no kind", R"({"schema_version":2,"baseline_digest":"x","payload":{}})",
       "unknown: not a diff or verdict report: expected `added`, `removed` and `changed`, or "
       "`verdict` and `findings`"},
      {"empty object", "{}",
       "unknown: not a diff or verdict report: expected `added`, `removed` and `changed`, or "
       "`verdict` and `findings`"},
      {"a report of a later schema is refused as such", R"({"schema_version":3,"added":[]})",
       "malformed: unsupported report schema version: 3"},
      {"keys of both reports", R"({"schema_version":2,"added":[],"verdict":"pass"})",
       "malformed: a document with the keys of both a diff report and a verdict report"},
      {"an observation its reader refuses", R"({"schema_version":3,"events":[]})",
       "malformed: unsupported observation schema version: 3 at line 1 column 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read_document(c.document)), c.want);
  }
}

TEST(ReadDocument, MalformedJsonIsNoKind) {
  // "[]" and "\"text\"" are valid JSON but not objects, and count as Malformed, whereas "{}" above
  // is Unknown.
  for (const std::string document : {"", "[", "[]", "\"text\"", "{\"added\": [}"}) {
    SCOPED_TRACE(document);
    const auto read = read_document(document);
    // Must stop the test here on a successful read, because the checks below call error().
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), DocumentError::Kind::Malformed);
    EXPECT_FALSE(read.error().display().empty());
  }
}

}  // namespace
}  // namespace vantorquill::report
