// Strict typed readers of the canonical surface. Unions ("event_type", "address_family") may
// carry their tag anywhere in the object: members met before the tag are captured (validated,
// set aside) and read once the variant is known; in the usual tag-first order nothing is
// captured.
#include "model/canonical_json.h"
#include "model/enum_names.h"

namespace vantorquill::model {

using json::assign;
using json::Error;
using json::R;
using json::read_each;
using json::read_enum;
using json::read_optional;
using json::read_u16;
using json::read_u32;
using json::read_u64;
using json::Field;
using json::Value;

namespace {

// A name's position is the kind that read_union reports, so this order must agree with FIELDS and
// the case labels in read_canonical_effect; "file_rename", for example, is kind 3 there. The order
// also shows in the text of the unknown variant error.
constexpr std::string_view EVENT_TYPES[] = {"process_spawn",           "process_exec",
                                            "file_path_access",        "file_rename",
                                            "network_connect_attempt", "dns_query"};
// "inet" and "inet6" must stay at 0 and 1, because read_canonical_endpoint treats each kind below
// 2 as an ip with a port.
constexpr std::string_view ADDRESS_FAMILIES[] = {"inet", "inet6", "unix", "other"};

// Turns read_each's bare success or error into a result that holds the chain, which is the form
// assign takes. An empty array gives an empty chain.
R<ExecutionChain> read_chain(Value& v) {
  ExecutionChain chain;
  auto done = read_each(v, chain, read_canonical_executable);
  if (!done) return unexpected(done.error());
  return chain;
}

}  // namespace

R<PathClass> read_path_class(Value& v) { return read_enum<PathClass>(v, PATH_CLASS_NAMES); }
R<FileOperation> read_file_operation(Value& v) {
  return read_enum<FileOperation>(v, FILE_OPERATION_NAMES);
}
R<SpawnMechanism> read_spawn_mechanism(Value& v) {
  return read_enum<SpawnMechanism>(v, SPAWN_MECHANISM_NAMES);
}

R<CanonicalPath> read_canonical_path(Value& v) {
  // The callback gets the position in this table, not in the input, so entries and case labels
  // have to change together. A field without a second member is required; `false` there lets the
  // key be absent.
  static constexpr Field FIELDS[] = {{"value"}, {"class"}, {"resolution"}};
  CanonicalPath path;
  auto done = v.object(FIELDS, json::UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    switch (i) {
      case 0:
        return assign(path.value, m.string());
      case 1:
        return assign(path.path_class, read_path_class(m));
      default:
        return assign(path.resolution, read_enum<PathResolution>(m, PATH_RESOLUTION_NAMES));
    }
  });
  if (!done) return unexpected(done.error());
  return path;
}

// The family comes from its own key and is not derived from the path.
R<CanonicalExecutable> read_canonical_executable(Value& v) {
  static constexpr Field FIELDS[] = {{"path"}, {"family"}};
  CanonicalExecutable executable;
  auto done = v.object(FIELDS, json::UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    if (i == 0) return assign(executable.path, read_canonical_path(m));
    return assign(executable.family, m.string());
  });
  if (!done) return unexpected(done.error());
  return executable;
}

R<OpenIntent> read_open_intent(Value& v) {
  // The first six keys are booleans, in the same order as `flags` below; the last two are 64-bit
  // numbers.
  static constexpr Field FIELDS[] = {{"read"},   {"write"},     {"create"},        {"truncate"},
                                     {"append"}, {"path_only"}, {"resolve_flags"}, {"other_flags"}};
  OpenIntent intent{};
  // These point into the local `intent`, so it must stay in place until v.object returns. Index 4,
  // "append", reaches intent.append through flags[4]. A new boolean needs the same position in
  // both lists, and the 6 in the callback has to grow with it.
  bool* const flags[] = {&intent.read,     &intent.write,  &intent.create,
                         &intent.truncate, &intent.append, &intent.path_only};
  auto done = v.object(FIELDS, json::UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    if (i < 6) return assign(*flags[i], m.boolean());
    // The conditional yields a reference to one of the two members, so assign writes into `intent`
    // itself.
    return assign(i == 6 ? intent.resolve_flags : intent.other_flags, read_u64(m));
  });
  if (!done) return unexpected(done.error());
  return intent;
}

// The members go into plain locals, and the endpoint is built only after the whole object has been
// accepted.
R<CanonicalNetworkEndpoint> read_canonical_endpoint(Value& v) {
  static constexpr Field INET[] = {{"ip"}, {"port"}};
  // "path" may be absent or null; either way the endpoint has no path.
  static constexpr Field UNIX_FIELDS[] = {{"path", false}};
  static constexpr Field OTHER[] = {{"family"}};
  std::string ip;
  std::uint16_t port = 0, family = 0;
  std::optional<CanonicalPath> path;
  auto variant = json::read_union(
      v, "address_family", ADDRESS_FAMILIES,
      [](std::size_t kind) -> std::span<const Field> {
        if (kind < 2) return INET;
        return kind == 2 ? std::span<const Field>(UNIX_FIELDS) : std::span<const Field>(OTHER);
      },
      [&](std::size_t kind, std::size_t i, Value& m) -> R<void> {
        // `i` counts within the list chosen for this kind, so index 1 is the port for both inet
        // kinds. read_u16 refuses a port such as 70000 instead of cutting it to 16 bits.
        if (kind < 2) return i == 0 ? assign(ip, m.string()) : assign(port, read_u16(m));
        if (kind == 2) return read_optional(m, path, read_canonical_path);
        return assign(family, read_u16(m));
      });
  if (!variant) return unexpected(variant.error());
  // Both inet kinds filled the same two locals, so the tag decides between them here, not the form
  // of the ip text.
  switch (*variant) {
    case 0:
      return CanonicalNetworkEndpoint(Inet{std::move(ip), port});
    case 1:
      return CanonicalNetworkEndpoint(Inet6{std::move(ip), port});
    case 2:
      return CanonicalNetworkEndpoint(Unix{std::move(path)});
    default:
      return CanonicalNetworkEndpoint(Other{family});
  }
}

// The tag picks a field list, the callback fills the locals that list calls for, and the effect is
// built from them once the object has ended without an error. Locals that belong to other event
// types keep their initial values and are not used.
R<CanonicalEffect> read_canonical_effect(Value& v) {
  // A spawn has no "execution_chain", so one in the input is skipped like any unknown key.
  static constexpr Field SPAWN[] = {{"actor", false}, {"mechanism"}};
  static constexpr Field EXEC[] = {{"from", false}, {"executable"}};
  static constexpr Field ACCESS[] = {
      {"actor", false}, {"execution_chain"}, {"operation"}, {"target"}, {"open_intent", false}};
  static constexpr Field RENAME[] = {{"actor", false}, {"execution_chain"}, {"from"}, {"to"}};
  static constexpr Field CONNECT[] = {
      {"actor", false}, {"execution_chain"}, {"endpoint"}, {"name", false}};
  static constexpr Field DNS[] = {{"actor", false}, {"execution_chain"}, {"name"}, {"query_type"}};
  static constexpr std::span<const Field> FIELDS[] = {SPAWN, EXEC, ACCESS, RENAME, CONNECT, DNS};

  std::optional<CanonicalExecutable> actor, from_executable;
  ExecutionChain chain;
  SpawnMechanism mechanism{};
  CanonicalExecutable executable;
  FileOperation operation{};
  CanonicalPath target, from_path, to;
  std::optional<OpenIntent> open_intent;
  CanonicalNetworkEndpoint endpoint;
  std::optional<std::string> resolved_name;
  std::string query_name, query_type;

  auto variant = json::read_union(
      v, "event_type", EVENT_TYPES, [](std::size_t kind) { return FIELDS[kind]; },
      [&](std::size_t kind, std::size_t i, Value& m) -> R<void> {
        // Dispatch goes by name because an index changes its meaning between lists: index 2 is
        // "operation" for a file access, "from" for a rename and "name" for a DNS query.
        const std::string_view name = FIELDS[kind][i].name;
        // "actor" and "execution_chain" mean the same in each list that has them, so they are
        // handled before the kind is looked at.
        if (name == "actor") return read_optional(m, actor, read_canonical_executable);
        if (name == "execution_chain") return assign(chain, read_chain(m));
        switch (kind) {
          case 0:
            return assign(mechanism, read_spawn_mechanism(m));
          case 1:
            // "from" is an optional executable here but a required path in a rename, so the name
            // can only be interpreted inside its kind.
            if (name == "from") return read_optional(m, from_executable, read_canonical_executable);
            return assign(executable, read_canonical_executable(m));
          case 2:
            if (name == "operation") return assign(operation, read_file_operation(m));
            if (name == "target") return assign(target, read_canonical_path(m));
            // Whatever is left is taken as "open_intent": a new key in ACCESS needs its own test
            // above, or it would be read as an intent.
            return read_optional(m, open_intent, read_open_intent);
          case 3:
            return assign(name == "from" ? from_path : to, read_canonical_path(m));
          case 4:
            if (name == "name")
              return read_optional(m, resolved_name, [](Value& n) { return n.string(); });
            return assign(endpoint, read_canonical_endpoint(m));
          default:
            if (name == "name") return assign(query_name, m.string());
            return assign(query_type, m.string());
        }
      });
  if (!variant) return unexpected(variant.error());
  switch (*variant) {
    case 0:
      return CanonicalEffect(ProcessSpawn{std::move(actor), mechanism});
    case 1:
      return CanonicalEffect(ProcessExec{std::move(from_executable), std::move(executable)});
    case 2:
      return CanonicalEffect(FilePathAccess{std::move(actor), std::move(chain), operation,
                                            std::move(target), open_intent});
    case 3:
      return CanonicalEffect(
          FileRename{std::move(actor), std::move(chain), std::move(from_path), std::move(to)});
    case 4:
      return CanonicalEffect(NetworkConnectAttempt{std::move(actor), std::move(chain),
                                                   std::move(endpoint), std::move(resolved_name)});
    // This is kind 5 alone, since a tag outside EVENT_TYPES has already come back as an error.
    default:
      return CanonicalEffect(DnsQuery{std::move(actor), std::move(chain), std::move(query_name),
                                      std::move(query_type)});
  }
}

R<NormalizationMetadata> read_normalization_metadata(Value& v) {
  static constexpr Field FIELDS[] = {{"profile_version"}, {"semantic_roots"}};
  NormalizationMetadata metadata;
  auto done = v.object(FIELDS, json::UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    if (i == 0) return assign(metadata.profile_version, read_u32(m));
    return assign(metadata.semantic_roots, json::read_strings(m));
  });
  if (!done) return unexpected(done.error());
  return metadata;
}

R<CanonicalSurface> read_canonical_surface(Value& v) {
  static constexpr Field FIELDS[] = {{"schema_version"}, {"normalization"}, {"effects"}};
  CanonicalSurface surface;
  auto done = v.object(FIELDS, json::UnknownKeys::Skip, [&](std::size_t i, Value& m) -> R<void> {
    switch (i) {
      case 0:
        // The number is stored without comparing it to a supported version, so a caller that
        // depends on one has to check it.
        return assign(surface.schema_version, read_u32(m));
      case 1:
        return assign(surface.normalization, read_normalization_metadata(m));
      default:
        // read_each fills surface.effects directly and returns only success or an error, so no
        // assign is needed. After an error the effects read so far are dropped with the local
        // surface.
        return read_each(m, surface.effects, read_canonical_effect);
    }
  });
  if (!done) return unexpected(done.error());
  return surface;
}

// read_document also checks what follows the root value: a stray `x` after the closing brace fails
// the call even when the surface itself could be read.
R<CanonicalSurface> parse_canonical_surface(json::Input bytes) {
  CanonicalSurface surface;
  auto done = json::read_document(
      bytes, [&](Value& root) { return assign(surface, read_canonical_surface(root)); });
  if (!done) return unexpected(done.error());
  return surface;
}

}  // namespace vantorquill::model
