#include "observe/linux_ptrace/signal_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vantorquill::observe::linux_ptrace {
namespace {

// Passed on to the target's group when they come from outside the traced tree.
constexpr int RELAYED[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Signals whose default action would stop or end the observer; only a tracee's are ignored.
// Faults (SIGSEGV, SIGBUS, ...) and SIGABRT stay untouched, so the observer's own crashes and
// a sanitizer's handlers behave as before.
constexpr int GUARDED[] = {SIGUSR1, SIGUSR2,   SIGPIPE,   SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU,
                           SIGPROF, SIGVTALRM, SIGSTKFLT, SIGIO,   SIGPWR,  SIGXCPU, SIGXFSZ};

// Everything the handler reads. Written only while the handled signals are blocked or before
// the handlers are installed.
struct RelayState {
  struct sigaction previous[NSIG];
  bool handled[NSIG];
  sigset_t handled_set;
  sigset_t mask_before;
  pid_t observer = 0;
  pid_t own_group = 0;
  int terminal = -1;  // the descriptor whose foreground the target has, or -1
  volatile sig_atomic_t target_group = 0;
  volatile sig_atomic_t relayed = 0;
};
RelayState STATE;

bool is_relayed(int signal) {
  for (int s : RELAYED)
    if (s == signal) return true;
  return false;
}

/// Decimal digits of `value` at `out`; returns the end.
char* put_number(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

/// Whether /proc/{pid}/status names the observer as the tracer. Async-signal-safe: open, read
/// and close only. A process that vanished counts as an outsider.
bool traced_by_observer(pid_t pid) {
  char path[48] = "/proc/";
  char* end = put_number(path + 6, pid);
  const char tail[] = "/status";
  for (std::size_t i = 0; i < sizeof tail; ++i) end[i] = tail[i];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text + used, sizeof text - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used == sizeof text - 1) break;
  }
  ::close(fd);
  text[used] = '\0';
  const char key[] = "\nTracerPid:";
  for (std::size_t at = 0; at + sizeof key - 1 <= used; ++at) {
    std::size_t k = 0;
    while (k < sizeof key - 1 && text[at + k] == key[k]) ++k;
    if (k < sizeof key - 1) continue;
    const char* c = text + at + k;
    while (*c == '\t' || *c == ' ') ++c;
    long tracer = 0;
    while (*c >= '0' && *c <= '9') tracer = tracer * 10 + (*c++ - '0');
    return tracer == STATE.observer;
  }
  return false;
}

/// Gives the terminal back to the observer's group. SIGTTOU is blocked by the caller.
void take_terminal_back() {
  if (STATE.terminal >= 0) (void)::tcsetpgrp(STATE.terminal, STATE.own_group);
}

/// What the signal would have done without the relay: ignored, the previous handler, or the
/// default action, which may end or stop the observer (then the relay is back on SIGCONT).
void previous_action(int signal, siginfo_t* info, void* context) {
  const struct sigaction& before = STATE.previous[signal];
  if ((before.sa_flags & SA_SIGINFO) != 0) {
    before.sa_sigaction(signal, info, context);
    return;
  }
  if (before.sa_handler == SIG_IGN) return;
  if (before.sa_handler != SIG_DFL) {
    before.sa_handler(signal);
    return;
  }
  struct sigaction ours;
  (void)::sigaction(signal, &before, &ours);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(signal);
  (void)::sigprocmask(SIG_BLOCK, &only, nullptr);
  (void)::sigaction(signal, &ours, nullptr);
}

void on_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const bool sent = info != nullptr && info->si_code <= 0 && info->si_pid > 0;
  if (signal == SIGALRM && info != nullptr && info->si_code == SI_TIMER) {
    // The wait deadline's tick: it only interrupts the blocking wait.
  } else if (sent && info->si_pid != STATE.observer && traced_by_observer(info->si_pid)) {
    // A tracee's signal to the observer: ignored while tracing.
  } else if (!is_relayed(signal) || STATE.target_group == 0) {
    previous_action(signal, info, context);
  } else if (STATE.previous[signal].sa_handler == SIG_IGN &&
             (STATE.previous[signal].sa_flags & SA_SIGINFO) == 0) {
    // Ignored before the observer started (nohup, a background job): stays ignored.
  } else {
    if (STATE.relayed != 0 && (signal == SIGINT || signal == SIGTERM)) {
      take_terminal_back();
      _exit(128 + signal);  // PTRACE_O_EXITKILL ends the tracees
    }
    if (STATE.relayed == 0) STATE.relayed = signal;
    (void)::kill(-static_cast<pid_t>(STATE.target_group), signal);
  }
  errno = saved_errno;
}

template <typename F>
void for_each_handled(F f) {
  for (int s : RELAYED) f(s);
  for (int s : GUARDED) f(s);
  // Real-time signals end a process by default; those glibc keeps for itself lie below
  // SIGRTMIN and are left alone.
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) f(s);
}

void restore_dispositions() {
  for (int s = 1; s < NSIG; ++s) {
    if (!STATE.handled[s]) continue;
    (void)::sigaction(s, &STATE.previous[s], nullptr);
    STATE.handled[s] = false;
  }
}

}  // namespace

int SignalRelay::begin() {
  end();
  STATE.observer = ::getpid();
  STATE.own_group = ::getpgrp();
  STATE.terminal = -1;
  STATE.target_group = 0;
  STATE.relayed = 0;
  sigemptyset(&STATE.handled_set);
  for_each_handled([](int s) { sigaddset(&STATE.handled_set, s); });
  if (::sigprocmask(SIG_BLOCK, &STATE.handled_set, &STATE.mask_before) != 0) return errno;
  active_ = true;

  struct sigaction action {};
  action.sa_sigaction = on_signal;
  // No SA_RESTART: a handled signal interrupts the blocking wait, which then looks at the
  // deadline. The handler runs with every handled signal blocked.
  action.sa_flags = SA_SIGINFO;
  action.sa_mask = STATE.handled_set;
  int failure = 0;
  for_each_handled([&](int s) {
    if (failure != 0) return;
    if (::sigaction(s, &action, &STATE.previous[s]) != 0) {
      failure = errno;
      return;
    }
    STATE.handled[s] = true;
  });
  if (failure != 0) end();
  return failure;
}

void SignalRelay::prepare_child() {
  (void)::setpgid(0, 0);
  restore_dispositions();  // the child's copy of the state: the observer's stays as it is
  (void)::sigprocmask(SIG_SETMASK, &STATE.mask_before, nullptr);
}

void SignalRelay::started(pid_t child) {
  // Both sides set the group, so it exists whichever runs first; the child waits stopped
  // before its exec, so the call cannot come too late.
  (void)::setpgid(child, child);
  // The controlling terminal, whichever descriptor reaches it: a target whose standard input is
  // redirected may still read /dev/tty (a password prompt), and in a background group it would
  // be stopped by SIGTTIN over and over.
  const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal >= 0) {
    if (::tcgetpgrp(terminal) == STATE.own_group && ::tcsetpgrp(terminal, child) == 0)
      STATE.terminal = terminal;
    else
      ::close(terminal);
  }
  STATE.target_group = child;
  (void)::sigprocmask(SIG_SETMASK, &STATE.mask_before, nullptr);
}

int SignalRelay::relayed() const { return STATE.relayed; }

void SignalRelay::end() {
  if (!active_) return;
  active_ = false;
  // Blocked, SIGTTOU lets a background group take the terminal; the others wait until the
  // dispositions are back.
  sigset_t held = STATE.handled_set;
  sigaddset(&held, SIGTTOU);
  (void)::sigprocmask(SIG_BLOCK, &held, nullptr);
  take_terminal_back();
  if (STATE.terminal >= 0) ::close(STATE.terminal);
  STATE.terminal = -1;
  STATE.target_group = 0;
  restore_dispositions();
  (void)::sigprocmask(SIG_SETMASK, &STATE.mask_before, nullptr);
}

}  // namespace vantorquill::observe::linux_ptrace
