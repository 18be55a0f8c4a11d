#include "model/effect_folding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/canonical_json.h"
#include "model/effect_fixtures.h"

namespace vantorquill::model {
namespace {

using namespace fixtures;

CanonicalEffect written(std::string target, PathClass cls = PathClass::Temp) {
  return accessed(FileOperation::Write, path(std::move(target), cls));
}

std::vector<std::string> texts(const std::vector<CanonicalEffect>& effects) {
  std::vector<std::string> out;
  for (const CanonicalEffect& e : effects) out.push_back(to_compact_json(e));
  return out;
}

std::vector<std::string> texts(const std::vector<VariableEffect>& effects) {
  std::vector<std::string> out;
  for (const VariableEffect& e : effects)
    out.push_back((e.optional ? "optional " : "") + to_compact_json(e.effect));
  return out;
}

TEST(FoldRuns, FoldsVaryingNamesAndKeepsTheRestExact) {
  const CanonicalEffect source = opened("$WORKSPACE/a.c");
  const std::vector<CanonicalEffect> runs[] = {
      {source, written("$TMP/ccFpUM5J.o"), written("$TMP/ccRt5YbN.o"),
       renamed("$WORKSPACE/.tmp-4126-pack", "$WORKSPACE/pack-4126"), opened("$WORKSPACE/only1")},
      {source, written("$TMP/ccQ8xWz2.o"), written("$TMP/ccabcdef.o"),  // looks like a word
       renamed("$WORKSPACE/.tmp-5120-pack", "$WORKSPACE/pack-5120")},
  };
  const FoldedRuns folded = fold_runs(runs);
  EXPECT_EQ(texts(folded.exact), texts({source}));
  EXPECT_EQ(
      texts(folded.variable),
      texts(std::vector<VariableEffect>{
          {true, opened(literal_pattern_text("$WORKSPACE/only1"))},
          {false, written("$TMP/cc{alnum:6}.o")},
          {false, renamed("$WORKSPACE/.tmp-{digits:1-7}-pack", "$WORKSPACE/pack-{digits:1-7}")},
      }));
  EXPECT_TRUE(folded.unstable.empty());
}

TEST(FoldRuns, SecurityRelevantEffectsStayExactAndUnstableOnesAreLeftOut) {
  const CanonicalEffect key_a =
      accessed(FileOperation::Open, path("$HOME/.ssh/id_rsa", PathClass::CredentialSensitive));
  const CanonicalEffect key_b =
      accessed(FileOperation::Open, path("$HOME/.ssh/id_ed25519", PathClass::CredentialSensitive));
  const CanonicalEffect tmp_key_a = written("$HOME/.ssh/tmpFpUM5J", PathClass::CredentialSensitive);
  const CanonicalEffect tmp_key_b = written("$HOME/.ssh/tmpQ8xWz2", PathClass::CredentialSensitive);
  const CanonicalEffect port_a = connection(Inet{"127.0.0.1", 8080});
  const CanonicalEffect port_b = connection(Inet{"127.0.0.1", 8081});
  // Two programs, and one program in a random directory outside the temp roots.
  const CanonicalEffect prog_a = executed(SH, exe("$TMP/tmp.AbCdEf9hIj/a.out", PathClass::Temp));
  const CanonicalEffect prog_b = executed(SH, exe("$TMP/tmp.x7KqPz0LmW/b.out", PathClass::Temp));
  const CanonicalEffect built_a =
      executed(SH, exe("$WORKSPACE/tmp.AbCdEf9hIj/a.out", PathClass::Workspace));
  const CanonicalEffect built_b =
      executed(SH, exe("$WORKSPACE/tmp.x7KqPz0LmW/a.out", PathClass::Workspace));
  const CanonicalEffect both = connection(Inet{"127.0.0.1", 53});
  const std::vector<CanonicalEffect> runs[] = {
      {key_a, tmp_key_a, port_a, prog_a, built_a, both},
      {key_b, tmp_key_b, port_b, prog_b, built_b, both},
  };
  const FoldedRuns folded = fold_runs(runs);
  EXPECT_EQ(texts(folded.exact), texts({both}));
  EXPECT_TRUE(folded.variable.empty());
  std::vector<CanonicalEffect> unstable = {key_a,  key_b,  tmp_key_a, tmp_key_b, port_a,
                                           port_b, prog_a, prog_b,    built_a,   built_b};
  std::ranges::sort(unstable);
  EXPECT_EQ(texts(folded.unstable), texts(unstable));
}

// What suggest never allows is never folded or made optional either: a write outside the roots
// and the effects of a program that is itself a credential.
TEST(FoldRuns, WhatSuggestNeverAllowsIsNeverOptional) {
  const CanonicalEffect outside_a = written("/var/tmp/ccFpUM5J.o", PathClass::OutsideDeclaredRoots);
  const CanonicalEffect outside_b = written("/var/tmp/ccQ8xWz2.o", PathClass::OutsideDeclaredRoots);
  const CanonicalEffect by_key = accessed(FileOperation::Write, path("$WORKSPACE/out"),
                                          exe("$HOME/.ssh/helper", PathClass::CredentialSensitive));
  const CanonicalEffect shm = written("/dev/shm/sem.mP3xQz", PathClass::Device);
  const std::vector<CanonicalEffect> runs[] = {{outside_a, by_key, shm}, {outside_b}};
  const FoldedRuns folded = fold_runs(runs);
  std::vector<CanonicalEffect> unstable = {outside_a, outside_b, by_key};
  std::ranges::sort(unstable);
  EXPECT_EQ(texts(folded.unstable), texts(unstable));
  EXPECT_EQ(texts(folded.variable),
            texts(std::vector<VariableEffect>{
                {true, written(literal_pattern_text("/dev/shm/sem.mP3xQz"), PathClass::Device)}}));
}

// Python's forkserver listens on a socket of a made-up name in $TMP in every run: that folds.
// A socket in $TMP only one run had, and one outside temp, stay exact and are left out.
TEST(FoldRuns, AUnixSocketInTempFoldsOnlyWhenEveryRunHadOne) {
  const auto socket = [](std::string value, PathClass cls = PathClass::Temp) {
    return connection(Unix{path(std::move(value), cls)});
  };
  const CanonicalEffect listener_a = socket("$TMP/pymp-7u0dr8cg/listener-gexh391i");
  const CanonicalEffect listener_b = socket("$TMP/pymp-lk6sl9a8/listener-qiza2hh3");
  const CanonicalEffect once = socket("$TMP/ssh-XKqPz0LmW2/agent.4126");
  const CanonicalEffect run_a = socket("/run/user/4126/bus", PathClass::System);
  const CanonicalEffect run_b = socket("/run/user/5120/bus", PathClass::System);
  const std::vector<CanonicalEffect> runs[] = {{listener_a, once, run_a}, {listener_b, run_b}};
  const FoldedRuns folded = fold_runs(runs);
  EXPECT_EQ(
      texts(folded.variable),
      texts(std::vector<VariableEffect>{{false, socket("$TMP/pymp-{word:8}/listener-{word:8}")}}));
  std::vector<CanonicalEffect> unstable = {once, run_a, run_b};
  std::ranges::sort(unstable);
  EXPECT_EQ(texts(folded.unstable), texts(unstable));

  const VariableMatcher matcher(folded.variable);
  std::size_t matched = 0;
  matcher.match(socket("$TMP/pymp-w173p35f/listener-plnq95jz"), [&](std::size_t) { ++matched; });
  matcher.match(socket("$TMP/pymp-w173p35f/evil-plnq95jz"), [&](std::size_t) { ++matched; });
  matcher.match(connection(Inet{"127.0.0.1", 9}), [&](std::size_t) { ++matched; });
  EXPECT_EQ(matched, 1u);
}

// shunit2 runs its test's scripts from the directory it made with `mktemp -d`: the execution and
// what the program did fold in that directory only, and only when every run did it. The
// program's name, the connect's endpoint and the credential it read stay exact; a program that
// one run alone ran is left out.
TEST(FoldRuns, ProgramsRunFromARandomTempDirectoryFoldWhenEveryRunRanThem) {
  const auto in_dir = [](const std::string& dir, const std::string& name) {
    return exe("$TMP/shunit." + dir + "/" + name, PathClass::Temp);
  };
  const CanonicalPath key = path("$HOME/.ssh/id_rsa", PathClass::CredentialSensitive);
  const auto run = [&](const std::string& dir) {
    const CanonicalExecutable setup = in_dir(dir, "setUp");
    return std::vector<CanonicalEffect>{
        executed(SH, setup),
        accessed(FileOperation::Open, path("/etc/ld.so.cache", PathClass::System), setup),
        connection(Inet{"127.0.0.1", 8080}, setup),
        accessed(FileOperation::Open, key, setup),
        executed(setup, exe("/usr/bin/cat")),
    };
  };
  std::vector<CanonicalEffect> runs[] = {run("1jaXNa"), run("ENfvUF")};
  const CanonicalEffect once = executed(SH, in_dir("1jaXNa", "suite"));
  runs[0].push_back(once);
  const FoldedRuns folded = fold_runs(runs);
  EXPECT_TRUE(folded.exact.empty());
  const auto literal = [](std::string value, PathClass cls) {
    return path(literal_pattern_text(value), cls);
  };
  const CanonicalExecutable setup = exe("$TMP/shunit.{alnum:6}/setUp", PathClass::Temp);
  std::vector<VariableEffect> variable = {
      {false, executed(SH, setup)},
      {false, accessed(FileOperation::Open, literal("/etc/ld.so.cache", PathClass::System), setup)},
      {false, connection(Inet{"127.0.0.1", 8080}, setup)},
      {false, accessed(FileOperation::Open, literal(key.value, key.path_class), setup)},
      {false, executed(setup, exe("/usr/bin/cat"))},
  };
  std::ranges::sort(variable, {}, &VariableEffect::effect);
  EXPECT_EQ(texts(folded.variable), texts(variable));
  EXPECT_EQ(texts(folded.unstable), texts({once}));

  const VariableMatcher matcher(folded.variable);
  const auto matched = [&](const CanonicalEffect& effect) {
    std::size_t count = 0;
    matcher.match(effect, [&](std::size_t) { ++count; });
    return count;
  };
  const CanonicalExecutable fresh = in_dir("Zz9Yy8", "setUp");
  EXPECT_EQ(matched(executed(SH, fresh)), 1u);
  EXPECT_EQ(matched(connection(Inet{"127.0.0.1", 8080}, fresh)), 1u);
  EXPECT_EQ(matched(executed(SH, in_dir("Zz9Yy8", "evil"))), 0u);
  EXPECT_EQ(matched(connection(Inet{"127.0.0.1", 9}, fresh)), 0u);
  EXPECT_EQ(matched(accessed(FileOperation::Open,
                             path("$HOME/.ssh/id_ed25519", PathClass::CredentialSensitive), fresh)),
            0u);
  EXPECT_EQ(matched(executed(SH, exe("$TMP/elsewhere.Zz9Yy8/setUp", PathClass::Temp))), 0u);
}

TEST(FoldRuns, NamesOfSeveralTemplatesInOneDirectoryFoldApart) {
  const std::string pack = "$WORKSPACE/.git/objects/pack/";
  const std::vector<CanonicalEffect> runs[] = {
      {written(pack + "tmp_idx_pV95Sa", PathClass::Workspace),
       written(pack + "tmp_pack_b6TNUl", PathClass::Workspace)},
      {written(pack + "tmp_idx_qkmrFe", PathClass::Workspace),
       written(pack + "tmp_pack_tUu8R7", PathClass::Workspace)},
  };
  EXPECT_EQ(texts(fold_runs(runs).variable),
            texts(std::vector<VariableEffect>{
                {false, written(pack + "tmp_idx_{alnum:6}", PathClass::Workspace)},
                {false, written(pack + "tmp_pack_{alnum:6}", PathClass::Workspace)},
            }));
}

// shunit2 writes several files of fixed names into one mktemp directory: they fold apart, though
// their names share the coarse key (every run of six letters or more is keyed).
TEST(FoldRuns, FilesOfOneRandomDirectoryFoldApart) {
  const auto read = [](std::string dir, std::string file) {
    return accessed(FileOperation::Read,
                    path("$TMP/shunit." + dir + "/tmp/output/" + file, PathClass::Temp));
  };
  const std::vector<CanonicalEffect> runs[] = {
      {read("R0gLry", "stderr"), read("R0gLry", "stdout")},
      {read("g9ND1W", "stderr"), read("g9ND1W", "stdout")},
  };
  EXPECT_EQ(texts(fold_runs(runs).variable),
            texts(std::vector<VariableEffect>{{false, read("{alnum:6}", "stderr")},
                                              {false, read("{alnum:6}", "stdout")}}));
}

// CMake's try-compile directories hold a file of a made-up hex name beside fixed ones; the
// underscore key cuts the hex name in two, so a finer key must still find them.
TEST(FoldRuns, MadeUpNamesBesideWordsInOneRandomDirectoryFold) {
  const std::string scratch = "$WORKSPACE/build/CMakeFiles/CMakeScratch/TryCompile-";
  const auto open = [&](std::string rest) { return written(scratch + rest, PathClass::Workspace); };
  const std::vector<CanonicalEffect> runs[] = {
      {open("2hZTpf/cmTC_b1b74_loc"), open("2hZTpf/Makefile"), open("3u8wip/cmTC_f7fa6_loc"),
       open("3u8wip/Makefile")},
      {open("cZiZTo/cmTC_905de_loc"), open("cZiZTo/Makefile"), open("kM1nYy/cmTC_0c561_loc"),
       open("kM1nYy/Makefile")},
  };
  EXPECT_EQ(texts(fold_runs(runs).variable),
            texts(std::vector<VariableEffect>{{false, open("{alnum:6}/Makefile")},
                                              {false, open("{alnum:6}/cmTC_{hex:5}_loc")}}));
}

// Python's tmpXXXXXXXX came out all lower case in one run, so no key tells the two files in it
// apart from the directory's name: the split by the file name folds.
TEST(FoldRuns, TwoFilesOfARandomDirectoryThatLookedLikeAWordFoldApart) {
  const auto opened_in = [](std::string dir, std::string file) {
    return written("$TMP/" + dir + "/" + file);
  };
  const std::vector<CanonicalEffect> runs[] = {
      {opened_in("tmph1pbowbt", "shard_status_file"),
       opened_in("tmph1pbowbt", "shard_status_file2")},
      {opened_in("tmpzxajuvxf", "shard_status_file"),
       opened_in("tmpzxajuvxf", "shard_status_file2")},
  };
  EXPECT_EQ(
      texts(fold_runs(runs).variable),
      texts(std::vector<VariableEffect>{{false, opened_in("tmp{word:8}", "shard_status_file")},
                                        {false, opened_in("tmp{word:8}", "shard_status_file2")}}));
}

// configure writes conf$$files.sh and conf$$subs.sh: names around one pid fold apart.
TEST(FoldRuns, NamesAroundOnePidFoldApart) {
  const std::vector<CanonicalEffect> runs[] = {
      {written("$WORKSPACE/build/conf3496files.sh", PathClass::Workspace),
       written("$WORKSPACE/build/conf3496subs.sh", PathClass::Workspace)},
      {written("$WORKSPACE/build/conf812files.sh", PathClass::Workspace),
       written("$WORKSPACE/build/conf812subs.sh", PathClass::Workspace)},
  };
  EXPECT_EQ(
      texts(fold_runs(runs).variable),
      texts(std::vector<VariableEffect>{
          {false, written("$WORKSPACE/build/conf{digits:1-7}files.sh", PathClass::Workspace)},
          {false, written("$WORKSPACE/build/conf{digits:1-7}subs.sh", PathClass::Workspace)}}));
}

// configure also makes confXXXXXX with mktemp -d beside its conf$$: one wildcard for both would
// miss a pid of three digits.
TEST(FoldRuns, APidAndARandomNameAfterOneLeadFoldApart) {
  const auto removed = [](std::string name) {
    return accessed(FileOperation::Delete, path("$WORKSPACE/build/" + name), exe("/usr/bin/rm"));
  };
  const std::vector<CanonicalEffect> runs[] = {{removed("conf4567"), removed("confAbC12x")},
                                               {removed("conf31337"), removed("confXy9Zq2")}};
  const FoldedRuns folded = fold_runs(runs);
  EXPECT_EQ(texts(folded.variable),
            texts(std::vector<VariableEffect>{{false, removed("conf{alnum:6}")},
                                              {false, removed("conf{digits:1-7}")}}));
  const VariableMatcher matcher(folded.variable);
  std::size_t matched = 0;
  matcher.match(removed("conf789"), [&](std::size_t) { ++matched; });
  EXPECT_EQ(matched, 1u);
}

// configure's pid-named files and one random name share the coarse key; the random name looked
// like a word in one run, so the finer keys part it from its sibling: the two still fold once the
// pid-named ones are folded apart.
TEST(FoldRuns, ARandomNameThatLookedLikeAWordFoldsAfterItsNeighboursFoldApart) {
  const std::vector<CanonicalEffect> runs[] = {
      {written("$TMP/conf4126/subs.awk"), written("$TMP/confabcdef/subs.awk")},
      {written("$TMP/conf5120/subs.awk"), written("$TMP/confA1b2C3/subs.awk")},
  };
  EXPECT_EQ(texts(fold_runs(runs).variable),
            texts(std::vector<VariableEffect>{{false, written("$TMP/conf{alnum:6}/subs.awk")},
                                              {false, written("$TMP/conf{digits:1-7}/subs.awk")}}));
}

// glibc's malloc reads overcommit_memory when it first shrinks a thread's heap, which timing
// decides: optional though every run read it. Writing it, or reading another tunable, is not.
TEST(FoldRuns, AReadTheCLibraryMakesWhenTimingSaysIsOptional) {
  const CanonicalPath tunable = path("/proc/sys/vm/overcommit_memory", PathClass::System);
  const CanonicalEffect opened_tunable =
      accessed(FileOperation::Open, tunable, exe("/usr/bin/python3.11"), intent());
  const CanonicalEffect read_tunable = accessed(FileOperation::Read, tunable);
  const CanonicalEffect written_tunable = accessed(FileOperation::Write, tunable);
  const CanonicalEffect other =
      accessed(FileOperation::Read, path("/proc/sys/kernel/osrelease", PathClass::System));
  const std::vector<CanonicalEffect> runs[] = {
      {opened_tunable, read_tunable, written_tunable, other},
      {opened_tunable, read_tunable, written_tunable, other},
  };
  const FoldedRuns folded = fold_runs(runs);
  std::vector<CanonicalEffect> exact = {written_tunable, other};
  std::ranges::sort(exact);
  EXPECT_EQ(texts(folded.exact), texts(exact));
  std::vector<VariableEffect> variable = {{true, opened_tunable}, {true, read_tunable}};
  std::ranges::sort(variable, {}, &VariableEffect::effect);
  EXPECT_EQ(texts(folded.variable), texts(variable));
}

// git gc names its pack by a hash of the content, which follows the order its delta threads ran
// in: the learn runs may agree and the next run not. A content hash under the workspace or a temp
// root folds even where the runs agreed; one in a cache, or in what is never folded, stays.
TEST(FoldRuns, ContentHashesFoldEvenWhereTheRunsAgree) {
  const std::string pack = "$WORKSPACE/.git/objects/pack/";
  const std::string hash = "29bcf5261c72515624fb8ef3b38307dad0637c21";
  const CanonicalEffect packed = written(pack + "pack-" + hash + ".pack", PathClass::Workspace);
  const CanonicalEffect cached = written("$CACHE/go/" + hash + "-d", PathClass::Cache);
  const CanonicalEffect tool = executed(SH, exe("$WORKSPACE/bin/" + hash, PathClass::Workspace));
  const std::vector<CanonicalEffect> runs[] = {
      {packed, cached, tool, renamed(pack + "tmp_pack_FpUM5J", pack + "pack-" + hash + ".pack")},
      {packed, cached, tool, renamed(pack + "tmp_pack_Q8xWz2", pack + "pack-" + hash + ".pack")},
  };
  const FoldedRuns folded = fold_runs(runs);
  std::vector<CanonicalEffect> exact = {cached, tool};
  std::ranges::sort(exact);
  EXPECT_EQ(texts(folded.exact), texts(exact));
  EXPECT_EQ(texts(folded.variable),
            texts(std::vector<VariableEffect>{
                {false, written(pack + "pack-{hex:40}.pack", PathClass::Workspace)},
                {false, renamed(pack + "tmp_pack_{alnum:6}", pack + "pack-{hex:40}.pack")},
            }));
}

TEST(FoldRuns, AGroupThatDoesNotFoldStaysExactAndOptional) {
  // Same key ("$TMP/cc{}.o" twice), but the runs differ outside the volatile part.
  const std::vector<CanonicalEffect> runs[] = {
      {accessed(FileOperation::Write, path("$TMP/ccFpUM5J.o", PathClass::Temp))},
      {accessed(FileOperation::Write, path("$TMP/ccFpUM5J.o", PathClass::Temp),
                exe("/usr/bin/as"))},
  };
  const FoldedRuns folded = fold_runs(runs);
  EXPECT_EQ(folded.variable.size(), 2u);
  for (const VariableEffect& v : folded.variable) EXPECT_TRUE(v.optional);
}

TEST(VariableMatcher, MatchesSameFieldsAndPatternPathsOnly) {
  const std::vector<VariableEffect> variable = {
      {false, written("$TMP/cc{alnum:6}.o")},
      {true, opened(literal_pattern_text("$WORKSPACE/{x}"))},
  };
  const VariableMatcher matcher(variable);
  const auto matched = [&](const CanonicalEffect& effect) {
    std::vector<std::size_t> found;
    matcher.match(effect, [&](std::size_t i) { found.push_back(i); });
    return found;
  };
  EXPECT_EQ(matched(written("$TMP/ccZZ9zz9.o")), std::vector<std::size_t>{0});
  EXPECT_EQ(matched(opened("$WORKSPACE/{x}")), std::vector<std::size_t>{1});
  EXPECT_TRUE(matched(written("$TMP/ccZZ9zz9.o", PathClass::Workspace)).empty());
  EXPECT_TRUE(matched(accessed(FileOperation::Write, path("$TMP/ccZZ9zz9.o", PathClass::Temp),
                               exe("/usr/bin/as")))
                  .empty());
  EXPECT_TRUE(matched(written("$TMP/ccZZ9zz9.s")).empty());
  EXPECT_TRUE(matched(connection(Inet{"127.0.0.1", 53})).empty());
}

}  // namespace
}  // namespace vantorquill::model
