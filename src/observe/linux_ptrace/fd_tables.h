#pragma once
// Mirrors of the traced processes' descriptor tables, so reads and writes can be attributed to
// paths without asking the kernel at every I/O call. Threads sharing a kernel table (CLONE_FILES)
// share a mirror id; table ids are never reused.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantorquill::observe::linux_ptrace {

struct FdEntry {
  std::string path;  // as resolved when opened or duplicated
  bool cloexec = false;
};

using FdTable = std::unordered_map<std::int32_t, FdEntry>;
using TableId = std::uint64_t;

/// All mirrors of one session: table 1 exists and is empty at start, the next free id is 2.
/// Every operation on a table id that does not exist does nothing (insert_fd creates it).
class FdTables {
 public:
  FdTables();

  /// Creates the table empty if it does not exist; replaces any entry for `fd`.
  void insert_fd(TableId table, std::int32_t fd, FdEntry entry);
  /// Removes the entry if present.
  void remove_fd(TableId table, std::int32_t fd);
  /// Removes every entry whose number, as unsigned 32-bit, lies in first..last inclusive.
  void close_range(TableId table, std::uint32_t first, std::uint32_t last);
  /// Marks every entry in first..last close-on-exec (close_range with CLOSE_RANGE_CLOEXEC).
  void mark_cloexec_range(TableId table, std::uint32_t first, std::uint32_t last);
  /// The entry's path, or nullptr; valid until the table is next changed.
  [[nodiscard]] const std::string* fd(TableId table, std::int32_t fd) const;
  /// Copies old's path to new_fd with `cloexec`. When old has no entry the kernel still closed
  /// new_fd, so its entry is removed (unless old_fd == new_fd, which changes nothing).
  void duplicate(TableId table, std::int32_t old_fd, std::int32_t new_fd, bool cloexec);
  /// Sets the entry's close-on-exec flag if the entry exists.
  void set_cloexec(TableId table, std::int32_t fd, bool cloexec);
  /// In every table: path == old becomes new; path under old + "/" keeps its rest. Bytes are
  /// compared exactly, so renaming /w/a leaves /w/ab alone.
  void rename_paths(std::string_view old_path, std::string_view new_path);

  /// A copy of `table` (empty if unknown) under the next free id, which is returned.
  TableId copy_table(TableId table);
  /// Exec: drops close-on-exec entries. With `shared` the result goes under a new id (returned),
  /// otherwise they are dropped in place (an unknown table becomes empty) and its id returned.
  TableId exec_table(TableId table, bool shared);

  /// Forgets table `id`. Only for a table no thread uses any more: ids are never handed out
  /// again, so nothing observable changes, and renames stop scanning finished processes.
  void remove_table(TableId id);

  /// The table with `id`, or nullptr.
  [[nodiscard]] const FdTable* table(TableId id) const;

 private:
  FdTable* find(TableId id);

  std::unordered_map<TableId, FdTable> tables_;
  TableId next_table_id_ = 2;
};

}  // namespace vantorquill::observe::linux_ptrace
