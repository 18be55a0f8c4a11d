// The overlap analysis against scripted interleavings of stops. A script line is one stop: "101
// read 5" is tid 101 entering read(5) on table 1 ("101@2 ..." on table 2), "101 = 4" its exit with
// return value 4, "101 gone" the thread ending inside its call. "cwd" is AT_FDCWD.
#include "observe/linux_ptrace/fd_race.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "observe/linux_ptrace/syscall_table.h"

namespace vantorquill::observe::linux_ptrace {
namespace {

// The x86_64 number of the call named `name`, from the system-call table.
std::uint64_t number_of(const std::string& name) {
  // The search compares the name of each rule with the word from the script, so a script can use
  // just those calls that SYSCALL_RULES has a row for.
  const auto rule = std::ranges::find(SYSCALL_RULES, name, &SyscallRule::name);
  EXPECT_NE(rule, std::end(SYSCALL_RULES)) << name;
  return rule->number;
}

// Both argument() and decoded() use this one value: the first puts it into a register for the word
// "cloexec", the second tests for it, so the two cannot drift apart.
constexpr std::uint64_t O_CLOEXEC_BIT = 0x80000;

// Turns one script word into the register value the analysis receives at an entry stop.
std::uint64_t argument(const std::string& word) {
  // The cast goes through 32 bits, so the register holds 4294967196 with its high half zero. That
  // is the same number WORKING_DIRECTORY_FD has, and it lies above ALL_DESCRIPTORS, which ends at
  // 0x7fffffff.
  if (word == "cwd") return static_cast<std::uint32_t>(-100);
  if (word == "cloexec") return O_CLOEXEC_BIT;
  // Base 0 lets the prefix choose the base: "10" is ten, "0x400" is 1024, and a leading zero would
  // mean octal. A word that is no number makes stoull throw, which fails the test instead of
  // passing a zero on.
  return std::stoull(word, nullptr, 0);
}

/// What the decoder would have read for the call: clone3's flags (standing in its first argument)
/// and the close-on-exec flag of the descriptor an open or dup returns.
DecodedCall decoded(const std::string& call, const std::array<std::uint64_t, 6>& args) {
  // Both members start as nullopt, which the analysis reads as unreadable flags and an unknown
  // close-on-exec state. The lines below fill in only what a decoder could have told for this
  // call.
  DecodedCall d;
  // A first argument of zero stands for flags that could not be read, so "clone3 0" leaves the
  // member empty while "clone3 0x3d0f00" passes the flags on. Plain clone needs nothing here
  // because its flags are in a register.
  if (call == "clone3" && args[0] != 0) d.clone_flags = args[0];
  // Both calls take their flags in the third argument. "openat cwd 0 cloexec" therefore gives
  // true, and "openat cwd", whose missing words are zero, gives false and not unknown.
  if (call == "openat" || call == "dup3") d.result_cloexec = (args[2] & O_CLOEXEC_BIT) != 0;
  // dup and dup2 leave close-on-exec off in the new descriptor, so the answer is a known false.
  // Leaving it empty would say unknown instead.
  if (call == "dup" || call == "dup2") d.result_cloexec = false;
  // This is set for every fcntl command, also for one such as F_SETFD that returns no descriptor;
  // the value describes a returned descriptor and so has no meaning there.
  if (call == "fcntl") d.result_cloexec = args[1] == 1030;
  return d;
}

/// Runs `script` and returns the warnings as "code@tid: message", then "overtaken close of tid N"
/// for every close whose exit was told that its number had been handed out meanwhile. Besides
/// calls, "101 copies 2" is the creation event of tid 101's child with its own table 2, "200@2
/// execs 3" the exec event of tid 200 leaving table 2 for 3, "200 moves 3" a move to a private
/// copy, and "mirror 7 cloexec" ("mirror@2 7") puts descriptor 7 into the mirror.
std::vector<std::string> run(const std::vector<std::string>& script,
                             std::size_t* left_in_flight = nullptr) {
  // The analysis keeps a reference to the mirror, so the mirror is declared first and destroyed
  // last. Both are new for each script, which keeps entry clocks, doubts and raised pairs of one
  // case out of the next.
  FdTables mirror;
  FdRaceAnalysis analysis(mirror);
  std::vector<std::string> overtaken;
  Collector collector({}, 1000);
  for (const std::string& line : script) {
    std::istringstream words(line);
    std::string who, what;
    words >> who >> what;
    const auto at = who.find('@');
    // Without a suffix the stop is on table 1; "200@2" gives table 2. The runner does not follow
    // moves between tables, so after an unshare or a fork the script has to write the new table on
    // each entry line itself.
    const TableId table = at == std::string::npos ? 1 : std::stoull(who.substr(at + 1));
    // The prefix test also accepts "mirror@2". It has to come before the tid is parsed, since stoi
    // would throw on this word.
    if (who.starts_with("mirror")) {
      std::string cloexec;
      // When the line has no third word the extraction fails and the string stays empty, so
      // "mirror 9" makes an entry that stays open across an exec.
      words >> cloexec;
      // Only these lines change the mirror. The exits in a script neither add nor drop entries, so
      // descriptor 5 is still held after "102 close 5" and "102 = 0", and a script must state
      // beforehand what the mirror held.
      mirror.insert_fd(table, std::stoi(what), FdEntry{"/f" + what, cloexec == "cloexec"});
      continue;
    }
    // When there is no '@', substr takes the whole word, so "101" and "101@2" both give tid 101.
    const Tid tid = std::stoi(who.substr(0, at));
    // An exit passes no table: the analysis remembers the table of the thread's last entry. The
    // suffix in "200@2 = 1" is there for the reader only.
    if (what == "=") {
      std::int64_t ret;
      words >> ret;
      // The result is collected instead of checked here, so that a case can state it in its
      // expected list. It is the only sign that the mirror must keep the entry of the number being
      // closed.
      if (analysis.exit(tid, ret, collector)) overtaken.push_back("overtaken close of tid " + who);
    } else if (what == "hands") {
      std::int32_t fd;
      words >> fd;
      // pipe2 returns 0, so its exit line cannot show which numbers it created. "102 hands 5"
      // supplies one, and a close of 5 still in flight in another thread then counts as overtaken.
      analysis.handed_out(tid, fd);
    } else if (what == "gone") {
      analysis.thread_gone(tid, collector);
    } else if (what == "becomes") {
      Tid now;
      words >> now;
      // After "101 becomes 100" the exec that entered under 101 is ended by "100 = 0"; an exit
      // line for 101 would no longer find it.
      analysis.rename_thread(tid, now);
    } else if (what == "copies" || what == "execs" || what == "moves") {
      TableId to;
      words >> to;
      // The three events name their source differently. A copy is found through the parent's tid,
      // an exec needs both the tid and the table it leaves, and a move needs just the two tables,
      // so for "execs" and "moves" the suffix on the first word matters.
      if (what == "copies") analysis.copied(tid, to);
      if (what == "execs") analysis.executed(tid, table, to, collector);
      if (what == "moves") analysis.moved(table, to);
    } else {
      // Arguments that the script leaves out are zero, so "read 5" enters as {5, 0, 0, 0, 0, 0}. A
      // short line therefore still names descriptor 0 wherever the call takes a descriptor in an
      // omitted place.
      std::array<std::uint64_t, 6> args{};
      std::string word;
      for (std::size_t i = 0; words >> word && i < args.size(); ++i) args[i] = argument(word);
      // Whatever is not one of the event words above is taken for a call name, so a misspelt event
      // is looked up in the system-call table and reported by number_of.
      analysis.enter(tid, table, number_of(what), args, decoded(what, args), collector);
    }
  }
  // The count is taken after the last line, so a call that the script never ends shows up in it.
  // Callers whose scripts stop in the middle of a call leave the pointer null.
  if (left_in_flight != nullptr) *left_in_flight = analysis.calls_in_flight();
  std::vector<std::string> out;
  for (const auto& w : collector.observation().warnings)
    out.push_back(w.code + "@" + std::to_string(*w.tid) + ": " + w.message);
  // Overtaken closes follow all warnings, even when the close left before a later race was raised.
  // Expected lists have to keep this order.
  out.insert(out.end(), overtaken.begin(), overtaken.end());
  return out;
}

// Builds the whole warning as run() prints it. "Later" is the call that entered later, not the one
// that finished later: in "101 close 5", "102 dup2 3 5", "102 = 5", "101 = 0" it is the dup2,
// although that exits first.
std::string race(Tid later, const std::string& later_call, Tid earlier,
                 const std::string& earlier_call, const std::string& named) {
  // The text is spelled out here and compared in full, so a change to the wording the analysis
  // raises must be made here as well.
  return "shared_fd_table_race@" + std::to_string(later) + ": " + later_call + " by tid " +
         std::to_string(later) + " and " + earlier_call + " by tid " + std::to_string(earlier) +
         " were in flight at once on a shared descriptor table and both name " + named +
         "; the order the kernel ran them in is unknown";
}

// Builds the warning about an uncertain descriptor of a copy. Three calls take part, and the
// warning carries the tid of the user, which may be neither the copier nor the changer: a fork by
// 101, a close by 102 and a read by the child 200 give "@200".
std::string doubt(Tid copier, const std::string& copy, Tid changer, const std::string& change,
                  const std::string& changed, Tid user, const std::string& use,
                  const std::string& what) {
  // A use ends with the words "of the copy", so "used descriptor 9" becomes "used descriptor 9 of
  // the copy". The exec form already has these words in its middle, "kept descriptor 9 of the copy
  // open across exec", and must stay as it is.
  const std::string then = what.starts_with("used") ? what + " of the copy" : what;
  return "shared_fd_table_race@" + std::to_string(user) + ": " + copy + " by tid " +
         std::to_string(copier) + " copied the descriptor table while " + change + " by tid " +
         std::to_string(changer) + " changed " + changed + ", and " + use + " by tid " +
         std::to_string(user) + " then " + then +
         "; whether the copy was taken before or after the change is unknown";
}

// Each case compares the complete output, so an empty expected list claims that nothing was
// raised, and with several warnings their order counts too.
TEST(FdRaceAnalysis, Interleavings) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::vector<std::string> want;
  };
  // Two calls overlap when one enters between the other's entry and exit lines. In the first case
  // 102 enters its close while 101 is inside the read, which gives one race with 102 as the later
  // call. Without the mirror line the same stops are silent, because the read reaches the record
  // only through the mirror's entry. An fchdir races either way, as the kernel itself resolves its
  // descriptor. For an open the number is known only at its exit, so it is checked then, also
  // against calls that finished inside its window.
  const Case cases[] = {
      {"use and change of one descriptor overlap",
       {"mirror 5", "101 read 5", "102 close 5", "102 = 0", "101 = 10"},
       {race(102, "close", 101, "read", "descriptor 5")}},
      {"a close of a number the mirror holds nothing for, against a read: no record either way",
       {"101 read 5", "102 close 5", "102 = 0", "101 = 10"},
       {}},
      {"a close against a use the kernel resolves (fchdir), mirror or not",
       {"101 fchdir 5", "102 close 5", "102 = 0", "101 = 0"},
       {race(102, "close", 101, "fchdir", "descriptor 5")}},
      {"the use enters while the change is in flight",
       {"mirror 5", "102 close 5", "101 write 5", "101 = 1", "102 = 0"},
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
       {"mirror 5", "101 close 5", "103 read 5", "102 openat cwd", "102 = 5", "103 = 1", "101 = 0"},
       {race(103, "read", 101, "close", "descriptor 5"),
        race(102, "openat", 103, "read", "descriptor 5"), "overtaken close of tid 101"}},
      {"the last write and the close of a number an open in flight gets next",
       {"102 openat cwd", "101 write 6", "101 = 1", "101 close 6", "101 = 0", "102 = 6"},
       {}},
      {"opens handed the number and closes of it, all inside a slow open that gets it last",
       {"101 openat cwd", "102 openat cwd", "102 = 3", "102 read 3", "102 = 9", "102 close 3",
        "102 = 0", "102 openat cwd", "102 = 3", "102 close 3", "102 = 0", "101 = 3"},
       {}},
      {"two closes of one number: the mirror drops it either way",
       {"mirror 5", "101 close 5", "102 close 5", "102 = 0", "103 close_range 5 9 0", "103 = 0",
        "101 = -9"},
       {}},
      {"a pipe took the number between two closes of it: the first had released it",
       {"mirror 5", "101 close 5", "102 pipe2", "102 hands 5", "102 = 0", "103 close 5",
        "104 openat cwd", "104 = 5", "103 = 0", "101 = 0", "104 read 5", "104 = 1"},
       {"overtaken close of tid 103", "overtaken close of tid 101"}},
      {"an overtaken close against a read of the new descriptor",
       {"mirror 5", "101 close 5", "102 pipe2", "102 hands 5", "102 = 0", "103 read 5", "103 = 1",
        "101 = 0"},
       {"overtaken close of tid 101"}},
      {"two closes in flight when an open gets their number: either may have closed it",
       {"mirror 5", "101 close 5", "102 close 5", "103 openat cwd", "103 = 5", "101 = 0",
        "102 = -9"},
       {race(103, "openat", 101, "close", "descriptor 5"),
        race(103, "openat", 102, "close", "descriptor 5")}},
      {"a dup2 onto the number needs no free number",
       {"101 openat cwd", "102 dup2 4 3", "102 = 3", "102 close 3", "102 = 0", "101 = 3"},
       {race(102, "dup2", 101, "openat", "descriptor 3")}},
      {"fcntl commands the mirror ignores name nothing",
       {"101 close 5", "102 fcntl 5 3", "102 = 0", "102 fcntl 5 4 2048", "102 = 0", "101 = 0"},
       {}},
      {"F_SETFD uses its descriptor",
       {"mirror 5", "101 close 5", "102 fcntl 5 2 1", "102 = 0", "101 = 0"},
       {race(102, "fcntl", 101, "close", "descriptor 5")}},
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
       {"mirror 7", "101 read 7", "102 close_range 3 0xffffffff 0", "102 = 0", "101 = 1"},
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
      {"an exec takes a copy and leaves a sibling's write alone",
       {"101 write 1", "102 execve 0", "102 = 0", "101 = 1"},
       {}},
      {"a new thread joining the table names nothing",
       {"101 clone 0x3d0f00", "102 close 9", "102 = 0", "101 = 200", "103 clone3 0x3d0f00",
        "102 close 8", "102 = 0", "103 = 201"},
       {}},
      {"clone3 with unreadable flags is taken for a copy",
       {"mirror 9", "101 clone3 0", "102 close 9", "101 copies 2", "102 = 0", "101 = 200",
        "200@2 read 9", "200@2 = 1"},
       {doubt(101, "clone3", 102, "close", "descriptor 9", 200, "read", "used descriptor 9")}},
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
    // All cases share the expectations below, so this name is what tells in a failure which script
    // went wrong.
    SCOPED_TRACE(c.name);
    // The start value is not zero, so the check on it passes only if run() stored a zero.
    std::size_t left = 99;
    EXPECT_EQ(run(c.script, &left), c.want);
    // Each script in this table ends its calls, by an exit or by the thread's end. In the case of
    // the lost exit stop the read replaces the unfinished close of the same thread, so nothing is
    // left there either.
    EXPECT_EQ(left, 0u);
  }
}

// A copy (fork, exec) that overlaps a sibling's change holds the changed descriptors uncertain;
// only what its owner does with them can raise the race. "mirror" lines say what the mirror held.
TEST(FdRaceAnalysis, UncertainDescriptorsOfACopy) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    // A doubt alone gives no output. An empty list thus means that the child settled the
    // descriptor, lost it in an exec, never used it, or that there was no doubt at all.
    std::vector<std::string> want;
  };
  // The fork of tid 101 overlaps the close of tid 102; the child 200 runs on table 2.
  const std::vector<std::string> fork_across_close = {"101 fork", "102 close 9", "101 copies 2",
                                                      "102 = 0", "101 = 200"};
  // Builds a script in which descriptor 9 is in doubt. The close enters while the fork is in
  // flight and before "101 copies 2", so table 2 may or may not hold 9; the child's lines then
  // decide whether that matters.
  const auto after = [&](std::string mirror, std::vector<std::string> child) {
    // The mirror line has to lead: the doubt takes the close-on-exec flag from the entry as it was
    // before the change.
    std::vector<std::string> script{std::move(mirror)};
    script.insert(script.end(), fork_across_close.begin(), fork_across_close.end());
    script.insert(script.end(), child.begin(), child.end());
    return script;
  };
  // The exec event stands between the entry and the exit of execve. It names table 2 on both sides
  // because the child shares its table with nobody. Some cases take only the first two lines and
  // end inside the call.
  const std::vector<std::string> child_execs = {"200@2 execve 0", "200@2 execs 2", "200@2 = 0"};
  // With "mirror 9 cloexec" the copy holds 9 either closed or close-on-exec, and an exec drops
  // both versions silently. With "mirror 9" one version stays open, so the exec raises. When the
  // change is an open still in flight, its number is unknown and the doubt waits: the child reads
  // 7, then "102 = 7" arrives, and the earlier read is matched and raised. Had the child closed 7
  // first, or had the open failed, nothing would follow.
  const Case cases[] = {
      {"uncertain after a fork, then dropped by an exec: close-on-exec in every version",
       after("mirror 9 cloexec", child_execs),
       {}},
      {"raised on a use",
       after("mirror 9 cloexec", {"200@2 write 9", "200@2 = 1"}),
       {doubt(101, "fork", 102, "close", "descriptor 9", 200, "write", "used descriptor 9")}},
      {"raised when kept across an exec: not close-on-exec before the close",
       after("mirror 9", child_execs),
       {doubt(101, "fork", 102, "close", "descriptor 9", 200, "execve",
              "kept descriptor 9 of the copy open across exec")}},
      {"cleared by the child's close",
       after("mirror 9", {"200@2 close 9", "200@2 = 0", "200@2 read 9", "200@2 = -9",
                          child_execs[0], child_execs[1], child_execs[2]}),
       {}},
      {"settled by the child's dup2 onto it",
       after("mirror 9", {"200@2 dup2 3 9", "200@2 = 9", "200@2 read 9", "200@2 = 1"}),
       {}},
      {"a number the mirror holds in no version attributes nothing either way",
       after("mirror 8", {"200@2 read 9", "200@2 = 1", child_execs[0], child_execs[1]}),
       {}},
      {"uses of other descriptors", after("mirror 9", {"200@2 dup2 4 1", "200@2 = 1"}), {}},
      {"an uncertain close-on-exec flag counts as kept, but uses see the same file",
       {"mirror 9 cloexec", "101 fork", "102 fcntl 9 2 0", "101 copies 2", "102 = 0", "101 = 200",
        "200@2 read 9", "200@2 = 1", child_execs[0], child_execs[1]},
       {doubt(101, "fork", 102, "fcntl", "descriptor 9", 200, "execve",
              "kept descriptor 9 of the copy open across exec")}},
      {"a flag set to close-on-exec in a close-on-exec entry changes nothing",
       {"mirror 9 cloexec", "101 fork", "102 fcntl 9 2 1", "101 copies 2", "102 = 0",
        child_execs[0], child_execs[1]},
       {}},
      {"a change that enters after the creation event follows the copy",
       {"mirror 9", "101 fork", "101 copies 2", "102 close 9", "102 = 0", "101 = 200",
        "200@2 read 9", "200@2 = 1", child_execs[0], child_execs[1]},
       {}},
      {"an open returning after the copy: the child used the number meanwhile",
       {"102 openat cwd 0 cloexec", "101 fork", "101 copies 2", "200@2 read 7", "200@2 = 1",
        "102 = 7", "101 = 200"},
       {doubt(101, "fork", 102, "openat", "descriptor 7", 200, "read", "used descriptor 7")}},
      {"a close-on-exec open returning after the child's exec",
       {"102 openat cwd 0 cloexec", "101 fork", "101 copies 2", "200@2 read 6", "200@2 = 1",
        child_execs[0], child_execs[1], "102 = 7", "101 = 200", "200 read 7", "200 = 1"},
       {}},
      {"an open without O_CLOEXEC returning after the child's exec",
       {"102 openat cwd", "101 fork", "101 copies 2", child_execs[0], child_execs[1], "102 = 7"},
       {doubt(101, "fork", 102, "openat", "descriptor 7", 200, "execve",
              "kept descriptor 7 of the copy open across exec")}},
      {"the child closed the number before the open returned it",
       {"102 openat cwd", "101 fork", "101 copies 2", "200@2 close 7", "200@2 = 0", child_execs[0],
        child_execs[1], "102 = 7"},
       {}},
      {"a failed open changed nothing",
       {"102 openat cwd", "101 fork", "101 copies 2", "200@2 read 7", "200@2 = 1", "102 = -2"},
       {}},
      {"a vfork entering while an open is in flight",
       {"102 openat cwd", "101 vfork", "101 copies 2", "102 = 5", "200@2 dup2 5 1", "200@2 = 1"},
       {doubt(101, "vfork", 102, "openat", "descriptor 5", 200, "dup2", "used descriptor 5")}},
      {"one warning per pair of calls",
       {"mirror 5", "mirror 6", "101 fork", "102 close_range 5 6 0", "101 copies 2", "102 = 0",
        "200@2 read 5", "200@2 = 1", "200@2 read 6", "200@2 = 1"},
       {doubt(101, "fork", 102, "close_range", "descriptor 5", 200, "read", "used descriptor 5")}},
      {"a grandchild inherits the uncertain descriptor",
       after("mirror 9", {"200@2 fork", "200@2 copies 3", "200@2 = 300", "300@3 read 9"}),
       {doubt(101, "fork", 102, "close", "descriptor 9", 300, "read", "used descriptor 9")}},
      {"a private copy taken by unshare keeps it",
       after("mirror 9", {"201@2 unshare 0x400", "201@2 = 0", "201@2 moves 4", "201@4 read 9"}),
       {doubt(101, "fork", 102, "close", "descriptor 9", 201, "read", "used descriptor 9")}},
      {"an exec overlapping a sibling's close of a close-on-exec descriptor",
       {"mirror 9 cloexec", "101 execve 0", "102 close 9", "101 execs 3", "102 gone", "101 = 0"},
       {}},
      {"an exec overlapping a sibling's close of a descriptor it keeps",
       {"mirror 9", "101 execve 0", "102 close 9", "101 execs 3", "102 gone", "101 = 0"},
       {doubt(101, "execve", 102, "close", "descriptor 9", 101, "execve",
              "kept descriptor 9 of the copy open across exec")}},
      {"an exec killing a sibling inside an open without O_CLOEXEC",
       {"102 openat cwd", "101 execve 0", "102 gone", "101 execs 3", "101 = 0"},
       {doubt(101, "execve", 102, "openat", "every descriptor", 101, "execve",
              "kept every descriptor of the copy open across exec")}},
      {"a chdir across a fork leaves the child's working directory uncertain",
       {"101 fork", "102 chdir", "101 copies 2", "102 = 0", "200@2 openat 3", "200@2 = 4",
        "200@2 openat cwd"},
       {doubt(101, "fork", 102, "chdir", "the working directory", 200, "openat",
              "used the working directory")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of calls in flight is not checked here, since several scripts stop inside a call,
    // such as the one whose last line is "300@3 read 9".
    EXPECT_EQ(run(c.script), c.want);
  }
}

// The close is checked against the read when it enters, the open when it returns 3. These are two
// pairs of calls and so two warnings, although both concern one read and one number. The later
// write adds none, because two uses of a descriptor do not conflict.
TEST(FdRaceAnalysis, ABlockedReadRacesWithEveryChangeOfItsDescriptor) {
  // The blocked read is in flight across the sibling's close and open of the same number.
  EXPECT_EQ(run({"mirror 3", "101 read 3", "102 close 3", "102 = 0", "102 openat cwd", "102 = 3",
                 "102 write 3", "102 = 1", "101 = 1"}),
            (std::vector<std::string>{race(102, "close", 101, "read", "descriptor 3"),
                                      race(102, "openat", 101, "read", "descriptor 3")}));
}

// The close enters while the other call is in flight, so the race is raised at that moment and the
// failing return value of the other call does not take it back. splice and tee appear twice, with
// descriptor 3 once in each of their two descriptor arguments, because a footprint that missed one
// of them would still pass with the other.
TEST(FdRaceAnalysis, EveryDescriptorCallOnceWithoutRolesRacesWithACloseOfItsDescriptor) {
  // Each names descriptor 3 (a file the mirror holds) where the kernel reads it, and is in
  // flight across the close.
  for (const std::string call :
       {"preadv 3", "pwritev 3", "preadv2 3", "pwritev2 3", "splice 3 0 9", "splice 9 0 3",
        "tee 3 9", "tee 9 3", "ioctl 3 0x5451", "connect 3", "sendto 3", "sendmsg 3", "sendmmsg 3",
        "recvmsg 3", "recvmmsg 3", "open_by_handle_at 3", "pidfd_getfd 3"}) {
    // The trace shows the whole call, so "splice 3 0 9" and "splice 9 0 3" can be told apart in a
    // failure.
    SCOPED_TRACE(call);
    // The warning holds only the name of the call, so the arguments are cut off at the first
    // space.
    const std::string name = call.substr(0, call.find(' '));
    EXPECT_EQ(run({"mirror 3", "101 " + call, "102 close 3", "102 = 0", "101 = -9"}),
              (std::vector<std::string>{race(102, "close", 101, name, "descriptor 3")}));
  }
}

TEST(FdFootprint, WhatEachCallNames) {
  const std::array<std::uint64_t, 6> none{};
  // All arguments are zero, and zero is a valid descriptor number. An empty footprint therefore
  // shows that the call number decides whether an argument is a descriptor at all.
  EXPECT_TRUE(fd_footprint(202, none, std::nullopt).empty());  // futex
  const FdFootprint sendfile = fd_footprint(40, {4, 5}, std::nullopt);
  // This one is an ASSERT because unused slots of `uses` are filled with the range 0 to 0; with a
  // wrong count the values below would mean nothing.
  ASSERT_EQ(sendfile.use_count, 2);
  EXPECT_EQ(sendfile.uses[0].first, 4u);
  EXPECT_EQ(sendfile.uses[1].first, 5u);
  // The arguments are descriptor 3, the command F_SETFD and the new flag value 1.
  const FdFootprint setfd = fd_footprint(72, {3, 2, 1}, std::nullopt);
  EXPECT_EQ(setfd.use_count, 1);
  // F_SETFD returns 0 on success. If its result counted as a new descriptor, each such call would
  // seem to replace descriptor 0.
  EXPECT_FALSE(setfd.result_changes);
  // The descriptor still refers to the same file, so the footprint must not report it as changed;
  // the new flag belongs in `flag_changes`.
  EXPECT_FALSE(setfd.changes);
  // The kernel reads descriptors as int: the high half of the register does not count.
  EXPECT_EQ(fd_footprint(3, {0x100000005}, std::nullopt).changes->first, 5u);
}

}  // namespace
}  // namespace vantorquill::observe::linux_ptrace
