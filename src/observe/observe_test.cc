/*
 * Checks the observer layer's error texts, command building, backend descriptor, finishing rules
 * and session lock, without tracing a target. Most checks compare whole strings or lists, so a
 * change of wording or order fails here as surely as a change of logic. The finishing tests feed
 * hand-made records from observation_with to finish_ptrace_observation and read the finished
 * observation from the second half of its result. Records that should pass must carry the
 * descriptor's id as their backend name.
 */
#include "observe/observe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace vantorquill::observe {
namespace {

using model::Observation;

TEST(ObserveError, DisplayHasOnePrefixPerKind) {
  EXPECT_EQ(ObserveError::invalid_command("command contains an interior NUL byte").display(),
            "invalid command: command contains an interior NUL byte");
  // The middle of this text is the C library's message for ENOENT, so the expectation depends on
  // Linux wording and an untranslated locale.
  EXPECT_EQ(ObserveError::os(ENOENT).display(),
            "observer OS error: No such file or directory (os error 2)");
  EXPECT_EQ(ObserveError::protocol("null string pointer").display(),
            "observer protocol error: null string pointer");
}

TEST(CommandSpec, ArgvRepeatsTheProgramAndRefusesNul) {
  // The second args_from must append to the first, not replace it, and the empty string must
  // survive as an argument of its own: "-j2" and "" followed by "all" give four argv entries
  // including the program.
  auto argv = c_argv(CommandSpec("make").args_from({"-j2", ""}).args_from({"all"}));
  ASSERT_TRUE(argv);
  EXPECT_EQ(argv->program, "make");
  EXPECT_EQ(argv->argv, (std::vector<std::string>{"make", "-j2", "", "all"}));

  // The length is passed because construction from a plain char pointer would stop at the NUL and
  // leave just "a", which is a valid argument.
  const std::string with_nul("a\0b", 3);
  // One command has the NUL in its program, the other in its last argument; both must be refused
  // with the same message.
  for (const CommandSpec& command :
       {CommandSpec(with_nul), CommandSpec("ok").args_from({"x", with_nul})}) {
    auto bad = c_argv(command);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "invalid command: command contains an interior NUL byte");
  }
  // Non-UTF-8 bytes are not an error: arguments are raw strings.
  EXPECT_TRUE(cstring_from_os("\xff\xfe"));
}

TEST(BackendDescriptor, PtraceDescriptorClassifiesTheUniverse) {
  const BackendDescriptor d = ptrace_backend_descriptor();
  EXPECT_EQ(d.id, "linux-ptrace-metadata-v2");
  EXPECT_EQ(d.version, "0.1.0-alpha.5");
  EXPECT_EQ(d.evidence_mode, "metadata-only-v1");
  // The 14 supported members and the 2 unsupported ones below add up to the 16 that the partition
  // test uses as the full universe.
  EXPECT_EQ(d.capabilities.size(), 14u);
  EXPECT_EQ(d.unsupported_capabilities,
            (std::vector<Capability>{static_cast<Capability>(3), static_cast<Capability>(14)}));
  EXPECT_TRUE(validate_capability_partition(d));
  // The kernel release is trimmed text or absent, never empty or padded.
  if (d.kernel_release) {
    EXPECT_FALSE(d.kernel_release->empty());
    // This looks for a space or newline anywhere in the release, not just at its ends.
    EXPECT_EQ(d.kernel_release->find_first_of(" \n"), std::string::npos);
  }
}

TEST(BackendDescriptor, PartitionChecksRunInOrder) {
  auto c = [](int n) { return static_cast<Capability>(n); };
  std::vector<Capability> all;
  // Values 0 to 15 make up the complete universe; the cases below drop one member or add value 16
  // to step outside it.
  for (int n = 0; n < 16; ++n) all.push_back(c(n));
  struct Case {
    const char* name;
    std::vector<Capability> supported, unsupported;
    std::string want;
  };
  // The first three cases also leave most of the universe unclassified, yet they expect their own
  // messages, which fixes the coverage check as the last one. The case with value 16 has 15 + 1 =
  // 16 distinct members, so comparing counts alone would accept it; the members themselves must
  // match.
  const Case cases[] = {
      {"repeat in supported wins over overlap",
       {c(0), c(0), c(1)},
       {c(1)},
       "backend descriptor repeats a supported capability"},
      {"repeat in unsupported",
       {c(0)},
       {c(1), c(1)},
       "backend descriptor repeats an unsupported capability"},
      {"overlap", {c(0), c(1)}, {c(1)}, "backend capability is both supported and unsupported"},
      {"one member missing",
       {all.begin(), all.end() - 1},
       {},
       "backend descriptor does not classify the full capability universe"},
      {"member outside the universe",
       {all.begin(), all.end() - 1},
       {c(16)},
       "backend descriptor does not classify the full capability universe"},
      {"everything supported", all, {}, "ok"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // Starting from the real descriptor and replacing just the two lists keeps the other fields
    // from influencing the result.
    BackendDescriptor d = ptrace_backend_descriptor();
    d.capabilities = t.supported;
    d.unsupported_capabilities = t.unsupported;
    auto result = validate_capability_partition(d);
    EXPECT_EQ(result ? std::string("ok") : result.error(), t.want);
  }
}

// Builds a record whose events are numbered from 1 in the order of `kinds`, because the counter is
// raised before use; three kinds get 1, 2 and 3. The list is taken by value so that its elements
// can be moved out.
Observation observation_with(std::vector<model::RawEventKind> kinds) {
  Observation o;
  o.backend.name = "linux-ptrace-metadata-v2";
  std::uint64_t sequence = 0;
  for (auto& kind : kinds) o.events.push_back({++sequence, 7, std::move(kind)});
  return o;
}

TEST(PtraceBackend, CloneSpawnsAddOneSharedTableWarningAtTheEnd) {
  const model::raw::ProcessSpawn clone{8, model::SpawnMechanism::Clone};
  const model::raw::ProcessSpawn fork{9, model::SpawnMechanism::Fork};
  // Two clones with a fork between them must still give a single warning, so the warning belongs
  // to the session and not to each spawn.
  auto finished = finish_ptrace_observation(observation_with({clone, fork, clone}));
  ASSERT_TRUE(finished);
  const Observation& o = finished->second;
  EXPECT_FALSE(o.complete);
  ASSERT_EQ(o.warnings.size(), 1u);
  EXPECT_EQ(o.warnings[0],
            (model::ObserverWarning{
                "shared_fd_table_ambiguity", std::nullopt,
                "clone-based concurrency observed; raw v2 does not retain CLONE_FILES flags, so "
                "shared-fd lifecycle attribution cannot be certified complete for this "
                "session"}));

  // Finishing an already finished record must not add the warning a second time.
  auto again = finish_ptrace_observation(finished->second);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second.warnings.size(), 1u);

  // A forked child gets its own copy of the descriptor table, so forks alone leave nothing
  // ambiguous.
  auto forks_only = finish_ptrace_observation(observation_with({fork}));
  ASSERT_TRUE(forks_only);
  EXPECT_TRUE(forks_only->second.complete);
  EXPECT_TRUE(forks_only->second.warnings.empty());
}

TEST(PtraceBackend, CertifiedSharedTablesKeepTheRecordCompleteUnlessARaceWasFound) {
  const model::raw::ProcessSpawn clone{8, model::SpawnMechanism::Clone};
  Observation base = observation_with({clone});
  // An existing limitation shows that the mode's sentence is appended after it and does not
  // replace it.
  base.backend.limitations = {"first"};
  auto certified = finish_ptrace_observation(base, {.certify_threads = true});
  ASSERT_TRUE(certified);
  EXPECT_TRUE(certified->second.complete);
  EXPECT_TRUE(certified->second.warnings.empty());
  EXPECT_EQ(certified->second.backend.limitations,
            (std::vector<std::string>{"first", std::string(CERTIFY_THREADS_LIMITATION)}));

  // Sets by hand what a detected race leaves in a record: it is incomplete and already carries the
  // warning.
  Observation raced = base;
  raced.complete = false;
  raced.warnings.push_back({"shared_fd_table_race", 8, "m"});
  auto refused = finish_ptrace_observation(raced, {.certify_threads = true});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->second.complete);
  // The race speaks for itself: no sentence about CLONE_FILES flags follows it.
  ASSERT_EQ(refused->second.warnings.size(), 1u);
  EXPECT_EQ(refused->second.warnings[0].code, "shared_fd_table_race");
  // The limitation names the mode that was used, so it is present even when certification is
  // refused.
  EXPECT_EQ(refused->second.backend.limitations.back(), CERTIFY_THREADS_LIMITATION);

  // The default mode neither certifies nor names the mode.
  auto plain = finish_ptrace_observation(base);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->second.complete);
  EXPECT_EQ(plain->second.backend.limitations, (std::vector<std::string>{"first"}));
}

TEST(PtraceBackend, IdentityMismatchIsAProtocolError) {
  Observation o = observation_with({});
  o.backend.name = "other";
  auto finished = finish_ptrace_observation(std::move(o));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().display(),
            "observer protocol error: ptrace observation backend identity mismatch: model=other "
            "descriptor=linux-ptrace-metadata-v2");
}

// A poisoned lock stays poisoned for the life of the process; no other test of this executable
// takes it, and the real sessions are traced in a separate executable.
TEST(ObserveLock, UnwindingPoisonsTheLockForGood) {
  // A session that returns normally must leave the lock usable; otherwise the refusal below could
  // not be blamed on the exception.
  auto ok = run_serialized([] { return Result<Observation, ObserveError>(Observation{}); });
  EXPECT_TRUE(ok);
  // The return type is spelled out because a body that only throws would be deduced as void.
  EXPECT_THROW((void)run_serialized([]() -> Result<Observation, ObserveError> {
                 throw std::runtime_error("session bug");
               }),
               std::runtime_error);
  // The flag shows that a poisoned lock refuses before the session is called, not after it has
  // run.
  bool ran = false;
  auto poisoned = run_serialized([&] {
    ran = true;
    return Result<Observation, ObserveError>(Observation{});
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().display(),
            "observer protocol error: observer session serialization lock was poisoned");
}

}  // namespace
}  // namespace vantorquill::observe
