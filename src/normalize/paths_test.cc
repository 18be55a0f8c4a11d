/*
 * Checks lexical cleaning, root matching, classification and executable naming through the public
 * functions, mostly with tables of input and expected text. Two helpers support the tables: one
 * builds rules from a configuration and reports a refusal, the other folds a canonical path into a
 * single string. Rules come from build_root_rules rather than being written by hand, so the
 * matching order is tested along with the matching itself. The last two tests cover the functions
 * that can fail, and compare the exact message as well as the result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "normalize/normalize.h"

namespace vantorquill::normalize {
namespace {

// Uses EXPECT because ASSERT returns without a value and so cannot be used in a function that
// returns one. On a refusal the message is recorded and the caller goes on with no rules, so its
// cases fail too instead of reading a missing value.
std::vector<RootRule> rules_for(const NormalizationConfig& config) {
  auto rules = build_root_rules(config);
  EXPECT_TRUE(rules) << rules.error().display();
  return rules ? *rules : std::vector<RootRule>{};
}

/// "value class resolution".
std::string describe(const model::CanonicalPath& path) {
  // One string for all three fields keeps a table row to a single expected value, and a mismatch
  // prints the path, class and resolution together.
  return path.value + " " + std::string(model::to_json_name(path.path_class)) + " " +
         std::string(model::to_json_name(path.resolution));
}

// The rows cover both ways to end up empty, "/" for absolute and "." for relative input, and
// pieces that merely contain dots. "..." and ".a" are ordinary names; only a piece that is exactly
// "." is dropped.
TEST(CleanLexicalPath, DropsEmptyAndDotPiecesKeepsParents) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/a//b/./c/", "/a/b/c"},
      {"a/../b", "a/../b"},
      {"./", "."},
      {"//", "/"},
      {"", "."},
      {"/", "/"},
      {".", "."},
      {"a/", "a"},
      {"/..", "/.."},
      {"./a/./b", "a/b"},
      {"a//b", "a/b"},
      {"/./.", "/"},
      {"/a/..", "/a/.."},
      {"...", "..."},
      {"/.a/b.", "/.a/b."},
      {"../../x", "../../x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(clean_lexical_path(c.path), c.want);
  }
}

TEST(CanonicalPath, TypicalRoots) {
  // The workspace lies inside the home root on purpose. Its root has 12 characters against 7, so
  // it is tried first, and paths beside it such as "/home/u/proj2/x" fall through to the home
  // rule.
  const auto rules = rules_for({.workspace = "/home/u/proj", .home = "/home/u", .tmp = {"/tmp"}});
  struct Case {
    const char* path;
    const char* want;
  };
  // The groups follow the steps of canonical_path: declared roots, credential stores under home,
  // go-build directories, fixed system directories, and last the paths that are cleaned but
  // matched against no rule. Near misses such as ".sshx", "/usrlocal" and "go-build12x" pin down
  // that whole components are compared. ".ssh" inside the workspace keeps the workspace class,
  // because the credential test applies to home paths only.
  const Case cases[] = {
      {"/home/u/proj/src/main.c", "$WORKSPACE/src/main.c workspace lexical"},
      {"/home/u/proj", "$WORKSPACE workspace lexical"},
      {"/home/u/proj/", "$WORKSPACE workspace lexical"},
      {"//home/u//proj/./src/", "$WORKSPACE/src workspace lexical"},
      {"/home/u/proj2/x", "$HOME/proj2/x home lexical"},
      {"/home/u", "$HOME home lexical"},
      {"/home/ux", "/home/ux outside_declared_roots lexical"},
      {"/home/u/proj/...", "$WORKSPACE/... workspace lexical"},

      {"/home/u/.ssh/id_ed25519", "$HOME/.ssh/id_ed25519 credential_sensitive lexical"},
      {"/home/u/.ssh", "$HOME/.ssh credential_sensitive lexical"},
      {"/home/u//.ssh/", "$HOME/.ssh credential_sensitive lexical"},
      {"/home/u/.sshx", "$HOME/.sshx home lexical"},
      {"/home/u/.aws/credentials", "$HOME/.aws/credentials credential_sensitive lexical"},
      {"/home/u/.config/gcloud", "$HOME/.config/gcloud credential_sensitive lexical"},
      {"/home/u/.config/gcloud/creds.db",
       "$HOME/.config/gcloud/creds.db credential_sensitive lexical"},
      {"/home/u/.config/gcloudx", "$HOME/.config/gcloudx home lexical"},
      {"/home/u/.config", "$HOME/.config home lexical"},
      {"/home/u/proj/.ssh/x", "$WORKSPACE/.ssh/x workspace lexical"},

      {"/tmp/go-build1234/b001/exe/main", "$TMP/go-build<ephemeral>/b001/exe/main temp lexical"},
      {"/tmp/go-build1234", "$TMP/go-build<ephemeral> temp lexical"},
      {"/tmp/go-build1234/", "$TMP/go-build<ephemeral> temp lexical"},
      {"/tmp/go-build/x", "$TMP/go-build/x temp lexical"},
      {"/tmp/go-build", "$TMP/go-build temp lexical"},
      {"/tmp/go-build12x", "$TMP/go-build12x temp lexical"},
      {"/tmp/go-buildx12", "$TMP/go-buildx12 temp lexical"},
      {"/tmp/a/go-build12", "$TMP/a/go-build12 temp lexical"},

      {"/usr/lib/libc.so.6", "/usr/lib/libc.so.6 system lexical"},
      {"/usrlocal/x", "/usrlocal/x outside_declared_roots lexical"},
      {"/lib64/ld.so", "/lib64/ld.so system lexical"},
      {"/lib/ld.so", "/lib/ld.so system lexical"},
      {"/bin", "/bin system lexical"},
      {"/sbin/init", "/sbin/init system lexical"},
      {"/etc/passwd", "/etc/passwd system lexical"},
      {"/opt/x", "/opt/x system lexical"},
      {"/sys/kernel", "/sys/kernel system lexical"},
      {"/proc/self/status", "/proc/self/status system lexical"},
      {"/dev/null", "/dev/null device lexical"},
      {"/dev", "/dev device lexical"},
      {"/devices/x", "/devices/x outside_declared_roots lexical"},
      {"/", "/ outside_declared_roots lexical"},
      {"//", "/ outside_declared_roots lexical"},
      {"/var/lib/x", "/var/lib/x outside_declared_roots lexical"},

      {"/home/u/proj/../etc/passwd",
       "/home/u/proj/../etc/passwd unknown contains_parent_traversal"},
      {"/home//u/../x/", "/home/u/../x unknown contains_parent_traversal"},
      {"/home/u/proj/..", "/home/u/proj/.. unknown contains_parent_traversal"},
      {"/..", "/.. unknown contains_parent_traversal"},
      {"src/./main.c", "src/main.c unknown relative_unresolved"},
      {"../x", "../x unknown relative_unresolved"},
      {"home/u/proj", "home/u/proj unknown relative_unresolved"},
      {"", ". unknown relative_unresolved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(describe(canonical_path(c.path, rules)), c.want);
  }
}

// Each row carries its own configuration, for cases that the typical set of roots cannot show: no
// roots at all, a root at "/", and roots nested in one another.
TEST(CanonicalPath, OtherRootSets) {
  struct Case {
    const char* name;
    NormalizationConfig config;
    const char* path;
    const char* want;
  };
  // With roots "/" and "/tmp", the longer one is tried first, so "/tmp/x" becomes "$TMP/x" and not
  // "$WORKSPACE/tmp/x". Under "/tmp/run" the digits of "go-build12" stay, since only the temp
  // class is rewritten.
  const Case cases[] = {
      {"no rules", {}, "/home/u/proj/x", "/home/u/proj/x outside_declared_roots lexical"},
      {"workspace at slash covers devices",
       {.workspace = "/"},
       "/dev/null",
       "$WORKSPACE/dev/null workspace lexical"},
      {"workspace at slash, the root itself",
       {.workspace = "/"},
       "/",
       "$WORKSPACE workspace lexical"},
      {"workspace at slash, relative stays relative",
       {.workspace = "/"},
       "a/b",
       "a/b unknown relative_unresolved"},
      {"deeper root wins", {.workspace = "/", .tmp = {"/tmp"}}, "/tmp/x", "$TMP/x temp lexical"},
      {"run temp is not rewritten",
       {.tmp = {"/tmp"}, .run_tmp = "/tmp/run"},
       "/tmp/run/go-build12/x",
       "$RUN_TMP/go-build12/x run_temp lexical"},
      {"cache label carries its name",
       {.home = "/home/u", .caches = {{"go", "/home/u/.cache/go"}}},
       "/home/u/.cache/go/pkg/mod",
       "$CACHE:go/pkg/mod cache lexical"},
      {"home at slash", {.home = "/"}, "/.ssh/id", "$HOME/.ssh/id credential_sensitive lexical"},
      {"home at slash, elsewhere", {.home = "/"}, "/usr/bin/env", "$HOME/usr/bin/env home lexical"},
      {"temp at slash rewrites go-build",
       {.tmp = {"/"}},
       "/go-build77/a",
       "$TMP/go-build<ephemeral>/a temp lexical"},
      {"temp given with a trailing slash",
       {.tmp = {"/tmp/"}},
       "/tmp/go-build9",
       "$TMP/go-build<ephemeral> temp lexical"},
      {"root matches whole components only",
       {.workspace = "/w/p"},
       "/w/p2",
       "/w/p2 outside_declared_roots lexical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary rule vector lives until the end of the full expression, so the span over it
    // stays valid during the call.
    EXPECT_EQ(describe(canonical_path(c.path, rules_for(c.config))), c.want);
  }
}

TEST(CanonicalExecutable, FamilyIsTheLastNonEmptyPiece) {
  const auto rules = rules_for({.workspace = "/home/u/proj", .home = "/home/u", .tmp = {"/tmp"}});
  struct Case {
    const char* path;
    const char* want_value;
    const char* want_family;
  };
  // The family comes from the canonical value, not from the input: "/home/u/proj" becomes
  // "$WORKSPACE", which has no slash, so the label itself is the family. "/" has no non-empty
  // piece and is kept whole. A path with ".." is left unresolved but still gets its last piece.
  const Case cases[] = {
      {"/usr/bin/make", "/usr/bin/make", "make"},
      {"/home/u/proj/target/app", "$WORKSPACE/target/app", "app"},
      {"./tool", "tool", "tool"},
      {"/home/u/proj", "$WORKSPACE", "$WORKSPACE"},
      {"/tmp/go-build1234/b001/exe/main", "$TMP/go-build<ephemeral>/b001/exe/main", "main"},
      {"/usr/bin/", "/usr/bin", "bin"},
      {"/", "/", "/"},
      {"", ".", "."},
      {"/opt/../bin/sh", "/opt/../bin/sh", "sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const model::CanonicalExecutable executable = canonical_executable(c.path, rules);
    EXPECT_EQ(executable.path.value, c.want_value);
    EXPECT_EQ(executable.family, c.want_family);
  }
}

TEST(CanonicalizeExecutable, BuildsRulesOrFails) {
  const auto make = canonicalize_executable("/w/bin/make", {.workspace = "/w"});
  ASSERT_TRUE(make) << make.error().display();
  // The extra parentheses keep the preprocessor from splitting the braced initializer at its
  // commas.
  EXPECT_EQ(*make, (model::CanonicalExecutable{{"$WORKSPACE/bin/make", model::PathClass::Workspace,
                                                model::PathResolution::Lexical},
                                               "make"}));

  // The root "w" lacks the leading slash, so the rules are refused and that error comes back
  // unchanged, although the program path itself is fine.
  const auto refused = canonicalize_executable("/w/bin/make", {.workspace = "w"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid semantic root workspace: root must be absolute");
}

// The root program is the first exec by sequence number, not by position in the list.
TEST(RootExecutable, FirstExecBySequenceOrRefusal) {
  const auto exec = [](std::uint64_t sequence, std::string path) {
    return model::RawEvent{sequence, 7, model::raw::ProcessExec{std::move(path)}};
  };
  model::Observation observation;
  // Sequence 2 beats 5 although it is listed later. Of the two events with sequence 2 the first
  // listed wins, because a later one must be strictly smaller to replace it.
  observation.events = {exec(5, "/w/later"), exec(2, "/w/bin/make"), exec(2, "/w/tie")};
  const auto first = root_executable(observation, {.workspace = "/w"});
  // ASSERT stops the test here, since the next line dereferences the result.
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->path.value, "$WORKSPACE/bin/make");

  observation.events.clear();
  // The same valid root is used again, so the refusal can only come from the empty event list.
  const auto none = root_executable(observation, {.workspace = "/w"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "observer produced no confirmed root executable event");
}

}  // namespace
}  // namespace vantorquill::normalize
