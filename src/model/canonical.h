#pragma once
// The canonical surface: the machine-independent effects of a run. Declaration order is
// everything: it is the JSON key order and the comparison order (defaulted <=> compares
// fields in declaration order, variants by alternative index first), and equality is
// consistent with it.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/observation.h"

namespace vantorquill::model {

enum class PathClass : std::uint8_t {
  Workspace,
  Home,
  CredentialSensitive,
  Temp,
  RunTemp,
  Cache,
  System,
  Device,
  OutsideDeclaredRoots,
  Unknown,
};

enum class PathResolution : std::uint8_t {
  Lexical,
  RelativeUnresolved,
  ContainsParentTraversal,
  KernelFdResolved,
};

struct CanonicalPath {
  std::string value;     // "$WORKSPACE/src/a.c", "/usr/bin/cc", "src/a.c", ...
  PathClass path_class;  // JSON key "class"
  PathResolution resolution;
  auto operator<=>(const CanonicalPath&) const = default;
};

struct CanonicalExecutable {
  CanonicalPath path;
  std::string family;  // last non-empty component of path.value
  auto operator<=>(const CanonicalExecutable&) const = default;
};

struct OpenIntent {
  bool read;
  bool write;
  bool create;
  bool truncate;
  bool append;
  bool path_only;
  std::uint64_t resolve_flags;
  std::uint64_t other_flags;
  auto operator<=>(const OpenIntent&) const = default;
};

struct Inet {
  std::string ip;
  std::uint16_t port;
  auto operator<=>(const Inet&) const = default;
};
struct Inet6 {
  std::string ip;
  std::uint16_t port;
  auto operator<=>(const Inet6&) const = default;
};
struct Unix {
  std::optional<CanonicalPath> path;
  auto operator<=>(const Unix&) const = default;
};
struct Other {
  std::uint16_t family;
  auto operator<=>(const Other&) const = default;
};

/// Tag "address_family" in JSON: "inet", "inet6", "unix", "other".
using CanonicalNetworkEndpoint = std::variant<Inet, Inet6, Unix, Other>;

using ExecutionChain = std::vector<CanonicalExecutable>;

struct ProcessSpawn {
  std::optional<CanonicalExecutable> actor;
  SpawnMechanism mechanism;
  auto operator<=>(const ProcessSpawn&) const = default;
};
struct ProcessExec {
  std::optional<CanonicalExecutable> from;
  CanonicalExecutable executable;
  auto operator<=>(const ProcessExec&) const = default;
};
struct FilePathAccess {
  std::optional<CanonicalExecutable> actor;
  ExecutionChain execution_chain;
  FileOperation operation;
  CanonicalPath target;
  std::optional<OpenIntent> open_intent;  // present only for opens
  auto operator<=>(const FilePathAccess&) const = default;
};
struct FileRename {
  std::optional<CanonicalExecutable> actor;
  ExecutionChain execution_chain;
  CanonicalPath from;
  CanonicalPath to;
  auto operator<=>(const FileRename&) const = default;
};
struct NetworkConnectAttempt {
  std::optional<CanonicalExecutable> actor;
  ExecutionChain execution_chain;
  CanonicalNetworkEndpoint endpoint;
  /// The name an answer of the same run resolved to the endpoint's address. Set only when the
  /// run records DNS; the JSON key "name" is written only when set, so other surfaces keep
  /// their bytes.
  std::optional<std::string> name = std::nullopt;
  auto operator<=>(const NetworkConnectAttempt&) const = default;
};
/// A DNS question a program sent (surface schema 3 only): the name in lower case without the
/// trailing dot, the query type's mnemonic.
struct DnsQuery {
  std::optional<CanonicalExecutable> actor;
  ExecutionChain execution_chain;
  std::string name;
  std::string query_type;
  auto operator<=>(const DnsQuery&) const = default;
};

/// Tag "event_type" in JSON. Alternative order is the comparison order.
using CanonicalEffect = std::variant<ProcessSpawn, ProcessExec, FilePathAccess, FileRename,
                                     NetworkConnectAttempt, DnsQuery>;

struct NormalizationMetadata {
  std::uint32_t profile_version = 3;
  std::vector<std::string> semantic_roots;  // root names, ascending bytewise, each once
  bool operator==(const NormalizationMetadata&) const = default;
};

/// The surface schema of a run that recorded DNS: schema 2 plus DNS queries and connect names.
inline constexpr std::uint32_t SURFACE_SCHEMA_DNS = 3;

struct CanonicalSurface {
  std::uint32_t schema_version = 2;
  NormalizationMetadata normalization;
  std::vector<CanonicalEffect> effects;  // ascending, no duplicates (as normalization makes them)
  bool operator==(const CanonicalSurface&) const = default;
};

/// JSON strings: "workspace", ..., "unknown"; "lexical", ..., "kernel_fd_resolved".
[[nodiscard]] std::string_view to_json_name(PathClass c);
[[nodiscard]] std::string_view to_json_name(PathResolution r);
/// Upper camel case names for diagnostics: "CredentialSensitive", "KernelFdResolved".
[[nodiscard]] std::string_view to_text_name(PathClass c);
[[nodiscard]] std::string_view to_text_name(PathResolution r);

}  // namespace vantorquill::model
