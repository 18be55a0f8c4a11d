#include "model/path_pattern.h"

#include <algorithm>
#include <charconv>

#include "model/volatile_names.h"

namespace vantorquill::model {
namespace {

struct ClassName {
  WildcardChars chars;
  std::string_view name;
};
constexpr ClassName CLASS_NAMES[] = {{WildcardChars::Digits, "digits"},
                                     {WildcardChars::Hex, "hex"},
                                     {WildcardChars::Alnum, "alnum"}};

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

// An alphanumeric run of a path that holds at least one volatile part, and the extent of its
// volatile parts inside it, all as offsets into the path.
struct VolatileRun {
  std::size_t begin, end;            // the whole run
  std::size_t span_begin, span_end;  // from the first volatile byte to the last one
};

std::vector<VolatileRun> volatile_runs(std::string_view path) {
  std::vector<VolatileRun> runs;
  for (const VolatileSpan& span : volatile_spans(path)) {
    if (!runs.empty() && span.begin < runs.back().end) {
      runs.back().span_end = std::max(runs.back().span_end, span.end);
      continue;
    }
    std::size_t begin = span.begin, end = span.end;
    while (begin > 0 && is_alnum(path[begin - 1])) --begin;
    while (end < path.size() && is_alnum(path[end])) ++end;
    runs.push_back({begin, end, span.begin, span.end});
  }
  return runs;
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

std::string fold_key(std::string_view path) {
  std::string key;
  std::size_t copied = 0;
  for (const VolatileRun& run : volatile_runs(path)) {
    append_escaped(key, path.substr(copied, run.begin - copied));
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
    // The literal head of the run ends where the values first differ or where any value's
    // volatile part starts, whichever comes first; the literal tail likewise from the end.
    // So bytes that agree only by chance inside a random part never become literal.
    std::size_t head = text(0).size(), tail = text(0).size();
    std::size_t shortest = text(0).size();
    for (std::size_t v = 0; v < values.size(); ++v) {
      const std::string_view t = text(v), t0 = text(0);
      shortest = std::min(shortest, t.size());
      std::size_t same = 0;
      while (same < t.size() && same < t0.size() && t[same] == t0[same]) ++same;
      head = std::min({head, same, runs[v][r].span_begin - runs[v][r].begin});
      std::size_t same_tail = 0;
      while (same_tail < t.size() && same_tail < t0.size() &&
             t[t.size() - 1 - same_tail] == t0[t0.size() - 1 - same_tail])
        ++same_tail;
      tail = std::min({tail, same_tail, runs[v][r].end - runs[v][r].span_end});
    }
    // A varying part empty in some value would match a name without it.
    if (head + tail >= shortest) return std::nullopt;
    std::uint32_t min_length = MAX_WILDCARD_LENGTH + 1, max_length = 0;
    WildcardChars chars = WildcardChars::Digits;
    for (std::size_t v = 0; v < values.size(); ++v) {
      const std::string_view middle = text(v).substr(head, text(v).size() - head - tail);
      const auto narrowest = narrowest_class(middle);
      if (!narrowest || middle.size() > MAX_WILDCARD_LENGTH) return std::nullopt;
      chars = std::max(chars, *narrowest);
      min_length = std::min(min_length, static_cast<std::uint32_t>(middle.size()));
      max_length = std::max(max_length, static_cast<std::uint32_t>(middle.size()));
    }
    append_literal(pattern.parts, text(0).substr(0, head));
    pattern.parts.emplace_back(Wildcard{chars, min_length, max_length});
    append_literal(pattern.parts, text(0).substr(text(0).size() - tail));
  }
  append_literal(pattern.parts, values[0].substr(copied));
  return pattern;
}

}  // namespace vantorquill::model
