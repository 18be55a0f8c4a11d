/*
 * Keeps one map per descriptor table, from descriptor number to path and close-on-exec flag, and
 * edits it as the kernel edits its own. Operations on the entries of one table look it up first
 * and do nothing when the id is unknown, except that insert_fd creates it. Copies and shared execs
 * store a new map under the next id from a single counter. Renames walk every table, so tables no
 * longer used cost time until they are removed.
 */
#include "observe/linux_ptrace/fd_tables.h"

#include <utility>

namespace vantorquill::observe::linux_ptrace {
namespace {

bool in_range(std::int32_t fd, std::uint32_t first, std::uint32_t last) {
  // Compared as the kernel's unsigned int, so negative numbers sit above every real descriptor.
  const auto number = static_cast<std::uint32_t>(fd);
  return number >= first && number <= last;
}

}  // namespace

// Id 1 is taken here, which is why the id counter starts at 2.
FdTables::FdTables() { tables_.emplace(1, FdTable{}); }

FdTable* FdTables::find(TableId id) {
  auto it = tables_.find(id);
  return it == tables_.end() ? nullptr : &it->second;
}

const FdTable* FdTables::table(TableId id) const {
  auto it = tables_.find(id);
  return it == tables_.end() ? nullptr : &it->second;
}

void FdTables::insert_fd(TableId table, std::int32_t fd, FdEntry entry) {
  tables_[table].insert_or_assign(fd, std::move(entry));
}

void FdTables::remove_fd(TableId table, std::int32_t fd) {
  if (FdTable* t = find(table)) t->erase(fd);
}

void FdTables::close_range(TableId table, std::uint32_t first, std::uint32_t last) {
  FdTable* t = find(table);
  if (t == nullptr) return;
  // Tests the entries present, not the numbers in the range, so closing 3..4294967295 costs no
  // more than closing 3..4.
  std::erase_if(*t, [&](const auto& item) { return in_range(item.first, first, last); });
}

void FdTables::mark_cloexec_range(TableId table, std::uint32_t first, std::uint32_t last) {
  FdTable* t = find(table);
  if (t == nullptr) return;
  for (auto& [fd, entry] : *t) {
    if (in_range(fd, first, last)) entry.cloexec = true;
  }
}

const std::string* FdTables::fd(TableId table, std::int32_t fd) const {
  const FdTable* t = this->table(table);
  if (t == nullptr) return nullptr;
  auto it = t->find(fd);
  return it == t->end() ? nullptr : &it->second.path;
}

void FdTables::duplicate(TableId table, std::int32_t old_fd, std::int32_t new_fd, bool cloexec) {
  FdTable* t = find(table);
  // Equal numbers must stop here: going on would overwrite the entry's own close-on-exec flag.
  if (t == nullptr || old_fd == new_fd) return;
  auto old_entry = t->find(old_fd);
  if (old_entry == t->end()) {
    // The kernel closed whatever new_fd referred to; an entry kept here would attribute later
    // I/O on the new (unknown) object to the old file.
    t->erase(new_fd);
    return;
  }
  // Built before the insertion, which may rehash the map and invalidate old_entry.
  FdEntry copy{old_entry->second.path, cloexec};
  t->insert_or_assign(new_fd, std::move(copy));
}

void FdTables::set_cloexec(TableId table, std::int32_t fd, bool cloexec) {
  FdTable* t = find(table);
  if (t == nullptr) return;
  auto it = t->find(fd);
  if (it != t->end()) it->second.cloexec = cloexec;
}

void FdTables::rename_paths(std::string_view old_path, std::string_view new_path) {
  for (auto& [id, t] : tables_) {
    for (auto& [fd, entry] : t) {
      std::string& path = entry.path;
      if (!path.starts_with(old_path)) continue;
      // A matching prefix is not enough. For old path /w/a, the path /w/ab also starts with it,
      // but its next byte is 'b', so it stays. In /w/a/x the next byte is '/', so only the first
      // four bytes are replaced.
      if (path.size() == old_path.size()) {
        path.assign(new_path);
      } else if (path[old_path.size()] == '/') {
        path.replace(0, old_path.size(), new_path);
      }
    }
  }
}

TableId FdTables::copy_table(TableId table) {
  const FdTable* source = this->table(table);
  // A copy by value, so later changes to either table do not reach the other.
  FdTable copy = source == nullptr ? FdTable{} : *source;
  const TableId id = next_table_id_++;
  tables_.insert_or_assign(id, std::move(copy));
  return id;
}

void FdTables::remove_table(TableId id) { tables_.erase(id); }

TableId FdTables::exec_table(TableId table, bool shared) {
  if (!shared) {
    // operator[]: an unknown table becomes an empty one under its id.
    std::erase_if(tables_[table], [](const auto& item) { return item.second.cloexec; });
    return table;
  }
  // The source is only read, because the threads still sharing it keep their close-on-exec
  // descriptors.
  const FdTable* source = this->table(table);
  FdTable kept;
  if (source != nullptr) {
    for (const auto& [fd, entry] : *source) {
      if (!entry.cloexec) kept.emplace(fd, entry);
    }
  }
  const TableId id = next_table_id_++;
  tables_.insert_or_assign(id, std::move(kept));
  return id;
}

}  // namespace vantorquill::observe::linux_ptrace
