// JSON form of the lock records. Writers put every key in declaration order; readers take keys
// in any order, skip unknown ones and reject duplicates and missing keys (only `label` may be
// absent).
#include "baseline/baseline.h"
#include "model/canonical_json.h"

namespace vantorquill::baseline {

using model::JsonWriter;
using model::json::assign;
using model::json::Error;
using model::json::R;
using model::json::Field;
using model::json::UnknownKeys;
using model::json::read_optional;
using model::json::read_strings;
using model::json::read_u32;
using model::json::Value;

// The overloads of write_json nest from the outside in: a lock writes its payload, and the payload
// writes its tool, command, platform and observer. Each one opens and closes its own object, so
// the caller emits just the key before handing over.
void write_json(JsonWriter& out, const ToolIdentity& tool) {
  out.begin_object();
  out.key("name").string(tool.name);
  out.key("version").string(tool.version);
  out.end_object();
}

void write_json(JsonWriter& out, const CommandIdentity& command) {
  out.begin_object();
  out.key("executable");
  model::write_json(out, command.executable);
  // Only the number of arguments goes out, not the arguments themselves.
  out.key("argument_count").uint(command.argument_count);
  out.key("label").optional_string(command.label);
  out.end_object();
}

void write_json(JsonWriter& out, const PlatformIdentity& platform) {
  out.begin_object();
  out.key("os").string(platform.os);
  out.key("architecture").string(platform.architecture);
  out.end_object();
}

void write_json(JsonWriter& out, const ObserverIdentity& observer) {
  out.begin_object();
  out.key("name").string(observer.name);
  out.key("capabilities").string_array(observer.capabilities);
  out.key("limitations").string_array(observer.limitations);
  out.end_object();
}

void write_json(JsonWriter& out, const LearnedRuns& learned) {
  out.begin_object();
  out.key("runs").uint(learned.runs);
  out.key("observer_modes").begin_array();
  // Modes are written by name, with the enum value as the index into OBSERVER_MODE_NAMES.
  // read_learned_runs maps names back through the same table, so the table must keep the order of
  // the enum.
  for (const ObserverMode mode : learned.observer_modes)
    out.string(OBSERVER_MODE_NAMES[static_cast<std::size_t>(mode)]);
  out.end_array();
  out.key("variable_effects").begin_array();
  // The effects go out in the order they are stored, with no sorting here, so the same effects in
  // another order give different bytes.
  for (const model::VariableEffect& effect : learned.variable_effects)
    model::write_json(out, effect);
  out.end_array();
  out.end_object();
}

void write_json(JsonWriter& out, const BaselinePayload& payload) {
  out.begin_object();
  out.key("digest_format_version").uint(payload.digest_format_version);
  out.key("tool");
  write_json(out, payload.tool);
  out.key("command");
  write_json(out, payload.command);
  out.key("platform");
  write_json(out, payload.platform);
  out.key("observer");
  write_json(out, payload.observer);
  // Only a baseline of several runs has the key: a single run's lockfile stays as it was.
  if (payload.learned) {
    out.key("learned");
    write_json(out, *payload.learned);
  }
  out.key("canonical_surface");
  model::write_json(out, payload.canonical_surface);
  out.end_object();
}

void write_json(JsonWriter& out, const BaselineLock& lock) {
  out.begin_object();
  out.key("schema_version").uint(lock.schema_version);
  // The digest is copied from the record, not computed from the payload written below, so it has
  // to be set before this call.
  out.key("baseline_digest").string(lock.baseline_digest);
  out.key("payload");
  write_json(out, lock.payload);
  out.end_object();
}

// The callback gets the position of the matched key in FIELDS, not its place in the input: for
// {"version": "2", "name": "x"} it runs with i = 1, then i = 0. FIELDS and the index tests must
// change together. The local record is returned only when the whole object has been read without
// error.
R<ToolIdentity> read_tool_identity(Value& v) {
  static constexpr Field FIELDS[] = {{"name"}, {"version"}};
  ToolIdentity tool;
  auto done = v.object(FIELDS, UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    return assign(i == 0 ? tool.name : tool.version, m.string());
  });
  if (!done) return unexpected(done.error());
  return tool;
}

R<CommandIdentity> read_command_identity(Value& v) {
  // The false marks `label` as not required; the other two keys must be present.
  static constexpr Field FIELDS[] = {{"executable"}, {"argument_count"}, {"label", false}};
  CommandIdentity command;
  auto done = v.object(FIELDS, UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    switch (i) {
      case 0:
        return assign(command.executable, model::read_canonical_executable(m));
      case 1:
        return assign(command.argument_count, read_u32(m));
      default:
        return read_optional(m, command.label, [](Value& label) { return label.string(); });
    }
  });
  if (!done) return unexpected(done.error());
  return command;
}

R<PlatformIdentity> read_platform_identity(Value& v) {
  static constexpr Field FIELDS[] = {{"os"}, {"architecture"}};
  PlatformIdentity platform;
  auto done = v.object(FIELDS, UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    // Both members are strings, so swapping the entries of FIELDS without swapping this choice
    // would still compile and silently exchange the two values.
    return assign(i == 0 ? platform.os : platform.architecture, m.string());
  });
  if (!done) return unexpected(done.error());
  return platform;
}

R<ObserverIdentity> read_observer_identity(Value& v) {
  static constexpr Field FIELDS[] = {{"name"}, {"capabilities"}, {"limitations"}};
  ObserverIdentity observer;
  auto done = v.object(FIELDS, UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    switch (i) {
      case 0:
        return assign(observer.name, m.string());
      case 1:
        return assign(observer.capabilities, read_strings(m));
      // Index 2, `limitations`, has the same type as `capabilities`, so the compiler would not
      // notice a mix-up of the two cases.
      default:
        return assign(observer.limitations, read_strings(m));
    }
  });
  if (!done) return unexpected(done.error());
  return observer;
}

R<LearnedRuns> read_learned_runs(Value& v) {
  static constexpr Field FIELDS[] = {{"runs"}, {"observer_modes"}, {"variable_effects"}};
  LearnedRuns learned;
  auto done = v.object(FIELDS, UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    switch (i) {
      case 0:
        return assign(learned.runs, read_u32(m));
      case 1:
        return model::json::read_each(m, learned.observer_modes, [](Value& mode) {
          return model::json::read_enum<ObserverMode>(mode, OBSERVER_MODE_NAMES);
        });
      default:
        return model::json::read_each(m, learned.variable_effects, model::read_variable_effect);
    }
  });
  if (!done) return unexpected(done.error());
  return learned;
}

namespace {

// The payload, with `learned` set aside unread in `learned` when it is given: whether it is
// part of the lock depends on the lock's schema, which may come after the payload.
R<BaselinePayload> read_payload(Value& v, std::optional<model::json::Captured>* learned) {
  // Positions here are indices for the callback, not an output order: `learned` stands last, at 6,
  // although the writer puts it before `canonical_surface`, which is 5 and falls to the default
  // case below.
  static constexpr Field FIELDS[] = {
      {"digest_format_version"}, {"tool"},          {"command"}, {"platform"}, {"observer"},
      {"canonical_surface"},     {"learned", false}};
  BaselinePayload payload;
  auto done = v.object(FIELDS, UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    // This has to come before the switch, whose default case would otherwise read `learned` as the
    // canonical surface.
    if (i == 6) {
      if (!learned) return read_optional(m, payload.learned, read_learned_runs);
      // Capturing puts off the reading of the section as LearnedRuns, so contents that do not fit
      // that record are no error until the caller decides that the section counts.
      auto captured = m.capture();
      if (!captured) return unexpected(captured.error());
      *learned = *captured;
      return {};
    }
    switch (i) {
      case 0:
        return assign(payload.digest_format_version, read_u32(m));
      case 1:
        return assign(payload.tool, read_tool_identity(m));
      case 2:
        return assign(payload.command, read_command_identity(m));
      case 3:
        return assign(payload.platform, read_platform_identity(m));
      case 4:
        return assign(payload.observer, read_observer_identity(m));
      default:
        return assign(payload.canonical_surface, model::read_canonical_surface(m));
    }
  });
  if (!done) return unexpected(done.error());
  return payload;
}

}  // namespace

// No lock surrounds the payload here, so no schema can rule `learned` out: with the null pointer
// it is read on the spot when present, its errors fail the read, and its absence is accepted.
R<BaselinePayload> read_baseline_payload(Value& v) { return read_payload(v, nullptr); }

// Reads in two steps: first the whole object, with `learned` held back, then that section once
// both the schema version and the surface are known. For a version other than
// RUNS_LOCK_SCHEMA_VERSION a captured section is dropped and `payload.learned` stays empty. The
// digest is taken as text and not compared with the payload here.
R<BaselineLock> read_baseline_lock(Value& v) {
  static constexpr Field FIELDS[] = {{"schema_version"}, {"baseline_digest"}, {"payload"}};
  BaselineLock lock;
  // Stays empty unless the payload had the key, which is how the check after the read tells an
  // absent section from a present one.
  std::optional<model::json::Captured> learned;
  auto done = v.object(FIELDS, UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    switch (i) {
      case 0:
        return assign(lock.schema_version, read_u32(m));
      case 1:
        return assign(lock.baseline_digest, m.string());
      default:
        return assign(lock.payload, read_payload(m, &learned));
    }
  });
  if (!done) return unexpected(done.error());
  // In schema 2 the section is an unknown key like any other: skipped, outside the digest. A
  // schema 3 lock of one run that recorded DNS has none.
  const bool dns = lock.payload.canonical_surface.schema_version == model::SURFACE_SCHEMA_DNS;
  // With the runs schema there are three cases: a captured section is read whether or not the
  // surface has the DNS schema; no section with a DNS surface skips this block and leaves
  // `learned` empty; no section with another surface is an error.
  if (lock.schema_version == RUNS_LOCK_SCHEMA_VERSION && (learned || !dns)) {
    if (!learned) return unexpected(v.error("missing field `learned`"));
    auto read = model::json::read_captured(*learned, [&](Value& m) -> R<void> {
      // This fills the payload already stored in `lock`; if it fails, the error is returned and
      // the partly filled lock is discarded.
      return read_optional(m, lock.payload.learned, read_learned_runs);
    });
    if (!read) return unexpected(read.error());
  }
  return lock;
}

}  // namespace vantorquill::baseline
