/*
 * Runs diff() on a baseline lock and a candidate snapshot and checks the report or error it
 * returns. The helpers give both sides the same identity, so a test changes just the effects or
 * the one identity item it is about. The pairing tests state which effects end up added, removed
 * or changed, and the subject tests fix the key that pairing rests on, its order and its JSON. The
 * remaining tests cover the comparability texts, the checks on the lock that come before them, and
 * baselines folded from several runs. Most expectations are exact text or exact vectors, so a
 * change of order or spelling fails here.
 */
#include "diff/diff.h"

#include <gtest/gtest.h>

#include "model/canonical_json.h"
#include "model/effect_fixtures.h"

namespace vantorquill::diff {
namespace {

using namespace model::fixtures;
using model::FileOperation;
using model::Inet;
using model::Inet6;
using model::Other;
using model::Unix;

// Everything except the effects is constant here, and the comparability tests spell these values
// out in their expected messages. Changing one means changing those texts too. The surface schema
// and profile versions keep their defaults, 2 and 3.
baseline::BaselinePayload payload(std::vector<CanonicalEffect> effects) {
  baseline::BaselinePayload p;
  p.tool = {"vantorquill", "0.1.0-alpha.5"};
  p.command = {CC, 2, "build"};
  p.platform = {"linux", "x86_64"};
  p.observer = {"linux-ptrace", {"exec", "file"}, {"no-mmap"}};
  // Kept ascending and without repeats, as NormalizationMetadata requires of its root names.
  p.canonical_surface.normalization.semantic_roots = {"home", "tmp", "workspace"};
  p.canonical_surface.effects = std::move(effects);
  return p;
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns a lock.
baseline::BaselineLock lock_of(std::vector<CanonicalEffect> effects) {
  auto lock = baseline::build_lock(payload(std::move(effects)));
  EXPECT_TRUE(lock) << lock.error().display();
  return *lock;
}

/// A candidate identical in every identity item to `payload`.
CandidateSnapshot candidate_of(std::vector<CanonicalEffect> effects) {
  // Taking the identity from the same helper as the lock keeps the two in step. The trailing pair
  // is the target's outcome, here exit code 0 and no signal.
  const baseline::BaselinePayload p = payload({});
  CandidateSnapshot c{p.command, p.platform, p.observer, p.canonical_surface, {0, std::nullopt}};
  c.canonical_surface.effects = std::move(effects);
  return c;
}

// Folds success and failure into one string, so a table of cases can compare either with a single
// EXPECT_EQ.
std::string outcome(const Result<DiffReport, DiffError>& result) {
  return result ? "ok" : "error: " + result.error().display();
}

// The candidate ends by signal 9 instead of the default exit code 0, which shows that the report's
// target is taken from the candidate even when there is no drift.
TEST(Diff, IdenticalSurfacesGiveAnEmptyReportWithTheCandidatesOutcome) {
  const std::vector<CanonicalEffect> effects = {opened("$WORKSPACE/a"), spawned(CC)};
  CandidateSnapshot candidate = candidate_of(effects);
  candidate.target = {std::nullopt, 9};
  const baseline::BaselineLock lock = lock_of(effects);
  auto report = diff(lock, candidate);
  ASSERT_TRUE(report) << report.error().display();
  // Compares the whole text, so key order, indentation, the null exit code and the empty arrays
  // are all fixed. The raw string is closed and reopened around the digest, which is taken from
  // the lock and not written out.
  EXPECT_EQ(to_pretty_json(*report), R"({
  "schema_version": 2,
  "baseline_digest": ")" + lock.baseline_digest +
                                         R"(",
  "target": {
    "exit_code": null,
    "signal": 9
  },
  "added": [],
  "removed": [],
  "changed": []
})");
}

// An effect found in one surface only is drift. Two such effects become one changed entry when
// they share a subject and are the only removed and the only added effect with it; otherwise each
// stays in its own list. The table holds cases on both sides of that rule.
TEST(Diff, PairsOnlyOneRemovedWithOneAddedOfTheSameSubject) {
  const auto write_access = [](std::string target,
                               std::optional<model::CanonicalExecutable> actor) {
    return accessed(FileOperation::Write, path(std::move(target)), std::move(actor));
  };
  // Same open by the same actor, but with SH placed before CC in the chain. The chain is not part
  // of the subject, so this must pair with the plain open.
  model::CanonicalEffect other_chain = opened("$WORKSPACE/a");
  std::get<model::FilePathAccess>(other_chain)
      .execution_chain.insert(std::get<model::FilePathAccess>(other_chain).execution_chain.begin(),
                              SH);
  // Read, write and create are set, which differs from both the read-only and the read-write open
  // of this path. That gives three unequal effects with one subject for the two-against-one cases.
  const CanonicalEffect open_create = accessed(FileOperation::Open, path("$WORKSPACE/a"), CC,
                                               model::OpenIntent{1, 1, 1, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::vector<CanonicalEffect> baseline, candidate;
    std::vector<CanonicalEffect> added, removed;
    // Only the number of changed entries is stated. The loop below compares their contents with
    // the full baseline and candidate lists, so a case that expects a change must have exactly one
    // effect on each side.
    std::size_t changed;
  };
  // In the first case a read-only and a read-write open of one path share actor, operation and
  // path, giving 1 changed entry. For renames the subject holds the source but not the
  // destination: a to b against a to c is a change, while a to b against x to b is one added and
  // one removed. In the last case a is common to both sides, the repeated b and c count once, and
  // the spawns come before the open because ProcessSpawn is the first alternative of
  // CanonicalEffect.
  const Case cases[] = {
      {"open intent differs", {opened("$WORKSPACE/a")}, {opened("$WORKSPACE/a", true)}, {}, {}, 1},
      {"execution chain differs", {opened("$WORKSPACE/a")}, {other_chain}, {}, {}, 1},
      {"target path class differs",
       {accessed(FileOperation::Read, path("$HOME/x", PathClass::Home))},
       {accessed(FileOperation::Read, path("$HOME/x", PathClass::CredentialSensitive))},
       {},
       {},
       1},
      {"operation differs: another subject",
       {write_access("$WORKSPACE/a", CC)},
       {accessed(FileOperation::Read, path("$WORKSPACE/a"))},
       {accessed(FileOperation::Read, path("$WORKSPACE/a"))},
       {write_access("$WORKSPACE/a", CC)},
       0},
      {"actor differs: another subject",
       {write_access("$WORKSPACE/a", CC)},
       {write_access("$WORKSPACE/a", SH)},
       {write_access("$WORKSPACE/a", SH)},
       {write_access("$WORKSPACE/a", CC)},
       0},
      {"same address, other port",
       {connection(Inet{"10.0.0.1", 80})},
       {connection(Inet{"10.0.0.1", 443})},
       {},
       {},
       1},
      {"inet6 same address, other port",
       {connection(Inet6{"::1", 80})},
       {connection(Inet6{"::1", 8080})},
       {},
       {},
       1},
      {"inet and inet6 never pair",
       {connection(Inet{"1.2.3.4", 80})},
       {connection(Inet6{"1.2.3.4", 80})},
       {connection(Inet6{"1.2.3.4", 80})},
       {connection(Inet{"1.2.3.4", 80})},
       0},
      {"connection from another actor",
       {connection(Inet{"10.0.0.1", 80}, CC)},
       {connection(Inet{"10.0.0.1", 80}, SH)},
       {connection(Inet{"10.0.0.1", 80}, SH)},
       {connection(Inet{"10.0.0.1", 80}, CC)},
       0},
      {"unix socket path class differs",
       {connection(Unix{path("/run/s", PathClass::System)})},
       {connection(Unix{path("/run/s", PathClass::OutsideDeclaredRoots)})},
       {},
       {},
       1},
      {"two removed, one added",
       {opened("$WORKSPACE/a"), opened("$WORKSPACE/a", true)},
       {open_create},
       {open_create},
       {opened("$WORKSPACE/a"), opened("$WORKSPACE/a", true)},
       0},
      {"one removed, two added",
       {open_create},
       {opened("$WORKSPACE/a"), opened("$WORKSPACE/a", true)},
       {opened("$WORKSPACE/a"), opened("$WORKSPACE/a", true)},
       {open_create},
       0},
      {"spawns never pair",
       {spawned(CC, model::SpawnMechanism::Fork)},
       {spawned(CC, model::SpawnMechanism::Vfork)},
       {spawned(CC, model::SpawnMechanism::Vfork)},
       {spawned(CC, model::SpawnMechanism::Fork)},
       0},
      {"execs never pair",
       {executed(SH, CC)},
       {executed(SH, exe("/usr/bin/gcc"))},
       {executed(SH, exe("/usr/bin/gcc"))},
       {executed(SH, CC)},
       0},
      {"other-family connections never pair",
       {connection(Other{16})},
       {connection(Other{17})},
       {connection(Other{17})},
       {connection(Other{16})},
       0},
      {"rename to another destination",
       {renamed("$WORKSPACE/a", "$WORKSPACE/b")},
       {renamed("$WORKSPACE/a", "$WORKSPACE/c")},
       {},
       {},
       1},
      {"rename from another source",
       {renamed("$WORKSPACE/a", "$WORKSPACE/b")},
       {renamed("$WORKSPACE/x", "$WORKSPACE/b")},
       {renamed("$WORKSPACE/x", "$WORKSPACE/b")},
       {renamed("$WORKSPACE/a", "$WORKSPACE/b")},
       0},
      {"duplicates within a surface collapse, unsorted input is ordered",
       {opened("$WORKSPACE/b"), opened("$WORKSPACE/a"), opened("$WORKSPACE/b")},
       {opened("$WORKSPACE/c"), opened("$WORKSPACE/a"), opened("$WORKSPACE/c"), spawned(SH),
        spawned(CC)},
       {spawned(CC), spawned(SH), opened("$WORKSPACE/c")},
       {opened("$WORKSPACE/b")},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock is built by hand so that unsorted and repeated effects reach the diff.
    baseline::BaselineLock lock = lock_of({});
    lock.payload.canonical_surface.effects = c.baseline;
    // diff() rejects a lock whose stored digest does not match its payload, so the digest has to
    // be computed again after the effects are replaced.
    lock.baseline_digest = *baseline::digest_payload(lock.payload);
    auto report = diff(lock, candidate_of(c.candidate));
    ASSERT_TRUE(report) << report.error().display();
    // Vectors compare element by element, so the expected lists must be written in ascending
    // effect order without repeats.
    EXPECT_EQ(report->added, c.added);
    EXPECT_EQ(report->removed, c.removed);
    ASSERT_EQ(report->changed.size(), c.changed);
    for (const ChangedEffect& changed : report->changed) {
      // Wrapping the single effect in a vector compares it with the whole baseline list, which
      // also proves that nothing else was in that list.
      EXPECT_EQ(std::vector{changed.before}, c.baseline);
      EXPECT_EQ(std::vector{changed.after}, c.candidate);
      // effect_subject gives an optional, and an empty one never equals a subject, so this also
      // checks that the paired effect has a subject at all.
      EXPECT_EQ(effect_subject(changed.before), changed.subject);
    }
  }
}

// The socket is listed before the file in both surfaces, yet the file must come first in the
// report, because FileAccess subjects sort before NetworkUnix ones.
TEST(Diff, ChangedEntriesAreOrderedBySubjectAndWrittenWithIt) {
  const std::vector<CanonicalEffect> base = {connection(Unix{path("/run/b")}),
                                             connection(Unix{std::nullopt}, std::nullopt),
                                             opened("$WORKSPACE/z")};
  // Only the path class of the socket and the write flag of the open differ from the baseline.
  // Neither is part of a subject, so both pairs become changed entries.
  const std::vector<CanonicalEffect> cand = {connection(Unix{path("/run/b", PathClass::System)}),
                                             connection(Unix{std::nullopt}, std::nullopt),
                                             opened("$WORKSPACE/z", true)};
  // The actorless unnamed socket is in both surfaces, so it is no drift at all.
  auto report = diff(lock_of(base), candidate_of(cand));
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->changed.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<subject::FileAccess>(report->changed[0].subject));
  // The subject holds the bare path "/run/b", while before and after are the complete effects as
  // the model writes them. The difference in path class is therefore visible only in those two.
  EXPECT_EQ(to_compact_json(report->changed[1]),
            R"({"subject":{"subject_type":"network_unix","actor":{"path":{"value":"/usr/bin/cc",)"
            R"("class":"system","resolution":"lexical"},"family":"cc"},"path":"/run/b"},)"
            R"("before":)" +
                model::to_compact_json(base[0]) + R"(,"after":)" + model::to_compact_json(cand[0]) +
                "}");
}

// Subjects order by kind first, then field by field, and an absent value sorts before any present
// one.
TEST(EffectSubject, KindsThenFieldsAbsentFirst) {
  using subject::FileAccess;
  using subject::FileRename;
  using subject::NetworkInet;
  using subject::NetworkUnix;
  const EffectSubject ascending[] = {
      FileAccess{std::nullopt, FileOperation::Write, "$WORKSPACE/z"},
      FileAccess{CC, FileOperation::Open, "$WORKSPACE/z"},
      FileAccess{CC, FileOperation::Create, "$WORKSPACE/a"},
      FileAccess{CC, FileOperation::Create, "$WORKSPACE/ab"},
      FileRename{std::nullopt, "a"},
      NetworkInet{CC, "inet", "9.9.9.9"},
      NetworkInet{CC, "inet6", "1::"},
      NetworkUnix{std::nullopt, "/a"},
      NetworkUnix{CC, std::nullopt},
      NetworkUnix{CC, "/a"},
  };
  // Checking neighbours is enough, since a consistent order carries over to pairs further apart.
  // The index in the trace names the later element of a failing pair.
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(ascending[i - 1], ascending[i]);
  }
}

// Shows what a subject leaves out as much as what it keeps: the port, the path class and the
// rename's destination do not appear in the text. Absent actors and socket paths are written as
// null and not dropped.
TEST(EffectSubject, JsonOfEveryKind) {
  struct Case {
    CanonicalEffect effect;
    std::string json;
  };
  const Case cases[] = {
      {accessed(FileOperation::Delete, path("$TMP/x", PathClass::Temp), std::nullopt),
       R"({"subject_type":"file_access","actor":null,"operation":"delete","path":"$TMP/x"})"},
      {renamed("a\"b", "c", std::nullopt),
       R"({"subject_type":"file_rename","actor":null,"from_path":"a\"b"})"},
      {connection(Inet6{"::1", 1}, std::nullopt),
       R"({"subject_type":"network_inet","actor":null,"address_family":"inet6","ip":"::1"})"},
      {connection(Inet{"127.0.0.1", 1}, std::nullopt),
       R"({"subject_type":"network_inet","actor":null,"address_family":"inet","ip":"127.0.0.1"})"},
      {connection(Unix{std::nullopt}, std::nullopt),
       R"({"subject_type":"network_unix","actor":null,"path":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto subject = effect_subject(c.effect);
    // Stops here when there is no subject, because the next lines dereference it.
    ASSERT_TRUE(subject);
    std::string text;
    model::JsonWriter out(text, model::JsonWriter::Layout::Compact);
    write_json(out, *subject);
    EXPECT_EQ(text, c.json);
  }
  // Spawns, execs and connections of other address families have no subject, which is why the
  // pairing test expects them only as added or removed.
  EXPECT_FALSE(effect_subject(spawned(CC)));
  EXPECT_FALSE(effect_subject(executed(std::nullopt, CC)));
  EXPECT_FALSE(effect_subject(connection(Other{1})));
}

// Two surfaces are compared only when their identity items agree. The message lists each differing
// item with both values, in an order that does not depend on how the candidate was changed.
TEST(Diff, ComparabilityTextsInTheirFixedOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each edits a
    // candidate that otherwise matches the baseline.
    void (*change)(CandidateSnapshot&);
    std::string want;
  };
  const Case cases[] = {
      {"capabilities reordered and repeated",
       [](CandidateSnapshot& c) {
         // Capabilities are compared as a set: sorted and with the repeat dropped, this is again
         // exec and file.
         c.observer.capabilities = {"file", "exec", "file"};
       },
       "ok"},
      {"tool, limitations and label are not compared",
       [](CandidateSnapshot& c) {
         // Limitations describe the observer without deciding comparability, so replacing them
         // must still give "ok", as must dropping the command's label.
         c.observer.limitations = {"other"};
         c.command.label = std::nullopt;
       },
       "ok"},
      {"a missing capability",
       [](CandidateSnapshot& c) {
         // The repeat is gone from the message as well, which prints the reduced list ["file"] and
         // not the input.
         c.observer.capabilities = {"file", "file"};
       },
       "error: baseline and candidate are not comparable; observer.capabilities "
       "baseline=[\"exec\", \"file\"] candidate=[\"file\"]"},
      {"capabilities with characters that need escaping",
       [](CandidateSnapshot& c) { c.observer.capabilities = {"q\"b\\t\tn\nr\r\x01\x7f\xC3\xA9"}; },
       "error: baseline and candidate are not comparable; observer.capabilities "
       "baseline=[\"exec\", \"file\"] candidate=[\"q\\\"b\\\\t\\tn\\nr\\r\\u{1}\\u{7f}\xC3\xA9\"]"},
      {"invisible and bidirectional characters are escaped, other non-ASCII is kept",
       [](CandidateSnapshot& c) {
         // The bytes encode U+0085, U+202E, U+FEFF and then U+2014, of which only the last is
         // printed as it is. The literal is split because b and c are hex digits and would
         // otherwise be read as part of the preceding escape.
         c.observer.capabilities = {
             "a\xC2\x85"
             "b\xE2\x80\xAE"
             "c\xEF\xBB\xBF\xE2\x80\x94"};
       },
       "error: baseline and candidate are not comparable; observer.capabilities "
       "baseline=[\"exec\", \"file\"] candidate=[\"a\\u{85}b\\u{202e}c\\u{feff}\xE2\x80\x94\"]"},
      {"no semantic roots",
       [](CandidateSnapshot& c) { c.canonical_surface.normalization.semantic_roots = {}; },
       "error: baseline and candidate are not comparable; normalization.semantic_roots "
       "baseline=[\"home\", \"tmp\", \"workspace\"] candidate=[]"},
      {"the executable",
       [](CandidateSnapshot& c) {
         // Quotes inside the path and the family must come out escaped, and the class and
         // resolution appear under their upper camel case names.
         c.command.executable = {
             path("$WORKSPACE/run \"x\"", PathClass::Workspace, PathResolution::KernelFdResolved),
             "run \"x\""};
       },
       "error: baseline and candidate are not comparable; command.executable "
       "baseline=CanonicalExecutable { path: CanonicalPath { value: \"/usr/bin/cc\", class: "
       "System, resolution: Lexical }, family: \"cc\" } candidate=CanonicalExecutable { path: "
       "CanonicalPath { value: \"$WORKSPACE/run \\\"x\\\"\", class: Workspace, resolution: "
       "KernelFdResolved }, family: \"run \\\"x\\\"\" }"},
      {"only the executable's resolution",
       [](CandidateSnapshot& c) {
         // The value, class and family stay equal, so the resolution alone is enough to make the
         // executables differ.
         c.command.executable.path.resolution = PathResolution::ContainsParentTraversal;
       },
       "error: baseline and candidate are not comparable; command.executable "
       "baseline=CanonicalExecutable { path: CanonicalPath { value: \"/usr/bin/cc\", class: "
       "System, resolution: Lexical }, family: \"cc\" } candidate=CanonicalExecutable { path: "
       "CanonicalPath { value: \"/usr/bin/cc\", class: System, resolution: "
       "ContainsParentTraversal }, family: \"cc\" }"},
      {"every item at once, reported in order",
       [](CandidateSnapshot& c) {
         // The items are changed in the reverse of the order in which the message lists them, so
         // the expected text shows that diff() sets the order itself.
         c.command.argument_count = 7;
         c.command.executable.family = "gcc";
         // Appended after "workspace", but expected between "home" and "tmp": roots are sorted
         // before they are printed.
         c.canonical_surface.normalization.semantic_roots.push_back("run_tmp");
         c.canonical_surface.normalization.profile_version = 4;
         c.canonical_surface.schema_version = 3;
         c.observer.capabilities.push_back("net");
         c.observer.name = "bpf";
         c.platform.architecture = "aarch64";
         c.platform.os = "macos";
       },
       "error: baseline and candidate are not comparable"
       "; platform.os baseline=linux candidate=macos"
       "; platform.architecture baseline=x86_64 candidate=aarch64"
       "; observer.name baseline=linux-ptrace candidate=bpf"
       "; observer.capabilities baseline=[\"exec\", \"file\"] candidate=[\"exec\", \"file\", "
       "\"net\"]"
       "; canonical_surface.schema_version baseline=2 candidate=3"
       "; normalization.profile_version baseline=3 candidate=4"
       "; normalization.semantic_roots baseline=[\"home\", \"tmp\", \"workspace\"] "
       "candidate=[\"home\", \"run_tmp\", \"tmp\", \"workspace\"]"
       "; command.executable baseline=CanonicalExecutable { path: CanonicalPath { value: "
       "\"/usr/bin/cc\", class: System, resolution: Lexical }, family: \"cc\" } "
       "candidate=CanonicalExecutable { path: CanonicalPath { value: \"/usr/bin/cc\", class: "
       "System, resolution: Lexical }, family: \"gcc\" }"
       "; command.argument_count baseline=2 candidate=7"},
  };
  const baseline::BaselineLock lock = lock_of({opened("$WORKSPACE/a")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's edits cannot leak into the next. The effects equal
    // the lock's, leaving the identity as the only difference.
    CandidateSnapshot candidate = candidate_of({opened("$WORKSPACE/a")});
    c.change(candidate);
    EXPECT_EQ(outcome(diff(lock, candidate)), c.want);
  }
}

TEST(Diff, AnInvalidBaselineIsReportedBeforeComparability) {
  baseline::BaselineLock lock = lock_of({opened("$WORKSPACE/a")});
  const std::string stored = lock.baseline_digest;
  // Edits the payload but keeps the old digest, so the stored and calculated values disagree.
  lock.payload.observer.capabilities = {"exec", "filf"};
  const std::string calculated = *baseline::digest_payload(lock.payload);
  CandidateSnapshot candidate = candidate_of({});
  // Makes the candidate incomparable too. The expected error mentions only the baseline, which
  // proves that the lock is checked first.
  candidate.platform.os = "macos";
  EXPECT_EQ(outcome(diff(lock, candidate)),
            "error: invalid baseline: baseline digest mismatch: expected " + stored +
                ", calculated " + calculated);

  // The digest is still wrong at this point, so getting the version error shows that the schema
  // version is checked before the digest.
  lock.schema_version = 1;
  auto failed = diff(lock, candidate);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DiffError::Kind::InvalidBaseline);
  EXPECT_EQ(failed.error().baseline_error(),
            baseline::BaselineError::unsupported_lock_schema_version(1));
  EXPECT_TRUE(failed.error().mismatches().empty());
}

/// Runs of a build folded into one baseline: `runs[i]` are the effects of run i.
baseline::BaselineLock folded_lock(std::vector<std::vector<CanonicalEffect>> runs) {
  std::vector<baseline::BaselinePayload> payloads;
  for (auto& effects : runs) payloads.push_back(payload(std::move(effects)));
  auto folded = baseline::build_runs_lock(std::move(payloads), {});
  EXPECT_TRUE(folded) << folded.error().display();
  return folded->lock;
}

// Folding turns names that vary between runs into a pattern and marks effects missing from some
// runs as optional. The diff must then accept any candidate that fits these.
TEST(Diff, FoldedBaselineMatchesFreshNamesAndReportsWhatNoPatternCovers) {
  const CanonicalEffect source = opened("$WORKSPACE/a.c");
  const auto temp = [](std::string name) {
    return accessed(FileOperation::Write, path(std::move(name), model::PathClass::Temp));
  };
  // The two object names differ only in six letters and digits after "cc", so they fold into
  // $TMP/cc{alnum:6}.o. The cache file is opened in the first run only and becomes optional, while
  // the source is in both runs.
  const baseline::BaselineLock lock =
      folded_lock({{source, temp("$TMP/ccFpUM5J.o"), opened("$WORKSPACE/cache")},
                   {source, temp("$TMP/ccQ8xWz2.o")}});
  // Renders the drift as text, one "+" line for each added effect and then one "-" line for each
  // removed effect. An empty string therefore means no drift, given the check that nothing was
  // reported as changed.
  const auto drift = [&](std::vector<CanonicalEffect> effects) {
    auto report = diff(lock, candidate_of(std::move(effects)));
    EXPECT_TRUE(report) << report.error().display();
    std::string text;
    for (const CanonicalEffect& e : report->added) text += "+ " + model::to_compact_json(e) + "\n";
    for (const CanonicalEffect& e : report->removed)
      text += "- " + model::to_compact_json(e) + "\n";
    EXPECT_TRUE(report->changed.empty());
    return text;
  };
  // A fresh temporary name, with or without the optional file: no drift.
  EXPECT_EQ(drift({source, temp("$TMP/ccZ9y8X7.o")}), "");
  // One pattern may cover several names: both object files fit it, and neither counts as added.
  EXPECT_EQ(
      drift({source, temp("$TMP/ccZ9y8X7.o"), temp("$TMP/ccAbCdEf.o"), opened("$WORKSPACE/cache")}),
      "");
  // A name outside the pattern is added; the pattern that nothing matched is removed as such.
  EXPECT_EQ(drift({source, temp("$TMP/ccZ9y8X7.s")}),
            "+ " + model::to_compact_json(temp("$TMP/ccZ9y8X7.s")) + "\n- " +
                model::to_compact_json(temp("$TMP/cc{alnum:6}.o")) + "\n");
  // An optional file opened for writing instead of reading is not the optional effect.
  EXPECT_EQ(drift({source, temp("$TMP/ccZ9y8X7.o"), opened("$WORKSPACE/cache", true)}),
            "+ " + model::to_compact_json(opened("$WORKSPACE/cache", true)) + "\n");
}

}  // namespace
}  // namespace vantorquill::diff
