/*
 * Checks how `canonicalize` turns a raw event record into a sorted, duplicate-free list of
 * effects, or into an error. Small builders make single raw events, `observation` wraps them in a
 * record, and `describe` prints the result as text, so that one table of strings can cover
 * successes and errors alike. Because that text leaves out the contents of open intents, separate
 * tests compare intents and whole effects by value. A second, plain replay in `reference_effects`
 * serves as the yardstick for randomly generated records. Events take effect by sequence number,
 * so the tests often list them out of order on purpose.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "normalize/normalize.h"
#include "support/overloaded.h"

namespace vantorquill::normalize {
namespace {

using model::FileOperation;
using model::Observation;
using model::OpenIntent;
using model::RawEvent;
using model::SpawnMechanism;

// Raw event builders: sequence, tid, then the kind's fields.
RawEvent spawn(std::uint64_t seq, std::int32_t tid, std::int32_t child,
               SpawnMechanism mechanism = SpawnMechanism::Fork) {
  return {seq, tid, model::raw::ProcessSpawn{child, mechanism}};
}
RawEvent exec(std::uint64_t seq, std::int32_t tid, std::string path) {
  return {seq, tid, model::raw::ProcessExec{std::move(path)}};
}
RawEvent path_access(std::uint64_t seq, std::int32_t tid, FileOperation op, std::string path,
                     std::optional<std::uint64_t> flags) {
  return {seq, tid, model::raw::FilePathAccess{op, std::move(path), flags}};
}
// Flags default to 0, which decodes as a read-only open; pass `std::nullopt` to build an open
// whose flags were not recorded. Inside this namespace the name hides the C library function of
// the same name, as do `rename` and `connect` below.
RawEvent open(std::uint64_t seq, std::int32_t tid, std::string path,
              std::optional<std::uint64_t> flags = 0) {
  return path_access(seq, tid, FileOperation::Open, std::move(path), flags);
}
// Flags are a plain number here, not an optional, so the missing-flags error cannot arise from
// this kind of event.
RawEvent openat2(std::uint64_t seq, std::int32_t tid, std::string path, std::uint64_t flags,
                 std::uint64_t resolve) {
  return {seq, tid, model::raw::FileOpenAt2{std::move(path), flags, resolve}};
}
// Takes any operation, including Open, Create and Delete, so that tests can also build the
// descriptor events that `canonicalize` must refuse.
RawEvent fd_access(std::uint64_t seq, std::int32_t tid, FileOperation op, std::int32_t fd,
                   std::string path) {
  return {seq, tid, model::raw::FileDescriptorAccess{op, fd, std::move(path)}};
}
RawEvent rename(std::uint64_t seq, std::int32_t tid, std::string from, std::string to) {
  return {seq, tid, model::raw::FileRename{std::move(from), std::move(to)}};
}
RawEvent connect(std::uint64_t seq, std::int32_t tid, model::NetworkEndpoint endpoint) {
  return {seq, tid, model::raw::NetworkConnectAttempt{std::move(endpoint)}};
}

// Schema version and completeness keep the defaults of `Observation`, which `canonicalize`
// accepts; tests that need a refusal overwrite them afterwards. The platform matters because open
// flags are decoded only when it is exactly "linux".
Observation observation(std::vector<RawEvent> events, std::string platform = "linux") {
  Observation o;
  o.backend.name = "linux-ptrace-metadata-v2";
  o.backend.platform = std::move(platform);
  o.backend.architecture = "x86_64";
  o.events = std::move(events);
  return o;
}

// The workspace lies inside the home directory, so a path can fall under both roots. The cases
// below expect the inner one to win: /home/u/proj/a.c becomes $WORKSPACE/a.c, while
// /home/u/.ssh/id becomes $HOME/.ssh/id.
const NormalizationConfig PROJECT{.workspace = "/home/u/proj", .home = "/home/u", .tmp = {"/tmp"}};

// A task that has not executed or inherited a program has no actor and prints as "-".
std::string actor(const std::optional<model::CanonicalExecutable>& executable) {
  return executable ? executable->family : "-";
}
std::string chain(const model::ExecutionChain& executables) {
  std::string text = "[";
  for (const auto& executable : executables) {
    // The opening bracket already counts as one character, so a size above 1 means an entry has
    // been written and a comma is due. Two programs give "[make,cc]" and an empty chain gives
    // "[]".
    if (text.size() > 1) text += ",";
    text += executable.family;
  }
  return text + "]";
}
// Puts class and resolution next to the value, as in "$WORKSPACE/a.c(workspace,lexical)", so a
// wrong classification shows up in the string comparison even when the path text is right.
std::string describe(const model::CanonicalPath& path) {
  return path.value + "(" + std::string(model::to_json_name(path.path_class)) + "," +
         std::string(model::to_json_name(path.resolution)) + ")";
}

/// One line per effect in surface order: actors and chains by family, paths with class and
/// resolution; intents are checked separately.
std::string describe(const Result<model::CanonicalSurface, NormalizeError>& surface) {
  // Errors share the return type with successful output, which lets a table case expect either
  // through the same `want` string.
  if (!surface) return "error: " + surface.error().display();
  std::string text;
  for (const model::CanonicalEffect& effect : surface->effects) {
    // The visitor has no catch-all, so a new alternative in `CanonicalEffect` stops this from
    // compiling until it gets its own line of text here.
    text += std::visit(
        support::Overloaded{
            [](const model::ProcessSpawn& e) {
              return "spawn " + actor(e.actor) + " " +
                     std::string(model::to_json_name(e.mechanism));
            },
            [](const model::ProcessExec& e) {
              return "exec " + actor(e.from) + " -> " + describe(e.executable.path) + " " +
                     e.executable.family;
            },
            [](const model::FilePathAccess& e) {
              // Only the presence of an intent is printed. Two opens that differ solely in their
              // flags give the same line twice, so tests that care about the flags must compare
              // the effects themselves.
              return std::string(model::to_json_name(e.operation)) + " " + describe(e.target) +
                     " by " + actor(e.actor) + chain(e.execution_chain) +
                     (e.open_intent ? " intent" : "");
            },
            [](const model::FileRename& e) {
              return "rename " + describe(e.from) + " " + describe(e.to) + " by " + actor(e.actor) +
                     chain(e.execution_chain);
            },
            [](const model::NetworkConnectAttempt& e) {
              const std::string where = std::visit(
                  support::Overloaded{
                      [](const model::Inet& a) {
                        return "inet " + a.ip + ":" + std::to_string(a.port);
                      },
                      [](const model::Inet6& a) {
                        return "inet6 " + a.ip + ":" + std::to_string(a.port);
                      },
                      [](const model::Unix& a) {
                        // A Unix socket without a path prints as "-", which keeps it apart from
                        // one whose path was recorded.
                        return "unix " + (a.path ? describe(*a.path) : std::string("-"));
                      },
                      [](const model::Other& a) { return "other " + std::to_string(a.family); },
                  },
                  e.endpoint);
              return "connect " + where + (e.name ? " name " + *e.name : "") + " by " +
                     actor(e.actor) + chain(e.execution_chain);
            },
            [](const model::DnsQuery& e) {
              return "query " + e.query_type + " " + e.name + " by " + actor(e.actor) +
                     chain(e.execution_chain);
            },
        },
        effect);
    text += "\n";
  }
  return text;
}

// Makes `count` execs with consecutive sequences and distinct programs, so each one adds an entry
// to the chain of `tid`. With first_seq 1, count 32 and prefix "p" it yields /usr/bin/p0 to
// /usr/bin/p31 at sequences 1 to 32; further events must start at 33 or they become duplicates.
std::vector<RawEvent> exec_series(std::uint64_t first_seq, std::int32_t tid, int count,
                                  const std::string& prefix) {
  std::vector<RawEvent> events;
  for (int i = 0; i < count; ++i)
    events.push_back(exec(first_seq + static_cast<std::uint64_t>(i), tid,
                          "/usr/bin/" + prefix + std::to_string(i)));
  return events;
}

TEST(Canonicalize, EmptyObservationGivesVersionsAndRootNames) {
  const auto surface = canonicalize(observation({}), PROJECT);
  ASSERT_TRUE(surface) << surface.error().display();
  EXPECT_EQ(surface->schema_version, 2u);
  EXPECT_EQ(surface->normalization.profile_version, 3u);
  // The names are expected in alphabetical order, not in the order in which `PROJECT` sets them.
  EXPECT_EQ(surface->normalization.semantic_roots,
            (std::vector<std::string>{"home", "tmp", "workspace"}));
  EXPECT_TRUE(surface->effects.empty());
}

// Most inputs here break two rules at once, and the error that comes back shows which check runs
// first: schema version, completeness, semantic roots, duplicate sequences, then the conversion of
// single events.
TEST(Canonicalize, RefusalsInTheirOrder) {
  Observation schema1 = observation({});
  schema1.schema_version = 1;
  Observation schema4_incomplete = observation({});
  schema4_incomplete.schema_version = 4;
  schema4_incomplete.complete = false;
  Observation incomplete = observation({});
  incomplete.complete = false;

  struct Case {
    const char* name;
    Observation observation;
    NormalizationConfig config;
    std::string want;
  };
  // In the case with sequences 9, 9, 7, 7 the answer is 7, the smallest duplicate and not the
  // first one in the list. In the case with sequences 5 and 3, the descriptor open is listed
  // first, but the open without flags has the lower sequence, so its error is the one reported.
  const Case cases[] = {
      {"schema 1", schema1, PROJECT, "error: unsupported raw observation schema version: 1"},
      {"schema before completeness", schema4_incomplete, PROJECT,
       "error: unsupported raw observation schema version: 4"},
      {"incomplete without events", incomplete, PROJECT,
       "error: raw observation is incomplete and cannot form a trusted canonical surface"},
      {"completeness before roots",
       incomplete,
       {.workspace = "rel"},
       "error: raw observation is incomplete and cannot form a trusted canonical surface"},
      {"roots before duplicate sequences",
       observation({exec(7, 1, "/a"), exec(7, 1, "/b")}),
       {.workspace = "rel"},
       "error: invalid semantic root workspace: root must be absolute"},
      {"duplicate sequence", observation({exec(7, 1, "/a"), exec(7, 1, "/b")}), PROJECT,
       "error: raw observation contains duplicate event sequence 7"},
      {"smallest duplicate named",
       observation({open(9, 1, "/a"), open(9, 1, "/a"), open(7, 1, "/a"), open(7, 1, "/a")}),
       PROJECT, "error: raw observation contains duplicate event sequence 7"},
      {"duplicates found before any conversion",
       observation({open(1, 1, "/a", std::nullopt), open(5, 1, "/b"), open(5, 1, "/c")}), PROJECT,
       "error: raw observation contains duplicate event sequence 5"},
      {"first failing event by sequence, not by list position",
       observation({fd_access(5, 1, FileOperation::Open, 3, "/a"), open(3, 1, "/b", std::nullopt)}),
       PROJECT,
       "error: Linux file.open event is missing raw flags required to avoid collapsing access "
       "intent"},
      {"fd open", observation({fd_access(1, 1, FileOperation::Open, 3, "/a")}), PROJECT,
       "error: fd-attributed event has invalid operation: Open"},
      {"fd create", observation({fd_access(1, 1, FileOperation::Create, 3, "/a")}), PROJECT,
       "error: fd-attributed event has invalid operation: Create"},
      {"fd delete", observation({fd_access(1, 1, FileOperation::Delete, 3, "/a")}), PROJECT,
       "error: fd-attributed event has invalid operation: Delete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(canonicalize(c.observation, c.config)), c.want);
  }
}

// Follows the state kept for each tid: the current program as actor, and the chain of programs
// that led to it. The expected lines are in surface order, not event order, so spawns come first,
// then execs, then file accesses, whatever their sequences.
TEST(Canonicalize, ReplayTracksActorsAndChains) {
  struct Case {
    const char* name;
    std::vector<RawEvent> events;
    std::string want;
  };
  // In the inheritance case, tid 11 starts as a copy of tid 10, so its first open is by
  // make[make]. Its exec of cc gives cc[make,cc]. When tid 10 later runs true, tid 11 is
  // unaffected, and its create at sequence 7 is still by cc[make,cc]. Spawning copies the state
  // and does not share it.
  const Case cases[] = {
      {"sequence order decides, not list order",
       {open(2, 10, "/home/u/proj/a.c"), exec(1, 10, "/usr/bin/cc")},
       "exec - -> /usr/bin/cc(system,lexical) cc\n"
       "open $WORKSPACE/a.c(workspace,lexical) by cc[cc] intent\n"},
      {"exec of the same program twice",
       {exec(1, 10, "/bin/sh"), exec(2, 10, "/bin/sh"), open(3, 10, "/etc/profile")},
       "exec - -> /bin/sh(system,lexical) sh\n"
       "exec sh -> /bin/sh(system,lexical) sh\n"
       "open /etc/profile(system,lexical) by sh[sh] intent\n"},
      {"a child inherits its parent's actor and chain until it execs",
       {exec(1, 10, "/usr/bin/make"), spawn(2, 10, 11), open(3, 11, "/home/u/proj/Makefile"),
        exec(4, 11, "/usr/bin/cc"), open(5, 11, "/home/u/proj/a.c"), exec(6, 10, "/usr/bin/true"),
        path_access(7, 11, FileOperation::Create, "/home/u/proj/out", std::nullopt)},
       "spawn make fork\n"
       "exec - -> /usr/bin/make(system,lexical) make\n"
       "exec make -> /usr/bin/cc(system,lexical) cc\n"
       "exec make -> /usr/bin/true(system,lexical) true\n"
       "open $WORKSPACE/a.c(workspace,lexical) by cc[make,cc] intent\n"
       "create $WORKSPACE/out(workspace,lexical) by cc[make,cc]\n"
       "open $WORKSPACE/Makefile(workspace,lexical) by make[make] intent\n"},
      {"a task without state acts with no actor",
       {spawn(1, 10, 11, SpawnMechanism::Clone), open(2, 12, "/tmp/x"), exec(3, 11, "./tool")},
       "spawn - clone\n"
       "exec - -> tool(unknown,relative_unresolved) tool\n"
       "open $TMP/x(temp,lexical) by -[] intent\n"},
      {"a later spawn replaces the child's state",
       {exec(1, 11, "/bin/sh"), spawn(2, 10, 11, SpawnMechanism::Vfork), open(3, 11, "/dev/null")},
       "spawn - vfork\n"
       "exec - -> /bin/sh(system,lexical) sh\n"
       "open /dev/null(device,lexical) by -[] intent\n"},
      {"alternating programs extend the chain",
       {exec(1, 10, "/bin/a"), exec(2, 10, "/bin/b"), exec(3, 10, "/bin/a"),
        path_access(4, 10, FileOperation::Delete, "/tmp/go-build55/x", std::nullopt)},
       "exec - -> /bin/a(system,lexical) a\n"
       "exec a -> /bin/b(system,lexical) b\n"
       "exec b -> /bin/a(system,lexical) a\n"
       "delete $TMP/go-build<ephemeral>/x(temp,lexical) by a[a,b,a]\n"},
      {"identical effects collapse",
       {exec(1, 10, "/bin/cat"), fd_access(2, 10, FileOperation::Read, 3, "/home/u/proj/out.txt"),
        fd_access(3, 10, FileOperation::Read, 4, "/home/u/proj/out.txt"),
        fd_access(4, 10, FileOperation::Write, 1, "/dev/pts/0")},
       "exec - -> /bin/cat(system,lexical) cat\n"
       "read $WORKSPACE/out.txt(workspace,kernel_fd_resolved) by cat[cat]\n"
       "write /dev/pts/0(device,kernel_fd_resolved) by cat[cat]\n"},
      {"renames and connections",
       {rename(1, 10, "/home/u/proj/a.tmp", "/home/u/proj/a"),
        connect(2, 10, model::raw::Unix{std::nullopt}),
        connect(3, 10, model::raw::Unix{"/home/u/proj/sock"}),
        connect(4, 10, model::raw::Inet6{"2001:db8::1", 443}),
        connect(5, 10, model::raw::Inet{"127.0.0.1", 80}), connect(6, 10, model::raw::Other{16})},
       "rename $WORKSPACE/a.tmp(workspace,lexical) $WORKSPACE/a(workspace,lexical) by -[]\n"
       "connect inet 127.0.0.1:80 by -[]\n"
       "connect inet6 2001:db8::1:443 by -[]\n"
       "connect unix - by -[]\n"
       "connect unix $WORKSPACE/sock(workspace,lexical) by -[]\n"
       "connect other 16 by -[]\n"},
      {"creates and deletes need no flags",
       {path_access(1, 10, FileOperation::Create, "/tmp/a", std::nullopt),
        path_access(2, 10, FileOperation::Delete, "/tmp/a", 0x200)},
       "create $TMP/a(temp,lexical) by -[]\n"
       "delete $TMP/a(temp,lexical) by -[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(canonicalize(observation(c.events), PROJECT)), c.want);
  }
}

// Pins the limit from both sides: a chain of 32 programs is accepted, and an exec that would add a
// 33rd fails the whole observation.
TEST(Canonicalize, ExecutionChainLimit) {
  const std::string over_limit = "error: execution chain for tid 10 exceeded fail-closed limit 32";
  struct Case {
    const char* name;
    std::vector<RawEvent> events;
    std::string want;  // the error, or "" for success
  };
  std::vector<RawEvent> thirty_two = exec_series(1, 10, 32, "p");
  std::vector<RawEvent> thirty_three = exec_series(1, 10, 33, "p");
  std::vector<RawEvent> repeat_at_limit = exec_series(1, 10, 32, "p");
  // p31 is already the last entry of the full chain, so this exec has nothing to append. It passes
  // only if the repeat is recognised before the length is tested.
  repeat_at_limit.push_back(exec(33, 10, "/usr/bin/p31"));
  std::vector<RawEvent> alternating;
  // Odd sequences run /bin/b and even ones /bin/a. Each exec differs from the one just before it,
  // so two programs are enough to ask for 33 entries: repeats are dropped only when adjacent.
  for (std::uint64_t i = 1; i <= 33; ++i)
    alternating.push_back(exec(i, 10, i % 2 == 0 ? "/bin/a" : "/bin/b"));
  std::vector<RawEvent> inherited = exec_series(1, 10, 31, "p");
  // The child starts with the 31 entries of its parent. q0 makes 32 and fits; q1 would make 33,
  // and the error names tid 20, the task that ran the exec, not the parent that built most of the
  // chain.
  inherited.push_back(spawn(32, 10, 20));
  inherited.push_back(exec(33, 20, "/usr/bin/q0"));
  std::vector<RawEvent> inherited_twice = inherited;
  inherited_twice.push_back(exec(34, 20, "/usr/bin/q1"));
  std::vector<RawEvent> later_event_never_reached = thirty_three;
  // This open has no flags and would be a Linux error of its own. Getting the chain error instead
  // shows that the replay stops at the first failing event.
  later_event_never_reached.push_back(open(34, 10, "/a", std::nullopt));

  const Case cases[] = {
      {"32 programs fit", thirty_two, ""},
      {"the 33rd fails", thirty_three, over_limit},
      {"repeating the last program at the limit appends nothing", repeat_at_limit, ""},
      {"alternating programs count every exec", alternating, over_limit},
      {"an inherited chain of 31 takes one more program", inherited, ""},
      {"and fails at the second", inherited_twice,
       "error: execution chain for tid 20 exceeded fail-closed limit 32"},
      {"the failure ends the replay", later_event_never_reached, over_limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto surface = canonicalize(observation(c.events), {});
    // Reduces a success to an empty string, because these cases ask only whether the chain fits,
    // not which effects come out.
    EXPECT_EQ(surface ? "" : "error: " + surface.error().display(), c.want);
  }

  const auto failed = canonicalize(observation(thirty_three), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), NormalizeError::Kind::ExecutionChainLimitExceeded);
  EXPECT_EQ(failed.error().tid(), 10);
  // The number carried by the error is the limit, 32, not the length of 33 that the chain would
  // have reached.
  EXPECT_EQ(failed.error().number(), 32u);
}

TEST(Canonicalize, ChainAtTheLimitIsCarriedByEffects) {
  std::vector<RawEvent> events = exec_series(1, 10, 32, "p");
  events.push_back(open(40, 10, "/etc/x"));
  const auto surface = canonicalize(observation(events), {});
  ASSERT_TRUE(surface) << surface.error().display();
  // File accesses sort after execs, so the single open is the last effect even though 32 execs
  // precede it. `std::get` would throw if another kind of effect stood there.
  const auto& access = std::get<model::FilePathAccess>(surface->effects.back());
  ASSERT_EQ(access.execution_chain.size(), 32u);
  EXPECT_EQ(access.execution_chain.front().family, "p0");
  // The actor of an effect is the last program in its chain, since an exec updates both together.
  EXPECT_EQ(access.execution_chain.back(), *access.actor);
}

/// The open intent of the one open effect of `event` on `platform`.
std::optional<OpenIntent> intent_of(RawEvent event, const std::string& platform) {
  const auto surface = canonicalize(observation({std::move(event)}, platform), {});
  EXPECT_TRUE(surface) << surface.error().display();
  if (!surface || surface->effects.size() != 1) return std::nullopt;
  // `std::get` throws for any effect other than a file path access, so callers may pass only open,
  // create or delete events.
  return std::get<model::FilePathAccess>(surface->effects.front()).open_intent;
}

TEST(Canonicalize, OpenIntentFromRawFlags) {
  // read, write, create, truncate, append, path_only, resolve_flags, other_flags
  struct Case {
    const char* name;
    RawEvent event;
    std::string platform;
    std::optional<OpenIntent> want;
  };
  // For example, 0x242 on Linux splits into access mode 2 (read and write), 0x40 (create) and
  // 0x200 (truncate), leaving nothing over. 0x2a0000 holds the path-only bit 0x200000, and the
  // remaining 0xa0000, or 655360, lands in other_flags. On any other platform no bit is
  // interpreted and the whole value goes to other_flags, since flag numbers differ between
  // systems.
  const Case cases[] = {
      {"read-only", open(1, 1, "/a", 0x0), "linux",
       OpenIntent{true, false, false, false, false, false, 0, 0}},
      {"read-write, create, truncate", open(1, 1, "/a", 0x242), "linux",
       OpenIntent{true, true, true, true, false, false, 0, 0}},
      {"write-only, append, close-on-exec", open(1, 1, "/a", 0x1 | 0x400 | 0x80000), "linux",
       OpenIntent{false, true, false, false, true, false, 0, 0x80000}},
      {"access mode 3 reads", open(1, 1, "/a", 0x3), "linux",
       OpenIntent{true, false, false, false, false, false, 0, 0}},
      {"path-only, no-follow, close-on-exec", open(1, 1, "/a", 0x2a0000), "linux",
       OpenIntent{false, false, false, false, false, true, 0, 655360}},
      {"path-only hides the access mode but not create", open(1, 1, "/a", 0x200042), "linux",
       OpenIntent{false, false, true, false, false, true, 0, 0}},
      {"high bits kept", open(1, 1, "/a", 0xffff'0000'0000'0000), "linux",
       OpenIntent{true, false, false, false, false, false, 0, 0xffff'0000'0000'0000}},
      {"openat2 resolve flags", openat2(1, 1, "/a", 0x241, 8), "linux",
       OpenIntent{false, true, true, true, false, false, 8, 0}},
      {"other platform keeps raw flags", open(1, 1, "/a", 0x242), "macos",
       OpenIntent{false, false, false, false, false, false, 0, 0x242}},
      {"platform compared exactly", open(1, 1, "/a", 0x242), "Linux",
       OpenIntent{false, false, false, false, false, false, 0, 0x242}},
      {"other platform, absent flags", open(1, 1, "/a", std::nullopt), "macos",
       OpenIntent{false, false, false, false, false, false, 0, 0}},
      {"other platform openat2", openat2(1, 1, "/a", 0x242, 8), "macos",
       OpenIntent{false, false, false, false, false, false, 8, 0x242}},
      {"create carries no intent", path_access(1, 1, FileOperation::Create, "/a", 0x241), "linux",
       std::nullopt},
      {"delete carries no intent", path_access(1, 1, FileOperation::Delete, "/a", std::nullopt),
       "linux", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intent_of(c.event, c.platform), c.want);
  }
}

// Compares complete effect values, which covers what `describe` drops: the contents of the intent
// and the full paths of the actor and of the programs in the chain.
TEST(Canonicalize, WholeEffectsAreExact) {
  const auto surface =
      canonicalize(observation({exec(1, 10, "/home/u/proj/bin/run"),
                                fd_access(2, 10, FileOperation::Read, 5, "/home/u/proj/out.txt"),
                                openat2(3, 10, "/home/u/.ssh/id", 0x80000, 4)}),
                   PROJECT);
  ASSERT_TRUE(surface) << surface.error().display();
  using model::PathClass;
  using model::PathResolution;
  const model::CanonicalExecutable run{
      {"$WORKSPACE/bin/run", PathClass::Workspace, PathResolution::Lexical}, "run"};
  // The open comes before the read although it has the later sequence: actor and chain are equal,
  // so the operation decides the order. The read carries no intent, and its target is marked as
  // resolved by the kernel because it came through a descriptor.
  const std::vector<model::CanonicalEffect> want = {
      model::ProcessExec{std::nullopt, run},
      model::FilePathAccess{
          run,
          {run},
          FileOperation::Open,
          {"$HOME/.ssh/id", PathClass::CredentialSensitive, PathResolution::Lexical},
          OpenIntent{true, false, false, false, false, false, 4, 0x80000}},
      model::FilePathAccess{
          run,
          {run},
          FileOperation::Read,
          {"$WORKSPACE/out.txt", PathClass::Workspace, PathResolution::KernelFdResolved},
          std::nullopt},
  };
  EXPECT_EQ(surface->effects, want);
}

TEST(Canonicalize, ResultIndependentOfRecordingOrder) {
  // Sequences 4 and 6 are the same open by the same task and collapse into one effect. Sequence 5
  // opens the same path, but as make and with other flags, so it stays separate. Six events
  // therefore give five effects.
  std::vector<RawEvent> events = {exec(1, 10, "/usr/bin/make"), spawn(2, 10, 11),
                                  exec(3, 11, "/usr/bin/cc"),   open(4, 11, "/tmp/a.o", 0x241),
                                  open(5, 10, "/tmp/a.o", 0x0), open(6, 11, "/tmp/a.o", 0x241)};
  const auto forward = canonicalize(observation(events), PROJECT);
  // Reversing the list leaves the sequence numbers untouched, so the replay must restore the same
  // order and the surfaces must be equal in full.
  std::reverse(events.begin(), events.end());
  const auto backward = canonicalize(observation(events), PROJECT);
  ASSERT_TRUE(forward && backward);
  EXPECT_EQ(*forward, *backward);
  EXPECT_EQ(forward->effects.size(), 5u);
  EXPECT_TRUE(std::is_sorted(forward->effects.begin(), forward->effects.end()));
}

// A direct transcription of the replay, building and inserting every effect, against which the
// interned chains, the caches and the seen-effect filter of `canonicalize` are checked.
Result<std::vector<model::CanonicalEffect>, NormalizeError> reference_effects(
    const Observation& observation, const NormalizationConfig& config) {
  // What the replay remembers for each tid. A default state, with no actor and an empty chain,
  // stands for a task that has not been seen before.
  struct State {
    std::optional<model::CanonicalExecutable> actor;
    model::ExecutionChain chain;
  };
  // Unlike `canonicalize`, this replay does not check schema version, completeness or duplicate
  // sequences, so its inputs must already satisfy all three.
  const auto rules = build_root_rules(config);
  if (!rules) return unexpected(rules.error());
  const bool linux_platform = observation.backend.platform == "linux";
  std::vector<RawEvent> events = observation.events;
  std::stable_sort(events.begin(), events.end(),
                   [](const RawEvent& a, const RawEvent& b) { return a.sequence < b.sequence; });
  std::map<std::int32_t, State> states;
  // The ordered set does two jobs: it drops identical effects and yields the rest in the sort
  // order that the surface must have.
  std::set<model::CanonicalEffect> effects;
  const auto intent = [&](std::uint64_t flags, std::uint64_t resolve) {
    if (!linux_platform)
      return OpenIntent{false, false, false, false, false, false, resolve, flags};
    // The path-only bit suppresses reading and writing, because such an open gives no access to
    // the contents, but create, truncate and append are still taken from their own bits. The mask
    // 0x200643 is the sum of the bits decoded here: 0x200000, 0x400, 0x200, 0x40 and the two mode
    // bits. What is left goes to other_flags.
    const bool path_only = flags & 0x200000;
    const std::uint64_t mode = flags & 3;
    return OpenIntent{!path_only && (mode == 0 || mode == 2 || mode == 3),
                      !path_only && (mode == 1 || mode == 2),
                      (flags & 0x40) != 0,
                      (flags & 0x200) != 0,
                      (flags & 0x400) != 0,
                      path_only,
                      resolve,
                      flags & ~std::uint64_t{0x200643}};
  };
  for (const RawEvent& event : events) {
    // Takes a copy of the state as it stood before this event. An unknown tid gets an empty state
    // without being added to the map.
    const State task = states.count(event.tid) ? states[event.tid] : State{};
    const auto access = [&](FileOperation op, model::CanonicalPath target,
                            std::optional<OpenIntent> open) {
      effects.insert(model::FilePathAccess{task.actor, task.chain, op, std::move(target), open});
    };
    if (const auto* spawn_event = std::get_if<model::raw::ProcessSpawn>(&event.kind)) {
      effects.insert(model::ProcessSpawn{task.actor, spawn_event->mechanism});
      // Overwrites whatever the child tid held, so a reused tid does not keep the program of an
      // earlier task. If the parent has no state, the child is reset to an empty one.
      states[spawn_event->child_tid] = task;
    } else if (const auto* exec_event = std::get_if<model::raw::ProcessExec>(&event.kind)) {
      const auto executable = canonical_executable(exec_event->path, *rules);
      State& own = states[event.tid];
      // Only the last entry is compared, so a, b, a keeps three entries while a, a keeps one. The
      // length test sits inside this branch so that repeating the last program of a full chain is
      // still allowed.
      if (own.chain.empty() || own.chain.back() != executable) {
        if (own.chain.size() == 32)
          return unexpected(NormalizeError::execution_chain_limit_exceeded(event.tid, 32));
        own.chain.push_back(executable);
      }
      // The effect must be inserted before the actor changes, as it records which program was
      // running when the exec happened. Repeating a program adds nothing to the chain but still
      // gives an effect, such as sh to sh.
      effects.insert(model::ProcessExec{own.actor, executable});
      own.actor = executable;
    } else if (const auto* path_event = std::get_if<model::raw::FilePathAccess>(&event.kind)) {
      std::optional<OpenIntent> open;
      if (path_event->operation == FileOperation::Open) {
        // Without flags a Linux open cannot be told apart as reading or writing, so it is an
        // error. Other platforms do not decode flags, and an absent value counts as 0 there.
        if (!path_event->flags && linux_platform)
          return unexpected(NormalizeError::missing_open_flags());
        open = intent(path_event->flags.value_or(0), 0);
      }
      access(path_event->operation, canonical_path(path_event->path, *rules), open);
    } else if (const auto* at2 = std::get_if<model::raw::FileOpenAt2>(&event.kind)) {
      access(FileOperation::Open, canonical_path(at2->path, *rules),
             intent(at2->flags, at2->resolve));
    } else if (const auto* fd = std::get_if<model::raw::FileDescriptorAccess>(&event.kind)) {
      if (fd->operation != FileOperation::Read && fd->operation != FileOperation::Write)
        return unexpected(NormalizeError::invalid_fd_operation(fd->operation));
      auto target = canonical_path(fd->path, *rules);
      // Replaces the resolution derived from the path text. As a result, one path read through a
      // descriptor and opened by name gives two different targets.
      target.resolution = model::PathResolution::KernelFdResolved;
      access(fd->operation, target, std::nullopt);
    } else if (const auto* move = std::get_if<model::raw::FileRename>(&event.kind)) {
      effects.insert(model::FileRename{task.actor, task.chain, canonical_path(move->from, *rules),
                                       canonical_path(move->to, *rules)});
    } else if (const auto* attempt = std::get_if<model::raw::NetworkConnectAttempt>(&event.kind)) {
      const auto& socket = std::get<model::raw::Unix>(attempt->endpoint);  // the only kind made
      effects.insert(model::NetworkConnectAttempt{
          task.actor, task.chain, model::Unix{canonical_path(*socket.path, *rules)}});
    }
  }
  return std::vector<model::CanonicalEffect>(effects.begin(), effects.end());
}

TEST(Canonicalize, AgreesWithDirectReplayOnRandomObservations) {
  // Small pools, so that tasks, programs, paths and intents repeat and collide: raw paths that
  // differ as text but not after cleaning, one path read through a descriptor and opened by
  // path, tids reused by later spawns, chains that grow past the limit in some runs.
  const std::vector<std::string> paths = {
      "/home/u/proj/a",    "/home/u/proj//a", "/home/u/proj/b", "/tmp/go-build1/x",
      "/tmp/go-build22/x", "/dev/null",       "rel/a",          "/home/u/.ssh/id"};
  // The two spellings of make clean to one program and do not extend the chain when run in a row.
  // /home/u/proj/tool and ./tool share a family name but have different canonical paths, so
  // switching between them does extend it.
  const std::vector<std::string> programs = {"/bin/sh", "/usr/bin/make", "/usr/bin//make",
                                             "/home/u/proj/tool", "./tool"};
  const std::uint64_t flag_pool[] = {0x0, 0x1, 0x2, 0x241, 0x80000, 0x200000, 0x3};
  // The fixed seed makes a failing round come back on the next run of the same build. Other
  // toolchains may produce other events, because the order in which `pick` calls inside one
  // argument list run is unspecified, as is the exact algorithm of `std::shuffle`.
  std::mt19937 random(7);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  int failures_seen = 0;
  for (int round = 0; round < 120; ++round) {
    std::vector<RawEvent> events;
    const std::size_t count = 1 + pick(250);
    // Sequences are unique by construction, which `reference_effects` relies on since it does not
    // look for duplicates.
    for (std::uint64_t seq = 1; seq <= count; ++seq) {
      const auto tid = static_cast<std::int32_t>(1 + pick(4));
      const std::string& path = paths[pick(paths.size())];
      // Every fourth round mostly execs, so that chains reach the limit.
      const std::size_t kind = round % 4 == 0 && pick(3) != 0 ? 1 : pick(10);
      switch (kind) {
        case 0:
          events.push_back(spawn(seq, tid, static_cast<std::int32_t>(1 + pick(4)),
                                 static_cast<SpawnMechanism>(pick(3))));
          break;
        case 1:
        case 2:
          // Numbered programs make some chains outgrow the limit.
          events.push_back(exec(seq, tid,
                                pick(4) == 0 ? "/bin/p" + std::to_string(pick(40))
                                             : programs[pick(programs.size())]));
          break;
        case 3:
          // Now and then without flags: an error on Linux only.
          events.push_back(open(
              seq, tid, path,
              pick(300) == 0 ? std::nullopt : std::optional<std::uint64_t>(flag_pool[pick(7)])));
          break;
        case 4:
          events.push_back(openat2(seq, tid, path, flag_pool[pick(7)], pick(2) * 8));
          break;
        case 5:
          // The cast relies on the numeric order of `FileOperation`: values 1 and 2 must not
          // include Open, as these events carry no flags and would then fail on Linux.
          events.push_back(
              path_access(seq, tid, static_cast<FileOperation>(1 + pick(2)), path, std::nullopt));
          break;
        case 6:
        case 7:
          // Values 3 and 4 must be Read and Write, the two operations a descriptor event may have;
          // another value would turn nearly every round into an error.
          events.push_back(fd_access(seq, tid, static_cast<FileOperation>(3 + pick(2)), 3, path));
          break;
        case 8:
          events.push_back(rename(seq, tid, path, paths[pick(paths.size())]));
          break;
        default:
          // Connections use Unix sockets with a path and nothing else, because `reference_effects`
          // reads the endpoint as exactly that.
          events.push_back(connect(seq, tid, model::raw::Unix{path}));
          break;
      }
    }
    // Shuffles the list after the sequences are assigned, so `canonicalize` has to sort while the
    // meaning of the record stays the same.
    std::shuffle(events.begin(), events.end(), random);
    // Runs the same events under both flag rules. An open without flags can fail the first run and
    // pass the second.
    for (const std::string platform : {"linux", "other"}) {
      SCOPED_TRACE("round " + std::to_string(round) + " on " + platform);
      const Observation input = observation(events, platform);
      const auto got = canonicalize(input, PROJECT);
      const auto want = reference_effects(input, PROJECT);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) {
        // Counts each platform separately, so a round whose chain grows too long adds two.
        ++failures_seen;
        EXPECT_EQ(got.error(), want.error());
      } else {
        model::CanonicalSurface expected = *got;
        // Borrows schema and normalization details from the result under test and swaps in the
        // reference effects, so the texts can differ only in their effects. The text comparison
        // comes first because its failure message is easier to read; the comparison by value then
        // covers the intents.
        expected.effects = *want;
        ASSERT_EQ(describe(got), describe(expected));
        EXPECT_EQ(got->effects, *want);
      }
    }
  }
  // Both outcomes are compared: most rounds succeed, some fail.
  EXPECT_GT(failures_seen, 10);
  EXPECT_LT(failures_seen, 300);
}

TEST(Canonicalize, DnsQueriesAndTheNamesOfResolvedConnects) {
  Observation dns = observation({
      exec(1, 10, "/usr/bin/curl"),
      {2, 10, model::raw::DnsQuery{"example.com", "A"}},
      {3, 10, model::raw::DnsAnswer{"example.com", "A", {"93.184.216.34", "2606:2800::1"}}},
      {4, 10, model::raw::DnsAnswer{"cdn.example.net", "A", {"93.184.216.99"}}},
      connect(5, 10, model::raw::Inet{"93.184.216.34", 443}),
      connect(6, 10, model::raw::Inet6{"2606:2800::1", 443}),
      connect(7, 10, model::raw::Inet{"10.0.0.53", 53}),
  });
  // The builder's default schema is replaced because this record holds DNS events, and the surface
  // is expected to carry the matching DNS schema version.
  dns.schema_version = model::OBSERVATION_SCHEMA_DNS;
  const auto surface = canonicalize(dns, PROJECT);
  ASSERT_TRUE(surface);
  EXPECT_EQ(surface->schema_version, model::SURFACE_SCHEMA_DNS);
  EXPECT_EQ(describe(surface),
            "exec - -> /usr/bin/curl(system,lexical) curl\n"
            "connect inet 10.0.0.53:53 by curl[curl]\n"
            "connect inet 93.184.216.34:443 name example.com by curl[curl]\n"
            "connect inet6 2606:2800::1:443 name example.com by curl[curl]\n"
            "query A example.com by curl[curl]\n");
  // The same events in a schema 2 record make a schema 2 surface.
  EXPECT_EQ(canonicalize(observation({exec(1, 10, "/usr/bin/curl")}), PROJECT)->schema_version,
            CANONICAL_SCHEMA_VERSION);
}

}  // namespace
}  // namespace vantorquill::normalize
