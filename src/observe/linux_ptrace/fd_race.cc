#include "observe/linux_ptrace/fd_race.h"

#include <algorithm>
#include <string>

#include "observe/linux_ptrace/syscall_table.h"

namespace vantorquill::observe::linux_ptrace {
namespace {

constexpr std::uint32_t FCNTL_DUPFD_COMMAND = 0;
constexpr std::uint32_t FCNTL_DUPFD_CLOEXEC_COMMAND = 1030;
constexpr std::uint32_t CLOSE_RANGE_UNSHARE_BIT = 2;
constexpr std::int8_t NO = -1;

FdRange single(std::uint64_t arg) {
  const auto fd = static_cast<std::uint32_t>(arg);  // the kernel reads descriptors as int
  return {fd, fd};
}

void add_use(FdFootprint& f, FdRange range) {
  if (f.use_count < 2) f.uses[f.use_count++] = range;
}

// A copy of the table (fork, clone without CLONE_FILES) reads every descriptor at once.
void copies_table(FdFootprint& f) { add_use(f, ALL_DESCRIPTORS); }

std::optional<FdRange> meet(FdRange a, FdRange b) {
  const std::uint32_t first = std::max(a.first, b.first);
  const std::uint32_t last = std::min(a.last, b.last);
  if (first > last) return std::nullopt;
  return FdRange{first, last};
}

// The first range `changes` shares with what `other` names.
std::optional<FdRange> meet_changes(const FdRange& changes, const FdFootprint& other) {
  for (std::uint8_t i = 0; i < other.use_count; ++i)
    if (auto common = meet(changes, other.uses[i])) return common;
  if (other.changes) return meet(changes, *other.changes);
  return std::nullopt;
}

std::string descriptor_text(FdRange common) {
  if (common.first == WORKING_DIRECTORY_FD) return "the working directory";
  return "descriptor " + std::to_string(common.first);
}

// The roles of the decoded call `rule`, or nullptr for a call that takes no part.
const FdRoles* roles_of(const SyscallRule* rule) {
  return rule != nullptr && rule->kind == SyscallClass::Decoded ? &rule->roles : nullptr;
}

// The footprint of the call `roles` describes.
FdFootprint footprint_of(const FdRoles* roles, const std::array<std::uint64_t, 6>& args,
                         std::optional<std::uint64_t> clone_flags) {
  FdFootprint f;
  if (roles == nullptr) return f;
  for (std::int8_t at : roles->use)
    if (at != NO) add_use(f, single(args[at]));
  // AT_FDCWD read as a descriptor is the working directory's pseudo descriptor.
  for (std::int8_t at : roles->dirfd)
    if (at != NO) add_use(f, single(args[at]));
  if (roles->path_only) add_use(f, {WORKING_DIRECTORY_FD, WORKING_DIRECTORY_FD});
  if (roles->change != NO) f.changes = single(args[roles->change]);
  f.result_changes = roles->result_changes;

  switch (roles->rule) {
    case FdRule::None:
      break;
    case FdRule::Close:
      f.closes = true;
      break;
    case FdRule::Fcntl: {
      const auto command = static_cast<std::uint32_t>(args[1]);
      f.result_changes = command == FCNTL_DUPFD_COMMAND || command == FCNTL_DUPFD_CLOEXEC_COMMAND;
      break;
    }
    case FdRule::Clone:  // a thread joining the table names nothing, a copy reads it all
      if ((args[0] & CLONE_FILES_FLAG) == 0) copies_table(f);
      break;
    case FdRule::Clone3:
      if (!clone_flags || (*clone_flags & CLONE_FILES_FLAG) == 0) copies_table(f);
      break;
    case FdRule::CopiesTable:
      copies_table(f);
      break;
    case FdRule::Exec:  // on a copy when the table is shared
      f.changes = ALL_DESCRIPTORS;
      break;
    case FdRule::Unshare:
      if ((args[0] & CLONE_FILES_FLAG) != 0) f.changes = ALL_DESCRIPTORS;
      break;
    case FdRule::WorkingDirectory:
      f.changes = FdRange{WORKING_DIRECTORY_FD, WORKING_DIRECTORY_FD};
      break;
    case FdRule::CloseRange: {
      const auto flags = static_cast<std::uint32_t>(args[2]);
      if ((flags & CLOSE_RANGE_UNSHARE_BIT) != 0) {
        f.changes = ALL_DESCRIPTORS;
        break;
      }
      // closefrom() passes ~0U as the end: the working directory is not a descriptor to close.
      const auto first = static_cast<std::uint32_t>(args[0]);
      const auto last = std::min(static_cast<std::uint32_t>(args[1]), ALL_DESCRIPTORS.last);
      if (first <= last) f.changes = FdRange{first, last};
      break;
    }
  }
  return f;
}

}  // namespace

FdFootprint fd_footprint(std::uint64_t nr, const std::array<std::uint64_t, 6>& args,
                         std::optional<std::uint64_t> clone_flags) {
  return footprint_of(roles_of(find_rule(nr)), args, clone_flags);
}

void FdRaceAnalysis::enter(Tid tid, TableId table, std::uint64_t nr,
                           const std::array<std::uint64_t, 6>& args,
                           std::optional<std::uint64_t> clone_flags, Collector& collector) {
  ++clock_;
  // Threads keep their slot between calls, so a call costs no allocation.
  ThreadSlot& slot = threads_.try_emplace(tid, ThreadSlot{table, false}).first->second;
  // A new entry while a call is still in flight means its exit stop was lost.
  if (slot.in_call) finish(tid, slot, std::nullopt, collector);
  if (slot.table != table) {
    drop_if_idle(slot.table);  // the thread moved to another table (exec, unshare)
    slot.table = table;
  }
  const SyscallRule* rule = find_rule(nr);
  const FdFootprint footprint = footprint_of(roles_of(rule), args, clone_flags);
  if (footprint.empty()) return;
  Call call{tid, rule->name, footprint, clock_};
  TableCalls& calls = tables_[table];
  for (const Call& other : calls.in_flight) check(call, other, collector);
  calls.in_flight.push_back(call);
  slot.in_call = true;
}

bool FdRaceAnalysis::exit(Tid tid, std::int64_t ret, Collector& collector) {
  ++clock_;
  const auto found = threads_.find(tid);
  if (found != threads_.end() && found->second.in_call) finish(tid, found->second, ret, collector);
  return !overtaken_closes_.empty() && overtaken_closes_.erase(tid) != 0;
}

void FdRaceAnalysis::thread_gone(Tid tid, Collector& collector) {
  ++clock_;
  const auto found = threads_.find(tid);
  if (found == threads_.end()) return;
  if (found->second.in_call) finish(tid, found->second, std::nullopt, collector);
  const TableId table = found->second.table;
  threads_.erase(found);
  drop_if_idle(table);
}

void FdRaceAnalysis::rename_thread(Tid former, Tid tid) {
  const auto found = threads_.find(former);
  if (found == threads_.end()) return;
  const ThreadSlot slot = found->second;
  threads_.erase(found);
  threads_.insert_or_assign(tid, slot);
  if (!slot.in_call) return;
  for (Call& call : tables_[slot.table].in_flight)
    if (call.tid == former) call.tid = tid;
}

std::size_t FdRaceAnalysis::calls_in_flight() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(threads_, [](const auto& entry) { return entry.second.in_call; }));
}

void FdRaceAnalysis::drop_if_idle(TableId table) {
  const auto found = tables_.find(table);
  if (found != tables_.end() && found->second.in_flight.empty() && found->second.finished.empty())
    tables_.erase(found);
}

void FdRaceAnalysis::finish(Tid tid, ThreadSlot& slot, std::optional<std::int64_t> ret,
                            Collector& collector) {
  slot.in_call = false;
  const TableId table = slot.table;
  TableCalls& calls = tables_[table];
  const auto at = std::ranges::find(calls.in_flight, tid, &Call::tid);
  Call call = *at;
  calls.in_flight.erase(at);
  if (!ret) overtaken_closes_.erase(tid);
  call.exited = clock_;
  if (!ret) call.footprint.use_count = 0;  // a call without its exit stop recorded nothing

  if (call.footprint.result_changes) {
    call.footprint.result_changes = false;
    if (!ret)
      call.footprint.changes = ALL_DESCRIPTORS;
    else if (*ret >= 0)
      call.footprint.changes = single(static_cast<std::uint64_t>(*ret));
    if (call.footprint.changes) {
      // Only the returned descriptor is new here: the rest was checked at the later entry.
      Call result = call;
      result.footprint.use_count = 0;
      const std::uint32_t number = call.footprint.changes->first;
      // The kernel hands out free numbers only: a close of the number by another thread inside
      // this window released it before this call got it.
      const auto releases = [&](const Call& other) {
        return ret && other.tid != tid && other.footprint.closes &&
               other.footprint.changes->first == number;
      };
      std::optional<std::uint64_t> released;  // the latest entry of such a close
      const auto note_release = [&](const Call& other) {
        if (releases(other)) released = std::max(released.value_or(0), other.entered);
      };
      for (const Call& other : calls.in_flight) note_release(other);
      for (const Call& other : calls.finished)
        if (other.exited > call.entered) note_release(other);
      // A call that finished before that close began ran before this call got the number, and
      // the mirror applied it before this exit; it neither changed the number nor saw this one.
      const auto before_release = [&](const Call& other) {
        return released && other.exited < *released &&
               !(other.footprint.changes && meet(*other.footprint.changes, {number, number}));
      };
      for (Call& other : calls.in_flight) {
        if (!releases(other)) {
          check(result, other, collector);
          continue;
        }
        // The close's exit must not drop the new entry, and calls that enter from now on use
        // the new descriptor.
        overtaken_closes_.insert(other.tid);
        other.footprint.changes.reset();
        other.footprint.closes = false;
      }
      // A close that finished first was applied to the mirror before this call's descriptor.
      for (const Call& other : calls.finished)
        if (other.exited > call.entered && !releases(other) && !before_release(other))
          check(result, other, collector);
    }
  }

  // Keep the call while a call of another thread still waits for its returned descriptor, and only
  // the finished calls that such a call's window overlaps.
  std::optional<std::uint64_t> oldest_waiting;
  for (const Call& other : calls.in_flight)
    if (other.footprint.result_changes)
      oldest_waiting = std::min(oldest_waiting.value_or(other.entered), other.entered);
  if (!oldest_waiting) {
    calls.finished.clear();
  } else {
    std::erase_if(calls.finished, [&](const Call& c) { return c.exited < *oldest_waiting; });
    calls.finished.push_back(call);
  }
}

void FdRaceAnalysis::check(const Call& a, const Call& b, Collector& collector) {
  if (a.tid == b.tid) return;
  std::optional<FdRange> common;
  if (a.footprint.changes) common = meet_changes(*a.footprint.changes, b.footprint);
  if (!common && b.footprint.changes) common = meet_changes(*b.footprint.changes, a.footprint);
  if (!common) return;
  const Call& later = a.entered >= b.entered ? a : b;
  const Call& earlier = a.entered >= b.entered ? b : a;
  collector.warning(later.tid, "shared_fd_table_race",
                    std::string(later.name) + " by tid " + std::to_string(later.tid) + " and " +
                        std::string(earlier.name) + " by tid " + std::to_string(earlier.tid) +
                        " were in flight at once on a shared descriptor table "
                        "and both name " +
                        descriptor_text(*common) + "; the order the kernel ran them in is unknown");
}

}  // namespace vantorquill::observe::linux_ptrace
