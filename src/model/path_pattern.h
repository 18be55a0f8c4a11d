#pragma once
// Path patterns: a canonical path value whose varying parts are typed wildcards. A baseline
// learned from several runs stores the names a program makes up afresh on every run
// ($TMP/ccFpUM5J.o, $TMP/ccQ8xWz2.o) as one pattern ($TMP/cc{alnum:6}.o) and a check matches
// the fresh name against it. The wildcards come from evidence: only the parts that the
// volatile-name heuristics mark and that really differ between the runs vary; the rest stays
// literal.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.h"

namespace vantorquill::model {

/// The characters a wildcard stands for; each class holds the ones before it.
enum class WildcardChars : std::uint8_t {
  Digits,  // "digits": 0-9
  Hex,     // "hex": 0-9 and a-f
  Alnum,   // "alnum": 0-9, A-Z and a-z
  Word,    // "word": 0-9, A-Z, a-z and "_"
};

/// The longest run of characters one wildcard may stand for.
inline constexpr std::uint32_t MAX_WILDCARD_LENGTH = 255;

/// A run of `min_length` to `max_length` characters of one class (1 <= min <= max <= 255).
struct Wildcard {
  WildcardChars chars;
  std::uint32_t min_length;
  std::uint32_t max_length;
  auto operator<=>(const Wildcard&) const = default;
};

/// Literal bytes or a wildcard.
using PatternPart = std::variant<std::string, Wildcard>;

/// A path pattern, parts in order; literals are never empty and never adjacent.
struct PathPattern {
  std::vector<PatternPart> parts;
  auto operator<=>(const PathPattern&) const = default;
};

/// The text form, as a lockfile stores it: literal bytes with "\", "{" and "}" preceded by a
/// backslash, each wildcard as "{digits:6}" or, when the lengths differ, "{hex:8-12}"; the
/// classes are digits, hex, alnum and word.
[[nodiscard]] std::string pattern_text(const PathPattern& pattern);

/// The text form of a pattern without wildcards that matches exactly `path`.
[[nodiscard]] std::string literal_pattern_text(std::string_view path);

/// Reads the text form; the error names what is wrong ("unterminated wildcard", "unknown
/// wildcard class `words`", "wildcard length out of range", "stray `}`", ...).
[[nodiscard]] Result<PathPattern, std::string> parse_pattern(std::string_view text);

/// True when `path` is one of the paths the pattern stands for. Linear in the path's length
/// times the pattern's wildcard lengths; never backtracks exponentially.
[[nodiscard]] bool matches(const PathPattern& pattern, std::string_view path);

/// The grouping key of a path for folding: its literal text with every run of word bytes
/// (alphanumerics and "_") that holds a volatile part (model/volatile_names.h), a digit, or at
/// least 6 bytes, replaced by "{}". Paths of one name made up afresh on every run share a
/// key.
/// With AfterLastUnderscore, each keyed run keeps its bytes up to its last "_" in the key
/// ("tmp_idx_{}", "tmp_pack_{}"): the finer key that separates names of several templates in
/// one directory when the coarse key's group does not fold. MadeUpOnly keeps whole the runs
/// that look like words (no volatile part, no digit, one case), so that the names of one random
/// directory fold apart ("shunit.{}/output/stdout" and ".../stderr", CMake's
/// "TryCompile-{}/cmTC_{}_loc" apart from ".../Makefile").
/// VaryingOnly, the finest, keeps every byte of a keyed run but its volatile part and its
/// digits: "conf{#}files.sh" and "conf{#}subs.sh" of configure's pid-named files fold apart, and
/// so do a pid ("conf{#}") and a random name ("conf{}") after one lead.
enum class KeyedRuns : std::uint8_t { Whole, AfterLastUnderscore, MadeUpOnly, VaryingOnly };
[[nodiscard]] std::string fold_key(std::string_view path, KeyedRuns keyed = KeyedRuns::Whole);

/// The runs of word bytes that `fold_key` (KeyedRuns::Whole) replaces, in order.
[[nodiscard]] std::vector<std::string_view> keyed_runs(std::string_view path);

/// Folds the values that one path took in several runs, all with the same `fold_key`, into
/// one pattern: in each keyed run, the bytes that are the same in every value before and after
/// the volatile part stay literal (never fewer than 2), the rest becomes a wildcard of the
/// narrowest class and the lengths observed (word instead of alnum when no value shows upper
/// case: such alphabets often take "_"); a digits wildcard (process ids, counters) stands for
/// 1 to at least 7 digits, the longest process id. Runs that differ only in one run of digits
/// fold so whatever its length (a process id of 1 to 3 digits too: the runs show it varies),
/// the bytes around it literal; the same digits in every value (a version) stay literal. A run that
/// varies without ever looking random folds only when some value has a digit or both cases in it,
/// it has the same length in every value and at least 6 bytes vary. Nothing when the values do not
/// share a key or a varying part would be empty in some value.
[[nodiscard]] std::optional<PathPattern> fold_values(std::span<const std::string_view> values);

/// The pattern with every literal run of exactly 40 or 64 lower-case hexadecimal digits, letters
/// and digits both among them and no alphanumeric on either side (a SHA-1 or SHA-256 in hex),
/// made a `{hex:40}` or `{hex:64}` wildcard; nothing when it has none. Such a name follows the
/// content of the file it names, and the content can vary where the runs happened to agree: git
/// gc's pack-HASH.pack differs with the order its delta threads ran in.
[[nodiscard]] std::optional<PathPattern> content_hashes_folded(const PathPattern& pattern);

}  // namespace vantorquill::model
