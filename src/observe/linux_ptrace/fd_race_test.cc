// The overlap analysis against scripted interleavings of stops. A script line is one stop: "101
// read 5" is tid 101 entering read(5) on table 1 ("101@2 ..." on table 2), "101 = 4" its exit with
// return value 4, "101 gone" the thread ending inside its call. "cwd" is AT_FDCWD.
#include "observe/linux_ptrace/fd_race.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace vantorquill::observe::linux_ptrace {
namespace {

// Scripts name their calls in words, and this map turns them into x86_64 numbers. The run helper
// looks a word up with at(), which throws std::out_of_range when it is absent, so a new script
// that uses another call needs an entry here first. With operator[] a misspelt name would silently
// become number 0, which is read.
const std::map<std::string, std::uint64_t> NUMBERS = {
    {"read", 0},      {"write", 1},         {"close", 3},    {"dup", 32},       {"dup2", 33},
    {"sendfile", 40}, {"clone", 56},        {"fork", 57},    {"execve", 59},    {"fcntl", 72},
    {"chdir", 80},    {"fchdir", 81},       {"openat", 257}, {"renameat", 264}, {"unshare", 272},
    {"clone3", 435},  {"close_range", 436}, {"futex", 202},
};

std::uint64_t argument(const std::string& word) {
  // The cast keeps the value at 32 bits: -100 becomes 4294967196, the form WORKING_DIRECTORY_FD
  // has. Widening -100 straight to 64 bits would set the high half of the register as well.
  if (word == "cwd") return static_cast<std::uint32_t>(-100);
  // Base 0 lets the word choose its own base, so 10 is ten and 0x400 is 1024. A leading zero would
  // make it octal.
  return std::stoull(word, nullptr, 0);
}

/// Runs `script` and returns the warnings as "code@tid: message", then "overtaken close of tid N"
/// for every close whose exit was told that its number had been handed out meanwhile.
std::vector<std::string> run(const std::vector<std::string>& script,
                             std::size_t* left_in_flight = nullptr) {
  // Each script gets its own analysis, so threads, finished calls and the stop clock never carry
  // over from one case to the next.
  FdRaceAnalysis analysis;
  std::vector<std::string> overtaken;
  Collector collector({}, 1000);
  for (const std::string& line : script) {
    std::istringstream words(line);
    std::string who, what;
    words >> who >> what;
    const auto at = who.find('@');
    // Without an '@' the search gives npos, and substr(0, npos) is the whole word, so "101" and
    // "101@2" both yield tid 101.
    const Tid tid = std::stoi(who.substr(0, at));
    // Only an entry passes this table on. The "@2" on an exit line such as "102@2 = 3" is for the
    // reader, because exit takes no table and has to know it from the thread's entry.
    const TableId table = at == std::string::npos ? 1 : std::stoull(who.substr(at + 1));
    if (what == "=") {
      std::int64_t ret;
      words >> ret;
      // The result is collected apart from the warnings because it is an instruction to the mirror
      // and no race: the number already belongs to a new descriptor, and this close must not drop
      // it.
      if (analysis.exit(tid, ret, collector)) overtaken.push_back("overtaken close of tid " + who);
    } else if (what == "gone") {
      // A death is no failed exit. With "101 openat cwd", "102 write 1", "101 gone" the open may
      // have created descriptor 1 before the thread ended, so a race is expected, while an exit
      // with -2 would have ruled that out.
      analysis.thread_gone(tid, collector);
    } else if (what == "becomes") {
      Tid now;
      words >> now;
      // From here on the script has to use the new tid. After "101 becomes 100" the exec entered
      // by 101 is finished by "100 = 0".
      analysis.rename_thread(tid, now);
    } else {
      // Arguments a script leaves out stay 0, so "102 openat cwd" is the same entry as "102 openat
      // cwd 0 0".
      std::array<std::uint64_t, 6> args{};
      std::string word;
      for (std::size_t i = 0; words >> word && i < args.size(); ++i) args[i] = argument(word);
      // clone3's flags come from clone_args; here they stand in the first argument.
      std::optional<std::uint64_t> flags;
      // "clone3 0" therefore stands for flags the decoder could not read: flags stays nullopt, and
      // the case for it expects the call to be treated as copying the table.
      if (what == "clone3" && args[0] != 0) flags = args[0];
      analysis.enter(tid, table, NUMBERS.at(what), args, flags, collector);
    }
  }
  // Taken after the last stop, so the count shows calls that the script's exits and deaths failed
  // to remove.
  if (left_in_flight != nullptr) *left_in_flight = analysis.calls_in_flight();
  std::vector<std::string> out;
  // Warnings keep the order the collector holds them in, and the tid is read without a check, so
  // each warning must carry one.
  for (const auto& w : collector.observation().warnings)
    out.push_back(w.code + "@" + std::to_string(*w.tid) + ": " + w.message);
  // Overtaken closes come after all warnings wherever they happened in the script, so an expected
  // list must put them last.
  out.insert(out.end(), overtaken.begin(), overtaken.end());
  return out;
}

// Builds the full expected text of one race. The order of the arguments matters: the thread that
// entered later comes first and owns the warning, whichever call exits first. In "102 close 5",
// "101 write 5", "101 = 1", "102 = 0" the write entered second, so the expectation is race(101,
// "write", 102, "close", "descriptor 5").
std::string race(Tid later, const std::string& later_call, Tid earlier,
                 const std::string& earlier_call, const std::string& named) {
  return "shared_fd_table_race@" + std::to_string(later) + ": " + later_call + " by tid " +
         std::to_string(later) + " and " + earlier_call + " by tid " + std::to_string(earlier) +
         " were in flight at once on a shared descriptor table and both name " + named +
         "; the order the kernel ran them in is unknown";
}

// Descriptors named by arguments can be compared when a call enters, but a returned descriptor is
// known only at the exit stop. The cases therefore vary both the order of entries and the order of
// exits, and pair many racing scripts with a near twin that must stay silent.
TEST(FdRaceAnalysis, Interleavings) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    // Compared in full, order included. An empty list demands that no race is raised and that no
    // close is told its number was handed out.
    std::vector<std::string> want;
  };
  // The case with three threads shows all the rules at once. Tid 101 enters close(5), then 103
  // enters read(5): both name 5 and one changes it, so the first race is raised at 103's entry.
  // Tid 102 opens and gets 5. Against the close this is no race, since the kernel could return 5
  // only after the close had released it, but the read may have hit the old or the new file, which
  // is the second race. At its own exit the close learns that it was overtaken. A close_range gets
  // no such exemption.
  const Case cases[] = {
      {"use and change of one descriptor overlap",
       {"101 read 5", "102 close 5", "102 = 0", "101 = 10"},
       {race(102, "close", 101, "read", "descriptor 5")}},
      {"the use enters while the change is in flight",
       {"102 close 5", "101 write 5", "101 = 1", "102 = 0"},
       {race(101, "write", 102, "close", "descriptor 5")}},
      {"use and change of different descriptors",
       {"101 read 5", "102 close 6", "102 = 0", "101 = 10"},
       {}},
      {"two uses of one descriptor", {"101 read 5", "102 write 5", "102 = 1", "101 = 1"}, {}},
      {"two changes of one number: close in flight, dup2 onto it exits first",
       {"101 close 5", "102 dup2 3 5", "102 = 5", "101 = 0"},
       {race(102, "dup2", 101, "close", "descriptor 5")}},
      {"close_range in flight while an open returns a number in its range",
       {"101 close_range 3 9 0", "102 openat cwd", "102 = 5", "101 = 0"},
       {race(102, "openat", 101, "close_range", "descriptor 5")}},
      // The kernel hands out free numbers only: the close had released the number already, and its
      // exit must leave the new descriptor in the mirror.
      {"close in flight while an open returning its number exits first",
       {"101 close 5", "102 openat cwd 0 0", "102 = 5", "101 = 0"},
       {"overtaken close of tid 101"}},
      {"close finished inside the window of an open returning its number",
       {"102 openat cwd 0 0", "101 close 5", "101 = 0", "102 = 5"},
       {}},
      {"a use of the reopened number while the overtaken close is in flight",
       {"101 close 5", "102 openat cwd", "102 = 5", "102 write 5", "102 = 1", "101 = 0"},
       {"overtaken close of tid 101"}},
      {"a use that entered before the number was handed out",
       {"101 close 5", "103 read 5", "102 openat cwd", "102 = 5", "103 = 1", "101 = 0"},
       {race(103, "read", 101, "close", "descriptor 5"),
        race(102, "openat", 103, "read", "descriptor 5"), "overtaken close of tid 101"}},
      {"the last write and the close of a number an open in flight gets next",
       {"102 openat cwd", "101 write 6", "101 = 1", "101 close 6", "101 = 0", "102 = 6"},
       {}},
      {"a use of the number after its close, inside the window of the open that gets it",
       {"102 openat cwd", "101 close 6", "101 = 0", "103 read 6", "103 = 1", "102 = 6"},
       {race(103, "read", 102, "openat", "descriptor 6")}},
      {"a close that dies after its number was handed out",
       {"101 close 5", "102 openat cwd", "102 = 5", "101 gone", "103 close 6", "103 = 0"},
       {}},
      {"an open returning another number",
       {"101 close 5", "102 openat cwd", "102 = 6", "101 = 0"},
       {}},
      {"a failed open returns no descriptor",
       {"101 close 5", "102 openat cwd", "102 = -2", "101 = 0"},
       {}},
      {"the returned descriptor was used by a call that finished inside the "
       "window",
       {"101 openat 3", "102 read 4", "102 = 1", "101 = 4"},
       {race(102, "read", 101, "openat", "descriptor 4")}},
      {"a call that finished before the open entered",
       {"102 read 4", "102 = 1", "101 openat 3", "101 = 4"},
       {}},
      {"dup returning a descriptor a sibling used meanwhile",
       {"101 dup 3", "102 write 4", "102 = 1", "101 = 4"},
       {race(102, "write", 101, "dup", "descriptor 4")}},
      {"dup2 replaces its target",
       {"101 dup2 3 7", "102 read 7", "102 = 1", "101 = 7"},
       {race(102, "read", 101, "dup2", "descriptor 7")}},
      {"fcntl F_DUPFD returns a new descriptor",
       {"101 fcntl 3 0 10", "102 write 10", "101 = 10", "102 = 1"},
       {race(102, "write", 101, "fcntl", "descriptor 10")}},
      {"windows that do not overlap",
       {"101 close 5", "101 = 0", "102 read 5", "102 = -9", "102 openat cwd", "102 = 5",
        "101 read 5", "101 = 1"},
       {}},
      {"close_range covering a descriptor in use",
       {"101 read 7", "102 close_range 3 0xffffffff 0", "102 = 0", "101 = 1"},
       {race(102, "close_range", 101, "read", "descriptor 7")}},
      {"close_range below the descriptor in use",
       {"101 read 7", "102 close_range 8 20 0", "102 = 0", "101 = 1"},
       {}},
      {"closefrom leaves the working directory alone",
       {"101 openat cwd", "102 close_range 3 0xffffffff 0", "102 = 0", "101 = 2"},
       {}},
      {"close_range with CLOSE_RANGE_UNSHARE copies the whole table",
       {"101 write 1", "102 close_range 30 40 2", "102 = 0", "101 = 1"},
       {race(102, "close_range", 101, "write", "descriptor 1")}},
      {"unshare(CLONE_FILES) overlapping a sibling's use",
       {"101 read 3", "102 unshare 0x400", "102 = 0", "101 = 1"},
       {race(102, "unshare", 101, "read", "descriptor 3")}},
      {"after unshare(CLONE_FILES) the opener's table is private",
       {"102 unshare 0x400", "102 = 0", "101 read 3", "102@2 openat cwd", "102@2 = 3",
        "102@2 close 3", "102@2 = 0", "101 = 1"},
       {}},
      {"unshare without CLONE_FILES names nothing",
       {"101 read 3", "102 unshare 0x200", "102 = 0", "101 = 1"},
       {}},
      {"exec changes every descriptor",
       {"101 write 1", "102 execve 0", "102 = 0", "101 = 1"},
       {race(102, "execve", 101, "write", "descriptor 1")}},
      {"fork copies the table while a sibling closes",
       {"101 fork", "102 close 9", "102 = 0", "101 = 200"},
       {race(102, "close", 101, "fork", "descriptor 9")}},
      {"a new thread joining the table names nothing",
       {"101 clone 0x3d0f00", "102 close 9", "102 = 0", "101 = 200", "103 clone3 0x3d0f00",
        "102 close 8", "102 = 0", "103 = 201"},
       {}},
      {"clone3 with unreadable flags is taken for a copy",
       {"101 clone3 0", "102 close 9", "102 = 0", "101 = 200"},
       {race(102, "close", 101, "clone3", "descriptor 9")}},
      {"chdir while a sibling resolves a relative path",
       {"101 openat cwd", "102 chdir", "102 = 0", "101 = 3"},
       {race(102, "chdir", 101, "openat", "the working directory")}},
      {"a path relative to a directory descriptor",
       {"101 openat 4", "102 chdir", "102 = 0", "101 = 3"},
       {}},
      {"renameat names both directory descriptors",
       {"101 renameat 4 0 6", "102 close 6", "102 = 0", "101 = 0"},
       {race(102, "close", 101, "renameat", "descriptor 6")}},
      {"other tables do not meet", {"101 read 5", "102@2 close 5", "102@2 = 0", "101 = 1"}, {}},
      {"calls that name no descriptor", {"101 futex", "102 close 5", "102 = 0", "101 = 0"}, {}},
      {"a thread that dies inside a read used nothing",
       {"101 read 5", "101 gone", "102 close 5", "102 = 0"},
       {}},
      {"a thread that dies inside an open may have created any descriptor",
       {"101 openat cwd", "102 write 1", "101 gone", "102 = 1"},
       {race(102, "write", 101, "openat", "descriptor 1")}},
      {"a lost exit stop is a thread's own business", {"101 close 5", "101 read 5", "101 = 1"}, {}},
      {"a non-leader exec goes on under the leader's id",
       {"101 execve 0", "100 gone", "101 becomes 100", "100 = 0", "102 close 3", "102 = 0"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No script leaves 99 calls in flight, so the check below also fails if run does not write the
    // count.
    std::size_t left = 99;
    EXPECT_EQ(run(c.script, &left), c.want);
    // Each call must leave the in-flight list by its exit, its thread's death or the same thread's
    // next entry. The last way is the case of the lost exit stop, where 101 enters a read without
    // having left its close.
    EXPECT_EQ(left, 0u);
  }
}

// Two warnings are expected for three sibling calls. The close races at its entry, because its
// argument names 3. The open names only the working directory on entry and races once its exit
// returns 3. The write overlaps the read too, but both merely use the descriptor, so their order
// cannot change the table.
TEST(FdRaceAnalysis, ABlockedReadRacesWithEveryChangeOfItsDescriptor) {
  // The blocked read is in flight across the sibling's close and open of the same number.
  EXPECT_EQ(run({"101 read 3", "102 close 3", "102 = 0", "102 openat cwd", "102 = 3", "102 write 3",
                 "102 = 1", "101 = 1"}),
            (std::vector<std::string>{race(102, "close", 101, "read", "descriptor 3"),
                                      race(102, "openat", 101, "read", "descriptor 3")}));
}

// Checks the footprints directly, without any interleaving, so a wrong classification shows here
// rather than as a missing race.
TEST(FdFootprint, WhatEachCallNames) {
  const std::array<std::uint64_t, 6> none{};
  EXPECT_TRUE(fd_footprint(202, none, std::nullopt).empty());  // futex
  const FdFootprint sendfile = fd_footprint(40, {4, 5}, std::nullopt);
  // Asserted rather than expected, because the two slots read next hold only default ranges when
  // the count is smaller.
  ASSERT_EQ(sendfile.use_count, 2);
  EXPECT_EQ(sendfile.uses[0].first, 4u);
  EXPECT_EQ(sendfile.uses[1].first, 5u);
  // Command 2 is F_SETFD, which returns no descriptor. The F_DUPFD script above passes command 0
  // instead, and there the result counts as a change.
  const FdFootprint setfd = fd_footprint(72, {3, 2, 1}, std::nullopt);
  EXPECT_EQ(setfd.use_count, 1);
  EXPECT_FALSE(setfd.result_changes);
  // With neither a change nor a changed result, this call can race only with another call that
  // changes descriptor 3.
  EXPECT_FALSE(setfd.changes);
  // The kernel reads descriptors as int: the high half of the register does not count.
  EXPECT_EQ(fd_footprint(3, {0x100000005}, std::nullopt).changes->first, 5u);
}

}  // namespace
}  // namespace vantorquill::observe::linux_ptrace
