#include "observe/linux_ptrace/prefilter.h"

#include <cassert>
#include <utility>

#include "observe/linux_ptrace/syscall_table.h"

namespace vantorquill::observe::linux_ptrace {
namespace {

// Classic BPF opcodes (linux/bpf_common.h), checked against the kernel's in linux_tracer.cc.
constexpr std::uint16_t LOAD_WORD = 0x20;  // BPF_LD | BPF_W | BPF_ABS
constexpr std::uint16_t JUMP = 0x05;       // BPF_JMP | BPF_JA
constexpr std::uint16_t JUMP_EQ = 0x15;    // BPF_JMP | BPF_JEQ | BPF_K
constexpr std::uint16_t JUMP_GT = 0x25;    // BPF_JMP | BPF_JGT | BPF_K
constexpr std::uint16_t JUMP_GE = 0x35;    // BPF_JMP | BPF_JGE | BPF_K
constexpr std::uint16_t RETURN = 0x06;     // BPF_RET | BPF_K

constexpr std::uint64_t PRCTL_NR = 157;
constexpr std::uint64_t SECCOMP_NR = 317;
constexpr std::uint64_t PR_SET_SECCOMP_OPTION = 22;
constexpr std::uint64_t SECCOMP_SET_MODE_FILTER_OP = 1;  // 0 is SECCOMP_SET_MODE_STRICT

// struct seccomp_data: int nr at 0, __u32 arch at 4.
constexpr std::uint32_t DATA_NR = 0;
constexpr std::uint32_t DATA_ARCH = 4;

using Range = std::pair<std::uint32_t, std::uint32_t>;  // first and last allowed number

/// Emits the decision for a number known to lie between ranges[first - 1] and ranges[last]:
/// allowed inside ranges[mid], else the half on its side. Each step is a conditional skip and
/// a long jump, so no conditional offset outgrows its 8 bits however large the program.
void emit_tree(std::vector<BpfInstruction>& out, const std::vector<Range>& ranges,
               std::size_t first, std::size_t last) {
  if (first == last) {
    out.push_back({RETURN, 0, 0, FILTER_TRACE});
    return;
  }
  const std::size_t mid = first + (last - first) / 2;
  out.push_back({JUMP_GE, 1, 0, ranges[mid].first});
  const std::size_t below = out.size();
  out.push_back({JUMP, 0, 0, 0});  // to the lower half, patched once the upper is emitted
  out.push_back({JUMP_GT, 1, 0, ranges[mid].second});
  out.push_back({RETURN, 0, 0, FILTER_ALLOW});
  emit_tree(out, ranges, mid + 1, last);
  out[below].k = static_cast<std::uint32_t>(out.size() - below - 1);
  emit_tree(out, ranges, first, mid);
}

}  // namespace

std::vector<BpfInstruction> prefilter_program(std::span<const std::uint32_t> allowed) {
  std::vector<Range> ranges;
  for (const std::uint32_t nr : allowed) {
    assert(nr < X32_SYSCALL_BIT && (ranges.empty() || nr > ranges.back().second));
    if (!ranges.empty() && ranges.back().second + 1 == nr)
      ranges.back().second = nr;
    else
      ranges.emplace_back(nr, nr);
  }
  std::vector<BpfInstruction> program = {
      {LOAD_WORD, 0, 0, DATA_ARCH},
      {JUMP_EQ, 1, 0, ARCH_X86_64},
      {RETURN, 0, 0, FILTER_TRACE},
      {LOAD_WORD, 0, 0, DATA_NR},
      // An x32 number, or one no table can know, is the tracer's to judge.
      {JUMP_GE, 0, 1, static_cast<std::uint32_t>(X32_SYSCALL_BIT)},
      {RETURN, 0, 0, FILTER_TRACE},
  };
  emit_tree(program, ranges, 0, ranges.size());
  return program;
}

std::span<const std::uint32_t> prefilter_allowed_calls() {
  static const std::vector<std::uint32_t> allowed = [] {
    std::vector<std::uint32_t> numbers;
    for (const std::uint16_t nr : INERT_NUMBERS)
      if (nr != PRCTL_NR && nr != SECCOMP_NR) numbers.push_back(nr);
    return numbers;
  }();
  return allowed;
}

bool installs_own_filter(std::uint64_t nr, const std::array<std::uint64_t, 6>& args) {
  // The kernel reads both first arguments as 32-bit integers.
  const auto first = static_cast<std::uint32_t>(args[0]);
  if (nr == SECCOMP_NR) return first <= SECCOMP_SET_MODE_FILTER_OP;
  return nr == PRCTL_NR && first == PR_SET_SECCOMP_OPTION;
}

}  // namespace vantorquill::observe::linux_ptrace
