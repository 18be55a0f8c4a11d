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
//
// A call that copies the table (fork, vfork, clone without CLONE_FILES, exec) changes nothing in
// it. When it overlaps a sibling's change, only the copy is in doubt: the descriptors the change
// names are *uncertain* in the copy, and the race is raised when the copy's owner uses one in a way
// that reaches the record (reads, writes, duplicates or passes it, or keeps it across an exec
// because some version of it is not close-on-exec). Closing or replacing one settles it; an exec
// drops the ones every version of which is closed or close-on-exec. The copy is taken before the
// kernel reports the creation (or exec) event, so a change that enters after that event follows it.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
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
  bool closes = false;          // close(2): `changes` is the one descriptor it releases
  bool replaces = false;        // dup2, dup3: `changes` becomes a copy of uses[0]
  bool marks_cloexec = false;   // close_range with CLOSE_RANGE_CLOEXEC: `changes` stay open
  bool frees = false;           // close, close_range: `changes` are released, nothing takes them
  bool through_mirror = false;  // the uses reach the record only through the mirror's entries
  bool copies = false;          // fork, vfork, clone without CLONE_FILES, exec: takes a copy
  bool unshares = false;        // unshare, close_range with CLOSE_RANGE_UNSHARE: `changes` is all
  /// fcntl(F_SETFD): the close-on-exec flag of this descriptor becomes `new_cloexec`.
  std::optional<FdRange> flag_changes;
  bool new_cloexec = false;

  /// Nothing named: the call takes no part in the analysis.
  bool empty() const {
    return use_count == 0 && !changes && !result_changes && !copies && !flag_changes;
  }
};

/// What the decoder read at a call's entry that its registers do not show.
struct DecodedCall {
  std::optional<std::uint64_t> clone_flags;  // clone3's flags from clone_args; nullopt: unreadable
  /// Close-on-exec flag of the descriptor an open or dup returns; nullopt: unknown.
  std::optional<bool> result_cloexec;
};

/// The footprint of system call `nr` with `args` at its entry (x86_64 numbers). `clone_flags` are
/// the flags the decoder read for clone3 (nullopt when unreadable). A call that names no descriptor
/// has an empty footprint.
[[nodiscard]] FdFootprint fd_footprint(std::uint64_t nr, const std::array<std::uint64_t, 6>& args,
                                       std::optional<std::uint64_t> clone_flags);

/// The analysis of one session. Every stop of a call goes through enter and exit (or thread_gone
/// when the thread ends inside the call); a race becomes one warning per pair of calls in the
/// collector, with the tid of the call that entered later (or of the use of an uncertain copy).
/// Calls of one thread never race with each other.
class FdRaceAnalysis {
 public:
  /// `mirror` is the session's descriptor mirror, read for the close-on-exec flags of the entries a
  /// change overlapping a copy names; it must outlive the analysis.
  explicit FdRaceAnalysis(const FdTables& mirror) : mirror_(mirror) {}

  /// At the entry stop of `tid` on table `table`: checks the call against every call of another
  /// thread on that table that is in flight now, and its uses against the uncertain descriptors of
  /// the table.
  void enter(Tid tid, TableId table, std::uint64_t nr, const std::array<std::uint64_t, 6>& args,
             const DecodedCall& decoded, Collector& collector);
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
  /// The call of `tid` that just ended handed out descriptor `fd` without returning it (a pipe):
  /// a close of that number by another thread still in flight had released it, so its exit
  /// must not drop the new descriptor (exit returns true for it).
  void handed_out(Tid tid, std::int32_t fd);
  /// A non-leader exec: the call in flight under `former` goes on under `tid`.
  void rename_thread(Tid former, Tid tid);
  /// The creation event of a child of `parent` that got its own table `copy`: the copy has been
  /// taken. It inherits the uncertain descriptors of the parent's table and of the copying call.
  void copied(Tid parent, TableId copy);
  /// `tid` moved from table `from` to its private copy `to` (unshare, close_range): the copy keeps
  /// the uncertain descriptors.
  void moved(TableId from, TableId to);
  /// The exec event of `tid`, whose program left table `from` for `to` (the same id when it was
  /// not shared): uncertain descriptors that may be kept across the exec raise their race, the
  /// others are dropped.
  void executed(Tid tid, TableId from, TableId to, Collector& collector);

  /// Whether a call of `tid` is in flight: its exit stop is still to come.
  [[nodiscard]] bool in_call(Tid tid) const {
    const auto found = threads_.find(tid);
    return found != threads_.end() && found->second.in_call;
  }
  /// Calls in flight now, over all tables (for tests).
  [[nodiscard]] std::size_t calls_in_flight() const;

 private:
  // A change that overlapped a copy: its descriptors are uncertain in the copy.
  struct Doubt {
    FdRange range;
    bool kept;           // some version stays open across an exec
    bool flag_only;      // only the close-on-exec flag differs: uses see the same file
    std::uint64_t copy;  // entry clocks of the two calls: the pair a race names
    std::uint64_t change;
    std::string_view copy_name, change_name;
    Tid copier, changer;
    // A descriptor the change returns and that is not known yet (range is every descriptor until
    // then): the table's log from step `since` on is checked when it is.
    bool pending = false;
    std::size_t since = 0;
  };
  // What the owner of a copy with a pending doubt did since, in order.
  struct Step {
    enum class Kind { Use, Change, Exec } kind;
    FdRange range;
    std::string_view name;
    Tid tid;
    bool marks_cloexec = false;
  };
  struct TableDoubts {
    std::vector<Doubt> doubts;
    std::vector<Step> log;  // kept while a doubt is pending
  };

  struct Call {
    Tid tid;
    std::string_view name;
    FdFootprint footprint;
    std::uint64_t entered;
    std::uint64_t exited = 0;
    std::optional<bool> result_cloexec;
    bool returned = false;      // `footprint.changes` is the descriptor the call returned
    std::uint64_t copied = 0;   // when the copy was taken; 0 before
    std::vector<Doubt> doubts;  // found before the copy exists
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
  // A release of descriptors the mirror holds no entry for, against a call that sees them only
  // through the mirror: whichever ran first, the record is the same.
  bool release_of_nothing(const Call& a, const Call& b, TableId table) const;
  // `a` entered while `b` was in flight on `table`: a copy not yet taken doubts the other's change,
  // then check.
  void pair(Call& a, Call& b, TableId table, Collector& collector);
  // The doubts `change` casts on `copy`, with the flags of `table`'s entries before the change.
  void doubt(Call& copy, const Call& change, TableId table);
  // The change `key` (entry clock) returned `range` (nullopt: failed): its pending doubts are
  // settled against what each copy's owner did meanwhile.
  void resolve(std::uint64_t key, std::optional<FdRange> range, bool pre_kept, TableId table,
               Collector& collector);
  // Settles the pending `d` of `t` to `range`; false when it is gone (raised, cleared, dropped).
  bool settle(TableDoubts& t, Doubt& d, FdRange range, Collector& collector);
  // `name` by `tid` used `uses` of a table with doubts `t`.
  void use(TableDoubts& t, const FdFootprint& footprint, std::string_view name, Tid tid,
           Collector& collector);
  // A change by the owner of a table with doubts: settles those it covers.
  void change(TableDoubts& t, FdRange range, bool marks_cloexec, std::string_view name, Tid tid);
  // The exec rule over `t`'s doubts: kept ones raise, the rest go; pending ones wait.
  void exec_rule(TableDoubts& t, std::string_view name, Tid tid, Collector& collector);
  // One warning per pair: raises `message` for the pair of entry clocks unless raised already.
  void raise(std::uint64_t a, std::uint64_t b, Tid tid, std::string message, Collector& collector);
  void raise_doubt(const Doubt& d, const Step& step, FdRange common, Collector& collector);

  const FdTables& mirror_;
  std::unordered_map<TableId, TableCalls> tables_;
  std::unordered_map<TableId, TableDoubts> doubts_;           // tables with uncertain descriptors
  std::set<std::pair<std::uint64_t, std::uint64_t>> raised_;  // pairs of entry clocks
  std::unordered_map<Tid, ThreadSlot> threads_;               // every thread seen, until it is gone
  std::unordered_set<Tid> overtaken_closes_;                  // closes whose number was handed out
  std::unordered_set<std::uint64_t>
      pending_changes_;      // entry clocks of calls pending doubts wait on
  std::uint64_t clock_ = 0;  // counts the stops the analysis saw
};

}  // namespace vantorquill::observe::linux_ptrace
