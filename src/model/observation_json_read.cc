// Strict typed reader of the raw observation record, for the commands that look at what
// observe printed. Like the other readers: keys in any order, unknown keys skipped, duplicate
// and missing required keys rejected, tags matched exactly, numbers checked against their width.
#include "model/canonical_json.h"
#include "model/observation_json.h"

namespace vantorquill::model {

using json::assign;
using json::Error;
using json::R;
using json::Field;
using json::read_each;
using json::read_i32;
using json::read_optional;
using json::read_u16;
using json::read_u32;
using json::read_u64;
using json::UnknownKeys;
using json::Value;

namespace {

// A tag's position here is the `kind` number used by read_event: it selects the field list,
// decides how flags are read and drives the final switch. Inserting or moving a tag means changing
// all of those together.
constexpr std::string_view RAW_EVENT_TYPES[] = {
    "process_spawn",          "process_exec", "file_path_access",       "file_open_at2",
    "file_descriptor_access", "file_rename",  "network_connect_attempt"};
// The positions serve as `kind` in read_endpoint in the same way, with inet and inet6 at 0 and 1
// so that `kind < 2` covers both.
constexpr std::string_view RAW_ADDRESS_FAMILIES[] = {"inet", "inet6", "unix", "other"};

// Gives the member function the shape of a free reader, so that it can be passed to read_optional
// like read_i32 or read_u64.
R<std::string> read_string(Value& v) { return v.string(); }

// Collects the members in locals and builds the endpoint only after the whole object has been
// read. Keys may come in any order, so the alternative cannot be filled in step by step without
// knowing the tag.
R<NetworkEndpoint> read_endpoint(Value& v) {
  static constexpr Field INET[] = {{"ip"}, {"port"}};
  // The false makes the key optional; the path then stays empty, the same state that an unnamed or
  // abstract socket has in the record.
  static constexpr Field UNIX_FIELDS[] = {{"path", false}};
  static constexpr Field OTHER[] = {{"family"}};
  static constexpr std::span<const Field> FIELDS[] = {INET, INET, UNIX_FIELDS, OTHER};
  std::string ip;
  std::uint16_t port = 0, family = 0;
  std::optional<std::string> path;
  auto variant = json::read_union(
      v, "address_family", RAW_ADDRESS_FAMILIES, [](std::size_t kind) { return FIELDS[kind]; },
      [&](std::size_t kind, std::size_t i, Value& m) -> R<void> {
        // Here i is the position within the chosen field list, so 0 is ip and 1 is port. Both IP
        // families share one list, and only the switch below tells them apart.
        if (kind < 2) return i == 0 ? assign(ip, m.string()) : assign(port, read_u16(m));
        if (kind == 2) return read_optional(m, path, read_string);
        return assign(family, read_u16(m));
      });
  if (!variant) return unexpected(variant.error());
  switch (*variant) {
    case 0:
      return NetworkEndpoint(raw::Inet{std::move(ip), port});
    case 1:
      return NetworkEndpoint(raw::Inet6{std::move(ip), port});
    case 2:
      return NetworkEndpoint(raw::Unix{std::move(path)});
    // Covers kind 3, the last tag, and gives the function a return on each path.
    default:
      return NetworkEndpoint(raw::Other{family});
  }
}

R<RawEvent> read_event(Value& v) {
  // "sequence" and "tid" belong to every variant; they come first and are listed with each.
  static constexpr Field SPAWN[] = {{"sequence"}, {"tid"}, {"child_tid"}, {"mechanism"}};
  static constexpr Field EXEC[] = {{"sequence"}, {"tid"}, {"path"}};
  static constexpr Field ACCESS[] = {
      {"sequence"}, {"tid"}, {"operation"}, {"path"}, {"flags", false}};
  static constexpr Field OPEN_AT2[] = {{"sequence"}, {"tid"}, {"path"}, {"flags"}, {"resolve"}};
  static constexpr Field FD_ACCESS[] = {{"sequence"}, {"tid"}, {"operation"}, {"fd"}, {"path"}};
  static constexpr Field RENAME[] = {{"sequence"}, {"tid"}, {"from"}, {"to"}};
  static constexpr Field CONNECT[] = {{"sequence"}, {"tid"}, {"endpoint"}};
  static constexpr std::span<const Field> FIELDS[] = {SPAWN,     EXEC,   ACCESS, OPEN_AT2,
                                                      FD_ACCESS, RENAME, CONNECT};
  // The shared sequence and tid go straight into the event; `kind` keeps its default alternative
  // until the switch at the end replaces it.
  RawEvent event{};
  std::int32_t number = 0;  // child_tid or fd
  SpawnMechanism mechanism{};
  FileOperation operation{};
  // `path` also holds the "from" of a rename, as no kind has both.
  std::string path, to;
  std::optional<std::uint64_t> flags;  // optional for path accesses only
  // An openat2 event must carry its flags, so they have a plain integer of their own instead of
  // the optional above.
  std::uint64_t at2_flags = 0, resolve = 0;
  NetworkEndpoint endpoint;
  auto variant = json::read_union(
      v, "event_type", RAW_EVENT_TYPES, [](std::size_t kind) { return FIELDS[kind]; },
      [&](std::size_t kind, std::size_t i, Value& m) -> R<void> {
        // Members are told apart by name, not by index, because the same name sits at different
        // positions: "path" is 2 for an exec, 3 for a path access and 4 for a descriptor access.
        const std::string_view name = FIELDS[kind][i].name;
        if (name == "sequence") return assign(event.sequence, read_u64(m));
        if (name == "tid") return assign(event.tid, read_i32(m));
        if (name == "child_tid" || name == "fd") return assign(number, read_i32(m));
        if (name == "mechanism") return assign(mechanism, read_spawn_mechanism(m));
        if (name == "operation") return assign(operation, read_file_operation(m));
        if (name == "path" || name == "from") return assign(path, m.string());
        if (name == "to") return assign(to, m.string());
        // Must stand before the general flags line. Otherwise the flags of an openat2 event would
        // land in the optional, and at2_flags would stay 0 in the finished event.
        if (name == "flags" && kind == 3) return assign(at2_flags, read_u64(m));
        if (name == "flags") return read_optional(m, flags, read_u64);
        if (name == "resolve") return assign(resolve, read_u64(m));
        // Only "endpoint" is left at this point. A field added to one of the lists without its own
        // test above would be parsed as an endpoint.
        return assign(endpoint, read_endpoint(m));
      });
  if (!variant) return unexpected(variant.error());
  // The cases follow the order of RAW_EVENT_TYPES and use just the locals that kind has filled:
  // kind 4, for example, takes operation, number and path.
  switch (*variant) {
    case 0:
      event.kind = raw::ProcessSpawn{number, mechanism};
      break;
    case 1:
      event.kind = raw::ProcessExec{std::move(path)};
      break;
    case 2:
      // If the key was missing, `flags` is still empty, which keeps "no flags recorded" distinct
      // from flags of 0.
      event.kind = raw::FilePathAccess{operation, std::move(path), flags};
      break;
    case 3:
      event.kind = raw::FileOpenAt2{std::move(path), at2_flags, resolve};
      break;
    case 4:
      event.kind = raw::FileDescriptorAccess{operation, number, std::move(path)};
      break;
    case 5:
      event.kind = raw::FileRename{std::move(path), std::move(to)};
      break;
    default:
      event.kind = raw::NetworkConnectAttempt{std::move(endpoint)};
      break;
  }
  return event;
}

R<ObserverWarning> read_warning(Value& v) {
  static constexpr Field FIELDS[] = {{"code"}, {"tid", false}, {"message"}};
  ObserverWarning warning;
  // The index handed to the callback is the position in FIELDS, so the cases below must keep that
  // order; the default case is message.
  auto done = v.object(FIELDS, UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    switch (i) {
      case 0:
        return assign(warning.code, m.string());
      case 1:
        return read_optional(m, warning.tid, read_i32);
      default:
        return assign(warning.message, m.string());
    }
  });
  if (!done) return unexpected(done.error());
  return warning;
}

R<BackendMetadata> read_backend(Value& v) {
  static constexpr Field FIELDS[] = {
      {"name"}, {"platform"}, {"architecture"}, {"capabilities"}, {"limitations"}};
  BackendMetadata backend;
  // Parallel to the first three entries of FIELDS, so that one line can read all three strings.
  // The pointers refer to the local `backend`, which must stay in place until the object has been
  // read.
  std::string* const texts[] = {&backend.name, &backend.platform, &backend.architecture};
  auto done = v.object(FIELDS, UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    if (i < 3) return assign(*texts[i], m.string());
    // Index 3 is capabilities and 4 is limitations; a further field would need its own branch, or
    // it would overwrite limitations.
    return assign(i == 3 ? backend.capabilities : backend.limitations, json::read_strings(m));
  });
  if (!done) return unexpected(done.error());
  return backend;
}

R<CommandOutcome> read_outcome(Value& v) {
  static constexpr Field FIELDS[] = {{"exit_code", false}, {"signal", false}};
  CommandOutcome outcome;
  auto done = v.object(FIELDS, UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    // Both members have the same type, so the conditional yields a reference to the chosen one and
    // read_optional fills it in place.
    return read_optional(m, i == 0 ? outcome.exit_code : outcome.signal, read_i32);
  });
  if (!done) return unexpected(done.error());
  return outcome;
}

R<Observation> read_observation(Value& v) {
  static constexpr Field FIELDS[] = {{"schema_version"}, {"backend"}, {"complete"},
                                     {"outcome"},        {"events"},  {"warnings"}};
  Observation observation;
  auto done = v.object(FIELDS, UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    switch (i) {
      case 0: {
        // The version is read on its own first, so a value that is no valid 32-bit number reports
        // the number reader's error rather than an unsupported version.
        auto version = read_u32(m);
        if (!version) return unexpected(std::move(version.error()));
        // Refused at once: a later version may give the other keys another shape.
        if (*version != 2)
          return unexpected(
              m.error("unsupported observation schema version: " + std::to_string(*version)));
        observation.schema_version = *version;
        return {};
      }
      case 1:
        return assign(observation.backend, read_backend(m));
      case 2:
        return assign(observation.complete, m.boolean());
      case 3:
        return assign(observation.outcome, read_outcome(m));
      case 4:
        // Each array element goes through read_event, so the vector keeps the order of the text;
        // sequence numbers are stored as read and are not used for sorting.
        return read_each(m, observation.events, read_event);
      default:
        return read_each(m, observation.warnings, read_warning);
    }
  });
  if (!done) return unexpected(done.error());
  return observation;
}

}  // namespace

Result<Observation, Error> parse_observation(json::Input bytes) {
  Observation observation;
  // The reader's result is moved out through `observation`, as the callback itself reports only
  // success or an error. On failure the caller gets just the error and never a partly filled
  // record.
  auto done = json::read_document(
      bytes, [&](Value& root) { return assign(observation, read_observation(root)); });
  if (!done) return unexpected(done.error());
  return observation;
}

}  // namespace vantorquill::model
