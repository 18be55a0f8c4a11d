/*
 * Checks the descriptor mirrors by applying operations and comparing a whole table as one line of
 * text, so an entry that should not have changed fails a test as surely as one that should have.
 * Tests that try several operations on the same start copy the FdTables object first, which copies
 * its tables and its id counter. The last test goes through release_table_if_unused, which decides
 * from the tracees whether a table may be removed.
 */
#include "observe/linux_ptrace/fd_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "observe/linux_ptrace/session_state.h"

namespace vantorquill::observe::linux_ptrace {
namespace {

// The table as a sorted map "fd -> path[*]" (* = close-on-exec), or "missing".
std::string dump(const FdTables& tables, TableId id) {
  const FdTable* table = tables.table(id);
  // Keeps an unknown table apart from an empty one, which gives "". Several tests depend on that
  // difference.
  if (table == nullptr) return "missing";
  // The mirror is an unordered map, so its order cannot be relied on. Keys sort as signed numbers,
  // which puts -1 before 0.
  std::map<std::int32_t, FdEntry> sorted(table->begin(), table->end());
  std::string out;
  for (const auto& [fd, entry] : sorted) {
    if (!out.empty()) out += ' ';
    out += std::to_string(fd) + '=' + entry.path + (entry.cloexec ? "*" : "");
  }
  return out;
}

TEST(FdTables, StartsWithTableOneEmptyAndInsertCreatesTables) {
  FdTables tables;
  EXPECT_EQ(dump(tables, 1), "");
  EXPECT_EQ(dump(tables, 2), "missing");

  tables.insert_fd(9, 3, {"/a", false});
  EXPECT_EQ(dump(tables, 9), "3=/a");
  tables.insert_fd(9, 3, {"/b", true});
  // Both the path and the flag are replaced; nothing of the first entry survives.
  EXPECT_EQ(dump(tables, 9), "3=/b*");
  ASSERT_NE(tables.fd(9, 3), nullptr);
  EXPECT_EQ(*tables.fd(9, 3), "/b");
  EXPECT_EQ(tables.fd(9, 4), nullptr);
  // A missing table and a missing entry give the same nullptr, so callers cannot tell them apart.
  EXPECT_EQ(tables.fd(8, 3), nullptr);
}

TEST(FdTables, OperationsOnUnknownTablesDoNothing) {
  FdTables tables;
  tables.remove_fd(5, 1);
  tables.close_range(5, 0, 10);
  tables.mark_cloexec_range(5, 0, 10);
  tables.duplicate(5, 1, 2, false);
  tables.set_cloexec(5, 1, true);
  // Still missing, so none of the five calls created the table on the way.
  EXPECT_EQ(dump(tables, 5), "missing");
}

TEST(FdTables, CloseRangeComparesAsUnsigned) {
  FdTables tables;
  // Descriptor -1 is 4294967295 as unsigned, so it lies inside a range that runs to the top and
  // outside 2..4.
  for (std::int32_t fd : {0, 1, 2, 3, 4, 1000, -1}) tables.insert_fd(1, fd, {"/f", false});

  FdTables upward = tables;
  upward.close_range(1, 3, 4294967295u);
  EXPECT_EQ(dump(upward, 1), "0=/f 1=/f 2=/f");

  FdTables middle = tables;
  middle.close_range(1, 2, 4);
  EXPECT_EQ(dump(middle, 1), "-1=/f 0=/f 1=/f 1000=/f");

  FdTables marked = tables;
  // Both ends are inclusive: 1000 is the first number of the range and -1 the last, and both get
  // marked.
  marked.mark_cloexec_range(1, 1000, 4294967295u);
  EXPECT_EQ(dump(marked, 1), "-1=/f* 0=/f 1=/f 2=/f 3=/f 4=/f 1000=/f*");
}

TEST(FdTables, DuplicateCopiesKnownAndClearsStaleTargets) {
  struct Case {
    const char* name;
    std::int32_t old_fd, new_fd;
    bool cloexec;
    std::string want;
  };
  // Table before each case: 3=/a*, 4=/b.
  const Case cases[] = {
      {"known old to a free number", 3, 7, false, "3=/a* 4=/b 7=/a"},
      {"known old replaces the target, with the given flag", 4, 3, true, "3=/b* 4=/b"},
      {"unknown old closes the target's stale entry", 9, 4, false, "3=/a*"},
      {"unknown old to a free number changes nothing", 9, 8, false, "3=/a* 4=/b"},
      {"same descriptor changes nothing", 3, 3, false, "3=/a* 4=/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since duplicate changes the table the next case starts from.
    FdTables tables;
    tables.insert_fd(1, 3, {"/a", true});
    tables.insert_fd(1, 4, {"/b", false});
    tables.duplicate(1, c.old_fd, c.new_fd, c.cloexec);
    EXPECT_EQ(dump(tables, 1), c.want);
  }
}

TEST(FdTables, SetCloexecOnlyTouchesExistingEntries) {
  FdTables tables;
  tables.insert_fd(1, 3, {"/a", false});
  tables.set_cloexec(1, 3, true);
  // Descriptor 4 has no entry, and setting its flag must not create one.
  tables.set_cloexec(1, 4, true);
  EXPECT_EQ(dump(tables, 1), "3=/a*");
  tables.set_cloexec(1, 3, false);
  EXPECT_EQ(dump(tables, 1), "3=/a");
}

TEST(FdTables, RenameRewritesOnlyWholeComponentsInEveryTable) {
  FdTables tables;
  tables.insert_fd(1, 3, {"/w/a", false});
  tables.insert_fd(1, 4, {"/w/a/x", true});
  // Shares its first four bytes with the renamed path without lying under it.
  tables.insert_fd(1, 5, {"/w/ab", false});
  tables.insert_fd(1, 6, {"/w/a/x/y", false});
  // Contains the old path, but not at the start, so it must stay as it is.
  tables.insert_fd(1, 7, {"/v/w/a", false});
  tables.insert_fd(2, 3, {"/w/a/z", false});
  tables.rename_paths("/w/a", "/w/bb");
  EXPECT_EQ(dump(tables, 1), "3=/w/bb 4=/w/bb/x* 5=/w/ab 6=/w/bb/x/y 7=/v/w/a");
  EXPECT_EQ(dump(tables, 2), "3=/w/bb/z");
}

TEST(FdTables, CopyTakesNextIdAndIsIndependent) {
  FdTables tables;
  tables.insert_fd(1, 3, {"/a", true});
  const TableId copy = tables.copy_table(1);
  EXPECT_EQ(copy, 2u);
  // Added after the copy was taken, so it must not show up in table 2.
  tables.insert_fd(1, 4, {"/b", false});
  EXPECT_EQ(dump(tables, 2), "3=/a*");
  EXPECT_EQ(tables.copy_table(77), 3u);  // unknown parent: an empty copy
  EXPECT_EQ(dump(tables, 3), "");
}

TEST(FdTables, ExecDropsCloexecInPlaceOrUnderNewIdWhenShared) {
  FdTables tables;
  tables.insert_fd(1, 3, {"/keep", false});
  tables.insert_fd(1, 4, {"/drop", true});

  // The exec in place changes its table, so it runs on a copy and leaves descriptor 4 for the
  // shared exec below.
  FdTables alone = tables;
  EXPECT_EQ(alone.exec_table(1, false), 1u);
  EXPECT_EQ(dump(alone, 1), "3=/keep");

  // The other sharers keep seeing the close-on-exec entries; the executing thread does not.
  const TableId own = tables.exec_table(1, true);
  EXPECT_EQ(own, 2u);
  EXPECT_EQ(dump(tables, 2), "3=/keep");
  EXPECT_EQ(dump(tables, 1), "3=/keep 4=/drop*");
  EXPECT_EQ(tables.copy_table(1), 3u);  // the id was consumed

  EXPECT_EQ(tables.exec_table(50, false), 50u);  // unknown table: empty in place
  EXPECT_EQ(dump(tables, 50), "");
}

TEST(FdTables, RemovedTablesAreGoneAndTheirIdsNotReused) {
  FdTables tables;
  tables.insert_fd(1, 3, {"/w/a", false});
  const TableId copy = tables.copy_table(1);
  tables.remove_table(copy);
  EXPECT_EQ(dump(tables, copy), "missing");
  tables.rename_paths("/w/a", "/w/b");
  EXPECT_EQ(dump(tables, 1), "3=/w/b");
  // The removed copy had id 2 and the next one gets 3, so an id kept from before can never name
  // another process's table.
  EXPECT_EQ(tables.copy_table(1), copy + 1);
}

TEST(FdTables, ReleaseKeepsTablesThatAThreadStillUses) {
  FdTables tables;
  const TableId other = tables.copy_table(1);
  TraceeMap tracees;
  // Indexing creates tracee 5, the only user of any table here. Table 1 must therefore survive the
  // release, empty but present, while the copy goes.
  tracees[5].fd_table = 1;
  release_table_if_unused(tables, tracees, 1);
  release_table_if_unused(tables, tracees, other);
  EXPECT_EQ(dump(tables, 1), "");
  EXPECT_EQ(dump(tables, other), "missing");
}

}  // namespace
}  // namespace vantorquill::observe::linux_ptrace
