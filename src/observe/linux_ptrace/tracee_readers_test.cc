/*
 * Drives the tracee readers against a FakeKernel that serves placed memory, links and files, and
 * compares the text that outcome() gives for a value or an error. Most tests walk a table of
 * cases. The memory tests run with the bulk word request on and off, since both ways must agree on
 * result and error. The calls the fake records (peeks, word_reads, file_reads, resumed) then show
 * how a result was reached, so tests that count calls build a new FakeKernel for each case.
 */
#include "observe/linux_ptrace/tracee_readers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "observe/linux_ptrace/fake_kernel.h"

namespace vantorquill::observe::linux_ptrace {
namespace {

// The fake's links and files spell this id out as "/proc/7/...", so changing it here alone makes
// those lookups miss.
constexpr Tid TID = 7;

// Pages a request of `bytes` bytes at `address` touches.
void add_pages(std::set<std::uint64_t>& pages, std::uint64_t address, std::uint64_t bytes) {
  // The last page is that of the last byte, not of the one after it: 8 bytes at 0x1ffc end at
  // 0x2003 and touch pages 1 and 2, while 8 bytes at 0x1ff8 touch page 1 only. `bytes` must be at
  // least 1, or the subtraction wraps at address 0.
  for (std::uint64_t page = address / 4096; page <= (address + bytes - 1) / 4096; ++page) {
    pages.insert(page);
  }
}

TEST(ReadMemory, WordsInMemoryOrderAndExactLength) {
  struct Case {
    const char* name;
    std::string memory;
    std::uint64_t address;
    std::size_t length;
    std::string want;
  };
  const std::string twenty = "0123456789abcdefghij";
  // Words are counted from the address, so 10 bytes at 0x1001 take the words at 0x1001 and 0x1009.
  // A length of 20 needs three whole words, hence the four dots that fill up byte 24. Eight 0xff
  // bytes equal the -1 that a raw PTRACE_PEEKDATA also returns on failure, so they must come back
  // as data. In the last row the word at 0x1008 has only two placed bytes and cannot be read.
  const Case cases[] = {
      {"one partial word", twenty, 0x1003, 3, "345"},
      {"unaligned across words", twenty, 0x1001, 10, "123456789a"},
      {"last word partly", twenty + "....", 0x1000, 20, twenty},
      {"all ones is data, not a failure", std::string(8, '\xff'), 0x1000, 8,
       std::string(8, '\xff')},
      {"length 0 reads nothing", "", 0x1000, 0, ""},
      {"null pointer even for length 0", "", 0, 0,
       "error: observer protocol error: null memory pointer"},
      {"unreadable second word", "abcdefghij", 0x1000, 10,
       "error: observer OS error: Input/output error (os error 5)"},
  };
  for (bool fast : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fast ? " (fast)" : " (word by word)"));
      FakeKernel tracee;
      tracee.fast_path = fast;
      tracee.place(0x1000, c.memory);
      EXPECT_EQ(outcome(read_memory(tracee, TID, c.address, c.length)), c.want);
      // Holds for the null pointer row too: its error must come from the address check, before the
      // tracee is asked for anything.
      if (c.length == 0) {
        EXPECT_TRUE(tracee.peeks.empty());
        EXPECT_TRUE(tracee.word_reads.empty());
      }
    }
  }
}

TEST(ReadMemory, FastPathFailureFallsBackToTheFirstUnreadableWord) {
  FakeKernel tracee;
  // Only the word at 0x1000 is placed, so the request for two words fails as a whole although its
  // first half is readable.
  tracee.place(0x1000, "abcdefgh");
  EXPECT_EQ(outcome(read_memory(tracee, TID, 0x1000, 16)),
            "error: observer OS error: Input/output error (os error 5)");
  EXPECT_EQ(tracee.word_reads.size(), 1u);
  // Nothing of the failed request is reused: the readable word is peeked again, and the error is
  // that of the peek at 0x1008.
  EXPECT_EQ(tracee.peeks, (std::vector<std::uint64_t>{0x1000, 0x1008}));
}

TEST(ReadCString, LimitsAndFailures) {
  // 4095 is the longest string that fits, because its NUL takes byte 4096.
  const std::string just_fits(4095, 'a'), too_long(4096, 'a');
  struct Case {
    const char* name;
    std::string memory;
    std::uint64_t address;
    std::string want;
  };
  // Several rows place memory only up to the end of the word holding the NUL, so needing one more
  // word would turn the result into an error. The same goes for 4096 bytes without NUL: they fill
  // 512 words, and the limit must be reported before a 513th is tried. The invalid UTF-8 literal
  // is split after \xff because the hex escape would otherwise take in the "b".
  const Case cases[] = {
      {"never reads past the word holding NUL", std::string("ab\0zzzzz", 8), 0x1000, "ab"},
      {"NUL in the last byte of a word", std::string("abcdefg\0", 8), 0x1000, "abcdefg"},
      {"unaligned start", std::string("xxxabc\0zzzzz", 12), 0x1003, "abc"},
      {"empty string", std::string("\0zzzzzzz", 8), 0x1000, ""},
      {"4095 bytes then NUL", just_fits + '\0', 0x1000, just_fits},
      {"4095 bytes then NUL, unaligned", "x" + just_fits + '\0', 0x1001, just_fits},
      {"4096 bytes without NUL", too_long, 0x1000,
       "error: observer protocol error: string exceeded metadata limit of 4096 bytes"},
      {"4096 bytes then NUL", too_long + '\0', 0x1000,
       "error: observer protocol error: string exceeded metadata limit of 4096 bytes"},
      {"null pointer", "", 0, "error: observer protocol error: null string pointer"},
      {"unmapped word before NUL", "abcdefgh", 0x1000,
       "error: observer OS error: Input/output error (os error 5)"},
      {"invalid UTF-8 becomes U+FFFD",
       std::string("a\xff"
                   "b\0",
                   4) +
           "zzzz",
       0x1000,
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (bool fast : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fast ? " (fast)" : " (word by word)"));
      FakeKernel tracee;
      tracee.fast_path = fast;
      tracee.place(0x1000, c.memory);
      EXPECT_EQ(outcome(read_c_string(tracee, TID, c.address)), c.want);
    }
  }
}

// The read ahead may only touch pages that the word-by-word reader touches anyway, and the
// limit stops both readers at the same word.
TEST(ReadCString, FastPathTouchesOnlyPagesTheWordsTouch) {
  struct Case {
    const char* name;
    std::uint64_t address;
    std::string memory;
  };
  // The word at 0x1ffc runs to 0x2003, so it allows reading ahead in both pages. The last row
  // starts 3 bytes before a page end: its 512th word lies at 0x2ff5 and ends at 0x2ffd, short of
  // the next page end, which tells a stop at the limit from a stop at a page.
  const Case cases[] = {
      {"short string before a page end", 0x1ff0, std::string("abc\0", 4)},
      {"word straddling a page end", 0x1ffc, std::string("abcdef\0", 7)},
      {"string across two pages", 0x1f00, std::string(600, 'p') + '\0'},
      {"string at the limit", 0x1000, std::string(4096, 'q')},
      {"unaligned string at the limit", 0x1ffd, std::string(4100, 'r')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel slow;
    slow.fast_path = false;
    // The padding makes the word that holds the NUL readable in full; without it the peek of that
    // word would fail.
    slow.place(c.address, c.memory + std::string(8, 'M'));
    const std::string want = outcome(read_c_string(slow, TID, c.address));
    std::set<std::uint64_t> word_pages;
    // Every page touched by a peek is one the bulk reader may touch as well.
    for (std::uint64_t at : slow.peeks) add_pages(word_pages, at, 8);

    // Memory is mapped far beyond the string, so only the reader itself limits the read.
    FakeKernel fast;
    // The filler holds no NUL, so a read that runs too far finds neither an unmapped word nor an
    // accidental end of string. The string is placed after it to overwrite it.
    fast.place(c.address & ~std::uint64_t{4095}, std::string(3 * 4096, 'M'));
    fast.place(c.address, c.memory);
    fast.place(c.address + c.memory.size(), std::string(4096, 'M'));
    EXPECT_EQ(outcome(read_c_string(fast, TID, c.address)), want);
    std::set<std::uint64_t> read_pages;
    std::uint64_t end = 0;
    for (const auto& [at, n] : fast.word_reads) {
      // A recorded request is an address and a count of words, hence the factor 8.
      add_pages(read_pages, at, n * 8);
      end = std::max(end, at + n * 8);
    }
    // A peek here would mean that a bulk request failed and the page check below covered only part
    // of the reading.
    EXPECT_TRUE(fast.peeks.empty());
    for (std::uint64_t page : read_pages) EXPECT_TRUE(word_pages.contains(page)) << page;
    // A string that ends may be read ahead past its last word, so only the limit rows compare the
    // exact end: for the string at 0x1000 the last peek is at 0x1ff8 and both readers stop at
    // 0x2000.
    if (want.starts_with("error")) {
      EXPECT_EQ(end, slow.peeks.back() + 8);
    }
  }
}

TEST(ReadCString, FastPathFailureRedoesWordByWord) {
  FakeKernel tracee;
  // Readable up to the NUL only: the chunk fails, the words before the end do not.
  tracee.place(0x1000, std::string("abcdefghijk\0zzzz", 16));
  EXPECT_EQ(outcome(read_c_string(tracee, TID, 0x1000)), "abcdefghijk");
  // After one failed request the reader stays with single words and does not try a smaller chunk.
  EXPECT_EQ(tracee.word_reads.size(), 1u);
  EXPECT_EQ(tracee.peeks, (std::vector<std::uint64_t>{0x1000, 0x1008}));
}

TEST(ResolveUserPath, JoinsAgainstCwdOrDirectoryDescriptor) {
  struct Case {
    const char* name;
    std::string cwd;
    std::int32_t dirfd;
    std::string path;
    std::string want;
  };
  // An empty path gives "/w/" against the working directory, where it is joined like any other,
  // but "/d" with a descriptor, where the base is the answer. Slashes at the end of the base go
  // before one is added, so "/" and "name" give "/name", not "//name".
  const Case cases[] = {
      {"absolute path unchanged", "/w", AT_FDCWD_VALUE, "/etc/x", "/etc/x"},
      {"relative to cwd", "/w", AT_FDCWD_VALUE, "rel", "/w/rel"},
      {"cwd is the root", "/", AT_FDCWD_VALUE, "name", "/name"},
      {"trailing slashes of the base go", "/w//", AT_FDCWD_VALUE, "rel", "/w/rel"},
      {"no normalization", "/w", AT_FDCWD_VALUE, "./a/../b//c", "/w/./a/../b//c"},
      {"empty path relative to cwd", "/w", AT_FDCWD_VALUE, "", "/w/"},
      {"relative to a directory descriptor", "/w", 5, "sub/f", "/d/sub/f"},
      {"empty path is the descriptor itself", "/w", 5, "", "/d"},
      {"closed directory descriptor", "/w", 6, "f",
       "error: observer OS error: No such file or directory (os error 2)"},
      {"unreadable cwd", "", AT_FDCWD_VALUE, "f",
       "error: observer OS error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel tracee;
    // An empty cwd stands for a missing link, which makes the readlink fail with ENOENT, as
    // descriptor 6 does below.
    if (!c.cwd.empty()) tracee.link("/proc/7/cwd", c.cwd);
    tracee.link("/proc/7/fd/5", "/d");
    EXPECT_EQ(outcome(resolve_user_path(tracee, TID, c.dirfd, c.path)), c.want);
  }
}

TEST(CleanPath, DotsAreDroppedAndParentsFollowTheKernel) {
  FakeKernel tracee;
  tracee.link("/w/l", "a/b");  // relative: /w/a/b
  tracee.link("/w/abs", "/x/y");
  // The target leads back to the link itself, so each expansion meets it again until the limit of
  // 40 is passed.
  tracee.link("/w/loop", "loop");
  // In "/w/l/x/../../t" the first ".." only drops x. The second meets the link l, puts a/b in its
  // place and drops b, which leaves /w/a and then /w/a/t.
  const std::pair<const char*, const char*> cases[] = {
      {"/w/./dir", "/w/dir"},
      {"/w//dir/", "/w/dir"},
      {"/w/dir/..", "/w"},
      {"/../w/..", "/"},
      {"/w/l", "/w/l"},         // a link no ".." leaves is kept
      {"/w/l/../t", "/w/a/t"},  // ".." is taken in the link's target
      {"/w/l/x/../../t", "/w/a/t"},
      {"/w/abs/../z", "/x/z"},
      {"rel/../x", "rel/../x"},  // relative: not the kernel's walk to tell
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(clean_path(tracee, path), std::optional<std::string>(want));
  }
  EXPECT_EQ(clean_path(tracee, "/w/loop/.."), std::nullopt);
}

TEST(ProcFdPath, RewritesTheTraceesOwnProcDirectory) {
  // Thread 7 of process 5.
  struct Case {
    const char* name;
    std::string target;
    std::string want;
  };
  // 4294967301 is 2^32 + 5: cut to 32 bits it would pass for process 5, so it must be rejected,
  // whereas "+5" does parse as 5. A path is rewritten only when a component follows the number,
  // and thread-self likewise needs one after the thread id.
  const Case cases[] = {
      {"process directory", "/proc/5/status", "/proc/self/status"},
      {"thread id as process directory", "/proc/7/fd/3", "/proc/self/fd/3"},
      {"own task", "/proc/5/task/7/stat", "/proc/thread-self/stat"},
      {"other task of the process", "/proc/5/task/8/stat", "/proc/self/task/8/stat"},
      {"own task without a further component", "/proc/5/task/7", "/proc/self/task/7"},
      {"unrelated process", "/proc/1/status", "/proc/1/status"},
      {"no component after the number", "/proc/5", "/proc/5"},
      {"not a number", "/proc/self/status", "/proc/self/status"},
      {"signed number", "/proc/+5/status", "/proc/self/status"},
      {"overflowing number", "/proc/4294967301/status", "/proc/4294967301/status"},
      {"plain file", "/w/out.txt", "/w/out.txt"},
      {"pipe", "pipe:[1234]", "pipe:[1234]"},
      {"anonymous inode", "anon_inode:[eventfd]", "anon_inode:[eventfd]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel tracee;
    tracee.link("/proc/7/fd/3", c.target);
    // Tgid and Pid differ so that the rows can tell the process (self) from the thread
    // (thread-self).
    tracee.file("/proc/7/status", "Name:\tt\nTgid:\t5\nPid:\t7\n");
    EXPECT_EQ(outcome(proc_fd_path(tracee, TID, 3)), c.want);
    // The status file is consulted only for targets under /proc/.
    EXPECT_EQ(tracee.file_reads.size(), c.target.starts_with("/proc/") ? 1u : 0u);
  }
}

TEST(ProcFdPath, ThreadGroupIdFromStatusLines) {
  struct Case {
    const char* name;
    std::optional<std::string> status;
    std::string want;  // what /proc/5/status, descriptor 3 of thread 7, resolves to
  };
  // Where no line parses, the thread id 7 stands in for the process, so /proc/5 counts as foreign
  // and stays. The same happens when an earlier line names process 6.
  const Case cases[] = {
      {"tab separated", "Tgid:\t5\n", "/proc/self/status"},
      {"carriage return dropped", "Tgid:  5 \r\nPid:\t7\r\n", "/proc/self/status"},
      {"unparsable line skipped", "Tgid:\tfive\nTgid:\t5\n", "/proc/self/status"},
      {"first parsable line wins", "Tgid:\t6\nTgid:\t5\n", "/proc/5/status"},
      {"similar names do not count", "TgidX:\t5\nTgid5\n", "/proc/5/status"},
      {"last line without line feed", "Pid:\t7\nTgid:\t5", "/proc/self/status"},
      {"unreadable status: the thread id", std::nullopt, "/proc/5/status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel tracee;
    tracee.link("/proc/7/fd/3", "/proc/5/status");
    if (c.status) tracee.file("/proc/7/status", *c.status);
    EXPECT_EQ(outcome(proc_fd_path(tracee, TID, 3)), c.want);
  }
}

TEST(ProcFdPath, ClosedDescriptorAndLossyTargets) {
  FakeKernel tracee;
  EXPECT_EQ(outcome(proc_fd_path(tracee, TID, 9)),
            "error: observer OS error: No such file or directory (os error 2)");
  // 0xC3 opens a two-byte sequence that "(" cannot continue, so only the first byte becomes U+FFFD
  // and the "(" is kept.
  tracee.link("/proc/7/fd/4", "/w/\xc3(");
  EXPECT_EQ(outcome(proc_fd_path(tracee, TID, 4)), "/w/\xEF\xBF\xBD(");
  EXPECT_EQ(outcome(read_proc_link(tracee, "/proc/7/fd/4")), "/w/\xEF\xBF\xBD(");
}

TEST(ResumeSyscall, ResumesWithoutSignalAndReportsFailure) {
  FakeKernel tracee;
  EXPECT_TRUE(resume_syscall(tracee, TID).has_value());
  // The index counts resumes from 0, so the second call is the one that fails.
  tracee.fail_resume[1] = ESRCH;
  auto failed = resume_syscall(tracee, TID);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ObserveError::os(ESRCH));
  // The failed request is recorded too; the 0 in each pair is the signal, meaning none is
  // delivered.
  EXPECT_EQ(tracee.resumed, (std::vector<std::pair<Tid, int>>{{TID, 0}, {TID, 0}}));
}

}  // namespace
}  // namespace vantorquill::observe::linux_ptrace
