#pragma once
// The x86_64 system calls the decoder selects, and the entry handler of each. The exit side is
// keyed by the pending call the entry left (session_state.h), not by number.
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
};

using EntryHandler = void (*)(EntryContext&, const SyscallArgs&);

// Entry handlers, defined in decoder.cc; the argument layout of each is the kernel's.
// read, pread64, readv, preadv, preadv2
void enter_fd_read(EntryContext& ctx, const SyscallArgs& args);
// write, pwrite64, writev, pwritev, pwritev2
void enter_fd_write(EntryContext& ctx, const SyscallArgs& args);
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

struct SyscallRule {
  std::uint64_t number;  // x86_64 system-call number
  std::string_view name;
  EntryHandler on_entry;
};

/// The decoded system calls, sorted by number; a number not listed passes untouched.
inline constexpr SyscallRule SYSCALL_RULES[] = {
    {0, "read", enter_fd_read},
    {1, "write", enter_fd_write},
    {2, "open", enter_open},
    {3, "close", enter_close},
    {16, "ioctl", enter_ioctl},
    {17, "pread64", enter_fd_read},
    {18, "pwrite64", enter_fd_write},
    {19, "readv", enter_fd_read},
    {20, "writev", enter_fd_write},
    {32, "dup", enter_dup},
    {33, "dup2", enter_dup2},
    {40, "sendfile", enter_sendfile},
    {42, "connect", enter_connect},
    {44, "sendto", enter_sendto},
    {46, "sendmsg", enter_sendmsg},
    {47, "recvmsg", enter_recvmsg},
    {56, "clone", enter_clone},
    {57, "fork", enter_fork},
    {58, "vfork", enter_vfork},
    {59, "execve", enter_execve},
    {72, "fcntl", enter_fcntl},
    {82, "rename", enter_rename},
    {85, "creat", enter_creat},
    {87, "unlink", enter_unlink},
    {155, "pivot_root", enter_pivot_root},
    {161, "chroot", enter_chroot},
    {165, "mount", enter_mount},
    {166, "umount2", enter_umount2},
    {231, "exit_group", enter_exit_group},
    {257, "openat", enter_openat},
    {263, "unlinkat", enter_unlinkat},
    {264, "renameat", enter_renameat},
    {272, "unshare", enter_unshare},
    {275, "splice", enter_splice},
    {276, "tee", enter_tee},
    {292, "dup3", enter_dup3},
    {295, "preadv", enter_fd_read},
    {296, "pwritev", enter_fd_write},
    {299, "recvmmsg", enter_recvmmsg},
    {304, "open_by_handle_at", enter_open_by_handle_at},
    {307, "sendmmsg", enter_sendmmsg},
    {308, "setns", enter_setns},
    {316, "renameat2", enter_renameat},
    {322, "execveat", enter_execveat},
    {326, "copy_file_range", enter_copy_file_range},
    {327, "preadv2", enter_fd_read},
    {328, "pwritev2", enter_fd_write},
    {425, "io_uring_setup", enter_io_uring_setup},
    {429, "move_mount", enter_move_mount},
    {435, "clone3", enter_clone3},
    {436, "close_range", enter_close_range},
    {437, "openat2", enter_openat2},
    {438, "pidfd_getfd", enter_pidfd_getfd},
};
static_assert(std::ranges::is_sorted(SYSCALL_RULES, {}, &SyscallRule::number));
static_assert(std::ranges::adjacent_find(SYSCALL_RULES, {}, &SyscallRule::number) ==
                  std::end(SYSCALL_RULES),
              "each number has one rule");

/// Every number below this has a slot in RULE_INDEX; a larger one is never selected.
inline constexpr std::size_t RULE_INDEX_SIZE = 512;

/// Per number: 0 when not selected, otherwise the rule's position in SYSCALL_RULES plus one.
inline constexpr auto RULE_INDEX = [] {
  std::array<std::uint8_t, RULE_INDEX_SIZE> index{};
  for (std::size_t i = 0; i < std::size(SYSCALL_RULES); ++i)
    index[SYSCALL_RULES[i].number] = static_cast<std::uint8_t>(i + 1);
  return index;
}();
static_assert(std::size(SYSCALL_RULES) < 255 &&
              std::end(SYSCALL_RULES)[-1].number < RULE_INDEX_SIZE);

/// The rule for `number`, or nullptr for a call the decoder does not select: one load, since
/// every system call of every traced thread passes here.
inline const SyscallRule* find_rule(std::uint64_t number) {
  if (number >= RULE_INDEX_SIZE) return nullptr;
  const std::uint8_t at = RULE_INDEX[number];
  return at == 0 ? nullptr : &SYSCALL_RULES[at - 1];
}

}  // namespace vantorquill::observe::linux_ptrace
