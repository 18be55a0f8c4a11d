/*
 * Pins down which parts of a path count as run-specific by feeding literal paths to the pattern,
 * yes/no and prefix functions. One table drives all three functions per row, so a changed rule has
 * to keep them in agreement. Its rows pair names that must collapse with lookalikes that must not,
 * such as a template name outside its usual directory. A second test compares patterns with each
 * other, which is how two runs of one step would be matched.
 */
#include "model/volatile_names.h"

#include <gtest/gtest.h>

namespace vantorquill::model {
namespace {

TEST(VolatileNames, PatternsOfRealChurnAndStableNames) {
  struct Case {
    std::string_view path;
    std::string_view pattern;  // equal to path when nothing is volatile
    // The whole path when nothing is volatile, so a stable row repeats its path three times; empty
    // when the first component is already volatile, as for "ccQ8xWz2.s".
    std::string_view prefix;
  };
  const Case cases[] = {
      // Made up afresh on every run.
      {"$TMP/ccFpUM5J.o", "$TMP/cc*.o", "$TMP"},
      {"$TMP/ccFpUM5J.cdtor.c", "$TMP/cc*.cdtor.c", "$TMP"},
      {"$WORKSPACE/build/tests/stIgNP5N", "$WORKSPACE/build/tests/st*", "$WORKSPACE/build/tests"},
      {"$WORKSPACE/.git/tr4m37C", "$WORKSPACE/.git/t*", "$WORKSPACE/.git"},
      {"$WORKSPACE/.git/info/refs_rMVyEG", "$WORKSPACE/.git/info/refs_*", "$WORKSPACE/.git/info"},
      {"$WORKSPACE/.git/objects/pack/.tmp-4126-pack-Xq9bZ2.idx",
       "$WORKSPACE/.git/objects/pack/.tmp-*-pack-*.idx", "$WORKSPACE/.git/objects/pack"},
      {"$WORKSPACE/pkg/__pycache__/x.cpython-311.pyc.140179389807664",
       "$WORKSPACE/pkg/__pycache__/x.cpython-311.pyc.*", "$WORKSPACE/pkg/__pycache__"},
      {"$WORKSPACE/ztest23927.c", "$WORKSPACE/ztest*.c", "$WORKSPACE"},
      {"$TMP/@test_28485_tmp", "$TMP/@test_*_tmp", "$TMP"},
      {"/proc/4126/status", "/proc/*/status", "/proc"},
      {"/proc/42/task/43/stat", "/proc/*/task/*/stat", "/proc"},
      {"ccQ8xWz2.s", "cc*.s", ""},
      {"$TMP/ccRt5YbN.o", "$TMP/cc*.o", "$TMP"},
      {"$TMP/tmp.xKdLqZ", "$TMP/tmp.*", "$TMP"},
      {"$TMP/tmp.a8kdhwqzpe/out.txt", "$TMP/tmp.*/out.txt", "$TMP"},
      {"$TMP/tmp.Xkdhwqzpel", "$TMP/tmp.*", "$TMP"},
      {"/dev/shm/sem.mp-w65xz_dm", "/dev/shm/sem.mp-*", "/dev/shm"},
      {"/dev/shm/sem.4hzzay", "/dev/shm/sem.*", "/dev/shm"},
      // Python's names may come out all lower case: the template tells.
      {"$TMP/pymp-rszbnenq/listener-wdkgnnlh", "$TMP/pymp-*/listener-*", "$TMP"},
      {"$TMP/tmpx_dlnfqs", "$TMP/tmp*", "$TMP"},
      // Stable: words, versions, short numbers, upper-case names, numbers
      // outside /proc.
      {"$WORKSPACE/CMakeLists.txt", "$WORKSPACE/CMakeLists.txt", "$WORKSPACE/CMakeLists.txt"},
      {"$WORKSPACE/COPYING3", "$WORKSPACE/COPYING3", "$WORKSPACE/COPYING3"},
      {"/usr/bin/md5sum", "/usr/bin/md5sum", "/usr/bin/md5sum"},
      {"$WORKSPACE/src/HelloWorld.java", "$WORKSPACE/src/HelloWorld.java",
       "$WORKSPACE/src/HelloWorld.java"},
      {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30",
       "/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30",
       "/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30"},
      {"$WORKSPACE/tests/test_0001.c", "$WORKSPACE/tests/test_0001.c",
       "$WORKSPACE/tests/test_0001.c"},
      {"$WORKSPACE/build/42/out.o", "$WORKSPACE/build/42/out.o", "$WORKSPACE/build/42/out.o"},
      {"/proc/self/maps", "/proc/self/maps", "/proc/self/maps"},
      {"$HOME/.ssh/id_rsa", "$HOME/.ssh/id_rsa", "$HOME/.ssh/id_rsa"},
      {"$WORKSPACE/tmp.workspaces", "$WORKSPACE/tmp.workspaces", "$WORKSPACE/tmp.workspaces"},
      {"/dev/shm/x/sem.mp-w65xz_dm", "/dev/shm/x/sem.mp-w65xz_dm", "/dev/shm/x/sem.mp-w65xz_dm"},
      {"$TMP/sem.abcdef", "$TMP/sem.abcdef", "$TMP/sem.abcdef"},
      {"$WORKSPACE/tmpfilename", "$WORKSPACE/tmpfilename", "$WORKSPACE/tmpfilename"},
      {"$WORKSPACE/pymp-settings.py", "$WORKSPACE/pymp-settings.py", "$WORKSPACE/pymp-settings.py"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // All rows share the same three expectation lines, so without the trace a failure would not
    // say which path caused it.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(volatile_pattern(c.path), c.pattern);
    // The expected answer is derived from the row instead of stored: "$TMP/ccFpUM5J.o" differs
    // from "$TMP/cc*.o", so true is expected, while the empty path equals its pattern, so false
    // is.
    EXPECT_EQ(has_volatile_name(c.path), c.path != c.pattern);
    EXPECT_EQ(stable_prefix(c.path), c.prefix);
  }
}

TEST(VolatileNames, TwoRunsOfTheSameStepShareOnePattern) {
  EXPECT_EQ(volatile_pattern("$TMP/ccFpUM5J.o"), volatile_pattern("$TMP/ccQ8xWz2.o"));
  // Under /proc the digit count does not matter: 7 and 31337 both become "*", while the descriptor
  // number 1 stays in the pattern.
  EXPECT_EQ(volatile_pattern("/proc/7/fd/1"), volatile_pattern("/proc/31337/fd/1"));
  // Text after the volatile part survives, so "$TMP/cc*.o" and "$TMP/cc*.s" stay apart though the
  // random part is identical.
  EXPECT_NE(volatile_pattern("$TMP/ccFpUM5J.o"), volatile_pattern("$TMP/ccFpUM5J.s"));
}

}  // namespace
}  // namespace vantorquill::model
