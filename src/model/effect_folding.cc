#include "model/effect_folding.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <functional>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include "model/canonical_json.h"
#include "model/dns_name_folding.h"
#include "model/never_allowed.h"

namespace vantorquill::model {
namespace {

using RunSet = std::uint64_t;  // bit i: seen in run i

// A value that a variable effect holds as a pattern text, and the class of its path (none for a
// DNS name).
template <class String>
struct Field {
  String* value;
  std::optional<PathClass> path_class;
};

// The values of an effect that a variable effect holds as pattern texts, in field order: the
// target of a file access, both ends of a rename, the path of a Unix socket or the name of a DNS
// query; then the programs under a temp root (actor or parent, executed program, execution
// chain): test suites run scripts from the random directory they make (shunit2's `mktemp -d`).
// A program's family stays an exact field, so its name never varies.
template <class Effect>
auto fields_of(Effect& effect) {
  using String = std::conditional_t<std::is_const_v<Effect>, const std::string, std::string>;
  std::vector<Field<String>> fields;
  const auto path = [&](auto& p) { fields.push_back({&p.value, p.path_class}); };
  const auto program = [&](auto& executable) {
    if (in_temp_root(executable.path.path_class)) path(executable.path);
  };
  std::visit(
      [&](auto& e) {
        using Kind = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<Kind, FilePathAccess>) {
          path(e.target);
        } else if constexpr (std::is_same_v<Kind, FileRename>) {
          path(e.from);
          path(e.to);
        } else if constexpr (std::is_same_v<Kind, NetworkConnectAttempt>) {
          if (auto* unix_socket = std::get_if<Unix>(&e.endpoint); unix_socket && unix_socket->path)
            path(*unix_socket->path);
        } else if constexpr (std::is_same_v<Kind, DnsQuery>) {
          fields.push_back({&e.name, std::nullopt});
        }
        if constexpr (std::is_same_v<Kind, ProcessExec>) {
          if (e.from) program(*e.from);
          program(e.executable);
        } else {
          if (e.actor) program(*e.actor);
          if constexpr (!std::is_same_v<Kind, ProcessSpawn>)
            for (auto& executable : e.execution_chain) program(executable);
        }
      },
      effect);
  return fields;
}

// A copy of `effect` whose pattern fields are `rewrite(value)`.
template <class Rewrite>
CanonicalEffect rewritten(const CanonicalEffect& effect, Rewrite rewrite) {
  CanonicalEffect copy = effect;
  for (const auto field : fields_of(copy)) *field.value = rewrite(*field.value);
  return copy;
}

struct Seen {
  const CanonicalEffect* effect;
  RunSet runs;
};

// Every distinct effect of the runs with the runs that have it, ascending.
std::vector<Seen> distinct_effects(std::span<const std::vector<CanonicalEffect>> runs) {
  std::vector<Seen> all;
  for (std::size_t r = 0; r < runs.size(); ++r)
    for (const CanonicalEffect& effect : runs[r]) all.push_back({&effect, RunSet{1} << r});
  std::ranges::sort(all, [](const Seen& a, const Seen& b) { return *a.effect < *b.effect; });
  std::vector<Seen> distinct;
  for (const Seen& seen : all) {
    if (!distinct.empty() && *distinct.back().effect == *seen.effect)
      distinct.back().runs |= seen.runs;
    else
      distinct.push_back(seen);
  }
  return distinct;
}

// A candidate for folding: the effect, its runs and its grouping key.
struct Candidate {
  const CanonicalEffect* effect;
  RunSet runs;
  CanonicalEffect key;  // file path values replaced by their fold_key of one level
};

struct Entry {
  CanonicalEffect effect;  // file paths as pattern texts
  RunSet runs;
  std::vector<const CanonicalEffect*> originals;  // the observed effects it stands for
};

// The effect of a group of candidates with the same key: each pattern field folded over the
// group's values. A security-relevant effect folds only its paths under a temp root; its other
// fields must be the same in the whole group. Nothing when a field does not fold.
std::optional<CanonicalEffect> fold_group(std::span<const Candidate> group) {
  CanonicalEffect folded = *group.front().effect;
  const bool exact_evidence = security_relevant(folded);
  const auto fields = fields_of(folded);
  std::vector<std::vector<std::string_view>> members;
  for (const Candidate& c : group) members.push_back(pattern_values(*c.effect));
  for (std::size_t field = 0; field < fields.size(); ++field) {
    std::vector<std::string_view> values;
    for (const auto& member : members) values.push_back(member[field]);
    const auto path_class = fields[field].path_class;
    if (exact_evidence && !(path_class && in_temp_root(*path_class))) {
      if (std::ranges::adjacent_find(values, std::ranges::not_equal_to{}) != values.end())
        return std::nullopt;
      *fields[field].value = literal_pattern_text(values.front());
      continue;
    }
    auto pattern = fold_values(values);
    if (!pattern) return std::nullopt;
    *fields[field].value = pattern_text(*pattern);
  }
  return folded;
}

// The texts of an effect's keyed runs, over all its pattern fields in field order.
std::vector<std::string_view> keyed_texts(const CanonicalEffect& effect) {
  std::vector<std::string_view> texts;
  for (const std::string_view value : pattern_values(effect))
    for (const std::string_view run : keyed_runs(value)) texts.push_back(run);
  return texts;
}

// The last resort for what no key folded: a group of one coarse key split by the text of one of
// its keyed runs, the run whose split folds the most ("tmpXXXXXXXX/shard_status_file" and
// ".../shard_status_file2", where one run's random name looked like a word: only the split by
// the file name folds). Folds into `folded` and returns what is left.
std::vector<Candidate> fold_by_one_run(std::vector<Candidate> pending, std::vector<Entry>& folded) {
  for (Candidate& c : pending)
    c.key = rewritten(*c.effect, [](const std::string& v) { return fold_key(v); });
  std::ranges::stable_sort(pending, {}, &Candidate::key);
  std::vector<Candidate> left;
  for (std::size_t at = 0; at < pending.size();) {
    std::size_t end = at + 1;
    while (end < pending.size() && pending[end].key == pending[at].key) ++end;
    const std::span<Candidate> group(pending.data() + at, end - at);
    at = end;
    std::vector<std::vector<std::string_view>> texts;
    for (const Candidate& c : group) texts.push_back(keyed_texts(*c.effect));
    struct Part {
      std::vector<std::size_t> members;  // indices into `group`
      std::optional<CanonicalEffect> effect;
    };
    std::size_t best_folded = 0;
    std::vector<Part> best;
    for (std::size_t r = 0; group.size() > 2 && r < texts.front().size(); ++r) {
      std::vector<std::size_t> order(group.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::ranges::stable_sort(order, {}, [&](std::size_t i) { return texts[i][r]; });
      std::vector<Part> parts;
      std::size_t count = 0;
      for (std::size_t p = 0; p < order.size();) {
        std::size_t q = p + 1;
        while (q < order.size() && texts[order[q]][r] == texts[order[p]][r]) ++q;
        std::vector<Candidate> part;
        for (std::size_t i = p; i < q; ++i) part.push_back(group[order[i]]);
        std::optional<CanonicalEffect> effect;
        if (part.size() > 1 && part.size() < group.size()) effect = fold_group(part);
        if (effect) count += part.size();
        parts.push_back({{order.begin() + p, order.begin() + q}, std::move(effect)});
        p = q;
      }
      if (count > best_folded) {
        best_folded = count;
        best = std::move(parts);
      }
    }
    if (best.empty()) {
      left.insert(left.end(), group.begin(), group.end());
      continue;
    }
    for (Part& part : best) {
      if (!part.effect) {
        for (const std::size_t i : part.members) left.push_back(group[i]);
        continue;
      }
      Entry entry{std::move(*part.effect), 0, {}};
      for (const std::size_t i : part.members) {
        entry.runs |= group[i].runs;
        entry.originals.push_back(group[i].effect);
      }
      folded.push_back(std::move(entry));
    }
  }
  return left;
}

// Folds the candidates level by level: each key of KeyedRuns, coarse to fine, groups what the
// coarser keys left, and every group of two or more that folds goes to `folded`. The finer keys
// part several name templates in one directory (git's tmp_idx_XXXXXX and tmp_pack_XXXXXX), the
// files of one random directory (shunit.XXXXXX/output/stdout and .../stderr) and names around
// one pid (confPIDfiles.sh and confPIDsubs.sh). The coarse key then groups what is left once
// more: a random name that looked like a word in one run (confabcdef beside confA1b2C3) shares
// only that key with its sibling, and folds with it once the pid-named neighbours that kept the
// first group from folding have folded apart. What no level folds stays exact in `single`.
void fold_by_levels(std::vector<Candidate> pending, std::vector<Entry>& folded,
                    std::vector<Entry>& single) {
  for (const KeyedRuns keyed : {KeyedRuns::Whole, KeyedRuns::AfterLastUnderscore,
                                KeyedRuns::MadeUpOnly, KeyedRuns::VaryingOnly, KeyedRuns::Whole}) {
    for (Candidate& c : pending)
      c.key = rewritten(*c.effect, [&](const std::string& v) { return fold_key(v, keyed); });
    std::ranges::stable_sort(pending, {}, &Candidate::key);
    std::vector<Candidate> left;
    for (std::size_t at = 0; at < pending.size();) {
      std::size_t end = at + 1;
      while (end < pending.size() && pending[end].key == pending[at].key) ++end;
      const std::span<const Candidate> group(pending.data() + at, end - at);
      std::optional<CanonicalEffect> effect;
      if (group.size() > 1) effect = fold_group(group);
      if (effect) {
        Entry entry{std::move(*effect), 0, {}};
        for (const Candidate& c : group) {
          entry.runs |= c.runs;
          entry.originals.push_back(c.effect);
        }
        folded.push_back(std::move(entry));
      } else {
        left.insert(left.end(), group.begin(), group.end());
      }
      at = end;
    }
    pending = std::move(left);
  }
  pending = fold_by_one_run(std::move(pending), folded);
  for (const Candidate& c : pending)
    single.push_back(
        {rewritten(*c.effect, [](const std::string& v) { return literal_pattern_text(v); }),
         c.runs,
         {c.effect}});
}

// The queries of some runs but not all, `seen` ascending: those that differ only in the first
// label of their name (model/dns_name_folding.h) and between them were asked in every run fold
// into one query that every later run must ask; every other one is unstable.
void fold_dns_queries(std::span<const Seen> seen, RunSet every_run, FoldedRuns& result) {
  // Grouped by every field but the name, then by the name's rest after its first label.
  const auto key = [](const Seen& s) {
    DnsQuery query = std::get<DnsQuery>(*s.effect);
    const std::size_t dot = query.name.find('.');
    query.name = dot == std::string::npos ? std::string() : query.name.substr(dot);
    return query;
  };
  std::vector<std::pair<DnsQuery, Seen>> keyed;
  for (const Seen& s : seen) keyed.emplace_back(key(s), s);
  std::ranges::stable_sort(keyed, {}, &std::pair<DnsQuery, Seen>::first);
  for (std::size_t at = 0; at < keyed.size();) {
    std::size_t end = at + 1;
    while (end < keyed.size() && keyed[end].first == keyed[at].first) ++end;
    RunSet runs = 0;
    std::vector<std::string_view> names;
    for (std::size_t i = at; i < end; ++i) {
      runs |= keyed[i].second.runs;
      names.push_back(std::get<DnsQuery>(*keyed[i].second.effect).name);
    }
    const auto pattern = runs == every_run ? fold_dns_names(names) : std::nullopt;
    if (pattern) {
      CanonicalEffect folded = rewritten(*keyed[at].second.effect, literal_pattern_text);
      std::get<DnsQuery>(folded).name = pattern_text(*pattern);
      result.variable.push_back({false, std::move(folded)});
    } else {
      for (std::size_t i = at; i < end; ++i) result.unstable.push_back(*keyed[i].second.effect);
    }
    at = end;
  }
}

// Files the C library reads on its own at a moment that timing decides, so that the runs a
// baseline was learned from may all show the read and the next run not: glibc's malloc reads
// overcommit_memory the first time it shrinks the heap of a thread's arena.
constexpr std::string_view READ_WHEN_TIMING_SAYS[] = {"/proc/sys/vm/overcommit_memory"};

// True for a read, or an open for reading only, of one of those files: optional even when every
// run had it.
bool read_when_timing_says(const CanonicalEffect& effect) {
  const auto* access = std::get_if<FilePathAccess>(&effect);
  if (access == nullptr || access->target.path_class != PathClass::System ||
      !written_paths(effect).empty())
    return false;
  return (access->operation == FileOperation::Read || access->operation == FileOperation::Open) &&
         std::ranges::find(READ_WHEN_TIMING_SAYS, access->target.value) !=
             std::end(READ_WHEN_TIMING_SAYS);
}

// `effect` with the content hashes in its paths under the workspace or a temp root made
// wildcards (content_hashes_folded), its pattern fields as pattern texts: `literal` says they are
// plain paths yet. Nothing for a security-relevant effect or one without such a hash.
std::optional<CanonicalEffect> with_content_hashes_folded(const CanonicalEffect& effect,
                                                          bool literal) {
  if (security_relevant(effect)) return std::nullopt;
  CanonicalEffect folded = effect;
  bool found = false;
  for (const auto field : fields_of(folded)) {
    if (literal) *field.value = literal_pattern_text(*field.value);
    if (!field.path_class ||
        (*field.path_class != PathClass::Workspace && !in_temp_root(*field.path_class)))
      continue;
    auto pattern = parse_pattern(*field.value);
    if (!pattern) continue;
    if (auto hashed = content_hashes_folded(*pattern)) {
      *field.value = pattern_text(*hashed);
      found = true;
    }
  }
  if (!found) return std::nullopt;
  return folded;
}

}  // namespace

bool security_relevant(const CanonicalEffect& effect) { return never_allowed(effect).has_value(); }

std::vector<std::string_view> pattern_values(const CanonicalEffect& effect) {
  std::vector<std::string_view> values;
  for (const auto field : fields_of(effect)) values.push_back(*field.value);
  return values;
}

FoldedRuns fold_runs(std::span<const std::vector<CanonicalEffect>> runs) {
  assert(!runs.empty() && runs.size() <= MAX_FOLDED_RUNS);
  const RunSet every_run = runs.size() == 64 ? ~RunSet{0} : (RunSet{1} << runs.size()) - 1;
  FoldedRuns result;
  std::vector<Candidate> candidates;
  std::vector<Seen> queries;
  for (const Seen& seen : distinct_effects(runs)) {
    if (read_when_timing_says(*seen.effect))
      result.variable.push_back({true, rewritten(*seen.effect, literal_pattern_text)});
    else if (seen.runs == every_run)
      result.exact.push_back(*seen.effect);
    else if (std::holds_alternative<DnsQuery>(*seen.effect))
      queries.push_back(seen);
    else if (security_relevant(*seen.effect) && !folds_when_every_run_has_it(*seen.effect))
      result.unstable.push_back(*seen.effect);
    else
      candidates.push_back({seen.effect, seen.runs, {}});
  }
  std::vector<Entry> folded, single;
  fold_by_levels(std::move(candidates), folded, single);

  // A random name can look like a word in one run ("ccabcdef"), so its key differs from its
  // siblings'; the pattern folded from the siblings still covers it.
  std::vector<VariableEffect> folded_effects;
  for (const Entry& entry : folded) folded_effects.push_back({false, entry.effect});
  const VariableMatcher matcher(folded_effects);
  for (Entry& entry : single) {
    bool covered = false;
    matcher.match(*entry.originals.front(), [&](std::size_t i) {
      if (covered) return;
      covered = true;
      folded[i].runs |= entry.runs;
      folded[i].originals.push_back(entry.originals.front());
    });
    if (!covered) folded.push_back(std::move(entry));
  }

  for (Entry& entry : folded) {
    const bool optional = entry.runs != every_run;
    // What folds only when every run had it is unstable otherwise, each observed effect.
    if (optional && security_relevant(entry.effect)) {
      for (const CanonicalEffect* original : entry.originals) result.unstable.push_back(*original);
      continue;
    }
    result.variable.push_back({optional, std::move(entry.effect)});
  }
  fold_dns_queries(queries, every_run, result);

  // A content hash in a name stands for any content, even where the runs happened to agree.
  std::vector<CanonicalEffect> exact;
  for (CanonicalEffect& effect : result.exact) {
    if (auto hashed = with_content_hashes_folded(effect, true))
      result.variable.push_back({false, std::move(*hashed)});
    else
      exact.push_back(std::move(effect));
  }
  result.exact = std::move(exact);
  for (VariableEffect& variable : result.variable)
    if (auto hashed = with_content_hashes_folded(variable.effect, false))
      variable.effect = std::move(*hashed);

  std::ranges::sort(result.variable, {}, &VariableEffect::effect);
  const auto [repeats, end] = std::ranges::unique(result.variable);
  result.variable.erase(repeats, end);
  std::ranges::sort(result.unstable);
  return result;
}

VariableMatcher::VariableMatcher(std::span<const VariableEffect> effects) {
  for (std::size_t i = 0; i < effects.size(); ++i) {
    Entry entry{
        rewritten(effects[i].effect, [](const std::string&) { return std::string(); }), {}, i};
    bool valid = true;
    for (const std::string_view text : pattern_values(effects[i].effect)) {
      auto pattern = parse_pattern(text);
      valid = valid && pattern.has_value();
      if (pattern) entry.patterns.push_back(std::move(*pattern));
    }
    if (valid) entries_.push_back(std::move(entry));
  }
  std::ranges::stable_sort(entries_, {}, &Entry::key);
}

void VariableMatcher::match(const CanonicalEffect& effect,
                            support::FunctionRef<void(std::size_t)> matched) const {
  const CanonicalEffect key = rewritten(effect, [](const std::string&) { return std::string(); });
  const auto [first, last] = std::ranges::equal_range(entries_, key, {}, &Entry::key);
  if (first == last) return;
  const std::vector<std::string_view> values = pattern_values(effect);
  for (auto it = first; it != last; ++it) {
    bool all = true;
    for (std::size_t field = 0; all && field < values.size(); ++field)
      all = matches(it->patterns[field], values[field]);
    if (all) matched(it->index);
  }
}

void write_json(JsonWriter& out, const VariableEffect& effect) {
  out.begin_object();
  out.key("optional").boolean(effect.optional);
  out.key("effect");
  write_json(out, effect.effect);
  out.end_object();
}

Result<VariableEffect, json::Error> read_variable_effect(json::Value& value) {
  static constexpr json::Field FIELDS[] = {{"optional"}, {"effect"}};
  VariableEffect effect{false, {}};
  auto done = value.object(
      FIELDS, json::UnknownKeys::Skip, [&](std::size_t i, json::Value& m) -> json::R<void> {
        if (i == 0) return json::assign(effect.optional, m.boolean());
        auto read = read_canonical_effect(m);
        if (!read) return unexpected(std::move(read.error()));
        effect.effect = std::move(*read);
        for (const std::string_view text : pattern_values(effect.effect))
          if (auto pattern = parse_pattern(text); !pattern)
            return unexpected(m.error(pattern.error() + ": " + std::string(text)));
        return {};
      });
  if (!done) return unexpected(done.error());
  return effect;
}

}  // namespace vantorquill::model
