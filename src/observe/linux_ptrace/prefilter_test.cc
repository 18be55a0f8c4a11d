#include "observe/linux_ptrace/prefilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "observe/linux_ptrace/syscall_table.h"

namespace vantorquill::observe::linux_ptrace {
namespace {

constexpr std::uint32_t ARCH_I386 = 0x40000003;
constexpr std::size_t KERNEL_PROGRAM_LIMIT = 4096;  // BPF_MAXINSNS

/// What the kernel's interpreter answers for a call of `arch` and `nr`, for the instructions
/// the generator emits; anything else, or running off the end, answers 0 and fails the test.
std::uint32_t run(const std::vector<BpfInstruction>& program, std::uint32_t arch,
                  std::uint32_t nr) {
  std::uint32_t a = 0;
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const BpfInstruction& at = program[pc];
    switch (at.code) {
      case 0x20:
        if (at.k != 0 && at.k != 4) return 0;
        a = at.k == 0 ? nr : arch;
        break;
      case 0x05:
        pc += at.k;
        break;
      case 0x15:
        pc += a == at.k ? at.jt : at.jf;
        break;
      case 0x25:
        pc += a > at.k ? at.jt : at.jf;
        break;
      case 0x35:
        pc += a >= at.k ? at.jt : at.jf;
        break;
      case 0x06:
        return at.k;
      default:
        return 0;
    }
  }
  return 0;
}

TEST(PrefilterProgram, AllowsExactlyTheListedX86_64Numbers) {
  std::vector<std::uint32_t> every_other;
  for (std::uint32_t nr = 0; nr < 1024; nr += 2) every_other.push_back(nr);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> allowed;
  };
  const Case cases[] = {
      {"nothing allowed", {}},
      {"one number", {0}},
      {"ranges and gaps", {0, 1, 2, 5, 7, 8, 9, 10, 11, 300, 301, 511}},
      {"every other number, the longest program", every_other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = prefilter_program(c.allowed);
    EXPECT_LE(program.size(), KERNEL_PROGRAM_LIMIT);
    const std::set<std::uint32_t> allowed(c.allowed.begin(), c.allowed.end());
    for (std::uint32_t nr = 0; nr < 1100; ++nr) {
      const std::uint32_t want = allowed.contains(nr) ? FILTER_ALLOW : FILTER_TRACE;
      ASSERT_EQ(run(program, ARCH_X86_64, nr), want) << "nr " << nr;
      // Another architecture and the x32 form of the same number are always traced.
      ASSERT_EQ(run(program, ARCH_I386, nr), FILTER_TRACE) << "i386 nr " << nr;
      ASSERT_EQ(run(program, ARCH_X86_64, nr | static_cast<std::uint32_t>(X32_SYSCALL_BIT)),
                FILTER_TRACE)
          << "x32 nr " << nr;
    }
    for (const std::uint32_t far : {0x3fffffffu, 0x80000000u, 0xffffffffu})
      EXPECT_EQ(run(program, ARCH_X86_64, far), FILTER_TRACE) << "nr " << far;
  }
}

TEST(PrefilterProgram, TracesEveryCallOfTheTableThatIsNotInertAndEveryUnknownNumber) {
  const auto program = prefilter_program(prefilter_allowed_calls());
  for (std::uint32_t nr = 0; nr < 1024; ++nr) {
    const SyscallRule* rule = find_rule(nr);
    // The session must see a thread install a filter of its own, inert as that is otherwise.
    const bool installs_filter =
        rule != nullptr && (rule->name == "prctl" || rule->name == "seccomp");
    const bool allowed = rule != nullptr && rule->kind == SyscallClass::Inert && !installs_filter;
    EXPECT_EQ(run(program, ARCH_X86_64, nr), allowed ? FILTER_ALLOW : FILTER_TRACE)
        << (rule != nullptr ? rule->name : "unknown number") << " " << nr;
  }
}

}  // namespace
}  // namespace vantorquill::observe::linux_ptrace
