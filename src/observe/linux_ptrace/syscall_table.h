#pragma once
// Every x86_64 system call and what it is to the record: decoded (its entry handler and the
// descriptor roles the race analysis reads), inert, or fail-closed. The exit side of a decoded
// call is keyed by the pending call the entry left (session_state.h), not by number.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "model/observation.h"
#include "observe/linux_ptrace/session_state.h"
#include "observe/linux_ptrace/tracee_port.h"

namespace vantorquill::observe::linux_ptrace {

using SyscallArgs = std::array<std::uint64_t, 6>;

/// What an entry handler works on: the stopped thread, its state (nullptr when the thread is
/// not tracked, so nothing can be left pending), every tracked thread and the record.
struct EntryContext {
  TraceeView& tracee;
  Tid tid;
  TraceeState* state;
  TraceeMap& tracees;
  Collector& collector;
  const RunPaths& paths;
};

using EntryHandler = void (*)(EntryContext&, const SyscallArgs&);

// Entry handlers, defined in decoder.cc; the argument layout of each is the kernel's.
// read, pread64, readv, preadv, preadv2
void enter_fd_read(EntryContext& ctx, const SyscallArgs& args);
// write, pwrite64, writev, pwritev, pwritev2
void enter_fd_write(EntryContext& ctx, const SyscallArgs& args);
// read: enter_fd_read, and with DNS recording an answer on a resolver socket
void enter_read(EntryContext& ctx, const SyscallArgs& args);
// readv: enter_fd_read, and with DNS recording an answer on a resolver socket
void enter_readv(EntryContext& ctx, const SyscallArgs& args);
// recvfrom: only with DNS recording, an answer on a resolver socket
void enter_recvfrom(EntryContext& ctx, const SyscallArgs& args);
// write and writev: enter_fd_write, and with DNS recording a query to a connected resolver
void enter_write(EntryContext& ctx, const SyscallArgs& args);
void enter_writev(EntryContext& ctx, const SyscallArgs& args);
void enter_open(EntryContext& ctx, const SyscallArgs& args);
void enter_close(EntryContext& ctx, const SyscallArgs& args);
void enter_dup(EntryContext& ctx, const SyscallArgs& args);
void enter_dup2(EntryContext& ctx, const SyscallArgs& args);
void enter_sendfile(EntryContext& ctx, const SyscallArgs& args);
void enter_connect(EntryContext& ctx, const SyscallArgs& args);
void enter_clone(EntryContext& ctx, const SyscallArgs& args);
void enter_fork(EntryContext& ctx, const SyscallArgs& args);
void enter_vfork(EntryContext& ctx, const SyscallArgs& args);
void enter_execve(EntryContext& ctx, const SyscallArgs& args);
void enter_fcntl(EntryContext& ctx, const SyscallArgs& args);
void enter_rename(EntryContext& ctx, const SyscallArgs& args);
void enter_creat(EntryContext& ctx, const SyscallArgs& args);
void enter_unlink(EntryContext& ctx, const SyscallArgs& args);
void enter_exit_group(EntryContext& ctx, const SyscallArgs& args);
void enter_openat(EntryContext& ctx, const SyscallArgs& args);
void enter_unlinkat(EntryContext& ctx, const SyscallArgs& args);
void enter_renameat(EntryContext& ctx, const SyscallArgs& args);  // renameat, renameat2
void enter_dup3(EntryContext& ctx, const SyscallArgs& args);
void enter_execveat(EntryContext& ctx, const SyscallArgs& args);
void enter_copy_file_range(EntryContext& ctx, const SyscallArgs& args);
void enter_clone3(EntryContext& ctx, const SyscallArgs& args);
void enter_close_range(EntryContext& ctx, const SyscallArgs& args);
void enter_openat2(EntryContext& ctx, const SyscallArgs& args);
void enter_unshare(EntryContext& ctx, const SyscallArgs& args);
void enter_ioctl(EntryContext& ctx, const SyscallArgs& args);
void enter_sendto(EntryContext& ctx, const SyscallArgs& args);
void enter_sendmsg(EntryContext& ctx, const SyscallArgs& args);
void enter_recvmsg(EntryContext& ctx, const SyscallArgs& args);
void enter_splice(EntryContext& ctx, const SyscallArgs& args);
void enter_tee(EntryContext& ctx, const SyscallArgs& args);
void enter_recvmmsg(EntryContext& ctx, const SyscallArgs& args);
void enter_open_by_handle_at(EntryContext& ctx, const SyscallArgs& args);
void enter_sendmmsg(EntryContext& ctx, const SyscallArgs& args);
void enter_pidfd_getfd(EntryContext& ctx, const SyscallArgs& args);
void enter_pivot_root(EntryContext& ctx, const SyscallArgs& args);
void enter_chroot(EntryContext& ctx, const SyscallArgs& args);
void enter_mount(EntryContext& ctx, const SyscallArgs& args);
void enter_umount2(EntryContext& ctx, const SyscallArgs& args);
void enter_setns(EntryContext& ctx, const SyscallArgs& args);
void enter_io_uring_setup(EntryContext& ctx, const SyscallArgs& args);
void enter_move_mount(EntryContext& ctx, const SyscallArgs& args);
void enter_socket(EntryContext& ctx, const SyscallArgs& args);
void enter_pipe(EntryContext& ctx, const SyscallArgs& args);
void enter_seccomp(EntryContext& ctx, const SyscallArgs& args);
void enter_perf_event_open(EntryContext& ctx, const SyscallArgs& args);
void enter_link(EntryContext& ctx, const SyscallArgs& args);
void enter_linkat(EntryContext& ctx, const SyscallArgs& args);
void enter_symlink(EntryContext& ctx, const SyscallArgs& args);
void enter_symlinkat(EntryContext& ctx, const SyscallArgs& args);

/// How the race analysis reads a call's descriptor arguments, beyond the argument positions:
/// the calls whose footprint depends on their flags or touches many descriptors at once.
enum class FdRule : std::uint8_t {
  None,
  Close,             // close(2): `change` is the one descriptor it releases
  Fcntl,             // F_DUPFD, F_DUPFD_CLOEXEC return a new descriptor, F_SETFD sets a flag
  Clone,             // without CLONE_FILES the child gets a copy of the table
  Clone3,            // as Clone, with the flags the decoder read from clone_args
  CopiesTable,       // fork, vfork
  Exec,              // the program goes on with a copy without the close-on-exec descriptors
  Unshare,           // unshare(CLONE_FILES) takes a private copy at some moment
  WorkingDirectory,  // chdir, fchdir change the working directory
  CloseRange,        // its range, or everything under CLOSE_RANGE_UNSHARE
};

/// How a call names descriptors, by argument position (-1 for none), for the overlap analysis
/// of threads that share a descriptor table.
struct FdRoles {
  std::int8_t use[2] = {-1, -1};    // descriptor arguments the call uses
  std::int8_t dirfd[2] = {-1, -1};  // directory arguments; AT_FDCWD means the working directory
  bool path_only = false;           // a path resolved against the working directory
  std::int8_t change = -1;          // a descriptor argument the call closes or replaces
  bool result_changes = false;      // the returned descriptor is created or replaced
  // The record sees the used descriptors only through the mirror's entries (reads, writes,
  // transfers, the source of a dup, a close-on-exec flag): nothing is read from the kernel.
  bool through_mirror = false;
  FdRule rule = FdRule::None;

  // Each returns a copy with one role more, so that a row reads as a chain of roles.
  constexpr FdRoles changing(int at) const {
    FdRoles r = *this;
    r.change = static_cast<std::int8_t>(at);
    return r;
  }
  constexpr FdRoles returning() const {
    FdRoles r = *this;
    r.result_changes = true;
    return r;
  }
  constexpr FdRoles mirrored() const {
    FdRoles r = *this;
    r.through_mirror = true;
    return r;
  }
  constexpr FdRoles special(FdRule value) const {
    FdRoles r = *this;
    r.rule = value;
    return r;
  }
  constexpr bool names_nothing() const {
    return use[0] < 0 && dirfd[0] < 0 && !path_only && change < 0 && !result_changes &&
           rule == FdRule::None;
  }
};

/// A decoded call that names no descriptor.
inline constexpr FdRoles NO_FDS{};
constexpr FdRoles uses(int first, int second = -1) {
  FdRoles r;
  r.use[0] = static_cast<std::int8_t>(first);
  r.use[1] = static_cast<std::int8_t>(second);
  return r;
}
constexpr FdRoles at_dirs(int first, int second = -1) {
  FdRoles r;
  r.dirfd[0] = static_cast<std::int8_t>(first);
  r.dirfd[1] = static_cast<std::int8_t>(second);
  return r;
}
constexpr FdRoles path() {
  FdRoles r;
  r.path_only = true;
  return r;
}
constexpr FdRoles special(FdRule rule) { return FdRoles{}.special(rule); }

/// What a system call is to the record.
enum class SyscallClass : std::uint8_t {
  /// It cannot make an effect of the recorded kinds nor hide one (docs/EVIDENCE.md gives the
  /// reason per family): it passes untouched.
  Inert,
  /// Its entry handler records it or keeps the descriptor mirror current, and its roles feed
  /// the overlap analysis. A decoded call without a handler matters to that analysis only.
  Decoded,
  /// It makes effects the observer cannot vouch for: it raises its warning (once per number in
  /// a session) and the record is incomplete.
  FailClosed,
};

/// A family of fail-closed calls: the warning it raises and what its message says after the
/// call's name.
struct FailClosedClass {
  const model::WarningCode* code;
  std::string_view consequence;
};

inline constexpr FailClosedClass PROCESS_CONTROL{
    &warnings::PROCESS_CONTROL_BY_TARGET,
    "lets the target control another process or read and write its memory; effects made "
    "through it are not recorded"};
inline constexpr FailClosedClass LEGACY_AIO{
    &warnings::LEGACY_AIO_UNSUPPORTED,
    "submits asynchronous I/O (legacy AIO); its reads and writes are not observed"};
inline constexpr FailClosedClass IO_URING{
    &warnings::IO_URING_UNSUPPORTED,
    "drives an io_uring ring; operations submitted through it (opens, reads, writes, connects, "
    "unlinks) are not observed"};
inline constexpr FailClosedClass KERNEL_CODE{
    &warnings::KERNEL_CODE_OR_TRACING,
    "loads code into the kernel, reaches hardware directly or watches files and processes "
    "outside the traced tree; what it makes happen is not recorded"};
inline constexpr FailClosedClass USERFAULTFD{
    &warnings::USERFAULTFD_CREATED,
    "lets the target serve its own page faults, so memory the observer reads may not be what "
    "the kernel used"};
inline constexpr FailClosedClass KERNEL_FILE_ACCESS{
    &warnings::KERNEL_FILE_ACCESS,
    "makes the kernel read or write a file by path on the target's behalf; that access is not "
    "recorded"};
inline constexpr FailClosedClass VIEW_CHANGE{
    &warnings::FILE_SYSTEM_VIEW_CHANGED,
    "can change the file-system view of the target; recorded paths may name other files than "
    "the ones it used"};

struct SyscallRule {
  std::uint64_t number;  // x86_64 system-call number
  std::string_view name;
  SyscallClass kind;
  EntryHandler on_entry = nullptr;           // Decoded only; nullptr when only the roles matter
  FdRoles roles{};                           // Decoded only
  const FailClosedClass* warning = nullptr;  // FailClosed only
};

// One constructor per class, so that a decoded row cannot lack its roles.
constexpr SyscallRule decoded(std::uint64_t number, std::string_view name, EntryHandler handler,
                              FdRoles roles) {
  return {number, name, SyscallClass::Decoded, handler, roles, nullptr};
}
constexpr SyscallRule inert(std::uint64_t number, std::string_view name) {
  return {number, name, SyscallClass::Inert, nullptr, NO_FDS, nullptr};
}
constexpr SyscallRule fail_closed(std::uint64_t number, std::string_view name,
                                  const FailClosedClass& family) {
  return {number, name, SyscallClass::FailClosed, nullptr, NO_FDS, &family};
}

/// Every x86_64 system call the kernel headers know, sorted by number; a number not listed is
/// unmodelled (a newer kernel's call) and raises "syscall_unmodelled" once per number.
inline constexpr SyscallRule SYSCALL_RULES[] = {
    decoded(0, "read", enter_read, uses(0).mirrored()),
    decoded(1, "write", enter_write, uses(0).mirrored()),
    decoded(2, "open", enter_open, path().returning()),
    decoded(3, "close", enter_close, special(FdRule::Close).changing(0)),
    inert(4, "stat"),
    inert(5, "fstat"),
    inert(6, "lstat"),
    inert(7, "poll"),
    inert(8, "lseek"),
    inert(9, "mmap"),
    inert(10, "mprotect"),
    inert(11, "munmap"),
    inert(12, "brk"),
    inert(13, "rt_sigaction"),
    inert(14, "rt_sigprocmask"),
    inert(15, "rt_sigreturn"),
    decoded(16, "ioctl", enter_ioctl, uses(0).mirrored()),
    decoded(17, "pread64", enter_fd_read, uses(0).mirrored()),
    decoded(18, "pwrite64", enter_fd_write, uses(0).mirrored()),
    decoded(19, "readv", enter_readv, uses(0).mirrored()),
    decoded(20, "writev", enter_writev, uses(0).mirrored()),
    inert(21, "access"),
    decoded(22, "pipe", enter_pipe, NO_FDS),
    inert(23, "select"),
    inert(24, "sched_yield"),
    inert(25, "mremap"),
    inert(26, "msync"),
    inert(27, "mincore"),
    inert(28, "madvise"),
    inert(29, "shmget"),
    inert(30, "shmat"),
    inert(31, "shmctl"),
    decoded(32, "dup", enter_dup, uses(0).mirrored().returning()),
    decoded(33, "dup2", enter_dup2, uses(0).mirrored().changing(1)),
    inert(34, "pause"),
    inert(35, "nanosleep"),
    inert(36, "getitimer"),
    inert(37, "alarm"),
    inert(38, "setitimer"),
    inert(39, "getpid"),
    decoded(40, "sendfile", enter_sendfile, uses(0, 1).mirrored()),
    decoded(41, "socket", enter_socket, NO_FDS),
    decoded(42, "connect", enter_connect, uses(0)),
    inert(43, "accept"),
    decoded(44, "sendto", enter_sendto, uses(0)),
    // Decoded for DNS answers; like recvmsg it uses its socket.
    decoded(45, "recvfrom", enter_recvfrom, uses(0)),
    decoded(46, "sendmsg", enter_sendmsg, uses(0)),
    decoded(47, "recvmsg", enter_recvmsg, uses(0)),
    inert(48, "shutdown"),
    inert(49, "bind"),
    inert(50, "listen"),
    inert(51, "getsockname"),
    inert(52, "getpeername"),
    inert(53, "socketpair"),
    inert(54, "setsockopt"),
    inert(55, "getsockopt"),
    decoded(56, "clone", enter_clone, special(FdRule::Clone)),
    decoded(57, "fork", enter_fork, special(FdRule::CopiesTable)),
    decoded(58, "vfork", enter_vfork, special(FdRule::CopiesTable)),
    decoded(59, "execve", enter_execve, path().special(FdRule::Exec)),
    inert(60, "exit"),
    inert(61, "wait4"),
    inert(62, "kill"),
    inert(63, "uname"),
    inert(64, "semget"),
    inert(65, "semop"),
    inert(66, "semctl"),
    inert(67, "shmdt"),
    inert(68, "msgget"),
    inert(69, "msgsnd"),
    inert(70, "msgrcv"),
    inert(71, "msgctl"),
    decoded(72, "fcntl", enter_fcntl, uses(0).mirrored().special(FdRule::Fcntl)),
    inert(73, "flock"),
    inert(74, "fsync"),
    inert(75, "fdatasync"),
    inert(76, "truncate"),
    inert(77, "ftruncate"),
    inert(78, "getdents"),
    inert(79, "getcwd"),
    decoded(80, "chdir", nullptr, path().special(FdRule::WorkingDirectory)),
    decoded(81, "fchdir", nullptr, uses(0).special(FdRule::WorkingDirectory)),
    decoded(82, "rename", enter_rename, path()),
    inert(83, "mkdir"),
    inert(84, "rmdir"),
    decoded(85, "creat", enter_creat, path().returning()),
    decoded(86, "link", enter_link, path()),
    decoded(87, "unlink", enter_unlink, path()),
    decoded(88, "symlink", enter_symlink, path()),
    inert(89, "readlink"),
    inert(90, "chmod"),
    inert(91, "fchmod"),
    inert(92, "chown"),
    inert(93, "fchown"),
    inert(94, "lchown"),
    inert(95, "umask"),
    inert(96, "gettimeofday"),
    inert(97, "getrlimit"),
    inert(98, "getrusage"),
    inert(99, "sysinfo"),
    inert(100, "times"),
    fail_closed(101, "ptrace", PROCESS_CONTROL),
    inert(102, "getuid"),
    inert(103, "syslog"),
    inert(104, "getgid"),
    inert(105, "setuid"),
    inert(106, "setgid"),
    inert(107, "geteuid"),
    inert(108, "getegid"),
    inert(109, "setpgid"),
    inert(110, "getppid"),
    inert(111, "getpgrp"),
    inert(112, "setsid"),
    inert(113, "setreuid"),
    inert(114, "setregid"),
    inert(115, "getgroups"),
    inert(116, "setgroups"),
    inert(117, "setresuid"),
    inert(118, "getresuid"),
    inert(119, "setresgid"),
    inert(120, "getresgid"),
    inert(121, "getpgid"),
    inert(122, "setfsuid"),
    inert(123, "setfsgid"),
    inert(124, "getsid"),
    inert(125, "capget"),
    inert(126, "capset"),
    inert(127, "rt_sigpending"),
    inert(128, "rt_sigtimedwait"),
    inert(129, "rt_sigqueueinfo"),
    inert(130, "rt_sigsuspend"),
    inert(131, "sigaltstack"),
    inert(132, "utime"),
    inert(133, "mknod"),
    fail_closed(134, "uselib", KERNEL_FILE_ACCESS),
    inert(135, "personality"),
    inert(136, "ustat"),
    inert(137, "statfs"),
    inert(138, "fstatfs"),
    inert(139, "sysfs"),
    inert(140, "getpriority"),
    inert(141, "setpriority"),
    inert(142, "sched_setparam"),
    inert(143, "sched_getparam"),
    inert(144, "sched_setscheduler"),
    inert(145, "sched_getscheduler"),
    inert(146, "sched_get_priority_max"),
    inert(147, "sched_get_priority_min"),
    inert(148, "sched_rr_get_interval"),
    inert(149, "mlock"),
    inert(150, "munlock"),
    inert(151, "mlockall"),
    inert(152, "munlockall"),
    inert(153, "vhangup"),
    inert(154, "modify_ldt"),
    decoded(155, "pivot_root", enter_pivot_root, NO_FDS),
    inert(156, "_sysctl"),
    inert(157, "prctl"),
    inert(158, "arch_prctl"),
    inert(159, "adjtimex"),
    inert(160, "setrlimit"),
    decoded(161, "chroot", enter_chroot, NO_FDS),
    inert(162, "sync"),
    fail_closed(163, "acct", KERNEL_FILE_ACCESS),
    inert(164, "settimeofday"),
    decoded(165, "mount", enter_mount, NO_FDS),
    decoded(166, "umount2", enter_umount2, NO_FDS),
    fail_closed(167, "swapon", KERNEL_FILE_ACCESS),
    inert(168, "swapoff"),
    inert(169, "reboot"),
    inert(170, "sethostname"),
    inert(171, "setdomainname"),
    fail_closed(172, "iopl", KERNEL_CODE),
    fail_closed(173, "ioperm", KERNEL_CODE),
    inert(174, "create_module"),
    fail_closed(175, "init_module", KERNEL_CODE),
    fail_closed(176, "delete_module", KERNEL_CODE),
    inert(177, "get_kernel_syms"),
    inert(178, "query_module"),
    fail_closed(179, "quotactl", KERNEL_FILE_ACCESS),
    inert(180, "nfsservctl"),
    inert(181, "getpmsg"),
    inert(182, "putpmsg"),
    inert(183, "afs_syscall"),
    inert(184, "tuxcall"),
    inert(185, "security"),
    inert(186, "gettid"),
    inert(187, "readahead"),
    inert(188, "setxattr"),
    inert(189, "lsetxattr"),
    inert(190, "fsetxattr"),
    inert(191, "getxattr"),
    inert(192, "lgetxattr"),
    inert(193, "fgetxattr"),
    inert(194, "listxattr"),
    inert(195, "llistxattr"),
    inert(196, "flistxattr"),
    inert(197, "removexattr"),
    inert(198, "lremovexattr"),
    inert(199, "fremovexattr"),
    inert(200, "tkill"),
    inert(201, "time"),
    inert(202, "futex"),
    inert(203, "sched_setaffinity"),
    inert(204, "sched_getaffinity"),
    inert(205, "set_thread_area"),
    fail_closed(206, "io_setup", LEGACY_AIO),
    inert(207, "io_destroy"),
    inert(208, "io_getevents"),
    fail_closed(209, "io_submit", LEGACY_AIO),
    inert(210, "io_cancel"),
    inert(211, "get_thread_area"),
    inert(212, "lookup_dcookie"),
    inert(213, "epoll_create"),
    inert(214, "epoll_ctl_old"),
    inert(215, "epoll_wait_old"),
    inert(216, "remap_file_pages"),
    inert(217, "getdents64"),
    inert(218, "set_tid_address"),
    inert(219, "restart_syscall"),
    inert(220, "semtimedop"),
    inert(221, "fadvise64"),
    inert(222, "timer_create"),
    inert(223, "timer_settime"),
    inert(224, "timer_gettime"),
    inert(225, "timer_getoverrun"),
    inert(226, "timer_delete"),
    inert(227, "clock_settime"),
    inert(228, "clock_gettime"),
    inert(229, "clock_getres"),
    inert(230, "clock_nanosleep"),
    decoded(231, "exit_group", enter_exit_group, NO_FDS),
    inert(232, "epoll_wait"),
    inert(233, "epoll_ctl"),
    inert(234, "tgkill"),
    inert(235, "utimes"),
    inert(236, "vserver"),
    inert(237, "mbind"),
    inert(238, "set_mempolicy"),
    inert(239, "get_mempolicy"),
    inert(240, "mq_open"),
    inert(241, "mq_unlink"),
    inert(242, "mq_timedsend"),
    inert(243, "mq_timedreceive"),
    inert(244, "mq_notify"),
    inert(245, "mq_getsetattr"),
    fail_closed(246, "kexec_load", KERNEL_CODE),
    inert(247, "waitid"),
    inert(248, "add_key"),
    inert(249, "request_key"),
    inert(250, "keyctl"),
    inert(251, "ioprio_set"),
    inert(252, "ioprio_get"),
    inert(253, "inotify_init"),
    inert(254, "inotify_add_watch"),
    inert(255, "inotify_rm_watch"),
    inert(256, "migrate_pages"),
    decoded(257, "openat", enter_openat, at_dirs(0).returning()),
    inert(258, "mkdirat"),
    inert(259, "mknodat"),
    inert(260, "fchownat"),
    inert(261, "futimesat"),
    inert(262, "newfstatat"),
    decoded(263, "unlinkat", enter_unlinkat, at_dirs(0)),
    decoded(264, "renameat", enter_renameat, at_dirs(0, 2)),
    decoded(265, "linkat", enter_linkat, at_dirs(0, 2)),
    decoded(266, "symlinkat", enter_symlinkat, at_dirs(1)),
    inert(267, "readlinkat"),
    inert(268, "fchmodat"),
    inert(269, "faccessat"),
    inert(270, "pselect6"),
    inert(271, "ppoll"),
    decoded(272, "unshare", enter_unshare, special(FdRule::Unshare)),
    inert(273, "set_robust_list"),
    inert(274, "get_robust_list"),
    decoded(275, "splice", enter_splice, uses(0, 2).mirrored()),
    decoded(276, "tee", enter_tee, uses(0, 1).mirrored()),
    inert(277, "sync_file_range"),
    inert(278, "vmsplice"),
    inert(279, "move_pages"),
    inert(280, "utimensat"),
    inert(281, "epoll_pwait"),
    inert(282, "signalfd"),
    inert(283, "timerfd_create"),
    inert(284, "eventfd"),
    inert(285, "fallocate"),
    inert(286, "timerfd_settime"),
    inert(287, "timerfd_gettime"),
    inert(288, "accept4"),
    inert(289, "signalfd4"),
    inert(290, "eventfd2"),
    inert(291, "epoll_create1"),
    decoded(292, "dup3", enter_dup3, uses(0).mirrored().changing(1)),
    decoded(293, "pipe2", enter_pipe, NO_FDS),
    inert(294, "inotify_init1"),
    decoded(295, "preadv", enter_fd_read, uses(0).mirrored()),
    decoded(296, "pwritev", enter_fd_write, uses(0).mirrored()),
    inert(297, "rt_tgsigqueueinfo"),
    decoded(298, "perf_event_open", enter_perf_event_open, NO_FDS),
    decoded(299, "recvmmsg", enter_recvmmsg, uses(0)),
    fail_closed(300, "fanotify_init", KERNEL_CODE),
    inert(301, "fanotify_mark"),
    inert(302, "prlimit64"),
    inert(303, "name_to_handle_at"),
    decoded(304, "open_by_handle_at", enter_open_by_handle_at, at_dirs(0).returning()),
    inert(305, "clock_adjtime"),
    inert(306, "syncfs"),
    decoded(307, "sendmmsg", enter_sendmmsg, uses(0)),
    decoded(308, "setns", enter_setns, uses(0)),
    inert(309, "getcpu"),
    fail_closed(310, "process_vm_readv", PROCESS_CONTROL),
    fail_closed(311, "process_vm_writev", PROCESS_CONTROL),
    inert(312, "kcmp"),
    fail_closed(313, "finit_module", KERNEL_CODE),
    inert(314, "sched_setattr"),
    inert(315, "sched_getattr"),
    decoded(316, "renameat2", enter_renameat, at_dirs(0, 2)),
    decoded(317, "seccomp", enter_seccomp, NO_FDS),
    inert(318, "getrandom"),
    inert(319, "memfd_create"),
    fail_closed(320, "kexec_file_load", KERNEL_CODE),
    fail_closed(321, "bpf", KERNEL_CODE),
    decoded(322, "execveat", enter_execveat, at_dirs(0).special(FdRule::Exec)),
    fail_closed(323, "userfaultfd", USERFAULTFD),
    inert(324, "membarrier"),
    inert(325, "mlock2"),
    decoded(326, "copy_file_range", enter_copy_file_range, uses(0, 2).mirrored()),
    decoded(327, "preadv2", enter_fd_read, uses(0).mirrored()),
    decoded(328, "pwritev2", enter_fd_write, uses(0).mirrored()),
    inert(329, "pkey_mprotect"),
    inert(330, "pkey_alloc"),
    inert(331, "pkey_free"),
    inert(332, "statx"),
    inert(333, "io_pgetevents"),
    inert(334, "rseq"),
    inert(424, "pidfd_send_signal"),
    decoded(425, "io_uring_setup", enter_io_uring_setup, NO_FDS),
    fail_closed(426, "io_uring_enter", IO_URING),
    fail_closed(427, "io_uring_register", IO_URING),
    fail_closed(428, "open_tree", VIEW_CHANGE),
    decoded(429, "move_mount", enter_move_mount, at_dirs(0, 2)),
    inert(430, "fsopen"),
    inert(431, "fsconfig"),
    fail_closed(432, "fsmount", VIEW_CHANGE),
    fail_closed(433, "fspick", VIEW_CHANGE),
    inert(434, "pidfd_open"),
    decoded(435, "clone3", enter_clone3, special(FdRule::Clone3)),
    decoded(436, "close_range", enter_close_range, special(FdRule::CloseRange)),
    decoded(437, "openat2", enter_openat2, at_dirs(0).returning()),
    decoded(438, "pidfd_getfd", enter_pidfd_getfd, uses(0).returning()),
    inert(439, "faccessat2"),
    inert(440, "process_madvise"),
    inert(441, "epoll_pwait2"),
    fail_closed(442, "mount_setattr", VIEW_CHANGE),
    fail_closed(443, "quotactl_fd", KERNEL_FILE_ACCESS),
    inert(444, "landlock_create_ruleset"),
    inert(445, "landlock_add_rule"),
    inert(446, "landlock_restrict_self"),
    inert(447, "memfd_secret"),
    inert(448, "process_mrelease"),
    inert(449, "futex_waitv"),
    inert(450, "set_mempolicy_home_node"),
};
static_assert(std::ranges::is_sorted(SYSCALL_RULES, {}, &SyscallRule::number));
static_assert(std::ranges::adjacent_find(SYSCALL_RULES, {}, &SyscallRule::number) ==
                  std::end(SYSCALL_RULES),
              "each number has one rule");

/// Every number below this has a slot in RULE_INDEX; a larger one is unmodelled.
inline constexpr std::size_t RULE_INDEX_SIZE = 512;

/// Per number: 0 when not listed, otherwise the rule's position in SYSCALL_RULES plus one.
inline constexpr auto RULE_INDEX = [] {
  std::array<std::uint16_t, RULE_INDEX_SIZE> index{};
  for (std::size_t i = 0; i < std::size(SYSCALL_RULES); ++i)
    index[SYSCALL_RULES[i].number] = static_cast<std::uint16_t>(i + 1);
  return index;
}();
static_assert(std::end(SYSCALL_RULES)[-1].number < RULE_INDEX_SIZE);

/// The rule for `number`, or nullptr for a number the table does not know: one load, since
/// every system call of every traced thread passes here.
constexpr const SyscallRule* find_rule(std::uint64_t number) {
  if (number >= RULE_INDEX_SIZE) return nullptr;
  const std::uint16_t at = RULE_INDEX[number];
  return at == 0 ? nullptr : &SYSCALL_RULES[at - 1];
}

/// How many rows are of class `kind`.
constexpr std::size_t count_of(SyscallClass kind) {
  return static_cast<std::size_t>(std::ranges::count(SYSCALL_RULES, kind, &SyscallRule::kind));
}

/// The numbers of the inert calls, ascending: what may run without a stop (a seccomp prefilter
/// allows exactly these).
inline constexpr auto INERT_NUMBERS = [] {
  std::array<std::uint16_t, count_of(SyscallClass::Inert)> numbers{};
  std::size_t at = 0;
  for (const SyscallRule& rule : SYSCALL_RULES)
    if (rule.kind == SyscallClass::Inert) numbers[at++] = static_cast<std::uint16_t>(rule.number);
  return numbers;
}();

}  // namespace vantorquill::observe::linux_ptrace
