#pragma once
// The kernel side of the seam: ptrace requests, waitpid, tracee memory and /proc reads, one
// kernel request per call, except that wait_any polls briefly before it blocks (PollWindow).
// Holds no tracing state; the session owns all bookkeeping. While a target runs, the
// observer's signals go through a SignalRelay (signal_relay.h).
#include <ctime>
#include <optional>

#include "observe/linux_ptrace/poll_window.h"
#include "observe/linux_ptrace/signal_relay.h"
#include "observe/linux_ptrace/tracee_port.h"

namespace vantorquill::observe::linux_ptrace {

class LinuxTracer final : public TraceControl {
 public:
  LinuxTracer();
  ~LinuxTracer() override;
  LinuxTracer(const LinuxTracer&) = delete;
  LinuxTracer& operator=(const LinuxTracer&) = delete;

  [[nodiscard]] Result<std::uint64_t, ObserveError> peek_word(Tid tid,
                                                              std::uint64_t address) override;
  /// One process_vm_readv of whole words; a short or failed read returns false.
  bool read_words(Tid tid, std::uint64_t address, std::span<std::uint64_t> words) override;
  [[nodiscard]] Result<std::string, ObserveError> read_link(const std::string& path) override;
  [[nodiscard]] std::optional<std::string> read_small_file(const std::string& path) override;

  [[nodiscard]] Result<Tid, ObserveError> start(const CArgv& command,
                                                std::span<const BpfInstruction> prefilter) override;
  [[nodiscard]] int prefilter_error() override;
  [[nodiscard]] Result<int, ObserveError> wait_for(Tid tid) override;
  [[nodiscard]] Result<void, ObserveError> set_options(Tid tid, std::uint64_t options) override;
  [[nodiscard]] Result<Wait, ObserveError> wait_any() override;
  [[nodiscard]] Result<void, ObserveError> resume(Tid tid, int signal) override;
  [[nodiscard]] Result<void, ObserveError> resume_to_filter(Tid tid, int signal) override;
  [[nodiscard]] Result<SyscallStop, ObserveError> syscall_stop(Tid tid) override;
  [[nodiscard]] Result<std::uint64_t, ObserveError> event_message(Tid tid) override;
  [[nodiscard]] Result<int, ObserveError> stop_event_now(Tid tid) override;
  [[nodiscard]] int relayed_signal() override;
  /// A POSIX timer that sends SIGALRM at the deadline and every 10 ms after it, so a wait
  /// that began just before the deadline is interrupted all the same.
  [[nodiscard]] Result<void, ObserveError> set_wait_deadline(
      std::optional<std::chrono::milliseconds> after) override;
  [[nodiscard]] Result<void, ObserveError> kill_process(Tid tid) override;

 private:
  bool deadline_passed() const;

  PollWindow poll_;
  SignalRelay relay_;
  std::optional<timer_t> timer_;
  std::optional<std::int64_t> deadline_ns_;
  int prefilter_pipe_ = -1;  // read end of the last started child's filter report
};

}  // namespace vantorquill::observe::linux_ptrace
