#pragma once
// The baseline lockfile: the tamper-evident record of one learned run. The SHA-256 digest covers
// a compact, canonical JSON rendering of the payload, not the file's bytes, so a lockfile still
// verifies after whitespace or key-order changes and fails after any change of a value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/canonical.h"
#include "model/effect_folding.h"
#include "model/json_reader.h"
#include "model/json_writer.h"
#include "model/observation.h"
#include "model/observer_mode.h"
#include "support/result.h"
#include "support/text.h"

namespace vantorquill::baseline {

/// The lock schema of a baseline learned from one run: what plain `learn` writes.
inline constexpr std::uint32_t LOCK_SCHEMA_VERSION = 2;
/// The lock schema of a baseline learned from several runs (`learn --runs`, `merge`) or with
/// `--record-dns`: schema 2 and the `learned` section of the payload, or a DNS surface, or both.
inline constexpr std::uint32_t RUNS_LOCK_SCHEMA_VERSION = 3;
/// The only digest format version written or accepted.
inline constexpr std::uint32_t DIGEST_FORMAT_VERSION = 2;
/// The canonical surface schema of a run without DNS evidence. A run that recorded DNS has a
/// surface of model::SURFACE_SCHEMA_DNS, which only a lock of RUNS_LOCK_SCHEMA_VERSION holds.
inline constexpr std::uint32_t SURFACE_SCHEMA_VERSION = 2;
/// "sha256:" and 64 lowercase hexadecimal digits.
inline constexpr std::size_t DIGEST_TEXT_LENGTH = 71;

/// The program that wrote a lock; `learn` writes "vantorquill" and its version.
struct ToolIdentity {
  std::string name;
  std::string version;
  bool operator==(const ToolIdentity&) const = default;
};

/// The observed command. Its argument values are never stored, only their number.
struct CommandIdentity {
  model::CanonicalExecutable executable;  // the root program the target executed
  std::uint32_t argument_count = 0;       // arguments after the program itself
  std::optional<std::string> label;       // the user's logical label; JSON null when absent
  bool operator==(const CommandIdentity&) const = default;
};

/// Operating system and processor, from the observation's backend metadata.
struct PlatformIdentity {
  std::string os;
  std::string architecture;
  bool operator==(const PlatformIdentity&) const = default;
};

/// The observer backend and its guarantees, from the observation's backend metadata.
struct ObserverIdentity {
  std::string name;
  std::vector<std::string> capabilities;
  std::vector<std::string> limitations;
  bool operator==(const ObserverIdentity&) const = default;
};

/// A mode of the observer that changes what it records; a check runs in the modes its
/// baseline was learned in (model/observer_mode.h, JSON names in OBSERVER_MODE_NAMES).
using model::OBSERVER_MODE_NAMES;
using model::ObserverMode;

/// What a baseline learned from several runs adds to a payload: the number of runs, the
/// observer's modes as a typed list, and the effects that varied between the runs. The
/// surface beside it holds the effects that every run had unchanged.
struct LearnedRuns {
  std::uint32_t runs = 0;                               // 2 and more
  std::vector<ObserverMode> observer_modes;             // ascending, each once
  std::vector<model::VariableEffect> variable_effects;  // ascending by effect, each once
  bool operator==(const LearnedRuns&) const = default;
};

/// The digested content of a lock. Field order is the JSON key order.
struct BaselinePayload {
  std::uint32_t digest_format_version = DIGEST_FORMAT_VERSION;
  ToolIdentity tool;
  CommandIdentity command;
  PlatformIdentity platform;
  ObserverIdentity observer;
  std::optional<LearnedRuns> learned;  // present exactly in schema 3; never written otherwise
  model::CanonicalSurface canonical_surface;
  bool operator==(const BaselinePayload&) const = default;
};

/// The lockfile's root object.
struct BaselineLock {
  std::uint32_t schema_version = LOCK_SCHEMA_VERSION;
  std::string baseline_digest;  // "sha256:" + 64 lowercase hex digits
  BaselinePayload payload;
  bool operator==(const BaselineLock&) const = default;
};

/// Every failure of a lockfile operation. `display()` is the fixed message that commands show
/// unchanged as their error.
class BaselineError {
 public:
  enum class Kind {
    UnsupportedLockSchemaVersion,
    UnsupportedDigestFormatVersion,
    UnsupportedCanonicalSurfaceSchemaVersion,
    DigestMismatch,
    Serialization,
    Io,
    LockfileExists,
    TemporaryReservationFailed,
    IncompatibleRuns,
  };

  static BaselineError unsupported_lock_schema_version(std::uint32_t version) {
    return {Kind::UnsupportedLockSchemaVersion, {}, {}, version, 0};
  }
  static BaselineError unsupported_digest_format_version(std::uint32_t version) {
    return {Kind::UnsupportedDigestFormatVersion, {}, {}, version, 0};
  }
  static BaselineError unsupported_canonical_surface_schema_version(std::uint32_t version) {
    return {Kind::UnsupportedCanonicalSurfaceSchemaVersion, {}, {}, version, 0};
  }
  static BaselineError digest_mismatch(std::string expected, std::string calculated) {
    return {Kind::DigestMismatch, std::move(expected), std::move(calculated), 0, 0};
  }
  /// `message` is the JSON reader's or writer's message, position included.
  static BaselineError serialization(std::string message) {
    return {Kind::Serialization, std::move(message), {}, 0, 0};
  }
  /// An operating-system error by its errno.
  static BaselineError io(int error_number) { return {Kind::Io, {}, {}, 0, error_number}; }
  /// An invalid-input error of the writer, such as "lockfile path has no filename".
  static BaselineError invalid_input(std::string text) {
    return {Kind::Io, std::move(text), {}, 0, 0};
  }
  /// `path` is the raw lockfile path; it is displayed lossily.
  static BaselineError lockfile_exists(support::OsString path) {
    return {Kind::LockfileExists, std::move(path), {}, 0, 0};
  }
  static BaselineError temporary_reservation_failed(support::OsString path) {
    return {Kind::TemporaryReservationFailed, std::move(path), {}, 0, 0};
  }

  /// Run `run` (counted from 1) of a multi-run baseline differs from run 1 in `what`: "command",
  /// "semantic roots", "platform", "observer" or "observer modes".
  static BaselineError incompatible_runs(std::uint32_t run, std::string what) {
    return {Kind::IncompatibleRuns, std::move(what), {}, run, 0};
  }

  Kind kind() const { return kind_; }
  /// The version found, for the three Unsupported kinds; the run for IncompatibleRuns; else 0.
  std::uint32_t version() const { return version_; }
  /// DigestMismatch: the stored digest text. Serialization: the reader's message. Io: the
  /// invalid-input text (empty for an OS error). LockfileExists, TemporaryReservationFailed:
  /// the raw lockfile path. IncompatibleRuns: what differs.
  const std::string& text() const { return text_; }
  /// DigestMismatch: the freshly computed digest; else empty.
  const std::string& calculated() const { return calculated_; }
  /// Io from the operating system: its errno; else 0.
  int os_error() const { return os_error_; }

  /// "unsupported lock schema version: 1", "baseline digest mismatch: expected {e}, calculated
  /// {c}", "baseline serialization error: {e}", "baseline I/O error: {e}", "lockfile already
  /// exists: {path}", "could not reserve a temporary lockfile beside {path}", ...
  std::string display() const;
  bool operator==(const BaselineError&) const = default;

 private:
  BaselineError(Kind kind, std::string text, std::string calculated, std::uint32_t version,
                int os_error)
      : kind_(kind),
        text_(std::move(text)),
        calculated_(std::move(calculated)),
        version_(version),
        os_error_(os_error) {}
  Kind kind_;
  std::string text_;
  std::string calculated_;
  std::uint32_t version_;
  int os_error_;
};

/// This program as the tool that writes a lock: "vantorquill" and its version.
[[nodiscard]] ToolIdentity this_tool();
/// The identity records copied from an observation's backend metadata.
[[nodiscard]] PlatformIdentity platform_identity(const model::BackendMetadata& backend);
[[nodiscard]] ObserverIdentity observer_identity(const model::BackendMetadata& backend);

/// The payload of one normalized run as learn stores it: this tool, `command`, the platform and
/// observer of the run's `backend`, and its surface. Not yet sorted nor digested (build_lock).
[[nodiscard]] BaselinePayload run_payload(CommandIdentity command,
                                          const model::BackendMetadata& backend,
                                          model::CanonicalSurface surface);

/// The observer modes the lock was learned in: the typed list of a lock learned from several
/// runs; a schema 2 lock records a mode only by the limitation sentence of its row in
/// model::OBSERVER_MODES, so the sentences are read here and nowhere else.
[[nodiscard]] model::ObserverModes observer_modes(const BaselineLock& lock);

/// Checks the digest format and surface versions, sorts and de-duplicates the observer's
/// capabilities and limitations, the semantic roots and the effects (and, with `learned`, the
/// observer modes and the variable effects), digests the result and returns the lock with
/// schema version 2, or 3 with `learned`. The payload is consumed.
[[nodiscard]] Result<BaselineLock, BaselineError> build_lock(BaselinePayload payload);

/// A baseline folded from several runs and the security-relevant effects that only some of the
/// runs had: they are left out of it, and the caller lists them.
struct RunsLock {
  BaselineLock lock;
  std::vector<model::CanonicalEffect> unstable;  // ascending
};

/// Folds the payloads of 2 to model::MAX_FOLDED_RUNS single runs of one command, learned in
/// `modes`, into one schema 3 lock (model/effect_folding.h): the identity of run 1, the effects
/// every run had in the surface, the folded and optional ones in `learned`. Every run must
/// have run 1's command, semantic roots (and profile), platform and observer, else
/// IncompatibleRuns names the first that differs.
[[nodiscard]] Result<RunsLock, BaselineError> build_runs_lock(std::vector<BaselinePayload> runs,
                                                              std::vector<ObserverMode> modes);

/// Checks the three versions in order (lock schema, digest format, surface schema), then that
/// the stored digest equals the digest of the payload as stored, byte for byte. Never sorts.
[[nodiscard]] Result<void, BaselineError> verify_lock(const BaselineLock& lock);

/// Reads a lockfile's content (keys in any order, unknown keys skipped, duplicate and missing
/// keys rejected, `label` optional) and verifies it. Reader errors are Serialization.
[[nodiscard]] Result<BaselineLock, BaselineError> parse_and_verify(model::json::Input bytes);

/// Verifies the lock, then renders it pretty-printed with two-space indentation and one final
/// line feed: the lockfile's content.
[[nodiscard]] Result<std::string, BaselineError> serialize_lock(const BaselineLock& lock);

/// The exact bytes that are hashed: compact {"schema_version":2,"payload":{...}}, with 3 for a
/// payload with `learned`. Checks the digest format and surface versions first.
[[nodiscard]] Result<std::string, BaselineError> digest_input_bytes(const BaselinePayload& payload);

/// "sha256:" and the lowercase hex SHA-256 of `digest_input_bytes`.
[[nodiscard]] Result<std::string, BaselineError> digest_payload(const BaselinePayload& payload);

/// Publishes `lock` at `path` (raw bytes) so that no reader sees a partial file: renders it with
/// `serialize_lock`, writes and fsyncs a temporary ".{name}.tmp.{pid}.{n}" beside it, renames
/// it over the target (`overwrite`) or hard-links it (an existing file gives LockfileExists),
/// then fsyncs the directory. Every failure before publication removes the temporary.
[[nodiscard]] Result<void, BaselineError> write_lockfile(std::string_view path,
                                                         const BaselineLock& lock, bool overwrite);

// JSON form of the records, keys in declaration order, every key written (`label` as null).
void write_json(model::JsonWriter& out, const ToolIdentity& tool);
void write_json(model::JsonWriter& out, const CommandIdentity& command);
void write_json(model::JsonWriter& out, const PlatformIdentity& platform);
void write_json(model::JsonWriter& out, const ObserverIdentity& observer);
void write_json(model::JsonWriter& out, const LearnedRuns& learned);
void write_json(model::JsonWriter& out, const BaselinePayload& payload);
void write_json(model::JsonWriter& out, const BaselineLock& lock);

// Readers: keys in any order, unknown keys skipped, duplicate and missing keys rejected (only
// `label` may be absent, and `learned` outside schema 3, where it is an unknown key). They
// check no version and verify no digest.
[[nodiscard]] Result<ToolIdentity, model::json::Error> read_tool_identity(model::json::Value& v);
[[nodiscard]] Result<CommandIdentity, model::json::Error> read_command_identity(
    model::json::Value& v);
[[nodiscard]] Result<PlatformIdentity, model::json::Error> read_platform_identity(
    model::json::Value& v);
[[nodiscard]] Result<ObserverIdentity, model::json::Error> read_observer_identity(
    model::json::Value& v);
[[nodiscard]] Result<LearnedRuns, model::json::Error> read_learned_runs(model::json::Value& v);
/// Reads `learned` whenever it is present; read_baseline_lock keeps it only in schema 3.
[[nodiscard]] Result<BaselinePayload, model::json::Error> read_baseline_payload(
    model::json::Value& v);
[[nodiscard]] Result<BaselineLock, model::json::Error> read_baseline_lock(model::json::Value& v);

}  // namespace vantorquill::baseline
