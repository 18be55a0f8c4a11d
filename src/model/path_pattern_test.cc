/*
 * Pins down folding, matching, parsing and content-hash rewriting of path patterns with tables of
 * small cases. Folding cases hand the values seen in several runs to `fold_values` and compare the
 * result in its text form. The matching and content-hash cases go the other way: they parse a
 * pattern from text, then pass it to `matches` or `content_hashes_folded`. Since `pattern_text`
 * and `parse_pattern` carry those checks, a mistake in either can show up as a failure in folding
 * or matching. The tests share no state and can run in any order.
 */
#include "model/path_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorquill::model {
namespace {

// Gives a refusal to fold a text of its own, so that one table can hold both outcomes. The marker
// cannot be mistaken for a result here, because every value in the table starts with "$" or "/"
// and a folded pattern would keep that first byte.
std::string folded(std::vector<std::string_view> values) {
  auto pattern = fold_values(values);
  return pattern ? pattern_text(*pattern) : "(does not fold)";
}

// In the first case the last six characters of "ccFpUM5J" and "ccQ8xWz2" mix upper case, lower
// case and digits, so `looks_random` marks them. The shared "cc" stays literal, and letters beyond
// "f" rule out hex, which leaves {alnum:6}.
TEST(FoldValues, RealChurnBecomesTypedWildcards) {
  struct Case {
    const char* name;
    // One entry for each run, all for the same path. Equal entries are allowed: a name that does
    // not differ stays literal even when it looks random.
    std::vector<std::string_view> values;
    std::string_view pattern;
  };
  // Three rules meet in these rows. "ccFpUM5J" and "ccFpQ8xW" share "ccFp", yet the marked part is
  // the last six characters, so "Fp" goes into the wildcard. Process ids widen beyond what was
  // seen: 5 and 6 digits give {digits:1-7}. "123" beside "4567" is below MIN_DECIMAL_ID and so is
  // not marked by itself; it folds because the two names differ only in one run of digits.
  const Case cases[] = {
      {"gcc temporary", {"$TMP/ccFpUM5J.o", "$TMP/ccQ8xWz2.o"}, "$TMP/cc{alnum:6}.o"},
      {"ar temporary in the build tree",
       {"$WORKSPACE/build/stIgNP5N", "$WORKSPACE/build/stR4mQ7x"},
       "$WORKSPACE/build/st{alnum:6}"},
      {"mktemp -d directory, ten random characters",
       {"$TMP/tmp.AbCdEf9hIj/log", "$TMP/tmp.x7KqPz0LmW/log"},
       "$TMP/tmp.{alnum:10}/log"},
      {"pid-named configure test",
       {"$WORKSPACE/ztest23927.c", "$WORKSPACE/ztest104211.c"},
       "$WORKSPACE/ztest{digits:1-7}.c"},
      {"python test directory",
       {"$TMP/@test_28485_tmp", "$TMP/@test_28519_tmp"},
       "$TMP/@test_{digits:1-7}_tmp"},
      {"semaphore", {"/dev/shm/sem.mP3xQz", "/dev/shm/sem.Rt5YbN"}, "/dev/shm/sem.{alnum:6}"},
      {"python semaphore: lower case and digits never look random",
       {"/dev/shm/sem.mp-ekgqv5xw", "/dev/shm/sem.mp-3kd_x0ab"},
       "/dev/shm/sem.mp-{word:8}"},
      {"mktemp -d whose random part happens to look like a word in one run",
       {"$TMP/tmp.Qb48urrPir", "$TMP/tmp.x7KqPz0LmW"},
       "$TMP/tmp.{alnum:10}"},
      {"a short chance agreement is not a literal",
       {"$TMP/tmp.Qb48urrPir", "$TMP/tmp.QxKqPz0LmW"},
       "$TMP/tmp.{alnum:10}"},
      {"python's names that look like words in both runs",
       {"$TMP/pymp-rszbnenq/listener-wdkgnnlh", "$TMP/pymp-x_dlnfqs/listener-wol81zw0"},
       "$TMP/pymp-{word:8}/listener-{word:8}"},
      {"a random name that came out all lower case in one run",
       {"$TMP/vqqdhpgj", "$TMP/vqeJMBEX"},
       "$TMP/vq{alnum:6}"},
      {"two words of one length",
       {"$WORKSPACE/module.c", "$WORKSPACE/helper.c"},
       "(does not fold)"},
      {"CMake's try-compile directories: five hex digits, then a random word",
       {"$WORKSPACE/build/TryCompile-FIzcon/cmTC_9a758.dir",
        "$WORKSPACE/build/TryCompile-txvrgt/cmTC_30fc5.dir"},
       "$WORKSPACE/build/TryCompile-{alnum:6}/cmTC_{hex:5}.dir"},
      {"hex names agreeing in a leading digit by chance",
       {"$WORKSPACE/TryCompile-7dbvVq/cmTC_071e0.dir/a.c.o",
        "$WORKSPACE/TryCompile-n4WoKb/cmTC_01ac3.dir/a.c.o"},
       "$WORKSPACE/TryCompile-{alnum:6}/cmTC_{hex:5}.dir/a.c.o"},
      {"hex names agreeing in a leading letter by chance, one with a pid-like run",
       {"$WORKSPACE/cmTC_a5213.dir/a.c.o", "$WORKSPACE/cmTC_adef0.dir/a.c.o"},
       "$WORKSPACE/cmTC_{hex:5}.dir/a.c.o"},
      {"a pid that gains a digit",
       {"$WORKSPACE/ztest999.c", "$WORKSPACE/ztest1000.c"},
       "$WORKSPACE/ztest{digits:1-7}.c"},
      {"git pack temporary, pid and random part",
       {"$WORKSPACE/.git/objects/pack/.tmp-4126-pack-Xq9bZ2.idx",
        "$WORKSPACE/.git/objects/pack/.tmp-4188-pack-Pw3nR7.idx"},
       "$WORKSPACE/.git/objects/pack/.tmp-{digits:1-7}-pack-{alnum:6}.idx"},
      {"three runs",
       {"/proc/4126/status", "/proc/4188/status", "/proc/977001/status"},
       "/proc/{digits:1-7}/status"},
      {"hex when every value is hex", {"$TMP/cc9a8b7c.o", "$TMP/cc3e4d5a.o"}, "$TMP/cc{hex:6}.o"},
      {"a random-looking name that every run shares stays literal",
       {"$TMP/ccFpUM5J.o", "$TMP/ccFpUM5J.o"},
       "$TMP/ccFpUM5J.o"},
      {"bytes agreeing by chance inside the random part still vary",
       {"$TMP/ccFpUM5J.o", "$TMP/ccFpQ8xW.o"},
       "$TMP/cc{alnum:6}.o"},
      {"literal braces are escaped",
       {"$TMP/{a}/ccFpUM5J", "$TMP/{a}/ccQ8xWz2"},
       "$TMP/\\{a\\}/cc{alnum:6}"},
      {"a process id of one to three digits, as after the pid counter wrapped",
       {"$WORKSPACE/lock.123", "$WORKSPACE/lock.4567"},
       "$WORKSPACE/lock.{digits:1-7}"},
      {"a short pid inside a name",
       {"$TMP/@test_12_tmp", "$TMP/@test_345_tmp"},
       "$TMP/@test_{digits:1-7}_tmp"},
      {"digits agreeing by chance belong to the number",
       {"$TMP/x.1234", "$TMP/x.1299"},
       "$TMP/x.{digits:1-7}"},
      {"a version the same in every run stays literal",
       {"$TMP/ccFpUM5J/v311.o", "$TMP/ccQ8xWz2/v311.o"},
       "$TMP/cc{alnum:6}/v311.o"},
      // Names that must not fold: they differ outside any volatile part.
      {"one letter before the digits may agree by chance",
       {"$WORKSPACE/lib-v1.so", "$WORKSPACE/lib-v2.so"},
       "(does not fold)"},
      {"two source files", {"$WORKSPACE/a.c", "$WORKSPACE/b.c"}, "(does not fold)"},
      {"two credential files", {"$HOME/.ssh/id_rsa", "$HOME/.ssh/id_ed25519"}, "(does not fold)"},
      {"different suffix", {"$TMP/ccFpUM5J.o", "$TMP/ccQ8xWz2.s"}, "(does not fold)"},
      {"short names that do not look made up",
       {"$WORKSPACE/x1.c", "$WORKSPACE/x2.c"},
       "(does not fold)"},
      {"made-up names that never looked random must keep their length",
       {"$TMP/abcdef12", "$TMP/abcdefgh123"},
       "(does not fold)"},
  };
  for (const Case& c : cases) {
    // The trace lives for one pass of the loop, so a failure is reported with the name of its own
    // row and no earlier one.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folded(c.values), c.pattern);
  }
}

TEST(PathPattern, MatchesWhatItStandsForOnly) {
  struct Case {
    std::string_view pattern, path;
    bool match;
  };
  // Lengths count at both ends: {digits:4-6} refuses "123". Two {digits:1-3} in a row cover 2 to 6
  // digits, so "12345" matches, for instance as 3 and 2, while the 7 digits of "1234567" cannot be
  // split at all. Hex is lower case only, hence "xAF" fails. The empty pattern has no parts and
  // stands for the empty path.
  const Case cases[] = {
      {"$TMP/cc{alnum:6}.o", "$TMP/ccAbCdEf.o", true},
      {"$TMP/cc{alnum:6}.o", "$TMP/ccabcdef.o", true},  // random names may look like words
      {"$TMP/cc{alnum:6}.o", "$TMP/ccAbCdE.o", false},
      {"$TMP/cc{alnum:6}.o", "$TMP/ccAbCdEfG.o", false},
      {"$TMP/cc{alnum:6}.o", "$TMP/cc/../x.o", false},
      {"$TMP/cc{alnum:6}.o", "$TMP/cc/a/b/.o", false},  // "/" is in no class
      {"/proc/{digits:4-6}/status", "/proc/12345/status", true},
      {"/proc/{digits:4-6}/status", "/proc/123/status", false},
      {"/proc/{digits:4-6}/status", "/proc/self/status", false},
      {"x{hex:2}", "xaf", true},
      {"x{hex:2}", "xAF", false},
      {"{digits:1-3}{digits:1-3}", "12345", true},
      {"{digits:1-3}{digits:1-3}", "1234567", false},
      {"a\\{b\\}", "a{b}", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.path));
    auto pattern = parse_pattern(c.pattern);
    // Ends the whole test at the first row that does not parse, since the checks below dereference
    // the result. A failed EXPECT lets the remaining rows run.
    ASSERT_TRUE(pattern) << pattern.error();
    EXPECT_EQ(matches(*pattern, c.path), c.match);
    // Holds only for patterns in the spelling that `pattern_text` writes. A new row must say
    // {hex:2}, not {hex:2-2}, because equal lengths are written once.
    EXPECT_EQ(pattern_text(*pattern), c.pattern);  // the text form round-trips
  }
}

TEST(PathPattern, RejectsMalformedText) {
  struct Case {
    std::string_view text, error;
  };
  // "{alnum}" counts as unterminated although it has its brace, because no length follows the
  // class. A backslash may stand only before "\", "{" or "}", so "a\b" and a trailing backslash
  // are both refused. Both bounds must be present, in order and within 1 to 255: 0, 5-4, 256 and a
  // half-open range fail alike, and so does a number too large for 32 bits.
  const Case cases[] = {
      {"a{alnum:6", "unterminated wildcard in pattern"},
      {"a{alnum}", "unterminated wildcard in pattern"},
      {"a}b", "stray `}` in pattern"},
      {"a\\b", "bad escape in pattern"},
      {"a\\", "bad escape in pattern"},
      {"{words:3}", "unknown wildcard class `words` in pattern"},
      {"{digits:0}", "wildcard length out of range in pattern"},
      {"{digits:5-4}", "wildcard length out of range in pattern"},
      {"{digits:256}", "wildcard length out of range in pattern"},
      {"{digits:4-}", "wildcard length out of range in pattern"},
      {"{digits:-4}", "wildcard length out of range in pattern"},
      {"{digits:99999999999}", "wildcard length out of range in pattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto pattern = parse_pattern(c.text);
    ASSERT_FALSE(pattern);
    // Compares the whole message, so rewording an error in the parser means changing this table
    // too.
    EXPECT_EQ(pattern.error(), c.error);
  }
}

TEST(PathPattern, LiteralTextMatchesExactlyItsPath) {
  for (const std::string_view path : {"$WORKSPACE/a{1}\\b", "/x/{digits:3}", ""}) {
    auto pattern = parse_pattern(literal_pattern_text(path));
    ASSERT_TRUE(pattern);
    EXPECT_TRUE(matches(*pattern, path));
    // Shows that escaping leaves one literal and no wildcard: "/x/{digits:3}" must come back as
    // plain bytes. Escaped characters have to join the bytes around them, since adjacent literals
    // are not allowed, and an empty path gives no part because a literal is never empty.
    EXPECT_EQ(pattern->parts.size(), path.empty() ? 0u : 1u);
  }
}

TEST(PathPattern, ContentHashesBecomeHexWildcards) {
  // Both samples hold letters as well as digits, which the rule demands. The rows cut or extend
  // them to miss one condition at a time.
  const std::string sha1 = "29bcf5261c72515624fb8ef3b38307dad0637c21";
  const std::string sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const struct {
    // Owning strings, not views: the rows are concatenated at run time, and a view would outlive
    // the temporary it points into.
    std::string text, want;
  } cases[] = {
      {"$WORKSPACE/.git/objects/pack/pack-" + sha1 + ".pack",
       "$WORKSPACE/.git/objects/pack/pack-{hex:40}.pack"},
      {"$TMP/" + sha256 + "/" + sha1, "$TMP/{hex:64}/{hex:40}"},
      {"$TMP/x" + sha1, "(none)"},                                  // part of a longer name
      {"$TMP/" + sha1.substr(1), "(none)"},                         // 39 digits
      {"$TMP/" + std::string(40, '7'), "(none)"},                   // digits only
      {"$TMP/" + std::string(40, 'c'), "(none)"},                   // letters only
      {"$TMP/29BCF5261C72515624FB8EF3B38307DAD0637C21", "(none)"},  // upper case
      {"$TMP/cc{alnum:6}" + sha1, "(none)"},                        // beside a wildcard
      {"$TMP/cc{alnum:6}/" + sha1 + ".o", "$TMP/cc{alnum:6}/{hex:40}.o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is read as a pattern, so a row can put a wildcard right beside a hash. After
    // {alnum:6} the 40 digits begin their literal, yet they stay as they are, because the wildcard
    // stands for alphanumerics; with "/" between them the hash folds.
    auto pattern = parse_pattern(c.text);
    ASSERT_TRUE(pattern);
    const auto hashed = content_hashes_folded(*pattern);
    // An empty result means that no hash was found, which differs from getting the same pattern
    // back.
    EXPECT_EQ(hashed ? pattern_text(*hashed) : "(none)", c.want);
  }
}

}  // namespace
}  // namespace vantorquill::model
