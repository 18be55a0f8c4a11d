#pragma once
// The observer's signals and terminal while it traces. The target runs in a process group of
// its own, so nothing it sends to its group reaches the observer; it gets the foreground of the
// observer's controlling terminal while the observer has it. SIGINT, SIGTERM,
// SIGHUP and SIGQUIT from outside the traced tree are passed on to the target's group (a
// second SIGINT or SIGTERM ends the observer at once); signals a tracee sends to the observer
// are ignored; every other signal keeps the disposition it had before.
//
// Process-wide, as signal dispositions are: one relay at a time, which the serialized
// observation sessions guarantee. Only linux_tracer.cc uses it.
#include <sys/types.h>

namespace vantorquill::observe::linux_ptrace {

class SignalRelay {
 public:
  SignalRelay() = default;
  ~SignalRelay() { end(); }
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

  /// Before fork: installs the handlers and holds the handled signals blocked until
  /// `started`. 0, or the error number of the failed call (nothing is then left installed).
  [[nodiscard]] int begin();
  /// In the forked child, before exec: a process group of its own, and the dispositions and
  /// signal mask the observer had before `begin`. Async-signal-safe.
  static void prepare_child();
  /// In the parent after a successful fork: the child's group, the terminal's foreground for
  /// it, and the held signals released (one that arrived meanwhile is passed on now).
  void started(pid_t child);
  /// The first signal passed on to the target's group, 0 while none was.
  [[nodiscard]] int relayed() const;
  /// Takes the terminal back and restores the dispositions; without effect when not begun.
  void end();

 private:
  bool active_ = false;
};

}  // namespace vantorquill::observe::linux_ptrace
