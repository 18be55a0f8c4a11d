#pragma once
// The raw observation record: what an observer saw of one run of a target command.
// Field order is the JSON key order; every key is always written.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantorquill::model {

/// What was done to a file. `file_path_access` uses open/create/delete,
/// `file_descriptor_access` uses read/write. Order is the comparison order.
enum class FileOperation : std::uint8_t { Open, Create, Delete, Read, Write };

/// How a task was created. Order is the comparison order.
enum class SpawnMechanism : std::uint8_t { Fork, Vfork, Clone };

/// How the root process of the target ended; both absent when no terminal status was seen.
struct CommandOutcome {
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  bool operator==(const CommandOutcome&) const = default;
};

/// Identity and guarantees of the observer that produced a record.
struct BackendMetadata {
  std::string name;
  std::string platform;
  std::string architecture;
  std::vector<std::string> capabilities;
  std::vector<std::string> limitations;
  bool operator==(const BackendMetadata&) const = default;
};

namespace raw {

struct Inet {
  std::string ip;  // dotted IPv4 text
  std::uint16_t port;
  auto operator<=>(const Inet&) const = default;
};
struct Inet6 {
  std::string ip;  // RFC 5952 text, IPv4-mapped as ::ffff:a.b.c.d
  std::uint16_t port;
  auto operator<=>(const Inet6&) const = default;
};
struct Unix {
  std::optional<std::string> path;  // absent for unnamed and abstract sockets
  auto operator<=>(const Unix&) const = default;
};
struct Other {
  std::uint16_t family;  // raw address-family number
  auto operator<=>(const Other&) const = default;
};

/// The task `tid` created the task `child_tid`.
struct ProcessSpawn {
  std::int32_t child_tid;
  SpawnMechanism mechanism;
  bool operator==(const ProcessSpawn&) const = default;
};
/// The task `tid` executed a program; `path` is absolute as resolved at the exec call.
struct ProcessExec {
  std::string path;
  bool operator==(const ProcessExec&) const = default;
};
/// An attempt to open, create or delete a file by path. `flags`: open flags, unlinkat flags,
/// absent for unlink.
struct FilePathAccess {
  FileOperation operation;
  std::string path;
  std::optional<std::uint64_t> flags;
  bool operator==(const FilePathAccess&) const = default;
};
/// An openat2 attempt with the `flags` and `resolve` members of its open_how.
struct FileOpenAt2 {
  std::string path;
  std::uint64_t flags;
  std::uint64_t resolve;
  bool operator==(const FileOpenAt2&) const = default;
};
/// A read or write of at least one byte through `fd`, which referred to `path`.
struct FileDescriptorAccess {
  FileOperation operation;
  std::int32_t fd;
  std::string path;
  bool operator==(const FileDescriptorAccess&) const = default;
};
/// A rename attempt.
struct FileRename {
  std::string from;
  std::string to;
  bool operator==(const FileRename&) const = default;
};

}  // namespace raw

/// A connect destination; tag "address_family" in JSON.
using NetworkEndpoint = std::variant<raw::Inet, raw::Inet6, raw::Unix, raw::Other>;

namespace raw {
/// A connect attempt to `endpoint`.
struct NetworkConnectAttempt {
  NetworkEndpoint endpoint;
  bool operator==(const NetworkConnectAttempt&) const = default;
};
/// A DNS question the target sent to a resolver. `name` is lower case without the trailing
/// dot ("." for the root); `query_type` is the mnemonic ("A", "AAAA", "TYPE65534").
/// Recorded only when the run records DNS (observation schema 3).
struct DnsQuery {
  std::string name;
  std::string query_type;
  bool operator==(const DnsQuery&) const = default;
};
/// A resolver's answer the target read: its question and the A and AAAA addresses it supplied,
/// in answer order, as connect records write them. Observation schema 3 only.
struct DnsAnswer {
  std::string name;
  std::string query_type;
  std::vector<std::string> addresses;
  bool operator==(const DnsAnswer&) const = default;
};
}  // namespace raw

/// One observed action; tag "event_type" in JSON. Alternative order is fixed (0 to 8); the
/// last two appear only in observation schema 3.
using RawEventKind = std::variant<raw::ProcessSpawn, raw::ProcessExec, raw::FilePathAccess,
                                  raw::FileOpenAt2, raw::FileDescriptorAccess, raw::FileRename,
                                  raw::NetworkConnectAttempt, raw::DnsQuery, raw::DnsAnswer>;

struct RawEvent {
  std::uint64_t sequence;  // 1, 2, ... in recording order
  std::int32_t tid;
  RawEventKind kind;
  bool operator==(const RawEvent&) const = default;
};

/// Something that could not be observed or attributed. Any warning makes a record incomplete.
struct ObserverWarning {
  std::string code;  // stable lower_snake_case code
  std::optional<std::int32_t> tid;
  std::string message;
  bool operator==(const ObserverWarning&) const = default;
};

/// Schema 2 is the record without DNS evidence; 3 is written only when the run records DNS,
/// the one difference being the DNS events.
inline constexpr std::uint32_t OBSERVATION_SCHEMA_DNS = 3;

struct Observation {
  std::uint32_t schema_version = 2;
  BackendMetadata backend;
  bool complete = true;
  CommandOutcome outcome;
  std::vector<RawEvent> events;
  std::vector<ObserverWarning> warnings;
  bool operator==(const Observation&) const = default;
};

/// JSON strings of the enumerations: "open", "create", ...; "fork", "vfork", "clone".
[[nodiscard]] std::string_view to_json_name(FileOperation op);
[[nodiscard]] std::string_view to_json_name(SpawnMechanism mechanism);
/// Upper camel case: "Open", "Create", "Delete", "Read", "Write".
[[nodiscard]] std::string_view to_text_name(FileOperation op);

}  // namespace vantorquill::model
