// Readers of the diff report's own records. The canonical effects inside them are read by the
// model's readers.
#include <algorithm>

#include "diff/diff.h"
#include "model/canonical_json.h"

namespace vantorquill::diff {

using model::json::assign;
using model::json::Error;
using model::json::R;
using model::json::Field;
using model::json::read_i32;
using model::json::read_optional;
using model::json::Value;

namespace {

// The position in this list is the kind number that read_effect_subject switches on, and it
// follows the alternatives of EffectSubject. Reordering the strings alone would make a
// "file_rename" record be built as another kind.
constexpr std::string_view SUBJECT_TYPES[] = {"file_access", "file_rename", "network_inet",
                                              "network_unix"};

}  // namespace

R<TargetOutcome> read_target_outcome(Value& v) {
  static constexpr Field FIELDS[] = {{"exit_code", false}, {"signal", false}};
  TargetOutcome target;
  // The callback gets the position in FIELDS, so 0 must stay exit_code and 1 signal. A null value
  // leaves the member empty.
  auto done = v.object(FIELDS, model::json::UnknownKeys::Skip, [&](std::size_t i, Value& m) {
    return read_optional(m, i == 0 ? target.exit_code : target.signal, read_i32);
  });
  if (!done) return unexpected(done.error());
  return target;
}

R<EffectSubject> read_effect_subject(Value& v) {
  // Every member has one type whatever the kind ("path" is a string or null), so the members
  // are read as they come and the kind decides afterwards which of them it needs.
  static constexpr std::string_view NAMES[] = {
      "subject_type", "actor", "operation", "path", "from_path", "address_family", "ip"};
  std::optional<std::size_t> kind;
  std::optional<model::CanonicalExecutable> actor;
  std::optional<model::FileOperation> operation;
  std::optional<std::string> path, from_path, family, ip;
  // One bit per entry of NAMES, set when the key turns up: "path" has index 3 and sets the value
  // 8. The optionals can't replace it, because a null and an absent key both leave them empty.
  std::uint64_t seen = 0;
  const auto string = [](Value& m) { return m.string(); };
  auto close = v.members([&](std::string_view key, Value& m) -> R<void> {
    const auto* known = std::ranges::find(NAMES, key);
    // Unknown keys leave no bit behind, so repeating one is not an error.
    if (known == std::end(NAMES)) return m.skip();
    const auto index = static_cast<std::size_t>(known - std::begin(NAMES));
    // The shift binds tighter than the `&`, so this tests the key's own bit: after one "path", 8
    // >> 3 & 1 is 1 and a second "path" is refused before its value is read.
    if (seen >> index & 1) return unexpected(m.error("duplicate field `" + std::string(key) + "`"));
    seen |= std::uint64_t{1} << index;
    switch (index) {
      case 0: {
        // Yields the position in SUBJECT_TYPES, so "network_inet" makes the kind 2.
        auto variant = m.variant(SUBJECT_TYPES);
        if (!variant) return unexpected(std::move(variant.error()));
        kind = *variant;
        return {};
      }
      case 1:
        return read_optional(m, actor, model::read_canonical_executable);
      case 2:
        return read_optional(m, operation, model::read_file_operation);
      case 3:
        // Runs for every kind: a "path" in a file_rename record must still be a string or null,
        // though its value is then dropped.
        return read_optional(m, path, string);
      case 4:
        return read_optional(m, from_path, string);
      case 5:
        return read_optional(m, family, string);
      default:
        return read_optional(m, ip, string);
    }
  });
  // On success `close` holds the place that the later missing-field errors are reported at.
  if (!close) return unexpected(close.error());
  // "actor" and the unix "path" may be null, but every key of the kind must be there.
  const auto missing = [&](std::size_t index) -> bool { return !(seen >> index & 1); };
  const auto missing_error = [&](std::size_t index) {
    return unexpected(
        model::json::error_at(*close, "missing field `" + std::string(NAMES[index]) + "`"));
  };
  // The kind comes first because it decides which of the other members are required.
  if (!kind) return missing_error(0);
  if (missing(1)) return missing_error(1);
  // For members that may not be null: null and absent give the same "missing field" error.
  const auto need_value = [&](std::size_t index, const auto& field) -> R<void> {
    if (missing(index) || !field)
      return unexpected(
          model::json::error_at(*close, "missing field `" + std::string(NAMES[index]) + "`"));
    return {};
  };
  R<void> fields;
  switch (*kind) {
    case 0:
      // The second check runs only if the first passed, so a record lacking both members is
      // reported for `operation`. The dereferences below rely on both checks having succeeded.
      if (fields = need_value(2, operation); fields) fields = need_value(3, path);
      if (!fields) return unexpected(fields.error());
      return EffectSubject(subject::FileAccess{std::move(actor), *operation, std::move(*path)});
    case 1:
      if (fields = need_value(4, from_path); !fields) return unexpected(fields.error());
      return EffectSubject(subject::FileRename{std::move(actor), std::move(*from_path)});
    case 2:
      if (fields = need_value(5, family); fields) fields = need_value(6, ip);
      if (!fields) return unexpected(fields.error());
      if (*family != "inet" && *family != "inet6")
        return unexpected(model::json::error_at(
            *close, "unknown variant `" + *family + "`, expected one of `inet`, `inet6`"));
      return EffectSubject(
          subject::NetworkInet{std::move(actor), std::move(*family), std::move(*ip)});
    default:
      // Only the key's presence is tested: `"path":null` is an unnamed socket and stays an empty
      // optional, while leaving the key out is an error.
      if (missing(3)) return missing_error(3);
      return EffectSubject(subject::NetworkUnix{std::move(actor), std::move(path)});
  }
}

// The subject is stored next to the effects it derives from, so it is recomputed from both and
// compared. A record for "$WORKSPACE/a" whose `after` opens "$WORKSPACE/b" is refused.
R<ChangedEffect> read_changed_effect(Value& v) {
  static constexpr Field FIELDS[] = {{"subject"}, {"before"}, {"after"}};
  std::optional<EffectSubject> subject;
  model::CanonicalEffect before, after;
  auto done =
      v.object(FIELDS, model::json::UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
        switch (i) {
          case 0:
            return read_optional(m, subject, read_effect_subject);
          case 1:
            return assign(before, model::read_canonical_effect(m));
          default:
            return assign(after, model::read_canonical_effect(m));
        }
      });
  if (!done) return unexpected(done.error());
  // The diff pairs a removed and an added effect only under one subject; anything else was
  // not written by it.
  if (effect_subject(before) != subject || effect_subject(after) != subject)
    return unexpected(
        Error{"changed effect whose subject is not the subject of its before and "
              "after effects"});
  return ChangedEffect{std::move(*subject), std::move(before), std::move(after)};
}

}  // namespace vantorquill::diff
