#include "observe/linux_ptrace/syscall_table.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "observe/linux_ptrace/fd_race.h"

namespace vantorquill::observe::linux_ptrace {
namespace {

struct KernelCall {
  std::string_view name;
  long number;
};

// Every SYS_* macro of <sys/syscall.h>, generated at build time (kernel_syscalls.sh).
constexpr KernelCall KERNEL_CALLS[] = {
#include "kernel_syscalls.inc"
};

TEST(SyscallTable, CoversEveryNumberOfTheSystemHeadersUnderItsName) {
  for (const KernelCall& call : KERNEL_CALLS) {
    SCOPED_TRACE(std::string(call.name));
    const SyscallRule* rule = find_rule(static_cast<std::uint64_t>(call.number));
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->name, call.name);
  }
  // No row the headers do not know: every row is one of the calls above.
  EXPECT_EQ(std::size(SYSCALL_RULES), std::size(KERNEL_CALLS));
  for (std::uint64_t beyond : {std::uint64_t{335}, std::uint64_t{451}, std::uint64_t{511},
                               std::uint64_t{512}, std::uint64_t{1} << 40})
    EXPECT_EQ(find_rule(beyond), nullptr) << beyond;
}

TEST(SyscallTable, EveryDecodedCallThatTakesADescriptorHasRoles) {
  // The decoded calls that name no descriptor of the caller's table, whatever their arguments
  // (unshare names the table only with CLONE_FILES). A pipe's numbers enter the mirror in no
  // version, so only a close in flight that it overtakes takes part, and that one on its own.
  const std::set<std::string_view> no_descriptor = {
      "chroot", "exit_group", "io_uring_setup", "mount",  "perf_event_open", "pipe",
      "pipe2",  "pivot_root", "seccomp",        "socket", "umount2",         "unshare"};
  // A descriptor in every argument, flags without CLONE_FILES; for fcntl a command the mirror
  // follows (F_SETFD: 2), since the others name nothing.
  const std::array<std::uint64_t, 6> fives{5, 5, 5, 5, 5, 5};
  const std::array<std::uint64_t, 6> set_flag{5, 2, 5, 5, 5, 5};
  for (const SyscallRule& rule : SYSCALL_RULES) {
    if (rule.kind != SyscallClass::Decoded) continue;
    SCOPED_TRACE(std::string(rule.name));
    const bool named =
        !fd_footprint(rule.number, rule.name == "fcntl" ? set_flag : fives, std::nullopt).empty();
    EXPECT_EQ(named, !no_descriptor.contains(rule.name));
  }
}

TEST(SyscallTable, OnlyDecodedRowsCarryHandlersRolesOrWarnings) {
  for (const SyscallRule& rule : SYSCALL_RULES) {
    SCOPED_TRACE(std::string(rule.name));
    if (rule.kind != SyscallClass::Decoded) {
      EXPECT_EQ(rule.on_entry, nullptr);
      EXPECT_TRUE(rule.roles.names_nothing());
    }
    EXPECT_EQ(rule.warning == nullptr, rule.kind != SyscallClass::FailClosed);
  }
  // Decoded without a handler: only the race analysis reads these.
  for (long number : {SYS_chdir, SYS_fchdir}) {
    const SyscallRule* rule = find_rule(static_cast<std::uint64_t>(number));
    EXPECT_EQ(rule->kind, SyscallClass::Decoded);
    EXPECT_EQ(rule->on_entry, nullptr);
  }
}

TEST(SyscallTable, InertNumbersAreTheInertRowsInOrder) {
  static_assert(std::ranges::is_sorted(INERT_NUMBERS));
  std::vector<std::uint64_t> expected;
  for (const SyscallRule& rule : SYSCALL_RULES)
    if (rule.kind == SyscallClass::Inert) expected.push_back(rule.number);
  EXPECT_TRUE(std::ranges::equal(INERT_NUMBERS, expected));
  for (long number : {SYS_getpid, SYS_futex, SYS_mmap, SYS_nanosleep})
    EXPECT_TRUE(std::ranges::binary_search(INERT_NUMBERS, static_cast<std::uint16_t>(number)));
  for (long number : {SYS_read, SYS_openat, SYS_execve, SYS_chdir})
    EXPECT_FALSE(std::ranges::binary_search(INERT_NUMBERS, static_cast<std::uint16_t>(number)));
}

}  // namespace
}  // namespace vantorquill::observe::linux_ptrace
