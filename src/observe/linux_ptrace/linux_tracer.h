#pragma once
// The kernel side of the seam: ptrace requests, waitpid, tracee memory and /proc reads, one
// kernel request per call, except that wait_any polls briefly before it blocks (PollWindow).
// Holds no tracing state; the session owns all bookkeeping.
#include "observe/linux_ptrace/poll_window.h"
#include "observe/linux_ptrace/tracee_port.h"

namespace vantorquill::observe::linux_ptrace {

class LinuxTracer final : public TraceControl {
 public:
  LinuxTracer();

  [[nodiscard]] Result<std::uint64_t, ObserveError> peek_word(Tid tid,
                                                              std::uint64_t address) override;
  /// One process_vm_readv of whole words; a short or failed read returns false.
  bool read_words(Tid tid, std::uint64_t address, std::span<std::uint64_t> words) override;
  [[nodiscard]] Result<std::string, ObserveError> read_link(const std::string& path) override;
  [[nodiscard]] std::optional<std::string> read_small_file(const std::string& path) override;

  [[nodiscard]] Result<Tid, ObserveError> start(const CArgv& command) override;
  [[nodiscard]] Result<int, ObserveError> wait_for(Tid tid) override;
  [[nodiscard]] Result<void, ObserveError> set_options(Tid tid, std::uint64_t options) override;
  [[nodiscard]] Result<Wait, ObserveError> wait_any() override;
  [[nodiscard]] Result<void, ObserveError> resume(Tid tid, int signal) override;
  [[nodiscard]] Result<SyscallStop, ObserveError> syscall_stop(Tid tid) override;
  [[nodiscard]] Result<std::uint64_t, ObserveError> event_message(Tid tid) override;

 private:
  PollWindow poll_;
};

}  // namespace vantorquill::observe::linux_ptrace
