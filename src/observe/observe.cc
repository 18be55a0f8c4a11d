/*
 * Runs observation sessions one at a time within the process and prepares what goes in and out of
 * them. Both observe_command entries end in run_serialized, which takes the process-wide lock,
 * refuses if an earlier session left by an exception, and only then calls the backend. The
 * remaining functions turn a command into NUL-terminated strings for exec and errors into their
 * display text.
 */
#include "observe/observe.h"

#include <signal.h>

#include <exception>
#include <mutex>

namespace vantorquill::observe {
namespace {

/// Serializes observation sessions within the process: a tracer that waits for any child
/// would otherwise reap the tracees of a concurrent session. `poisoned` is set when a holder
/// leaves by unwinding, and then stays set for the life of the process.
struct ObserveLock {
  std::mutex mutex;
  // Read and written only while `mutex` is held.
  bool poisoned = false;
};
ObserveLock OBSERVE_LOCK;

/// Holds OBSERVE_LOCK; poisons it when released during stack unwinding.
class ObserveLockGuard {
 public:
  // Keeps the number of exceptions already in flight, so a guard built during some other unwinding
  // does not poison the lock when it is left normally: 1 > 1 is false.
  ObserveLockGuard() : lock_(OBSERVE_LOCK.mutex), unwinding_(std::uncaught_exceptions()) {}
  ~ObserveLockGuard() {
    // Runs before lock_ is destroyed, so the flag is set under the mutex and the next holder sees
    // it.
    if (std::uncaught_exceptions() > unwinding_) OBSERVE_LOCK.poisoned = true;
  }
  ObserveLockGuard(const ObserveLockGuard&) = delete;
  ObserveLockGuard& operator=(const ObserveLockGuard&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  int unwinding_;
};

}  // namespace

std::string signal_name(int signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(signal);
  }
}

std::string ObserveError::display() const {
  switch (kind_) {
    case Kind::InvalidCommand:
      return "invalid command: " + text_;
    case Kind::Os:
      return "observer OS error: " + support::os_error_text(number_);
    case Kind::Protocol:
      return "observer protocol error: " + text_;
    case Kind::Interrupted:
      return "observation interrupted by " + signal_name(number_);
    case Kind::Collector:
      return text_;
  }
  return {};
}

CommandSpec CommandSpec::args_from(std::vector<support::OsString> more) && {
  args.reserve(args.size() + more.size());
  for (auto& arg : more) args.push_back(std::move(arg));
  // *this is an lvalue even in an && method; without the move the whole command would be copied.
  return std::move(*this);
}

Result<std::string, ObserveError> cstring_from_os(const support::OsString& text) {
  // exec reads each argument up to its first NUL, so an interior one would silently shorten it.
  if (text.find('\0') != support::OsString::npos)
    return unexpected(ObserveError::invalid_command("command contains an interior NUL byte"));
  return std::string(text);  // std::string keeps the terminating NUL behind c_str()
}

Result<CArgv, ObserveError> c_argv(const CommandSpec& command) {
  auto program = cstring_from_os(command.program);
  if (!program) return unexpected(program.error());
  CArgv out;
  out.argv.reserve(command.args.size() + 1);
  // Copied, because the same string is moved into out.program at the end.
  out.argv.push_back(*program);
  for (const auto& arg : command.args) {
    auto converted = cstring_from_os(arg);
    if (!converted) return unexpected(converted.error());
    out.argv.push_back(std::move(*converted));
  }
  out.program = std::move(*program);
  return out;
}

Result<model::Observation, ObserveError> observe_command(const CommandSpec& command) {
  return observe_command_with_options(command, ObserveOptions{});
}

Result<model::Observation, ObserveError> observe_command_with_options(
    const CommandSpec& command, const ObserveOptions& options) {
  // Capturing by reference holds because run_serialized calls the session before it returns.
  return run_serialized([&]() -> Result<model::Observation, ObserveError> {
    PtraceBackend backend;
    auto observed = backend.observe(command, options);
    if (!observed) return unexpected(observed.error());
    return std::move(observed->second);  // the descriptor is dropped here
  });
}

Result<model::Observation, ObserveError> run_serialized(
    support::FunctionRef<Result<model::Observation, ObserveError>()> session) {
  ObserveLockGuard guard;
  // Checked only once the lock is held, since the holder waited for may be the one that poisons
  // it.
  if (OBSERVE_LOCK.poisoned)
    return unexpected(ObserveError::protocol("observer session serialization lock was poisoned"));
  return session();
}

}  // namespace vantorquill::observe
