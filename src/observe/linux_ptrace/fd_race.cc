#include "observe/linux_ptrace/fd_race.h"

#include <algorithm>
#include <string>

#include "observe/linux_ptrace/syscall_table.h"

namespace vantorquill::observe::linux_ptrace {
namespace {

constexpr std::int8_t NO = -1;

FdRange single(std::uint64_t arg) {
  const auto fd = static_cast<std::uint32_t>(arg);  // the kernel reads descriptors as int
  return {fd, fd};
}

void add_use(FdFootprint& f, FdRange range) {
  if (f.use_count < 2) f.uses[f.use_count++] = range;
}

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

bool covers(FdRange outer, FdRange inner) {
  return outer.first <= inner.first && inner.last <= outer.last;
}

std::string descriptor_text(FdRange range) {
  if (range.first == WORKING_DIRECTORY_FD) return "the working directory";
  if (range.first == range.last) return "descriptor " + std::to_string(range.first);
  if (range.last == ALL_DESCRIPTORS.last)
    return range.first == 0 ? "every descriptor"
                            : "descriptors " + std::to_string(range.first) + " and above";
  return "descriptors " + std::to_string(range.first) + " to " + std::to_string(range.last);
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
  f.replaces = roles->change != NO && roles->rule != FdRule::Close;
  f.through_mirror = roles->through_mirror;

  switch (roles->rule) {
    case FdRule::None:
      break;
    case FdRule::Close:
      f.closes = true;
      f.frees = true;
      break;
    case FdRule::Fcntl: {
      const auto command = static_cast<std::uint32_t>(args[1]);
      f.result_changes = command == FCNTL_DUPFD || command == FCNTL_DUPFD_CLOEXEC;
      if (command == FCNTL_SETFD) {
        f.flag_changes = single(args[0]);
        f.new_cloexec = (args[2] & 1) != 0;
      }
      // The other commands (F_GETFL, F_SETFL, locks, ...) leave the record and the mirror alone,
      // whichever file the number names.
      if (!f.result_changes && !f.flag_changes) f.use_count = 0;
      break;
    }
    case FdRule::Clone:  // a thread joining the table names nothing, a child gets a copy
      f.copies = (args[0] & CLONE_FILES_FLAG) == 0;
      break;
    case FdRule::Clone3:
      f.copies = !clone_flags || (*clone_flags & CLONE_FILES_FLAG) == 0;
      break;
    case FdRule::CopiesTable:
    // exec leaves the shared table alone: the program goes on with a copy (the table is not
    // shared any more once the exec has ended the other threads, which is the same) without its
    // close-on-exec descriptors.
    case FdRule::Exec:
      f.copies = true;
      break;
    case FdRule::Unshare:
      if ((args[0] & CLONE_FILES_FLAG) != 0) {
        f.changes = ALL_DESCRIPTORS;
        f.unshares = true;
      }
      break;
    case FdRule::WorkingDirectory:
      f.changes = FdRange{WORKING_DIRECTORY_FD, WORKING_DIRECTORY_FD};
      break;
    case FdRule::CloseRange: {
      const auto flags = static_cast<std::uint32_t>(args[2]);
      if ((flags & RANGE_UNSHARE) != 0) {
        f.changes = ALL_DESCRIPTORS;
        f.unshares = true;
        break;
      }
      f.marks_cloexec = (flags & RANGE_CLOEXEC) != 0;
      f.frees = true;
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
                           const std::array<std::uint64_t, 6>& args, const DecodedCall& decoded,
                           Collector& collector) {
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
  const FdFootprint footprint = footprint_of(roles_of(rule), args, decoded.clone_flags);
  if (footprint.empty()) return;
  if (!doubts_.empty() && footprint.use_count != 0)
    if (const auto doubted = doubts_.find(table); doubted != doubts_.end())
      use(doubted->second, footprint, rule->name, tid, collector);
  Call call{tid, rule->name, footprint, clock_, 0, decoded.result_cloexec, false, 0, {}};
  TableCalls& calls = tables_[table];
  for (Call& other : calls.in_flight) pair(call, other, table, collector);
  calls.in_flight.push_back(std::move(call));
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

void FdRaceAnalysis::handed_out(Tid tid, std::int32_t fd) {
  const auto found = threads_.find(tid);
  if (found == threads_.end()) return;
  const auto calls = tables_.find(found->second.table);
  if (calls == tables_.end()) return;
  const auto number = static_cast<std::uint32_t>(fd);
  for (Call& other : calls->second.in_flight) {
    if (other.tid == tid || !other.footprint.closes || other.footprint.changes->first != number)
      continue;
    overtaken_closes_.insert(other.tid);
    other.footprint.changes.reset();
    other.footprint.closes = false;
    other.footprint.frees = false;
  }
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
  Call call = std::move(*at);
  calls.in_flight.erase(at);
  call.doubts.clear();  // a copy never taken (the call failed or its thread ended) has none
  if (!ret) overtaken_closes_.erase(tid);
  call.exited = clock_;
  if (!ret) call.footprint.use_count = 0;  // a call without its exit stop recorded nothing

  if (call.footprint.result_changes) {
    call.footprint.result_changes = false;
    if (!ret)
      call.footprint.changes = ALL_DESCRIPTORS;
    else if (*ret >= 0)
      call.footprint.changes = single(static_cast<std::uint64_t>(*ret));
    call.returned = ret.has_value();
    if (!pending_changes_.empty() && pending_changes_.erase(call.entered) != 0) {
      // The mirror still holds what the number named before this call (it applies the call's
      // exit after the analysis); a stale entry kept across an exec is one more version.
      bool pre_kept = false;
      if (ret && *ret >= 0)
        if (const FdTable* entries = mirror_.table(table))
          if (const auto e = entries->find(static_cast<std::int32_t>(*ret)); e != entries->end())
            pre_kept = !e->second.cloexec;
      resolve(call.entered, call.footprint.changes, pre_kept, table, collector);
    }
    if (call.footprint.changes) {
      // Only the returned descriptor is new here: the rest was checked at the later entry.
      Call result = call;
      result.footprint.use_count = 0;
      const std::uint32_t number = call.footprint.changes->first;
      // The kernel hands out free numbers only: a close of the number by another thread inside
      // this window released it before this call got it. Of two such closes in flight at once
      // only one can have: the other may have closed this call's descriptor, so neither is
      // trusted. (Closes one after another alternate with the number's allocations.)
      const auto closes_number = [&](const Call& other) {
        return ret && other.tid != tid && other.footprint.closes &&
               other.footprint.changes->first == number;
      };
      std::vector<std::pair<std::uint64_t, std::uint64_t>> closes;  // windows; 0: in flight
      for (const Call& other : calls.in_flight)
        if (closes_number(other)) closes.emplace_back(other.entered, 0);
      for (const Call& other : calls.finished)
        if (other.exited > call.entered && closes_number(other))
          closes.emplace_back(other.entered, other.exited);
      bool concurrent_closes = false;
      for (std::size_t i = 0; i < closes.size() && !concurrent_closes; ++i)
        for (std::size_t j = i + 1; j < closes.size() && !concurrent_closes; ++j) {
          const auto ends = [](std::uint64_t exited) { return exited == 0 ? ~0ULL : exited; };
          concurrent_closes =
              closes[i].first < ends(closes[j].second) && closes[j].first < ends(closes[i].second);
        }
      const auto releases = [&](const Call& other) {
        return !concurrent_closes && closes_number(other);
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
      // Nor did a call that was handed the number then: the number was held from its allocation
      // until a release, and this call's allocation, of a free number, came after that release.
      // A replacement (dup2) needs no free number and keeps the doubt.
      const auto before_release = [&](const Call& other) {
        return released && other.exited < *released &&
               (other.returned ||
                !(other.footprint.changes && meet(*other.footprint.changes, {number, number})));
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
        other.footprint.frees = false;
      }
      // A close that finished first was applied to the mirror before this call's descriptor.
      for (const Call& other : calls.finished)
        if (other.exited > call.entered && !releases(other) && !before_release(other))
          check(result, other, collector);
    }
  }

  // What the owner of a copy with uncertain descriptors closes or replaces is settled. A call
  // without its exit stop may or may not have changed them; an unshare changes its own copy.
  if (!doubts_.empty() && ret && call.footprint.changes && !call.footprint.unshares &&
      (call.footprint.closes || *ret >= 0))
    if (const auto doubted = doubts_.find(table); doubted != doubts_.end()) {
      change(doubted->second, *call.footprint.changes, call.footprint.marks_cloexec, call.name,
             tid);
      if (doubted->second.doubts.empty()) doubts_.erase(doubted);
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
    calls.finished.push_back(std::move(call));
  }
}

void FdRaceAnalysis::check(const Call& a, const Call& b, Collector& collector) {
  if (a.tid == b.tid) return;
  // Two releases leave the mirror without the number in either order; a call handed the number
  // between them is checked against both on its own.
  if (a.footprint.frees && b.footprint.frees) return;
  std::optional<FdRange> common;
  if (a.footprint.changes) common = meet_changes(*a.footprint.changes, b.footprint);
  if (!common && b.footprint.changes) common = meet_changes(*b.footprint.changes, a.footprint);
  if (!common) return;
  const Call& later = a.entered >= b.entered ? a : b;
  const Call& earlier = a.entered >= b.entered ? b : a;
  raise(a.entered, b.entered, later.tid,
        std::string(later.name) + " by tid " + std::to_string(later.tid) + " and " +
            std::string(earlier.name) + " by tid " + std::to_string(earlier.tid) +
            " were in flight at once on a shared descriptor table and both name " +
            descriptor_text(*common) + "; the order the kernel ran them in is unknown",
        collector);
}

void FdRaceAnalysis::pair(Call& a, Call& b, TableId table, Collector& collector) {
  if (a.tid == b.tid) return;
  // A copy already taken names nothing any more: `a` entered after its creation event.
  if (b.footprint.copies && b.copied != 0) return;
  if (a.footprint.copies) doubt(a, b, table);
  if (b.footprint.copies) doubt(b, a, table);
  if (release_of_nothing(a, b, table)) return;
  check(a, b, collector);
}

bool FdRaceAnalysis::release_of_nothing(const Call& a, const Call& b, TableId table) const {
  const Call* freer = a.footprint.frees ? &a : b.footprint.frees ? &b : nullptr;
  if (freer == nullptr || !freer->footprint.changes) return false;
  const FdFootprint& user = (freer == &a ? b : a).footprint;
  // A change of its own by the user (dup2's target) races on its own account. An entry the
  // mirror gains under the number while the user is in flight comes from a call returning or
  // replacing it, which is checked against the user by itself.
  if (!user.through_mirror || user.changes || user.frees) return false;
  const FdTable* entries = mirror_.table(table);
  for (std::uint8_t i = 0; i < user.use_count; ++i) {
    const auto common = meet(user.uses[i], *freer->footprint.changes);
    if (!common || entries == nullptr) continue;
    for (const auto& [fd, entry] : *entries) {
      const auto number = static_cast<std::uint32_t>(fd);
      if (covers(*common, {number, number})) return false;
    }
  }
  return true;
}

void FdRaceAnalysis::doubt(Call& copy, const Call& change, TableId table) {
  const FdFootprint& f = change.footprint;
  const FdTable* entries = mirror_.table(table);
  const auto entry = [&](std::uint32_t fd) -> const FdEntry* {
    if (entries == nullptr) return nullptr;
    const auto found = entries->find(static_cast<std::int32_t>(fd));
    return found == entries->end() ? nullptr : &found->second;
  };
  const auto add = [&](FdRange range, bool kept, bool flag_only) {
    copy.doubts.push_back({range, kept, flag_only, copy.entered, change.entered, copy.name,
                           change.name, copy.tid, change.tid, false, 0});
  };
  if (f.result_changes) {
    // Any number until the call returns; a new descriptor of unknown flag counts as kept.
    add(ALL_DESCRIPTORS, !change.result_cloexec.value_or(false), false);
    copy.doubts.back().pending = true;
    pending_changes_.insert(change.entered);
  }
  if (f.flag_changes) {
    const FdEntry* e = entry(f.flag_changes->first);
    if (e != nullptr && !(e->cloexec && f.new_cloexec)) add(*f.flag_changes, true, true);
  }
  if (!f.changes) return;
  const FdRange range = *f.changes;
  if (range.first == WORKING_DIRECTORY_FD) {
    add(range, true, false);  // a working directory survives every exec
    return;
  }
  if (range.first == range.last) {
    // Only what the mirror holds reaches the record: a number it holds in no version (a pipe, a
    // socket, a free number) attributes nothing whichever the copy got.
    const FdEntry* before = entry(range.first);
    const FdEntry* source = f.replaces ? entry(f.uses[0].first) : nullptr;
    const bool source_kept = source != nullptr && !change.result_cloexec.value_or(false);
    if (before != nullptr || source != nullptr)
      add(range, (before != nullptr && !before->cloexec) || source_kept, false);
    return;
  }
  if (entries == nullptr) return;
  for (const auto& [fd, e] : *entries) {
    const auto number = static_cast<std::uint32_t>(fd);
    if (covers(range, {number, number})) add({number, number}, !e.cloexec, false);
  }
}

void FdRaceAnalysis::resolve(std::uint64_t key, std::optional<FdRange> range, bool pre_kept,
                             TableId table, Collector& collector) {
  const auto settles = [&](Doubt& d) {
    if (!d.pending || d.change != key) return false;
    if (!range) return true;  // the call failed: nothing changed
    d.kept = d.kept || pre_kept;
    return true;
  };
  // Copies not taken yet wait on the same table.
  if (const auto found = tables_.find(table); found != tables_.end())
    for (Call& call : found->second.in_flight)
      std::erase_if(call.doubts, [&](Doubt& d) {
        if (!settles(d)) return false;
        if (!range) return true;
        d.range = *range;
        d.pending = false;
        return false;
      });
  for (auto it = doubts_.begin(); it != doubts_.end();) {
    TableDoubts& t = it->second;
    std::erase_if(t.doubts, [&](Doubt& d) {
      if (!settles(d)) return false;
      return !range || !settle(t, d, *range, collector);
    });
    if (std::ranges::none_of(t.doubts, &Doubt::pending)) t.log.clear();
    it = t.doubts.empty() ? doubts_.erase(it) : std::next(it);
  }
}

bool FdRaceAnalysis::settle(TableDoubts& t, Doubt& d, FdRange range, Collector& collector) {
  d.range = range;
  d.pending = false;
  for (std::size_t i = d.since; i < t.log.size(); ++i) {
    const Step& step = t.log[i];
    switch (step.kind) {
      case Step::Kind::Use:
        if (d.flag_only) break;
        if (const auto common = meet(step.range, range)) {
          raise_doubt(d, step, *common, collector);
          return false;
        }
        break;
      case Step::Kind::Change:
        if (!covers(step.range, range)) break;
        if (!step.marks_cloexec) return false;
        d.kept = false;
        break;
      case Step::Kind::Exec:
        if (d.kept) raise_doubt(d, step, range, collector);
        return false;
    }
  }
  return true;
}

void FdRaceAnalysis::use(TableDoubts& t, const FdFootprint& footprint, std::string_view name,
                         Tid tid, Collector& collector) {
  const bool logging = std::ranges::any_of(t.doubts, &Doubt::pending);
  for (std::uint8_t i = 0; i < footprint.use_count; ++i) {
    const Step step{Step::Kind::Use, footprint.uses[i], name, tid};
    std::erase_if(t.doubts, [&](const Doubt& d) {
      if (d.pending || d.flag_only) return false;
      const auto common = meet(step.range, d.range);
      if (common) raise_doubt(d, step, *common, collector);
      return common.has_value();
    });
    if (logging) t.log.push_back(step);
  }
}

void FdRaceAnalysis::change(TableDoubts& t, FdRange range, bool marks_cloexec,
                            std::string_view name, Tid tid) {
  std::erase_if(t.doubts, [&](Doubt& d) {
    if (d.pending || !covers(range, d.range)) return false;
    if (!marks_cloexec) return true;
    if (d.range.first != WORKING_DIRECTORY_FD) d.kept = false;
    return false;
  });
  if (std::ranges::any_of(t.doubts, &Doubt::pending))
    t.log.push_back({Step::Kind::Change, range, name, tid, marks_cloexec});
}

void FdRaceAnalysis::exec_rule(TableDoubts& t, std::string_view name, Tid tid,
                               Collector& collector) {
  const Step step{Step::Kind::Exec, ALL_DESCRIPTORS, name, tid};
  std::erase_if(t.doubts, [&](const Doubt& d) {
    if (d.pending) return false;
    if (d.kept) raise_doubt(d, step, d.range, collector);
    return true;
  });
  if (t.doubts.empty())
    t.log.clear();
  else
    t.log.push_back(step);
}

void FdRaceAnalysis::copied(Tid parent, TableId copy) {
  ++clock_;
  const auto found = threads_.find(parent);
  if (found == threads_.end()) return;
  const ThreadSlot& slot = found->second;
  TableDoubts inherited;
  if (const auto doubted = doubts_.find(slot.table); doubted != doubts_.end())
    inherited = doubted->second;
  if (slot.in_call) {
    for (Call& call : tables_[slot.table].in_flight) {
      if (call.tid != parent || !call.footprint.copies || call.copied != 0) continue;
      call.copied = clock_;
      for (Doubt& d : call.doubts) {
        d.since = inherited.log.size();
        inherited.doubts.push_back(d);
      }
      call.doubts.clear();
    }
  }
  if (!inherited.doubts.empty()) doubts_.insert_or_assign(copy, std::move(inherited));
}

void FdRaceAnalysis::moved(TableId from, TableId to) {
  const auto doubted = doubts_.find(from);
  if (doubted == doubts_.end()) return;
  TableDoubts copy = doubted->second;
  doubts_.insert_or_assign(to, std::move(copy));
}

void FdRaceAnalysis::executed(Tid tid, TableId from, TableId to, Collector& collector) {
  ++clock_;
  TableDoubts t;
  if (const auto doubted = doubts_.find(from); doubted != doubts_.end()) {
    t = from == to ? std::move(doubted->second) : doubted->second;
    if (from == to) doubts_.erase(doubted);
  }
  std::string_view name = "execve";
  if (const auto found = threads_.find(tid); found != threads_.end() && found->second.in_call) {
    for (Call& call : tables_[found->second.table].in_flight) {
      if (call.tid != tid || !call.footprint.copies || call.copied != 0) continue;
      call.copied = clock_;
      name = call.name;
      for (Doubt& d : call.doubts) {
        d.since = t.log.size();
        t.doubts.push_back(d);
      }
      call.doubts.clear();
    }
  }
  exec_rule(t, name, tid, collector);
  if (!t.doubts.empty()) doubts_.insert_or_assign(to, std::move(t));
}

void FdRaceAnalysis::raise(std::uint64_t a, std::uint64_t b, Tid tid, std::string message,
                           Collector& collector) {
  if (!raised_.emplace(std::min(a, b), std::max(a, b)).second) return;
  collector.warning(tid, warnings::SHARED_FD_TABLE_RACE, std::move(message));
}

void FdRaceAnalysis::raise_doubt(const Doubt& d, const Step& step, FdRange common,
                                 Collector& collector) {
  const std::string then =
      step.kind == Step::Kind::Exec
          ? " then kept " + descriptor_text(common) + " of the copy open across exec"
          : " then used " + descriptor_text(common) + " of the copy";
  raise(d.copy, d.change, step.tid,
        std::string(d.copy_name) + " by tid " + std::to_string(d.copier) +
            " copied the descriptor table while " + std::string(d.change_name) + " by tid " +
            std::to_string(d.changer) + " changed " + descriptor_text(d.range) + ", and " +
            std::string(step.name) + " by tid " + std::to_string(step.tid) + then +
            "; whether the copy was taken before or after the change is unknown",
        collector);
}

}  // namespace vantorquill::observe::linux_ptrace
