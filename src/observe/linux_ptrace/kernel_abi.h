#pragma once
// The kernel's x86_64 ABI values the observer's logic reads: trace options and events, and the
// flags, commands and layouts of system-call arguments. Written once here without the system
// headers, so that decoding and bookkeeping build and test against scripted stops;
// linux_tracer.cc checks each against the system headers with static_assert. The names avoid
// libc's macro names.
#include <cstdint>

namespace vantorquill::observe::linux_ptrace {

// ptrace: TRACESYSGOOD | TRACEFORK | TRACEVFORK | TRACECLONE | TRACEEXEC | TRACEEXIT | EXITKILL.
inline constexpr std::uint64_t TRACE_OPTIONS = 0x10005f;
inline constexpr std::uint64_t TRACE_SECCOMP_OPTION = 0x80;  // PTRACE_O_TRACESECCOMP
inline constexpr int EVENT_FORK = 1;                         // PTRACE_EVENT_FORK
inline constexpr int EVENT_VFORK = 2;                        // PTRACE_EVENT_VFORK
inline constexpr int EVENT_CLONE = 3;                        // PTRACE_EVENT_CLONE
inline constexpr int EVENT_EXEC = 4;                         // PTRACE_EVENT_EXEC
inline constexpr int EVENT_EXIT = 6;                         // PTRACE_EVENT_EXIT
inline constexpr int EVENT_SECCOMP = 7;                      // PTRACE_EVENT_SECCOMP

// Paths and opens
inline constexpr std::int32_t AT_FDCWD_VALUE = -100;    // AT_FDCWD
inline constexpr std::uint64_t LINK_FOLLOW = 0x400;     // AT_SYMLINK_FOLLOW
inline constexpr std::uint64_t OPEN_CLOEXEC = 0x80000;  // O_CLOEXEC
inline constexpr std::uint64_t CREAT_FLAGS = 0x241;     // O_WRONLY | O_CREAT | O_TRUNC

// Descriptor commands
inline constexpr std::uint32_t FCNTL_DUPFD = 0;             // F_DUPFD
inline constexpr std::uint32_t FCNTL_SETFD = 2;             // F_SETFD
inline constexpr std::uint32_t FCNTL_DUPFD_CLOEXEC = 1030;  // F_DUPFD_CLOEXEC
inline constexpr std::uint32_t IOCTL_FIONCLEX = 0x5450;     // FIONCLEX
inline constexpr std::uint32_t IOCTL_FIOCLEX = 0x5451;      // FIOCLEX
inline constexpr std::uint32_t RANGE_UNSHARE = 2;           // CLOSE_RANGE_UNSHARE
inline constexpr std::uint32_t RANGE_CLOEXEC = 4;           // CLOSE_RANGE_CLOEXEC

// Sockets
inline constexpr std::uint16_t FAMILY_UNIX = 1;         // AF_UNIX
inline constexpr std::uint16_t FAMILY_INET = 2;         // AF_INET
inline constexpr std::uint16_t FAMILY_INET6 = 10;       // AF_INET6
inline constexpr std::uint16_t FAMILY_PACKET = 17;      // AF_PACKET
inline constexpr std::uint32_t SOCKET_TYPE_MASK = 0xf;  // SOCK_NONBLOCK, SOCK_CLOEXEC lie above
inline constexpr std::uint32_t TYPE_RAW = 3;            // SOCK_RAW
inline constexpr std::uint32_t TYPE_PACKET = 10;        // SOCK_PACKET
inline constexpr std::uint64_t MSG_CMSG_CLOEXEC_FLAG = 0x40000000;  // MSG_CMSG_CLOEXEC
inline constexpr std::int32_t SOL_SOCKET_LEVEL = 1;                 // SOL_SOCKET
inline constexpr std::int32_t SCM_RIGHTS_TYPE = 1;                  // SCM_RIGHTS

// Process creation and namespaces
inline constexpr std::uint64_t CLONE_VM_FLAG = 0x100;           // CLONE_VM
inline constexpr std::uint64_t CLONE_FILES_FLAG = 0x400;        // CLONE_FILES
inline constexpr std::uint64_t CLONE_VFORK_FLAG = 0x4000;       // CLONE_VFORK
inline constexpr std::uint64_t CLONE_THREAD_FLAG = 0x10000;     // CLONE_THREAD
inline constexpr std::uint64_t CLONE_NEWNS_FLAG = 0x20000;      // CLONE_NEWNS
inline constexpr std::uint64_t CLONE_UNTRACED_FLAG = 0x800000;  // CLONE_UNTRACED
inline constexpr std::uint64_t CHILD_SIGNAL = 17;               // SIGCHLD
/// What fork(2) and vfork(2) pass to the kernel as clone flags.
inline constexpr std::uint64_t FORK_FLAGS = CHILD_SIGNAL;
inline constexpr std::uint64_t VFORK_FLAGS = CLONE_VM_FLAG | CLONE_VFORK_FLAG | CHILD_SIGNAL;

// seccomp(2)
inline constexpr std::uint32_t SECCOMP_SET_FILTER_OP = 1;      // SECCOMP_SET_MODE_FILTER
inline constexpr std::uint64_t SECCOMP_NEW_LISTENER = 1 << 3;  // SECCOMP_FILTER_FLAG_NEW_LISTENER

}  // namespace vantorquill::observe::linux_ptrace
