#include "model/path_pattern.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "model/volatile_names.h"

namespace vantorquill::model {
namespace {

struct ClassName {
  WildcardChars chars;
  std::string_view name;
};
constexpr ClassName CLASS_NAMES[] = {{WildcardChars::Digits, "digits"},
                                     {WildcardChars::Hex, "hex"},
                                     {WildcardChars::Alnum, "alnum"},
                                     {WildcardChars::Word, "word"}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool in_class(WildcardChars chars, char c) {
  switch (chars) {
    case WildcardChars::Digits:
      return is_digit(c);
    case WildcardChars::Hex:
      return is_digit(c) || (c >= 'a' && c <= 'f');
    case WildcardChars::Alnum:
      return is_alnum(c);
    case WildcardChars::Word:
      return is_alnum(c) || c == '_';
  }
  return false;
}

// The narrowest class that holds every byte of `text`; nothing when even alnum does not.
std::optional<WildcardChars> narrowest_class(std::string_view text) {
  for (const ClassName& c : CLASS_NAMES)
    if (std::ranges::all_of(text, [&](char ch) { return in_class(c.chars, ch); })) return c.chars;
  return std::nullopt;
}

void append_literal(std::vector<PatternPart>& parts, std::string_view text) {
  if (text.empty()) return;
  if (!parts.empty())
    if (auto* last = std::get_if<std::string>(&parts.back())) {
      last->append(text);
      return;
    }
  parts.emplace_back(std::string(text));
}

void append_escaped(std::string& out, std::string_view literal) {
  for (const char c : literal) {
    if (c == '\\' || c == '{' || c == '}') out.push_back('\\');
    out.push_back(c);
  }
}

// A run of word bytes (alphanumerics and "_") of a path that may be made up afresh on every
// run: one that holds a volatile part, one of at least MACHINE_MADE bytes (random names of
// lower case, digits and "_", such as Python's, rarely look random to the heuristics, and a
// random name may come out all lower case in one run), or one with a digit (a process id of
// any length, which only the runs can tell from a version). Offsets into the path.
struct VolatileRun {
  std::size_t begin, end;  // the whole run
  bool detected;           // a volatile part lies inside, from span_begin to span_end
  std::size_t span_begin, span_end;
  bool machine_made;  // at least MACHINE_MADE bytes with a digit or both cases
  bool word_like;     // none of the above but its length: a word that may be a random name
};

constexpr std::size_t MACHINE_MADE = 6;
constexpr std::size_t MIN_HEX_VARYING = 5;
// The decimal digits of the largest process id Linux allows (4194304).
constexpr std::uint32_t PID_DIGITS = 7;
// Without a volatile part to bound it, a literal head or tail shorter than this is taken for
// bytes that agree by chance and becomes part of the wildcard.
constexpr std::size_t MIN_CHANCE_FREE = 2;

bool is_word(char c) { return is_alnum(c) || c == '_'; }

bool machine_made(std::string_view run) {
  if (run.size() < MACHINE_MADE) return false;
  const bool digit = std::ranges::any_of(run, is_digit);
  const bool lower = std::ranges::any_of(run, [](char c) { return c >= 'a' && c <= 'z'; });
  const bool upper = std::ranges::any_of(run, [](char c) { return c >= 'A' && c <= 'Z'; });
  return digit || (lower && upper);
}

std::vector<VolatileRun> volatile_runs(std::string_view path) {
  const std::vector<VolatileSpan> spans = volatile_spans(path);
  std::vector<VolatileRun> runs;
  std::size_t next_span = 0;
  for (std::size_t at = 0; at < path.size();) {
    if (!is_word(path[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < path.size() && is_word(path[end])) ++end;
    const std::string_view text = path.substr(at, end - at);
    VolatileRun run{at, end, false, 0, 0, machine_made(text), false};
    for (; next_span < spans.size() && spans[next_span].begin < end; ++next_span) {
      if (!run.detected) run.span_begin = spans[next_span].begin;
      run.detected = true;
      run.span_end = spans[next_span].end;
    }
    const bool digit = std::ranges::any_of(text, is_digit);
    run.word_like = !run.detected && !run.machine_made && !digit;
    if (run.detected || text.size() >= MACHINE_MADE || digit) runs.push_back(run);
    at = end;
  }
  return runs;
}

/// How many bytes of a keyed run stay literal before and after its wildcard.
struct Literals {
  std::size_t head, tail;
};

/// How many bytes `a` and `b` have in common at their start and at their end.
std::pair<std::size_t, std::size_t> common_ends(std::string_view a, std::string_view b) {
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t head = 0, tail = 0;
  while (head < shorter && a[head] == b[head]) ++head;
  while (tail < shorter && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  return {head, tail};
}

/// The literal head and tail of runs that differ only in one run of digits (a process id or a
/// counter, of any length: the runs show that it varies). Digits that agree by chance belong
/// to the number; a head or tail of a single other byte may agree by chance too ("x1", "x2").
std::optional<Literals> digit_run(std::span<const std::string_view> texts) {
  const std::string_view t0 = texts.front();
  std::size_t head = t0.size(), tail = t0.size(), shortest = t0.size();
  for (const std::string_view t : texts) {
    shortest = std::min(shortest, t.size());
    const auto [same, same_tail] = common_ends(t, t0);
    head = std::min(head, same);
    tail = std::min(tail, same_tail);
  }
  while (head > 0 && is_digit(t0[head - 1])) --head;
  while (tail > 0 && is_digit(t0[t0.size() - tail])) --tail;
  if ((head > 0 && head < MIN_CHANCE_FREE) || (tail > 0 && tail < MIN_CHANCE_FREE) ||
      head + tail >= shortest)
    return std::nullopt;
  for (const std::string_view t : texts)
    if (!std::ranges::all_of(t.substr(head, t.size() - head - tail), is_digit)) return std::nullopt;
  return Literals{head, tail};
}

}  // namespace

std::string pattern_text(const PathPattern& pattern) {
  std::string text;
  for (const PatternPart& part : pattern.parts) {
    if (const auto* literal = std::get_if<std::string>(&part)) {
      append_escaped(text, *literal);
      continue;
    }
    const Wildcard& w = std::get<Wildcard>(part);
    text += '{';
    text += CLASS_NAMES[static_cast<std::size_t>(w.chars)].name;
    text += ':';
    text += std::to_string(w.min_length);
    if (w.max_length != w.min_length) text += '-' + std::to_string(w.max_length);
    text += '}';
  }
  return text;
}

std::string literal_pattern_text(std::string_view path) {
  std::string text;
  append_escaped(text, path);
  return text;
}

Result<PathPattern, std::string> parse_pattern(std::string_view text) {
  PathPattern pattern;
  std::string literal;
  const auto number = [&](std::size_t& at) -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data() + at) return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
    return value;
  };
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '\\') {
      if (at + 1 == text.size() ||
          (text[at + 1] != '\\' && text[at + 1] != '{' && text[at + 1] != '}'))
        return unexpected(std::string("bad escape in pattern"));
      literal.push_back(text[at + 1]);
      at += 2;
      continue;
    }
    if (c == '}') return unexpected(std::string("stray `}` in pattern"));
    if (c != '{') {
      literal.push_back(c);
      ++at;
      continue;
    }
    const std::size_t colon = text.find(':', at);
    const std::size_t close = text.find('}', at);
    if (close == std::string_view::npos || colon == std::string_view::npos || colon > close)
      return unexpected(std::string("unterminated wildcard in pattern"));
    const std::string_view name = text.substr(at + 1, colon - at - 1);
    const auto known = std::ranges::find(CLASS_NAMES, name, &ClassName::name);
    if (known == std::end(CLASS_NAMES))
      return unexpected("unknown wildcard class `" + std::string(name) + "` in pattern");
    std::size_t cursor = colon + 1;
    const auto min_length = number(cursor);
    std::optional<std::uint32_t> max_length = min_length;
    if (min_length && cursor < close && text[cursor] == '-') {
      ++cursor;
      max_length = number(cursor);
    }
    if (!min_length || !max_length || cursor != close || *min_length < 1 ||
        *max_length < *min_length || *max_length > MAX_WILDCARD_LENGTH)
      return unexpected(std::string("wildcard length out of range in pattern"));
    append_literal(pattern.parts, literal);
    literal.clear();
    pattern.parts.emplace_back(Wildcard{known->chars, *min_length, *max_length});
    at = close + 1;
  }
  append_literal(pattern.parts, literal);
  return pattern;
}

bool matches(const PathPattern& pattern, std::string_view path) {
  // The set of path offsets that the parts so far can end at.
  std::vector<char> reach(path.size() + 1, 0), next(path.size() + 1, 0);
  reach[0] = 1;
  for (const PatternPart& part : pattern.parts) {
    std::ranges::fill(next, 0);
    bool any = false;
    for (std::size_t at = 0; at <= path.size(); ++at) {
      if (!reach[at]) continue;
      if (const auto* literal = std::get_if<std::string>(&part)) {
        if (path.substr(at).starts_with(*literal)) any = (next[at + literal->size()] = 1);
        continue;
      }
      const Wildcard& w = std::get<Wildcard>(part);
      for (std::size_t length = 1; length <= w.max_length && at + length <= path.size(); ++length) {
        if (!in_class(w.chars, path[at + length - 1])) break;
        if (length >= w.min_length) any = (next[at + length] = 1);
      }
    }
    if (!any) return false;
    reach.swap(next);
  }
  return reach[path.size()] != 0;
}

std::vector<std::string_view> keyed_runs(std::string_view path) {
  std::vector<std::string_view> texts;
  for (const VolatileRun& run : volatile_runs(path))
    texts.push_back(path.substr(run.begin, run.end - run.begin));
  return texts;
}

std::string fold_key(std::string_view path, KeyedRuns keyed) {
  std::string key;
  std::size_t copied = 0;
  for (const VolatileRun& run : volatile_runs(path)) {
    if (keyed >= KeyedRuns::MadeUpOnly && run.word_like) continue;
    if (keyed == KeyedRuns::VaryingOnly) {
      // The volatile part and every run of digits become "{}" ("{#}" when only digits), the
      // other bytes stay.
      append_escaped(key, path.substr(copied, run.begin - copied));
      const auto varying = [&](std::size_t at) {
        return is_digit(path[at]) || (run.detected && at >= run.span_begin && at < run.span_end);
      };
      for (std::size_t at = run.begin; at < run.end;) {
        if (!varying(at)) {
          append_escaped(key, path.substr(at++, 1));
          continue;
        }
        const std::size_t from = at;
        while (at < run.end && varying(at)) ++at;
        key += std::all_of(path.begin() + from, path.begin() + at, is_digit) ? "{#}" : "{}";
      }
      copied = run.end;
      continue;
    }
    std::size_t literal_end = run.begin;
    if (keyed == KeyedRuns::AfterLastUnderscore) {
      const std::size_t underscore = path.substr(run.begin, run.end - run.begin).rfind('_');
      if (underscore != std::string_view::npos) literal_end = run.begin + underscore + 1;
    }
    append_escaped(key, path.substr(copied, literal_end - copied));
    key += "{}";
    copied = run.end;
  }
  append_escaped(key, path.substr(copied));
  return key;
}

std::optional<PathPattern> fold_values(std::span<const std::string_view> values) {
  if (values.empty()) return std::nullopt;
  const std::string key = fold_key(values[0]);
  std::vector<std::vector<VolatileRun>> runs;
  for (const std::string_view value : values) {
    if (fold_key(value) != key) return std::nullopt;
    runs.push_back(volatile_runs(value));
  }
  PathPattern pattern;
  std::size_t copied = 0;  // into values[0]
  for (std::size_t r = 0; r < runs[0].size(); ++r) {
    const VolatileRun& first = runs[0][r];
    append_literal(pattern.parts, values[0].substr(copied, first.begin - copied));
    copied = first.end;
    const auto text = [&](std::size_t v) {
      return values[v].substr(runs[v][r].begin, runs[v][r].end - runs[v][r].begin);
    };
    bool same_everywhere = true;
    for (std::size_t v = 1; v < values.size(); ++v)
      same_everywhere = same_everywhere && text(v) == text(0);
    if (same_everywhere) {
      // A run that only looks random but is the same in every run is literal.
      append_literal(pattern.parts, text(0));
      continue;
    }
    std::vector<std::string_view> texts;
    for (std::size_t v = 0; v < values.size(); ++v) texts.push_back(text(v));
    if (const auto digits = digit_run(texts)) {
      std::size_t longest = 0;
      for (const std::string_view t : texts)
        longest = std::max(longest, t.size() - digits->head - digits->tail);
      if (longest > MAX_WILDCARD_LENGTH) return std::nullopt;
      append_literal(pattern.parts, text(0).substr(0, digits->head));
      pattern.parts.emplace_back(Wildcard{
          WildcardChars::Digits, 1, std::max(static_cast<std::uint32_t>(longest), PID_DIGITS)});
      append_literal(pattern.parts, text(0).substr(text(0).size() - digits->tail));
      continue;
    }
    // The literal head of the run ends where the values first differ or where a value's
    // volatile part starts, whichever comes first; the literal tail likewise from the end. So
    // bytes that agree only by chance inside a random part never become literal.
    const std::string_view t0 = text(0);
    std::size_t head = t0.size(), tail = t0.size(), shortest = t0.size();
    bool detected = false, made_up = false;
    for (std::size_t v = 0; v < values.size(); ++v) {
      const std::string_view t = text(v);
      const VolatileRun& run = runs[v][r];
      shortest = std::min(shortest, t.size());
      const auto [same, same_tail] = common_ends(t, t0);
      head = std::min(head, same);
      tail = std::min(tail, same_tail);
      made_up = made_up || run.machine_made;
      // A process id inside a random part ("a5213" of cmTC_a5213 beside cmTC_adef0) bounds
      // nothing: values whose varying parts are all digits took digit_run above.
      const std::string_view span = values[v].substr(run.span_begin, run.span_end - run.span_begin);
      if (run.detected && !std::ranges::all_of(span, is_digit)) {
        detected = true;
        head = std::min(head, run.span_begin - run.begin);
        tail = std::min(tail, run.end - run.span_end);
      }
    }
    // Without a volatile part to bound it, a literal head or tail ends at a byte that is not
    // alphanumeric: "cmTC_071e0" and "cmTC_01ac3" agree in a "0" by chance.
    if (!detected) {
      while (head > 0 && is_alnum(t0[head - 1])) --head;
      while (tail > 0 && is_alnum(t0[t0.size() - tail])) --tail;
    }
    if (head < MIN_CHANCE_FREE) head = 0;
    if (tail < MIN_CHANCE_FREE) tail = 0;
    // A varying part empty in some value would match a name without it.
    if (head + tail >= shortest) return std::nullopt;
    bool same_length = true;
    for (std::size_t v = 1; v < values.size(); ++v)
      same_length = same_length && text(v).size() == t0.size();
    // A wildcard reaching past a value's volatile part stands for bytes that looked like a
    // word in that value: only a made-up name of fixed length (mktemp's ten random bytes, of
    // which the heuristics see six) may vary there, never "id_ed25519" against "id_rsa".
    for (std::size_t v = 0; v < values.size(); ++v) {
      const VolatileRun& run = runs[v][r];
      if (run.detected && !same_length &&
          (run.begin + head < run.span_begin || run.end - tail > run.span_end))
        return std::nullopt;
    }
    // A name that never looked random is drawn from an alphabet the values need not show
    // whole: Python's takes "_" too.
    WildcardChars chars = WildcardChars::Digits;
    // A run that varies but never looked random must look made up (a digit or both cases) in
    // some value and keep its length. Two words of a length ("module", "helper") never fold.
    if (!detected && (!made_up || !same_length)) return std::nullopt;
    std::uint32_t min_length = MAX_WILDCARD_LENGTH + 1, max_length = 0;
    bool upper_seen = false, some_digits_only = false;
    for (std::size_t v = 0; v < values.size(); ++v) {
      const std::string_view middle = text(v).substr(head, text(v).size() - head - tail);
      const auto narrowest = narrowest_class(middle);
      if (!narrowest || middle.size() > MAX_WILDCARD_LENGTH) return std::nullopt;
      some_digits_only = some_digits_only || *narrowest == WildcardChars::Digits;
      chars = std::max(chars, *narrowest);
      upper_seen =
          upper_seen || std::ranges::any_of(middle, [](char c) { return c >= 'A' && c <= 'Z'; });
      min_length = std::min(min_length, static_cast<std::uint32_t>(middle.size()));
      max_length = std::max(max_length, static_cast<std::uint32_t>(middle.size()));
    }
    // Process ids beside random names of another length are two templates (configure's conf$$
    // and mktemp's confXXXXXX): one wildcard for both would miss a shorter pid.
    if (some_digits_only && chars != WildcardChars::Digits && min_length != max_length)
      return std::nullopt;
    // ... and vary in at least MACHINE_MADE bytes, or MIN_HEX_VARYING hexadecimal ones (CMake's
    // cmTC_9a758 and .tmpe477d).
    if (!detected && max_length < (chars <= WildcardChars::Hex ? MIN_HEX_VARYING : MACHINE_MADE))
      return std::nullopt;
    // Lower-case names with digits come from alphabets that often take "_" as well (Python's
    // tempfile and multiprocessing names): a few values need not show it.
    if (chars == WildcardChars::Alnum && !upper_seen) chars = WildcardChars::Word;
    if (chars == WildcardChars::Digits) {
      // Decimal parts are process ids and counters: their length follows the machine's load,
      // not the program, so any length up to the longest process id Linux hands out matches.
      min_length = 1;
      max_length = std::max(max_length, PID_DIGITS);
    }
    append_literal(pattern.parts, text(0).substr(0, head));
    pattern.parts.emplace_back(Wildcard{chars, min_length, max_length});
    append_literal(pattern.parts, text(0).substr(text(0).size() - tail));
  }
  append_literal(pattern.parts, values[0].substr(copied));
  return pattern;
}

std::optional<PathPattern> content_hashes_folded(const PathPattern& pattern) {
  const auto is_hex = [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); };
  PathPattern folded;
  bool found = false;
  for (std::size_t p = 0; p < pattern.parts.size(); ++p) {
    const auto* literal = std::get_if<std::string>(&pattern.parts[p]);
    if (literal == nullptr) {
      folded.parts.push_back(pattern.parts[p]);
      continue;
    }
    // A wildcard beside the literal stands for alphanumerics: a run touching it is not whole.
    const bool wildcard_before = p > 0, wildcard_after = p + 1 < pattern.parts.size();
    const std::string_view text = *literal;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < text.size();) {
      if (!is_alnum(text[at])) {
        ++at;
        continue;
      }
      std::size_t end = at;
      while (end < text.size() && is_alnum(text[end])) ++end;
      const std::string_view run = text.substr(at, end - at);
      const bool whole = !(at == 0 && wildcard_before) && !(end == text.size() && wildcard_after);
      if (whole && (run.size() == 40 || run.size() == 64) && std::ranges::all_of(run, is_hex) &&
          std::ranges::any_of(run, is_digit) && !std::ranges::all_of(run, is_digit)) {
        append_literal(folded.parts, text.substr(copied, at - copied));
        const auto length = static_cast<std::uint32_t>(run.size());
        folded.parts.emplace_back(Wildcard{WildcardChars::Hex, length, length});
        copied = end;
        found = true;
      }
      at = end;
    }
    append_literal(folded.parts, text.substr(copied));
  }
  if (!found) return std::nullopt;
  return folded;
}

}  // namespace vantorquill::model
