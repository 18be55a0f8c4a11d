#pragma once
// Turns system-call stops into raw events and keeps the descriptor mirrors current. Decoding
// never fails the session: what cannot be read becomes a warning and the call is skipped.
#include <array>
#include <cstdint>

#include "observe/linux_ptrace/fd_tables.h"
#include "observe/linux_ptrace/session_state.h"
#include "observe/linux_ptrace/tracee_port.h"

namespace vantorquill::observe::linux_ptrace {

/// At a system-call entry stop of `tid`: pairing check, then the call's entry rule.
void handle_syscall_entry(TraceeView& tracee, Tid tid, std::uint64_t nr,
                          const std::array<std::uint64_t, 6>& args, TraceeMap& tracees,
                          FdTables& tables, Collector& collector);

/// At a system-call exit stop of `tid` with return value `ret`: the pending call's exit rule.
void handle_syscall_exit(TraceeView& tracee, Tid tid, std::int64_t ret, TraceeMap& tracees,
                         FdTables& tables, Collector& collector);

}  // namespace vantorquill::observe::linux_ptrace
