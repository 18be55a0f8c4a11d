#pragma once
// Turns system-call stops into raw events and keeps the descriptor mirrors current. Decoding
// never fails the session: what cannot be read becomes a warning and the call is skipped.
#include <array>
#include <cstdint>

#include "observe/linux_ptrace/fd_tables.h"
#include "observe/linux_ptrace/session_state.h"
#include "observe/linux_ptrace/tracee_port.h"
#include "support/function_ref.h"

namespace vantorquill::observe::linux_ptrace {

/// At a system-call entry stop of `tid`, whose state the caller has looked up (`state`, nullptr
/// when untracked): a pending call still set raises "syscall_pairing_lost" and is dropped; then
/// the call's entry rule (syscall_table.h). Path-based calls and connects are recorded here as
/// attempts; unselected calls cost a table lookup and allocate nothing.
void handle_syscall_entry(TraceeView& tracee, Tid tid, TraceeState* state, std::uint64_t nr,
                          const std::array<std::uint64_t, 6>& args, TraceeMap& tracees,
                          Collector& collector, const RunPaths& paths);

/// At a system-call exit stop of `tid` (state as above) with return value `ret`: the pending
/// call's exit rule on the thread's table. Reads and writes of at least one byte on a mirrored
/// descriptor are recorded; table changes apply only on success. A dup from an unknown
/// descriptor forgets the target's entry; close_range honours CLOSE_RANGE_UNSHARE (the caller
/// gets a private copy) and CLOSE_RANGE_CLOEXEC (entries are marked instead of removed).
void handle_syscall_exit(TraceeView& tracee, Tid tid, TraceeState* state, std::int64_t ret,
                         TraceeMap& tracees, FdTables& tables, Collector& collector);

/// What the exit of a pending call may depend on besides its result.
struct ExitContext {
  /// No other traced thread uses the caller's descriptor table, so its mirror changes only
  /// through the caller's own calls.
  bool private_table = false;
  /// The caller is the only traced thread of its process.
  bool single_thread = false;
};

/// After the entry of a call (`state.pending` set), before the call runs: settles the pending
/// call when its exit stop could change nothing in the record or the mirrors whatever it
/// returns, or when what it would change can be read now, and returns whether it did (the
/// tracer then need not stop at the exit). Settled: a read, write, transfer, close or
/// close-on-exec change whose descriptors the mirror does not hold, on a private table; a
/// close of a mirrored descriptor on a private table, decided by whether the thread's
/// /proc/TID/fd link exists now (only EBADF leaves the mirror as it was); an exec of a
/// single-threaded process, whose path waits for the exec event and is dropped at the
/// thread's next call should the exec fail.
/// `context` is asked only for the calls whose settling depends on it, at most once: it walks
/// every tracee.
bool settle_at_entry(TraceeView& tracee, Tid tid, TraceeState& state, FdTables& tables,
                     support::FunctionRef<ExitContext()> context);
/// After `tid` executed a program, with DNS recording: the resolver sockets of its table
/// `before` that are still open (not close-on-exec) are watched in its table `after`, which is
/// `before` itself or, when other processes shared it, the new private one.
void watch_resolvers_after_exec(TraceeView& tracee, Tid tid, TableId before, TableId after,
                                Collector& collector);

}  // namespace vantorquill::observe::linux_ptrace
