/*
 * Checks how a configuration becomes an ordered rule list and which error wins when it is refused.
 * One table drives most of it: each outcome, whether rules or error, is flattened into a single
 * string and compared as a whole, so order and wording are both fixed. Separate tests look at the
 * data inside the errors, at a single rule built directly, and at the list of distinct names.
 * Changing a label, a message or the sort order shows up here as a text difference.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "normalize/normalize.h"

namespace vantorquill::normalize {
namespace {

using Config = NormalizationConfig;

/// "root label name class" per rule, joined by "; ", or "error: " and the message.
std::string outcome(const Result<std::vector<RootRule>, NormalizeError>& rules) {
  // Success and failure share one text form, so a case expecting rules also fails readably when an
  // error comes back; an empty rule list gives an empty string.
  if (!rules) return "error: " + rules.error().display();
  std::string text;
  for (const RootRule& rule : *rules) {
    if (!text.empty()) text += "; ";
    text += rule.root + " " + rule.label + " " + rule.name + " " +
            std::string(model::to_json_name(rule.path_class));
  }
  return text;
}

// Each case runs the whole build, so the expected text reflects validation, cleaning, the checks
// across roots and the sort together.
TEST(BuildRootRules, ValidationCleaningAndOrder) {
  struct Case {
    const char* name;
    Config config;
    std::string want;
  };
  // The cases go from accepted sets to single invalid roots, then duplicates, then credential
  // stores, the same order in which build_root_rules looks for problems. Several cases hold two
  // problems to pin that order: a bad cache name is reported although "/x" is declared twice, and
  // "/h/.ssh" declared twice is a duplicate before it is a shadowed store. Among caches the order
  // is by name, so "a" is reported although "b" is written first.
  const Case cases[] = {
      {"nothing declared", {}, ""},
      {"every kind, longest root first",
       {.workspace = "/w/proj",
        .home = "/h",
        .tmp = {"/tmp"},
        .run_tmp = "/tmp/run1",
        .caches = {{"go", "/h/go/cache"}}},
       "/h/go/cache $CACHE:go cache:go cache; /tmp/run1 $RUN_TMP run_tmp run_temp; "
       "/w/proj $WORKSPACE workspace workspace; /tmp $TMP tmp temp; /h $HOME home home"},
      {"roots are cleaned",
       {.workspace = "//srv//app/./"},
       "/srv/app $WORKSPACE workspace workspace"},
      {"slash is a valid root", {.workspace = "/"}, "/ $WORKSPACE workspace workspace"},
      {"a piece that only starts with dots is no traversal",
       {.tmp = {"/a/..b/..."}},
       "/a/..b/... $TMP tmp temp"},
      {"nested roots ordered by length",
       {.workspace = "/a/b", .tmp = {"/a"}, .caches = {{"c", "/a/b/c"}}},
       "/a/b/c $CACHE:c cache:c cache; /a/b $WORKSPACE workspace workspace; /a $TMP tmp temp"},
      {"equal lengths ordered by label: cache, tmp, workspace",
       {.workspace = "/abe", .tmp = {"/abd"}, .caches = {{"x", "/abc"}}},
       "/abc $CACHE:x cache:x cache; /abd $TMP tmp temp; /abe $WORKSPACE workspace workspace"},
      {"equal length and label keep declaration order",
       {.tmp = {"/b", "/a"}},
       "/b $TMP tmp temp; /a $TMP tmp temp"},
      {"the same temp root twice is kept twice",
       {.tmp = {"/t", "/t/"}},
       "/t $TMP tmp temp; /t $TMP tmp temp"},
      {"cache name characters",
       {.caches = {{"Ab.9-_", "/c"}}},
       "/c $CACHE:Ab.9-_ cache:Ab.9-_ cache"},

      {"relative workspace",
       {.workspace = "build"},
       "error: invalid semantic root workspace: root must be absolute"},
      {"empty home", {.home = ""}, "error: invalid semantic root home: root must be absolute"},
      {"empty temp", {.tmp = {""}}, "error: invalid semantic root tmp: root must be absolute"},
      {"relative run temp",
       {.run_tmp = "./r"},
       "error: invalid semantic root run_tmp: root must be absolute"},
      {"traversal inside",
       {.tmp = {"/a/../b"}},
       "error: invalid semantic root tmp: root must not contain '..' path traversal"},
      {"traversal at the end, even with a trailing slash",
       {.workspace = "/a/../"},
       "error: invalid semantic root workspace: root must not contain '..' path traversal"},
      {"empty cache name",
       {.caches = {{"", "/c"}}},
       "error: invalid semantic root cache:: cache name must use only ASCII letters, digits, "
       "'.', '-' or '_'"},
      {"cache name with a space",
       {.caches = {{"a b", "/c"}}},
       "error: invalid semantic root cache:a b: cache name must use only ASCII letters, digits, "
       "'.', '-' or '_'"},
      {"cache name with a slash",
       {.caches = {{"a/b", "/c"}}},
       "error: invalid semantic root cache:a/b: cache name must use only ASCII letters, digits, "
       "'.', '-' or '_'"},
      {"cache name outside ASCII",
       {.caches = {{"caf\xC3\xA9", "/c"}}},
       "error: invalid semantic root cache:caf\xC3\xA9: cache name must use only ASCII letters, "
       "digits, '.', '-' or '_'"},
      {"cache name checked before its path",
       {.caches = {{"a b", "rel"}}},
       "error: invalid semantic root cache:a b: cache name must use only ASCII letters, digits, "
       "'.', '-' or '_'"},
      {"a cache root that is not absolute",
       {.caches = {{"a", "b=c"}}},
       "error: invalid semantic root cache:a: root must be absolute"},
      {"first invalid cache in name order",
       {.caches = {{"b", "rel"}, {"a", "rel"}}},
       "error: invalid semantic root cache:a: root must be absolute"},
      {"workspace validated before home",
       {.workspace = "w", .home = "h"},
       "error: invalid semantic root workspace: root must be absolute"},

      {"workspace and temp clean to one root",
       {.workspace = "/srv/app/", .tmp = {"/srv/app"}},
       "error: semantic root /srv/app is assigned to multiple labels: workspace, tmp"},
      {"names listed with repeats in rule order",
       {.tmp = {"/t", "/t/"}, .run_tmp = "/t"},
       "error: semantic root /t is assigned to multiple labels: tmp, tmp, run_tmp"},
      {"slash twice",
       {.workspace = "/", .tmp = {"//"}},
       "error: semantic root / is assigned to multiple labels: workspace, tmp"},
      {"smallest duplicated root reported",
       {.workspace = "/b", .home = "/a", .tmp = {"/b"}, .run_tmp = "/a"},
       "error: semantic root /a is assigned to multiple labels: home, run_tmp"},
      {"two caches at one root",
       {.caches = {{"x", "/c"}, {"y", "/c/"}}},
       "error: semantic root /c is assigned to multiple labels: cache:x, cache:y"},
      {"an invalid root is found before a duplicate",
       {.workspace = "/x", .tmp = {"/x"}, .caches = {{"bad name", "/c"}}},
       "error: invalid semantic root cache:bad name: cache name must use only ASCII letters, "
       "digits, '.', '-' or '_'"},

      {"cache inside .ssh",
       {.home = "/home/u", .caches = {{"keys", "/home/u/.ssh/keys"}}},
       "error: invalid semantic root cache:keys: semantic roots may not shadow "
       "credential-sensitive paths under $HOME"},
      {"workspace at .ssh itself",
       {.workspace = "/home/u/.ssh", .home = "/home/u"},
       "error: invalid semantic root workspace: semantic roots may not shadow "
       "credential-sensitive paths under $HOME"},
      {"temp inside gcloud",
       {.home = "/home/u/", .tmp = {"/home/u/.config/gcloud/t"}},
       "error: invalid semantic root tmp: semantic roots may not shadow credential-sensitive "
       "paths under $HOME"},
      {"cache at .aws",
       {.home = "/home/u", .caches = {{"aws", "/home/u//.aws/"}}},
       "error: invalid semantic root cache:aws: semantic roots may not shadow "
       "credential-sensitive paths under $HOME"},
      {"home at slash: every root is relative to it",
       {.home = "/", .caches = {{"s", "/.ssh"}}},
       "error: invalid semantic root cache:s: semantic roots may not shadow "
       "credential-sensitive paths under $HOME"},
      {"duplicates are found before shadowing",
       {.workspace = "/h/.ssh", .home = "/h", .tmp = {"/h/.ssh"}},
       "error: semantic root /h/.ssh is assigned to multiple labels: workspace, tmp"},
      {"names next to the stores are fine",
       {.workspace = "/home/u/.sshd", .home = "/home/u", .caches = {{"cfg", "/home/u/.config"}}},
       "/home/u/.config $CACHE:cfg cache:cfg cache; /home/u/.sshd $WORKSPACE workspace "
       "workspace; /home/u $HOME home home"},
      {"only under the home root",
       {.home = "/home/u", .caches = {{"k", "/home/ux/.ssh"}}},
       "/home/ux/.ssh $CACHE:k cache:k cache; /home/u $HOME home home"},
      {"no home, no shadowing",
       {.caches = {{"k", "/home/u/.ssh"}}},
       "/home/u/.ssh $CACHE:k cache:k cache"},
  };
  for (const Case& c : cases) {
    // The case name is the only hint in a failure message as to which configuration was built.
    SCOPED_TRACE(c.name);
    // The comparison covers every rule in sequence. For "/abe", "/abd" and "/abc" the lengths are
    // equal, so the labels decide and the cache rule comes first, then temp, then workspace.
    EXPECT_EQ(outcome(build_root_rules(c.config)), c.want);
  }
}

// Callers can read kind, subject, reason and names without parsing the message, so these are
// checked apart from display().
TEST(BuildRootRules, ErrorsCarryTheirData) {
  const auto invalid = build_root_rules({.tmp = {"/a/../b"}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), NormalizeError::Kind::InvalidSemanticRoot);
  // The subject is the rule name "tmp", not the offending path "/a/../b", which the error does not
  // contain.
  EXPECT_EQ(invalid.error().subject(), "tmp");
  EXPECT_EQ(invalid.error().reason(), "root must not contain '..' path traversal");

  // "/t/" is cleaned to "/t", so three rules share one root. The two temp entries alone would be
  // accepted; the run temp entry with its different name makes the group an error.
  const auto duplicate = build_root_rules({.tmp = {"/t", "/t/"}, .run_tmp = "/t"});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), NormalizeError::Kind::DuplicateSemanticRoot);
  // For a duplicate the subject is the shared root in its cleaned form, unlike the invalid root
  // above, where it is a name.
  EXPECT_EQ(duplicate.error().subject(), "/t");
  // Both temp entries are listed, in the order in which the rules were added, so a reader can see
  // how many declarations collide.
  EXPECT_EQ(duplicate.error().names(), (std::vector<std::string>{"tmp", "tmp", "run_tmp"}));
}

// Calls root_rule directly, without the set-wide checks, to show that only the path is changed.
TEST(RootRule, CopiesLabelClassAndName) {
  // Label and name are strings of the same type next to the class, so values that differ
  // ("$CACHE:n" and "cache:n") reveal a swap of the two.
  const auto rule = root_rule("/x//y/", "$CACHE:n", model::PathClass::Cache, "cache:n");
  ASSERT_TRUE(rule);
  // "/x//y/" loses its doubled and trailing slash; comparing the whole rule also pins the order of
  // the fields, root, label, name and class.
  EXPECT_EQ(*rule, (RootRule{"/x/y", "$CACHE:n", "cache:n", model::PathClass::Cache}));
}

// Several rules may share a name, so the list of names can be shorter than the list of rules.
TEST(SemanticRootNames, SortedAndDistinct) {
  // The temp roots "/t", "/u" and "/t" give three rules named "tmp", and the repeated "/t" is no
  // clash because the names agree. Eight rules are built in total.
  const auto rules = build_root_rules({.workspace = "/w",
                                       .home = "/h",
                                       .tmp = {"/t", "/u", "/t"},
                                       .run_tmp = "/r",
                                       .caches = {{"b", "/cb"}, {"a", "/ca"}}});
  ASSERT_TRUE(rules) << rules.error().display();
  // The eight rules shrink to six names in alphabetical order. Each cache keeps its own entry,
  // since its name includes the part after "cache:".
  EXPECT_EQ(semantic_root_names(*rules), (std::vector<std::string>{"cache:a", "cache:b", "home",
                                                                   "run_tmp", "tmp", "workspace"}));
  // An empty span is valid input and gives an empty list.
  EXPECT_TRUE(semantic_root_names({}).empty());
}

}  // namespace
}  // namespace vantorquill::normalize
