#pragma once
// How long the tracer polls for the next stop before it blocks in waitpid.
//
// A traced program that makes many system calls stops again a few microseconds after it is
// resumed. Blocking in waitpid for each of those stops idles the tracer's CPU, and the stop
// then waits for that CPU to be woken; on a virtual machine that wake-up costs more than the
// tracer's whole work for the stop. Polling for a short while first keeps the tracer awake
// across such gaps. The window adapts as KVM's halt polling does: it grows while stops keep
// arriving soon after it ran out, and shrinks towards zero while the tracee stays away longer
// than the largest window (a compiler running, a process sleeping), so that a quiet target
// costs almost no polling. A tracer confined to one CPU never polls: the tracee it waits for
// could only run once the polling stopped.
#include <algorithm>
#include <cstdint>

namespace vantorquill::observe::linux_ptrace {

class PollWindow {
 public:
  static constexpr std::int64_t START_NS = 2'000;
  static constexpr std::int64_t MAX_NS = 50'000;

  /// `cpus`: how many CPUs the tracer may run on.
  explicit PollWindow(int cpus) : enabled_(cpus > 1) {}

  /// How long to poll before blocking; zero means block at once.
  [[nodiscard]] std::int64_t window_ns() const { return window_ns_; }

  /// A wait that polled in vain and then blocked; `waited_ns` counts from the wait's start to
  /// the stop. A stop that polling caught leaves the window as it is.
  void blocked(std::int64_t waited_ns) {
    if (!enabled_) return;
    if (waited_ns <= MAX_NS) {
      window_ns_ = window_ns_ == 0 ? START_NS : std::min(window_ns_ * 2, MAX_NS);
    } else {
      window_ns_ /= 2;
      if (window_ns_ < START_NS) window_ns_ = 0;
    }
  }

 private:
  bool enabled_;
  std::int64_t window_ns_ = 0;
};

}  // namespace vantorquill::observe::linux_ptrace
