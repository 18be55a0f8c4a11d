#pragma once
// Overlap analysis of the descriptor calls of threads that share a descriptor table. The session
// feeds it every system-call entry and exit stop in the order it collected them; it raises
// "shared_fd_table_race" for every pair of calls whose order in the kernel the record cannot know
// and whose order matters to the descriptor mirror.
//
// Why calls whose windows do not overlap cannot race: a call is in flight from its entry stop to
// its exit stop. The tracer handles one stop at a time and resumes a thread from its entry stop
// only after it has handled every stop collected before, so a call that left its exit stop before
// another call's entry stop was collected had finished in the kernel before the other call began to
// run; the mirror applies the two in that same order. Only calls whose windows overlap can have run
// in either order, and only those that name a common descriptor, at least one of them changing it,
// can leave the mirror (or an attribution read from it) different from the kernel's table.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "observe/linux_ptrace/fd_tables.h"
#include "observe/linux_ptrace/session_state.h"
#include "observe/linux_ptrace/tracee_port.h"
#include "observe/linux_ptrace/tracee_readers.h"

namespace vantorquill::observe::linux_ptrace {

/// Inclusive range of descriptor numbers compared as the kernel's unsigned int.
struct FdRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

/// The working directory takes part as the pseudo descriptor AT_FDCWD: relative paths and dirfd
/// AT_FDCWD use it, chdir and fchdir change it. Threads share it along with the table.
inline constexpr std::uint32_t WORKING_DIRECTORY_FD = static_cast<std::uint32_t>(AT_FDCWD_VALUE);
/// Every real descriptor (the working directory stays outside).
inline constexpr FdRange ALL_DESCRIPTORS{0, 0x7fffffff};

/// What one call names: the descriptors it uses, the ones it changes, and whether the descriptor it
/// returns on success is one it creates or replaces.
struct FdFootprint {
  std::uint8_t use_count = 0;
  FdRange uses[2]{};
  std::optional<FdRange> changes;
  bool result_changes = false;
  bool closes = false;  // close(2): `changes` is the one descriptor it releases

  /// Nothing named: the call takes no part in the analysis.
  bool empty() const { return use_count == 0 && !changes && !result_changes; }
};

/// The footprint of system call `nr` with `args` at its entry (x86_64 numbers). `clone_flags` are
/// the flags the decoder read for clone3 (nullopt when unreadable). A call that names no descriptor
/// has an empty footprint.
[[nodiscard]] FdFootprint fd_footprint(std::uint64_t nr, const std::array<std::uint64_t, 6>& args,
                                       std::optional<std::uint64_t> clone_flags);

/// The analysis of one session. Every stop of a call goes through enter and exit (or thread_gone
/// when the thread ends inside the call); a race becomes a warning in the collector with the tid of
/// the call that entered later. Calls of one thread never race with each other.
class FdRaceAnalysis {
 public:
  /// At the entry stop of `tid` on table `table`: checks the call against every call of another
  /// thread on that table that is in flight now.
  void enter(Tid tid, TableId table, std::uint64_t nr, const std::array<std::uint64_t, 6>& args,
             std::optional<std::uint64_t> clone_flags, Collector& collector);
  /// At the exit stop of `tid` with return value `ret`. A descriptor the call returned is checked
  /// against every call of another thread its window overlapped, except a close of that number: the
  /// kernel hands out free numbers only, so such a close had released it first. Returns true when
  /// this call is such a close whose number went to another thread before this exit stop: the
  /// mirror already holds the new descriptor and must not drop it.
  [[nodiscard]] bool exit(Tid tid, std::int64_t ret, Collector& collector);
  /// `tid` ended (or was retired by an exec) without the exit stop of its call. A call that was to
  /// return a descriptor may have created any descriptor, so it is checked as one that changed them
  /// all; what it used was never recorded and takes no further part.
  void thread_gone(Tid tid, Collector& collector);
  /// A non-leader exec: the call in flight under `former` goes on under `tid`.
  void rename_thread(Tid former, Tid tid);

  /// Calls in flight now, over all tables (for tests).
  [[nodiscard]] std::size_t calls_in_flight() const;

 private:
  struct Call {
    Tid tid;
    std::string_view name;
    FdFootprint footprint;
    std::uint64_t entered;
    std::uint64_t exited = 0;
  };
  struct TableCalls {
    std::vector<Call> in_flight;
    // Finished calls kept while a call of another thread that will learn its returned descriptor at
    // its exit was in flight when they finished.
    std::vector<Call> finished;
  };

  struct ThreadSlot {
    TableId table;  // of the thread's last call
    bool in_call;
  };

  void finish(Tid tid, ThreadSlot& slot, std::optional<std::int64_t> ret, Collector& collector);
  // Forgets the calls of `table` when none is in flight or kept.
  void drop_if_idle(TableId table);
  // Raises the race of `a` and `b` when they are of different threads and name a common descriptor
  // that at least one of them changes.
  void check(const Call& a, const Call& b, Collector& collector);

  std::unordered_map<TableId, TableCalls> tables_;
  std::unordered_map<Tid, ThreadSlot> threads_;  // every thread seen, until it is gone
  std::unordered_set<Tid> overtaken_closes_;     // closes whose number was handed out
  std::uint64_t clock_ = 0;                      // counts the stops the analysis saw
};

}  // namespace vantorquill::observe::linux_ptrace
