#pragma once
// The seam between the observer's logic and the kernel. The decoder, the /proc readers and
// the session's bookkeeping are written against these interfaces; LinuxTracer implements
// them in the only file that includes <sys/ptrace.h>. Tests script them.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "observe/observe.h"

namespace vantorquill::observe::linux_ptrace {

using Tid = std::int32_t;

/// What decoding may ask of a thread in a ptrace stop. Read-only on purpose:
/// nothing here waits, resumes or writes.
class TraceeView {
 public:
  virtual ~TraceeView() = default;
  /// The 8 bytes at `address` in the thread's memory, least significant first
  /// (PTRACE_PEEKDATA; -1 is a valid word, only errno tells a failure apart).
  [[nodiscard]] virtual Result<std::uint64_t, ObserveError> peek_word(Tid tid,
                                                                      std::uint64_t address) = 0;
  /// Fast path: fills `words` with the consecutive words from `address` in one request.
  /// Returns false when any of them could not be read; the caller then reads word by word
  /// with peek_word, so results and errors stay exactly those of the word-by-word algorithm.
  virtual bool read_words(Tid tid, std::uint64_t address, std::span<std::uint64_t> words) {
    (void)tid, (void)address, (void)words;
    return false;
  }
  /// readlink(2) of `path`, raw bytes; Os with errno on failure.
  [[nodiscard]] virtual Result<std::string, ObserveError> read_link(const std::string& path) = 0;
  /// The whole content of a small /proc file such as /proc/{tid}/status; nullopt when unreadable.
  [[nodiscard]] virtual std::optional<std::string> read_small_file(const std::string& path) = 0;
};

/// AUDIT_ARCH_X86_64, the only system-call ABI the decoder knows.
inline constexpr std::uint32_t ARCH_X86_64 = 0xc000003e;
/// The bit that marks an x32 system-call number under ARCH_X86_64 (__X32_SYSCALL_BIT).
inline constexpr std::uint64_t X32_SYSCALL_BIT = 0x40000000;

/// PTRACE_GET_SYSCALL_INFO, reduced to what the session needs. A seccomp stop carries the
/// number and arguments as an entry does.
struct SyscallStop {
  std::uint8_t op = 0;               // 1 entry, 2 exit, 3 seccomp, anything else ignored
  std::uint32_t arch = ARCH_X86_64;  // AUDIT_ARCH_I386 for a call through int $0x80
  std::uint64_t nr = 0;
  std::array<std::uint64_t, 6> args{};
  std::int64_t ret = 0;  // exit only: the return value (negative errno on failure)
};

/// One instruction of a classic BPF program, laid out as struct sock_filter.
struct BpfInstruction {
  std::uint16_t code;
  std::uint8_t jt;
  std::uint8_t jf;
  std::uint32_t k;
};

/// One waitpid result.
struct Wait {
  Tid tid;
  int raw_status;
};

/// The rest of what the trace loop needs; each call is one kernel request.
class TraceControl : public TraceeView {
 public:
  /// fork; the child does PTRACE_TRACEME, raise(SIGSTOP), execvp (126/127 on failure). With a
  /// non-empty `prefilter` the child installs it as its seccomp filter between the stop and
  /// execvp, setting no_new_privs first when the kernel requires it; when that fails the child
  /// exits with 126 and prefilter_error() tells why.
  [[nodiscard]] virtual Result<Tid, ObserveError> start(
      const CArgv& command, std::span<const BpfInstruction> prefilter) = 0;
  /// Once the started child's process has ended: the errno with which it failed to install its
  /// prefilter, 0 when it did not fail (or had none).
  [[nodiscard]] virtual int prefilter_error() = 0;
  /// waitpid(tid, 0): the raw status.
  [[nodiscard]] virtual Result<int, ObserveError> wait_for(Tid tid) = 0;
  /// PTRACE_SETOPTIONS.
  [[nodiscard]] virtual Result<void, ObserveError> set_options(Tid tid, std::uint64_t options) = 0;
  /// waitpid(-1, __WALL), which may poll before it blocks; ECHILD comes back as
  /// ObserveError::os(ECHILD).
  [[nodiscard]] virtual Result<Wait, ObserveError> wait_any() = 0;
  /// PTRACE_SYSCALL with `signal` (0 for none).
  [[nodiscard]] virtual Result<void, ObserveError> resume(Tid tid, int signal) = 0;
  /// PTRACE_CONT with `signal`: the thread stops again at a seccomp stop of its prefilter, an
  /// event or a signal, but not at the entry or exit of a call.
  [[nodiscard]] virtual Result<void, ObserveError> resume_to_filter(Tid tid, int signal) = 0;
  /// PTRACE_GET_SYSCALL_INFO.
  [[nodiscard]] virtual Result<SyscallStop, ObserveError> syscall_stop(Tid tid) = 0;
  /// PTRACE_GETEVENTMSG.
  [[nodiscard]] virtual Result<std::uint64_t, ObserveError> event_message(Tid tid) = 0;
  /// The ptrace event of the stop `tid` is in now, 0 for a stop that is no event stop
  /// (PTRACE_GETSIGINFO). A thread killed after its stop was reported may be in another stop,
  /// its exit, by the time it is asked.
  [[nodiscard]] virtual Result<int, ObserveError> stop_event_now(Tid tid) = 0;
  /// The first of SIGINT, SIGTERM, SIGHUP and SIGQUIT that reached the observer from outside
  /// the traced tree and was passed on to the target's process group; 0 while none did.
  [[nodiscard]] virtual int relayed_signal() = 0;
  /// Arms a deadline `after` from now (nullopt disarms it): once it has passed, wait_any
  /// returns ObserveError::os(ETIMEDOUT) instead of waiting on.
  [[nodiscard]] virtual Result<void, ObserveError> set_wait_deadline(
      std::optional<std::chrono::milliseconds> after) = 0;
  /// SIGKILL to the process of thread `tid`; a process already gone (ESRCH) is no failure.
  [[nodiscard]] virtual Result<void, ObserveError> kill_process(Tid tid) = 0;
};

}  // namespace vantorquill::observe::linux_ptrace
