#pragma once
// The observer's public face: run a target command under ptrace and get its raw observation.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/observation.h"
#include "model/observer_mode.h"
#include "support/function_ref.h"
#include "support/result.h"
#include "support/text.h"

namespace vantorquill::observe {

/// Every failure of an observation. The kind fixes the display prefix; callers show
/// `display()` unchanged as their command's error message.
class ObserveError {
 public:
  enum class Kind { InvalidCommand, Os, Protocol, Interrupted, Collector };

  static ObserveError invalid_command(std::string text) {
    return {Kind::InvalidCommand, std::move(text), 0};
  }
  static ObserveError os(int error_number) { return {Kind::Os, {}, error_number}; }
  static ObserveError protocol(std::string text) { return {Kind::Protocol, std::move(text), 0}; }
  /// The observer received `signal` and passed it on; the target's tree has exited since.
  static ObserveError interrupted(int signal) { return {Kind::Interrupted, {}, signal}; }
  /// The experimental collector backend failed; `text` is its whole message.
  static ObserveError collector(std::string text) { return {Kind::Collector, std::move(text), 0}; }

  Kind kind() const { return kind_; }
  int os_error() const { return kind_ == Kind::Os ? number_ : 0; }
  int signal() const { return kind_ == Kind::Interrupted ? number_ : 0; }
  const std::string& text() const { return text_; }  // empty for Kind::Os
  /// "invalid command: {text}", "observer OS error: {strerror} (os error N)",
  /// "observer protocol error: {text}", "observation interrupted by SIGINT", a collector's
  /// text as it is.
  std::string display() const;
  bool operator==(const ObserveError&) const = default;

 private:
  ObserveError(Kind kind, std::string text, int number)
      : kind_(kind), text_(std::move(text)), number_(number) {}
  Kind kind_;
  std::string text_;
  int number_;  // the error number (Os) or the signal number (Interrupted)
};

/// "SIGINT" for the signals the observer passes on to the target, "signal N" for others.
[[nodiscard]] std::string signal_name(int signal);

/// The target command as raw strings; the program is looked up on PATH like a shell does.
struct CommandSpec {
  support::OsString program;
  std::vector<support::OsString> args;

  explicit CommandSpec(support::OsString program_) : program(std::move(program_)) {}
  /// Appends every element of `more`, in order.
  CommandSpec args_from(std::vector<support::OsString> more) &&;
};

/// A NUL-terminated copy, or InvalidCommand "command contains an interior NUL byte".
[[nodiscard]] Result<std::string, ObserveError> cstring_from_os(const support::OsString& text);

/// The command ready for execvp: the program, and argv whose first element is the program.
struct CArgv {
  std::string program;
  std::vector<std::string> argv;
};
[[nodiscard]] Result<CArgv, ObserveError> c_argv(const CommandSpec& command);

/// The closed universe of 16 capability members, in declaration order 0..15.
enum class Capability : std::uint8_t {
  DescendantTracking,
  ExecPath,
  PathSyscallAttempts,
  MemoryMappedIo,  // unsupported by ptrace
  TraceTimeDirfdResolution,
  Openat2Metadata,
  FdReadWriteAttribution,
  FdDupCloseLifecycle,
  CloneFilesFdSharing,
  CloseOnExecTracking,
  ConnectDestination,
  FailClosedEventBudget,
  SessionSerialization,
  ExitStatusCapture,
  IoUringAttribution,  // unsupported by ptrace
  KernelReleaseIdentity,
};
inline constexpr std::size_t CAPABILITY_COUNT = 16;

/// What a backend declares about itself; validated on every run.
struct BackendDescriptor {
  std::string id;
  std::string version;
  std::string platform;
  std::string architecture;
  std::optional<std::string> kernel_release;
  std::string evidence_mode;
  std::vector<Capability> capabilities;
  std::vector<Capability> unsupported_capabilities;
};

/// The ptrace backend's descriptor ("linux-ptrace-metadata-v2", members 3 and 14 unsupported).
[[nodiscard]] BackendDescriptor ptrace_backend_descriptor();
/// /proc/sys/kernel/osrelease trimmed; absent when unreadable or empty.
[[nodiscard]] std::optional<std::string> kernel_release();
/// Succeeds, or returns the first failing check's message (repeats, overlap, coverage).
[[nodiscard]] Result<void, std::string> validate_capability_partition(const BackendDescriptor& d);

inline constexpr std::uint64_t DEFAULT_EVENT_BUDGET = 1'000'000;

/// The limitation a record made with `certify_threads` carries at the end of its list, so its
/// lockfile says which mode made it.
inline constexpr std::string_view CERTIFY_THREADS_LIMITATION =
    model::mode_row(model::ObserverMode::CertifyThreads).limitation;

/// The capability and the limitation a record made with `prefilter` carries at the end of its
/// lists (after CERTIFY_THREADS_LIMITATION), so its lockfile says which mode made it.
inline constexpr std::string_view PREFILTER_CAPABILITY = "seccomp_prefilter";
inline constexpr std::string_view PREFILTER_LIMITATION =
    model::mode_row(model::ObserverMode::Prefilter).limitation;

/// How one session observes; the defaults are the commands' defaults.
struct ObserveOptions {
  /// The record keeps at most this many events; overflow marks it incomplete.
  std::uint64_t event_budget = DEFAULT_EVENT_BUDGET;
  /// Threads sharing a descriptor table are certified by the overlap analysis of their
  /// in-flight descriptor calls instead of making the record incomplete.
  bool certify_threads = false;
  /// After the root target has exited, how long to wait for the rest of the traced tree before
  /// the processes still running are named in a warning and killed; unset waits for as long
  /// as any of them runs.
  std::optional<std::chrono::milliseconds> linger = std::nullopt;
  /// Decode the DNS messages the target exchanges with resolvers: the record becomes
  /// observation schema 3 with dns_query and dns_answer events.
  bool record_dns = false;
  /// The home directory and the run's starting directory, symbolic links resolved, for the
  /// alias warnings (links and renames of credential stores and shell start-up files, socket
  /// links out of the run's directory). The ptrace backend fills an empty one from HOME and
  /// the working directory; one that stays empty turns its check off.
  std::string home = {};
  std::string start_directory = {};
  /// The target runs under the observer's seccomp filter, which lets the calls the record has
  /// no use for run without a stop; the record is the same, its limitations say so.
  bool prefilter = false;
};

/// The modes a record made with `options` is in: a baseline is compared only with runs in the
/// same modes. An option that changes what a record vouches for adds its mode here.
[[nodiscard]] inline model::ObserverModes modes_of(const ObserveOptions& options) {
  model::ObserverModes modes;
  if (options.certify_threads) modes.add(model::ObserverMode::CertifyThreads);
  if (options.prefilter) modes.add(model::ObserverMode::Prefilter);
  if (options.record_dns) modes.add(model::ObserverMode::RecordDns);
  return modes;
}

/// A backend: runs the command and returns its descriptor with the observation.
class ObservationBackend {
 public:
  virtual ~ObservationBackend() = default;
  [[nodiscard]] virtual Result<std::pair<BackendDescriptor, model::Observation>, ObserveError>
  observe(const CommandSpec& command, const ObserveOptions& options) = 0;
};

/// The ptrace backend; stateless.
class PtraceBackend final : public ObservationBackend {
 public:
  [[nodiscard]] Result<std::pair<BackendDescriptor, model::Observation>, ObserveError> observe(
      const CommandSpec& command, const ObserveOptions& options) override;
};

/// The backend's steps after a finished session: without `certify_threads` the
/// shared-descriptor-table warning when a clone spawn was seen, with it
/// CERTIFY_THREADS_LIMITATION at the end of the limitations (a race is the session's own
/// warning); with `prefilter` PREFILTER_CAPABILITY and PREFILTER_LIMITATION end their lists;
/// then the descriptor check and the identity check (both Protocol errors).
[[nodiscard]] Result<std::pair<BackendDescriptor, model::Observation>, ObserveError>
finish_ptrace_observation(model::Observation observation, const ObserveOptions& options = {});

/// Observes `command` with the default options.
[[nodiscard]] Result<model::Observation, ObserveError> observe_command(const CommandSpec& command);
/// Observes `command` with `options`; the entry the commands use. Takes OBSERVE_LOCK for the
/// whole session; a poisoned lock fails with Protocol "observer session serialization lock was
/// poisoned".
[[nodiscard]] Result<model::Observation, ObserveError> observe_command_with_options(
    const CommandSpec& command, const ObserveOptions& options);

/// Runs `session` holding OBSERVE_LOCK, blocking until it is free. A poisoned lock fails with
/// Protocol "observer session serialization lock was poisoned" without running `session`; a
/// session that leaves by unwinding poisons the lock for the rest of the process.
[[nodiscard]] Result<model::Observation, ObserveError> run_serialized(
    support::FunctionRef<Result<model::Observation, ObserveError>()> session);

}  // namespace vantorquill::observe
