#include "observe/linux_ptrace/linux_tracer.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "observe/linux_ptrace/kernel_abi.h"
#include "observe/linux_ptrace/prefilter.h"

namespace vantorquill::observe::linux_ptrace {
namespace {

static_assert(TRACE_OPTIONS == (PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                                PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT |
                                PTRACE_O_EXITKILL) &&
              TRACE_SECCOMP_OPTION == PTRACE_O_TRACESECCOMP);
static_assert(EVENT_FORK == PTRACE_EVENT_FORK && EVENT_VFORK == PTRACE_EVENT_VFORK &&
              EVENT_CLONE == PTRACE_EVENT_CLONE && EVENT_EXEC == PTRACE_EVENT_EXEC &&
              EVENT_EXIT == PTRACE_EVENT_EXIT && EVENT_SECCOMP == PTRACE_EVENT_SECCOMP);
static_assert(AT_FDCWD_VALUE == AT_FDCWD && LINK_FOLLOW == AT_SYMLINK_FOLLOW &&
              OPEN_CLOEXEC == O_CLOEXEC && CREAT_FLAGS == (O_WRONLY | O_CREAT | O_TRUNC));
static_assert(FCNTL_DUPFD == F_DUPFD && FCNTL_SETFD == F_SETFD &&
              FCNTL_DUPFD_CLOEXEC == F_DUPFD_CLOEXEC && IOCTL_FIONCLEX == FIONCLEX &&
              IOCTL_FIOCLEX == FIOCLEX && RANGE_UNSHARE == CLOSE_RANGE_UNSHARE &&
              RANGE_CLOEXEC == CLOSE_RANGE_CLOEXEC);
static_assert(FAMILY_UNIX == AF_UNIX && FAMILY_INET == AF_INET && FAMILY_INET6 == AF_INET6 &&
              FAMILY_PACKET == AF_PACKET && TYPE_RAW == SOCK_RAW && TYPE_PACKET == SOCK_PACKET &&
              (SOCK_NONBLOCK & SOCKET_TYPE_MASK) == 0 && (SOCK_CLOEXEC & SOCKET_TYPE_MASK) == 0 &&
              MSG_CMSG_CLOEXEC_FLAG == MSG_CMSG_CLOEXEC && SOL_SOCKET_LEVEL == SOL_SOCKET &&
              SCM_RIGHTS_TYPE == SCM_RIGHTS);
static_assert(CLONE_VM_FLAG == CLONE_VM && CLONE_FILES_FLAG == CLONE_FILES &&
              CLONE_VFORK_FLAG == CLONE_VFORK && CLONE_THREAD_FLAG == CLONE_THREAD &&
              CLONE_NEWNS_FLAG == CLONE_NEWNS && CLONE_UNTRACED_FLAG == CLONE_UNTRACED &&
              CHILD_SIGNAL == SIGCHLD);
static_assert(SECCOMP_SET_FILTER_OP == SECCOMP_SET_MODE_FILTER &&
              SECCOMP_NEW_LISTENER == SECCOMP_FILTER_FLAG_NEW_LISTENER);
static_assert(ARCH_X86_64 == AUDIT_ARCH_X86_64);
static_assert(X32_SYSCALL_BIT == __X32_SYSCALL_BIT);
static_assert(FILTER_ALLOW == SECCOMP_RET_ALLOW && FILTER_TRACE == SECCOMP_RET_TRACE);
static_assert(sizeof(BpfInstruction) == sizeof(sock_filter) &&
              offsetof(BpfInstruction, jt) == offsetof(sock_filter, jt) &&
              offsetof(BpfInstruction, k) == offsetof(sock_filter, k));
static_assert(BPF_LD + BPF_W + BPF_ABS == 0x20 && BPF_JMP + BPF_JA == 0x05 &&
              BPF_JMP + BPF_JEQ + BPF_K == 0x15 && BPF_JMP + BPF_JGT + BPF_K == 0x25 &&
              BPF_JMP + BPF_JGE + BPF_K == 0x35 && BPF_RET + BPF_K == 0x06);
static_assert(offsetof(seccomp_data, nr) == 0 && offsetof(seccomp_data, arch) == 4);
static_assert(PTRACE_SYSCALL_INFO_SECCOMP == 3 && offsetof(__ptrace_syscall_info, seccomp.nr) ==
                                                      offsetof(__ptrace_syscall_info, entry.nr));

// PTRACE_GET_SYSCALL_INFO fills a struct ptrace_syscall_info; the entry form, the largest one
// read here, is 80 bytes: op at 0, arch at 4, then the union at 24 (nr, args[6]; or rval for
// the exit).
constexpr std::size_t SYSCALL_INFO_SIZE = 80;
constexpr std::size_t SYSCALL_INFO_ARCH = 4;
constexpr std::size_t SYSCALL_INFO_UNION = 24;

// /proc links and status files are bounded by one page; a larger buffer is a defence only.
constexpr std::size_t LINK_LIMIT = 1 << 16;
constexpr std::size_t SMALL_FILE_LIMIT = 1 << 16;

// How often the deadline timer fires again once the deadline has passed.
constexpr long DEADLINE_REPEAT_NS = 10'000'000;

std::uint64_t load_u64(const unsigned char* bytes) {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

int available_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LinuxTracer::LinuxTracer() : poll_(available_cpus()) {}

LinuxTracer::~LinuxTracer() {
  if (timer_) ::timer_delete(*timer_);
  if (prefilter_pipe_ >= 0) ::close(prefilter_pipe_);
}

Result<std::uint64_t, ObserveError> LinuxTracer::peek_word(Tid tid, std::uint64_t address) {
  errno = 0;  // -1 is a valid word: only errno tells a failure apart
  const long word = ptrace(PTRACE_PEEKDATA, tid, reinterpret_cast<void*>(address), nullptr);
  if (word == -1 && errno != 0) return unexpected(ObserveError::os(errno));
  return static_cast<std::uint64_t>(word);
}

bool LinuxTracer::read_words(Tid tid, std::uint64_t address, std::span<std::uint64_t> words) {
  if (words.empty()) return true;
  const std::size_t size = words.size_bytes();
  iovec local{words.data(), size};
  iovec remote{reinterpret_cast<void*>(address), size};
  const ssize_t n = process_vm_readv(tid, &local, 1, &remote, 1, 0);
  // A partial read means some word is unreadable; the caller redoes it word by word.
  return n >= 0 && static_cast<std::size_t>(n) == size;
}

Result<std::string, ObserveError> LinuxTracer::read_link(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return unexpected(ObserveError::os(errno));
    // readlink truncates silently: a full buffer may hide more bytes, so grow and retry.
    if (static_cast<std::size_t>(n) < target.size() || target.size() >= LINK_LIMIT) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 4);
  }
}

std::optional<std::string> LinuxTracer::read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(4096, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (text.size() >= SMALL_FILE_LIMIT) break;
      text.resize(text.size() * 2);
    }
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  return text;
}

Result<Tid, ObserveError> LinuxTracer::start(const CArgv& command,
                                             std::span<const BpfInstruction> prefilter) {
  // Everything the child needs exists before fork: it only calls ptrace, raise, seccomp,
  // prctl, write, execvp, _exit.
  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  for (const auto& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const char* program = command.program.c_str();
  sock_fprog filter{static_cast<unsigned short>(prefilter.size()),
                    reinterpret_cast<sock_filter*>(const_cast<BpfInstruction*>(prefilter.data()))};

  // The child reports a filter it could not install through a pipe its exec closes.
  int report[2] = {-1, -1};
  if (prefilter_pipe_ >= 0) ::close(prefilter_pipe_), prefilter_pipe_ = -1;
  if (!prefilter.empty()) {
    if (::pipe2(report, O_CLOEXEC) != 0) return unexpected(ObserveError::os(errno));
    ::fcntl(report[0], F_SETFL, O_NONBLOCK);
    prefilter_pipe_ = report[0];
  }
  if (const int failed = relay_.begin(); failed != 0) {
    if (report[1] >= 0) ::close(report[1]);
    return unexpected(ObserveError::os(failed));
  }
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    relay_.end();
    if (report[1] >= 0) ::close(report[1]);
    return unexpected(ObserveError::os(error));
  }
  if (child == 0) {
    SignalRelay::prepare_child();
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    // The tracer sets PTRACE_O_TRACESECCOMP at this stop: a traced call made before it would
    // fail with ENOSYS instead of stopping.
    if (raise(SIGSTOP) != 0) _exit(126);
    if (!prefilter.empty()) {
      // Without CAP_SYS_ADMIN the kernel takes a filter only under no_new_privs.
      long installed = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter);
      if (installed != 0 && errno == EACCES && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
        installed = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter);
      if (installed != 0) {
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        _exit(126);
      }
    }
    execvp(program, argv.data());
    _exit(127);
  }
  if (report[1] >= 0) ::close(report[1]);
  relay_.started(child);
  return static_cast<Tid>(child);
}

int LinuxTracer::prefilter_error() {
  int error = 0;
  if (prefilter_pipe_ < 0 || ::read(prefilter_pipe_, &error, sizeof error) != sizeof error)
    return 0;
  return error;
}

Result<int, ObserveError> LinuxTracer::wait_for(Tid tid) {
  int status = 0;
  while (::waitpid(tid, &status, 0) < 0)
    if (errno != EINTR) return unexpected(ObserveError::os(errno));
  return status;
}

Result<void, ObserveError> LinuxTracer::set_options(Tid tid, std::uint64_t options) {
  if (ptrace(PTRACE_SETOPTIONS, tid, nullptr, reinterpret_cast<void*>(options)) != 0)
    return unexpected(ObserveError::os(errno));
  return {};
}

Result<Wait, ObserveError> LinuxTracer::wait_any() {
  int status = 0;
  // Checked before the poll too: a traced process that stops without pause would otherwise
  // keep the wait from ever blocking, and so from looking at the deadline.
  if (deadline_passed()) return unexpected(ObserveError::os(ETIMEDOUT));
  const std::int64_t start = steady_ns();
  // No sched_yield between polls: on a CPU shared with a busy process it would hand that
  // process the CPU until the end of its time slice, and the next stop would wait for it.
  if (const std::int64_t window = poll_.window_ns(); window > 0) {
    do {
      const pid_t tid = ::waitpid(-1, &status, __WALL | WNOHANG);
      if (tid > 0) return Wait{static_cast<Tid>(tid), status};
      if (tid < 0) return unexpected(ObserveError::os(errno));
    } while (steady_ns() - start < window);
  }
  // A handled signal interrupts the wait (the relay has passed it on by then); only a passed
  // deadline ends it.
  for (;;) {
    if (deadline_passed()) return unexpected(ObserveError::os(ETIMEDOUT));
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid >= 0) {
      poll_.blocked(steady_ns() - start);
      return Wait{static_cast<Tid>(tid), status};
    }
    if (errno != EINTR) return unexpected(ObserveError::os(errno));
  }
}

Result<void, ObserveError> LinuxTracer::resume(Tid tid, int signal) {
  if (ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal))) != 0)
    return unexpected(ObserveError::os(errno));
  return {};
}

Result<void, ObserveError> LinuxTracer::resume_to_filter(Tid tid, int signal) {
  if (ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal))) != 0)
    return unexpected(ObserveError::os(errno));
  return {};
}

Result<SyscallStop, ObserveError> LinuxTracer::syscall_stop(Tid tid) {
  alignas(8) unsigned char info[SYSCALL_INFO_SIZE] = {};
  if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(SYSCALL_INFO_SIZE), info) < 0)
    return unexpected(ObserveError::os(errno));
  SyscallStop stop;
  stop.op = info[0];
  std::memcpy(&stop.arch, info + SYSCALL_INFO_ARCH, sizeof stop.arch);
  const unsigned char* data = info + SYSCALL_INFO_UNION;
  stop.nr = load_u64(data);
  for (std::size_t i = 0; i < stop.args.size(); ++i) stop.args[i] = load_u64(data + 8 * (i + 1));
  stop.ret = static_cast<std::int64_t>(stop.nr);  // the exit form keeps rval where nr is
  return stop;
}

int LinuxTracer::relayed_signal() { return relay_.relayed(); }

Result<void, ObserveError> LinuxTracer::set_wait_deadline(
    std::optional<std::chrono::milliseconds> after) {
  if (!after) {
    deadline_ns_.reset();
    if (timer_) {
      const itimerspec off{};
      if (::timer_settime(*timer_, 0, &off, nullptr) != 0)
        return unexpected(ObserveError::os(errno));
    }
    return {};
  }
  if (!timer_) {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    timer_t created;
    if (::timer_create(CLOCK_MONOTONIC, &event, &created) != 0)
      return unexpected(ObserveError::os(errno));
    timer_ = created;
  }
  const std::int64_t ns = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(*after).count());
  deadline_ns_ = steady_ns() + ns;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  when.it_interval.tv_nsec = DEADLINE_REPEAT_NS;
  if (::timer_settime(*timer_, 0, &when, nullptr) != 0) return unexpected(ObserveError::os(errno));
  return {};
}

Result<void, ObserveError> LinuxTracer::kill_process(Tid tid) {
  if (::kill(tid, SIGKILL) != 0 && errno != ESRCH) return unexpected(ObserveError::os(errno));
  return {};
}

bool LinuxTracer::deadline_passed() const { return deadline_ns_ && steady_ns() >= *deadline_ns_; }

Result<std::uint64_t, ObserveError> LinuxTracer::event_message(Tid tid) {
  unsigned long message = 0;
  if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &message) != 0)
    return unexpected(ObserveError::os(errno));
  return static_cast<std::uint64_t>(message);
}

Result<int, ObserveError> LinuxTracer::stop_event_now(Tid tid) {
  siginfo_t info{};
  if (ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) != 0)
    return unexpected(ObserveError::os(errno));
  // An event stop's siginfo carries SIGTRAP | event << 8 as its code.
  const bool event_stop = info.si_signo == SIGTRAP && (info.si_code & 0xff) == SIGTRAP;
  return event_stop ? info.si_code >> 8 : 0;
}

}  // namespace vantorquill::observe::linux_ptrace
