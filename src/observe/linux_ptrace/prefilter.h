#pragma once
// The seccomp prefilter: a classic BPF program, installed in the traced child before the
// target's first exec, that lets the calls the record does not need run without a stop and
// hands every other call to the tracer as a seccomp stop. Pure: building and evaluating the
// program touch no OS.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "observe/linux_ptrace/tracee_port.h"

namespace vantorquill::observe::linux_ptrace {

/// SECCOMP_RET_ALLOW and SECCOMP_RET_TRACE, the two answers the program gives.
inline constexpr std::uint32_t FILTER_ALLOW = 0x7fff0000;
inline constexpr std::uint32_t FILTER_TRACE = 0x7ff00000;

/// The program that allows exactly the x86_64 calls in `allowed` (sorted, without repeats,
/// each below X32_SYSCALL_BIT) and answers FILTER_TRACE to everything else: another audit
/// architecture, an x32 number, any number not listed. It reads only the architecture and the
/// number, so the kernel can cache its answer per number and run it only for traced calls; a
/// traced call walks a balanced tree of the allowed ranges.
[[nodiscard]] std::vector<BpfInstruction> prefilter_program(std::span<const std::uint32_t> allowed);

/// The x86_64 calls the prefilter lets run without a stop, sorted: the system-call table's
/// inert calls (syscall_table.h), less the two by which a thread installs a seccomp filter of
/// its own, which the session must see.
[[nodiscard]] std::span<const std::uint32_t> prefilter_allowed_calls();

/// Whether x86_64 call `nr` with `args` installs a seccomp filter (or strict mode) in the
/// calling thread: seccomp(SECCOMP_SET_MODE_STRICT or _FILTER) and prctl(PR_SET_SECCOMP).
[[nodiscard]] bool installs_own_filter(std::uint64_t nr, const std::array<std::uint64_t, 6>& args);

}  // namespace vantorquill::observe::linux_ptrace
