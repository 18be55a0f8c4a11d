// The drift diff: verification, comparability of the identity items in their fixed order,
// the two effect sets, and one-to-one pairing of removed and added effects by subject.
#include "diff/diff.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "model/canonical_json.h"
#include "support/overloaded.h"
#include "support/text.h"

namespace vantorquill::diff {
namespace {

using model::CanonicalEffect;
using Effects = std::vector<const CanonicalEffect*>;

/// The pointed-to effects in ascending order without duplicates. Surfaces normally arrive
/// sorted and unique (normalization and build_lock make them so), which one pass of
/// three-way comparisons confirms; only a surface that is not gets sorted.
Effects ordered_set(const std::vector<CanonicalEffect>& effects) {
  Effects set;
  set.reserve(effects.size());
  for (const CanonicalEffect& effect : effects) set.push_back(&effect);
  const auto ascending = [&] {
    for (std::size_t i = 1; i < set.size(); ++i)
      if ((*set[i - 1] <=> *set[i]) >= 0) return false;
    return true;
  };
  if (ascending()) return set;
  const auto less = [](const CanonicalEffect* a, const CanonicalEffect* b) { return *a < *b; };
  std::ranges::stable_sort(set, less);
  const auto [first, last] = std::ranges::unique(
      set, [](const CanonicalEffect* a, const CanonicalEffect* b) { return *a == *b; });
  set.erase(first, last);
  return set;
}

/// Splits two ordered sets into what only the baseline has and what only the candidate has,
/// with one three-way comparison per step.
void split(const Effects& base, const Effects& cand, Effects& removed, Effects& added) {
  std::size_t b = 0, c = 0;
  while (b < base.size() && c < cand.size()) {
    const auto order = *base[b] <=> *cand[c];
    if (order < 0) {
      removed.push_back(base[b++]);
    } else if (order > 0) {
      added.push_back(cand[c++]);
    } else {
      ++b;
      ++c;
    }
  }
  removed.insert(removed.end(), base.begin() + static_cast<std::ptrdiff_t>(b), base.end());
  added.insert(added.end(), cand.begin() + static_cast<std::ptrdiff_t>(c), cand.end());
}

/// A baseline learned from several runs also holds folded and optional effects. An added effect
/// that one of them matches is no drift; a folded effect that is not optional and that no
/// candidate effect matches is removed, as the pattern it is.
void match_variable(const std::vector<model::VariableEffect>& variable, const Effects& cand,
                    Effects& removed, Effects& added) {
  const model::VariableMatcher matcher(variable);
  std::vector<bool> matched(variable.size());
  Effects unmatched;
  std::size_t next_added = 0;
  for (const CanonicalEffect* effect : cand) {
    bool any = false;
    matcher.match(*effect, [&](std::size_t i) { any = (matched[i] = true); });
    // `added` is an ascending subsequence of `cand`.
    if (next_added < added.size() && added[next_added] == effect) {
      if (!any) unmatched.push_back(effect);
      ++next_added;
    }
  }
  added = std::move(unmatched);
  const std::size_t exact_removed = removed.size();
  for (std::size_t i = 0; i < variable.size(); ++i)
    if (!variable[i].optional && !matched[i]) removed.push_back(&variable[i].effect);
  const auto less = [](const CanonicalEffect* a, const CanonicalEffect* b) { return *a < *b; };
  // A lockfile is verified as stored, not re-sorted.
  std::ranges::sort(removed.begin() + static_cast<std::ptrdiff_t>(exact_removed), removed.end(),
                    less);
  if (removed.size() != exact_removed)
    std::ranges::inplace_merge(removed,
                               removed.begin() + static_cast<std::ptrdiff_t>(exact_removed), less);
}

/// A subject and the position of its effect in the removed or added list.
struct Keyed {
  EffectSubject subject;
  std::size_t index;
};

/// The effects that have a subject, grouped by subject in ascending order; within one subject
/// in ascending effect order (the stable sort keeps the walk order).
std::vector<Keyed> by_subject(const Effects& effects) {
  std::vector<Keyed> keyed;
  for (std::size_t i = 0; i < effects.size(); ++i)
    if (auto subject = effect_subject(*effects[i])) keyed.push_back({std::move(*subject), i});
  std::ranges::stable_sort(keyed, std::less<>{}, &Keyed::subject);
  return keyed;
}

/// One past the last entry of the group that starts at `at`.
std::size_t group_end(const std::vector<Keyed>& keyed, std::size_t at) {
  std::size_t end = at + 1;
  while (end < keyed.size() && keyed[end].subject == keyed[at].subject) ++end;
  return end;
}

/// Escapes inside the quoted strings of mismatch texts.
constexpr support::NamedEscape NAMED_ESCAPES[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\t', "\\t"}, {'\r', "\\r"}, {'\n', "\\n"}, {'\0', "\\0"},
};

/// Quotes `text` with backslash escapes: the named ones, other controls and the invisible
/// characters as \u{hex} (support::append_escaped); everything else as its bytes.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  support::append_escaped(out, text, NAMED_ESCAPES);
  out += '"';
}

/// A list as ["a", "b"], each item quoted; the caller sorts and de-duplicates it.
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, items[i]);
  }
  out += ']';
  return out;
}

/// An executable as CanonicalExecutable { path: CanonicalPath { value: "v", class: C,
/// resolution: R }, family: "f" }, the strings quoted.
std::string executable_text(const model::CanonicalExecutable& executable) {
  std::string out = "CanonicalExecutable { path: CanonicalPath { value: ";
  append_quoted(out, executable.path.value);
  out += ", class: ";
  out += model::to_text_name(executable.path.path_class);
  out += ", resolution: ";
  out += model::to_text_name(executable.path.resolution);
  out += " }, family: ";
  append_quoted(out, executable.family);
  out += " }";
  return out;
}

/// Appends a mismatch of `field` when the two texts differ.
void mismatch(std::vector<ComparabilityMismatch>& mismatches, std::string_view field,
              std::string baseline, std::string candidate) {
  if (baseline != candidate)
    mismatches.push_back({std::string(field), std::move(baseline), std::move(candidate)});
}

std::vector<std::string> sorted_unique(std::vector<std::string> items) {
  std::ranges::sort(items);
  items.erase(std::ranges::unique(items).begin(), items.end());
  return items;
}

/// Capabilities and semantic roots: order and repetition do not matter.
void list_mismatch(std::vector<ComparabilityMismatch>& mismatches, std::string_view field,
                   const std::vector<std::string>& baseline,
                   const std::vector<std::string>& candidate) {
  auto b = sorted_unique(baseline), c = sorted_unique(candidate);
  if (b != c) mismatches.push_back({std::string(field), list_text(b), list_text(c)});
}

std::vector<ComparabilityMismatch> comparability(const baseline::BaselinePayload& base,
                                                 const CandidateSnapshot& cand) {
  std::vector<ComparabilityMismatch> found;
  mismatch(found, "platform.os", base.platform.os, cand.platform.os);
  mismatch(found, "platform.architecture", base.platform.architecture, cand.platform.architecture);
  mismatch(found, "observer.name", base.observer.name, cand.observer.name);
  list_mismatch(found, "observer.capabilities", base.observer.capabilities,
                cand.observer.capabilities);
  mismatch(found, "canonical_surface.schema_version",
           std::to_string(base.canonical_surface.schema_version),
           std::to_string(cand.canonical_surface.schema_version));
  mismatch(found, "normalization.profile_version",
           std::to_string(base.canonical_surface.normalization.profile_version),
           std::to_string(cand.canonical_surface.normalization.profile_version));
  list_mismatch(found, "normalization.semantic_roots",
                base.canonical_surface.normalization.semantic_roots,
                cand.canonical_surface.normalization.semantic_roots);
  // Full structural equality: two executables can render alike only if they are equal.
  if (base.command.executable != cand.command.executable)
    found.push_back({"command.executable", executable_text(base.command.executable),
                     executable_text(cand.command.executable)});
  mismatch(found, "command.argument_count", std::to_string(base.command.argument_count),
           std::to_string(cand.command.argument_count));
  return found;
}

}  // namespace

const std::vector<ComparabilityMismatch>& DiffError::mismatches() const {
  static const std::vector<ComparabilityMismatch> NONE;
  const auto* list = std::get_if<std::vector<ComparabilityMismatch>>(&detail_);
  return list ? *list : NONE;
}

std::string DiffError::display() const {
  switch (kind_) {
    case Kind::InvalidBaseline:
      return "invalid baseline: " + baseline_error().display();
    case Kind::NotComparable: {
      std::string text = "baseline and candidate are not comparable";
      for (const ComparabilityMismatch& m : mismatches()) {
        text += "; ";
        text += m.field;
        text += " baseline=";
        text += m.baseline;
        text += " candidate=";
        text += m.candidate;
      }
      return text;
    }
  }
  return {};  // unreachable: every kind is listed
}

std::optional<EffectSubject> effect_subject(const CanonicalEffect& effect) {
  using support::Overloaded;
  return std::visit(
      Overloaded{
          [](const model::ProcessSpawn&) -> std::optional<EffectSubject> { return std::nullopt; },
          [](const model::ProcessExec&) -> std::optional<EffectSubject> { return std::nullopt; },
          [](const model::FilePathAccess& e) -> std::optional<EffectSubject> {
            return subject::FileAccess{e.actor, e.operation, e.target.value};
          },
          [](const model::FileRename& e) -> std::optional<EffectSubject> {
            return subject::FileRename{e.actor, e.from.value};
          },
          [](const model::NetworkConnectAttempt& e) -> std::optional<EffectSubject> {
            return std::visit(
                Overloaded{
                    [&](const model::Inet& inet) -> std::optional<EffectSubject> {
                      return subject::NetworkInet{e.actor, "inet", inet.ip};
                    },
                    [&](const model::Inet6& inet6) -> std::optional<EffectSubject> {
                      return subject::NetworkInet{e.actor, "inet6", inet6.ip};
                    },
                    [&](const model::Unix& unix_socket) -> std::optional<EffectSubject> {
                      std::optional<std::string> path;
                      if (unix_socket.path) path = unix_socket.path->value;
                      return subject::NetworkUnix{e.actor, std::move(path)};
                    },
                    [](const model::Other&) -> std::optional<EffectSubject> {
                      return std::nullopt;
                    },
                },
                e.endpoint);
          },
          // A query is its name: another name is another query, never a change of this one.
          [](const model::DnsQuery&) -> std::optional<EffectSubject> { return std::nullopt; },
      },
      effect);
}

Result<DiffReport, DiffError> diff(const baseline::BaselineLock& lock,
                                   const CandidateSnapshot& candidate) {
  if (auto verified = baseline::verify_lock(lock); !verified)
    return unexpected(DiffError::invalid_baseline(verified.error()));
  return diff_verified(lock, candidate);
}

Result<DiffReport, DiffError> diff_verified(const baseline::BaselineLock& lock,
                                            const CandidateSnapshot& candidate) {
  if (auto found = comparability(lock.payload, candidate); !found.empty())
    return unexpected(DiffError::not_comparable(std::move(found)));

  const Effects base = ordered_set(lock.payload.canonical_surface.effects);
  const Effects cand = ordered_set(candidate.canonical_surface.effects);
  Effects removed, added;
  split(base, cand, removed, added);
  if (lock.payload.learned)
    match_variable(lock.payload.learned->variable_effects, cand, removed, added);

  // Pair a subject only when it has exactly one effect on each side; a subject with two or
  // more on either side keeps all of its effects in added and removed.
  const std::vector<Keyed> removed_keys = by_subject(removed);
  const std::vector<Keyed> added_keys = by_subject(added);
  std::vector<bool> removed_paired(removed.size()), added_paired(added.size());
  DiffReport report;
  report.baseline_digest = lock.baseline_digest;
  report.target = candidate.target;
  for (std::size_t r = 0, a = 0; r < removed_keys.size() && a < added_keys.size();) {
    const auto order = removed_keys[r].subject <=> added_keys[a].subject;
    if (order < 0) {
      r = group_end(removed_keys, r);
    } else if (order > 0) {
      a = group_end(added_keys, a);
    } else {
      const std::size_t r_end = group_end(removed_keys, r), a_end = group_end(added_keys, a);
      if (r_end - r == 1 && a_end - a == 1) {
        const std::size_t before = removed_keys[r].index, after = added_keys[a].index;
        removed_paired[before] = added_paired[after] = true;
        report.changed.push_back({removed_keys[r].subject, *removed[before], *added[after]});
      }
      r = r_end;
      a = a_end;
    }
  }
  // The walk went in ascending subject order, so `changed` is already sorted by subject.

  for (std::size_t i = 0; i < added.size(); ++i)
    if (!added_paired[i]) report.added.push_back(*added[i]);
  for (std::size_t i = 0; i < removed.size(); ++i)
    if (!removed_paired[i]) report.removed.push_back(*removed[i]);
  return report;
}

void write_json(model::JsonWriter& out, const TargetOutcome& target) {
  out.begin_object();
  out.key("exit_code").optional_int(target.exit_code);
  out.key("signal").optional_int(target.signal);
  out.end_object();
}

void write_json(model::JsonWriter& out, const EffectSubject& subject) {
  // Every kind starts with its type and its actor.
  const auto head = [&](std::string_view type,
                        const std::optional<model::CanonicalExecutable>& actor) {
    out.key("subject_type").string(type);
    out.key("actor");
    model::write_json(out, actor);
  };
  out.begin_object();
  std::visit(support::Overloaded{
                 [&](const subject::FileAccess& s) {
                   head("file_access", s.actor);
                   out.key("operation").string(model::to_json_name(s.operation));
                   out.key("path").string(s.path);
                 },
                 [&](const subject::FileRename& s) {
                   head("file_rename", s.actor);
                   out.key("from_path").string(s.from_path);
                 },
                 [&](const subject::NetworkInet& s) {
                   head("network_inet", s.actor);
                   out.key("address_family").string(s.address_family);
                   out.key("ip").string(s.ip);
                 },
                 [&](const subject::NetworkUnix& s) {
                   head("network_unix", s.actor);
                   out.key("path").optional_string(s.path);
                 },
             },
             subject);
  out.end_object();
}

void write_json(model::JsonWriter& out, const ChangedEffect& changed) {
  out.begin_object();
  out.key("subject");
  write_json(out, changed.subject);
  out.key("before");
  model::write_json(out, changed.before);
  out.key("after");
  model::write_json(out, changed.after);
  out.end_object();
}

void write_json(model::JsonWriter& out, const DiffReport& report) {
  out.begin_object();
  out.key("schema_version").uint(report.schema_version);
  out.key("baseline_digest").string(report.baseline_digest);
  out.key("target");
  write_json(out, report.target);
  out.key("added").begin_array();
  for (const CanonicalEffect& effect : report.added) model::write_json(out, effect);
  out.end_array();
  out.key("removed").begin_array();
  for (const CanonicalEffect& effect : report.removed) model::write_json(out, effect);
  out.end_array();
  out.key("changed").begin_array();
  for (const ChangedEffect& changed : report.changed) write_json(out, changed);
  out.end_array();
  out.end_object();
}

std::string to_pretty_json(const DiffReport& report) {
  std::string text;
  model::JsonWriter out(text, model::JsonWriter::Layout::Pretty);
  write_json(out, report);
  return text;
}

std::string to_compact_json(const ChangedEffect& changed) {
  std::string text;
  model::JsonWriter out(text, model::JsonWriter::Layout::Compact);
  write_json(out, changed);
  return text;
}

}  // namespace vantorquill::diff
