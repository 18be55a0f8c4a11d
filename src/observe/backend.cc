/*
 * Runs a command under the ptrace tracer and pairs the resulting observation with a description of
 * what the backend can and cannot see. PtraceBackend::observe fills in missing paths, traces, and
 * passes the observation to finish_ptrace_observation, which adds limitations or warnings and then
 * checks the descriptor before releasing the pair. A descriptor that does not sort each capability
 * into exactly one of two lists, or whose id differs from the observation's backend name, turns
 * the whole result into a protocol error.
 */
#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <set>

#include "model/warning_codes.h"
#include "observe/linux_ptrace/linux_tracer.h"
#include "observe/linux_ptrace/session.h"
#include "observe/observe.h"
#include "support/version.h"

namespace vantorquill::observe {
namespace {

constexpr std::string_view PTRACE_BACKEND_ID = "linux-ptrace-metadata-v2";

// This list and PTRACE_UNSUPPORTED must together hold each Capability once. A new enumerator left
// out of both makes validate_capability_partition fail, and with it every ptrace observation.
constexpr std::array<Capability, 14> PTRACE_SUPPORTED = {
    Capability::DescendantTracking,    Capability::ExecPath,
    Capability::PathSyscallAttempts,   Capability::TraceTimeDirfdResolution,
    Capability::Openat2Metadata,       Capability::FdReadWriteAttribution,
    Capability::FdDupCloseLifecycle,   Capability::CloneFilesFdSharing,
    Capability::CloseOnExecTracking,   Capability::ConnectDestination,
    Capability::FailClosedEventBudget, Capability::SessionSerialization,
    Capability::ExitStatusCapture,     Capability::KernelReleaseIdentity,
};
constexpr std::array<Capability, 2> PTRACE_UNSUPPORTED = {Capability::MemoryMappedIo,
                                                          Capability::IoUringAttribution};

bool has_repeat(const std::vector<Capability>& members) {
  std::set<Capability> seen;
  for (Capability c : members)
    if (!seen.insert(c).second) return true;
  return false;
}

constexpr std::string_view SHARED_FD_TABLE_CODE = model::warnings::SHARED_FD_TABLE_AMBIGUITY.code;

/// Threads created by clone may share a descriptor table, and the raw record keeps no clone
/// flags, so such a session cannot vouch for its descriptor attribution.
void note_shared_fd_tables(model::Observation& observation) {
  // get_if yields null for events of other kinds, so only process spawns are asked for their
  // mechanism.
  const bool clone_seen = std::ranges::any_of(observation.events, [](const model::RawEvent& e) {
    const auto* spawn = std::get_if<model::raw::ProcessSpawn>(&e.kind);
    return spawn != nullptr && spawn->mechanism == model::SpawnMechanism::Clone;
  });
  if (!clone_seen) return;
  const bool noted = std::ranges::any_of(observation.warnings, [](const model::ObserverWarning& w) {
    return w.code == SHARED_FD_TABLE_CODE;
  });
  // An observation that already carries this warning is left as it is, its `complete` flag
  // included, so the warning is not added twice.
  if (noted) return;
  observation.complete = false;
  observation.warnings.push_back(
      {std::string(SHARED_FD_TABLE_CODE), std::nullopt,
       "clone-based concurrency observed; raw v2 does not retain CLONE_FILES flags, so shared-fd "
       "lifecycle attribution cannot be certified complete for this session"});
}

/// `path` with every symbolic link resolved, or "" when it is unset or cannot be resolved.
std::string real_path(const char* path) {
  if (path == nullptr || *path == '\0') return {};
  // realpath needs room for PATH_MAX bytes when the caller supplies the buffer.
  char resolved[PATH_MAX];
  return ::realpath(path, resolved) != nullptr ? std::string(resolved) : std::string();
}

}  // namespace

std::optional<std::string> kernel_release() {
  const auto text = linux_ptrace::LinuxTracer().read_small_file("/proc/sys/kernel/osrelease");
  if (!text) return std::nullopt;
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  const auto first = text->find_first_not_of(SPACE);
  // A file of nothing but white space counts as no release at all, not as an empty one.
  if (first == std::string::npos) return std::nullopt;
  const auto last = text->find_last_not_of(SPACE);
  // Both positions are inclusive, hence the + 1: for "6.1.0\n" first is 0 and last is 4, which
  // gives the five characters "6.1.0".
  return text->substr(first, last - first + 1);
}

BackendDescriptor ptrace_backend_descriptor() {
  return {
      .id = std::string(PTRACE_BACKEND_ID),
      .version = std::string(support::VERSION),
      .platform = "linux",
      .architecture = "x86_64",
      .kernel_release = kernel_release(),
      .evidence_mode = "metadata-only-v1",
      .capabilities = {PTRACE_SUPPORTED.begin(), PTRACE_SUPPORTED.end()},
      .unsupported_capabilities = {PTRACE_UNSUPPORTED.begin(), PTRACE_UNSUPPORTED.end()},
  };
}

// The checks run from specific to general, so a repeat or an overlap gets its own message before
// the coverage test, where the set would silently merge equal members.
Result<void, std::string> validate_capability_partition(const BackendDescriptor& d) {
  if (has_repeat(d.capabilities))
    return unexpected(std::string("backend descriptor repeats a supported capability"));
  if (has_repeat(d.unsupported_capabilities))
    return unexpected(std::string("backend descriptor repeats an unsupported capability"));
  for (Capability c : d.capabilities)
    if (std::ranges::find(d.unsupported_capabilities, c) != d.unsupported_capabilities.end())
      return unexpected(std::string("backend capability is both supported and unsupported"));
  std::set<Capability> all(d.capabilities.begin(), d.capabilities.end());
  all.insert(d.unsupported_capabilities.begin(), d.unsupported_capabilities.end());
  bool full = all.size() == CAPABILITY_COUNT;
  std::size_t expected = 0;
  // The set iterates in ascending order, so full coverage reads 0, 1, 2 and so on. With {0, 1, 3}
  // the third step compares 3 with 2 and fails. The size test is still needed, because {0, 1}
  // alone would pass this walk. Enumerators must therefore stay numbered from 0 without gaps.
  for (Capability c : all) full = full && static_cast<std::size_t>(c) == expected++;
  if (!full)
    return unexpected(
        std::string("backend descriptor does not classify the full capability universe"));
  return {};
}

Result<std::pair<BackendDescriptor, model::Observation>, ObserveError> PtraceBackend::observe(
    const CommandSpec& command, const ObserveOptions& options) {
  // Paths given by the caller win; only empty ones are filled, and one that cannot be resolved
  // stays empty. The tracer gets this copy, while finishing needs just the two mode flags of the
  // original options.
  ObserveOptions filled = options;
  if (filled.home.empty()) filled.home = real_path(std::getenv("HOME"));
  if (filled.start_directory.empty()) filled.start_directory = real_path(".");
  linux_ptrace::LinuxTracer tracer;
  auto observed = linux_ptrace::observe(tracer, command, filled);
  if (!observed) return unexpected(observed.error());
  return finish_ptrace_observation(std::move(*observed), options);
}

Result<std::pair<BackendDescriptor, model::Observation>, ObserveError> finish_ptrace_observation(
    model::Observation observation, const ObserveOptions& options) {
  // A certifying session vouches for shared tables itself: a race it found is its own warning,
  // and the default mode's sentence about CLONE_FILES flags would only mislead next to it.
  if (options.certify_threads)
    observation.backend.limitations.emplace_back(CERTIFY_THREADS_LIMITATION);
  else
    note_shared_fd_tables(observation);
  // The prefilter entries go into the observation's own backend record. The descriptor built below
  // does not list them, so its partition check is the same with and without the prefilter.
  if (options.prefilter) {
    observation.backend.capabilities.emplace_back(PREFILTER_CAPABILITY);
    observation.backend.limitations.emplace_back(PREFILTER_LIMITATION);
  }
  BackendDescriptor descriptor = ptrace_backend_descriptor();
  if (auto valid = validate_capability_partition(descriptor); !valid)
    return unexpected(ObserveError::protocol(valid.error()));
  // The name recorded while tracing and the id built here come from different places; comparing
  // them keeps an observation from being published under another backend's description.
  if (observation.backend.name != descriptor.id)
    return unexpected(ObserveError::protocol(
        "ptrace observation backend identity mismatch: model=" + observation.backend.name +
        " descriptor=" + descriptor.id));
  return std::pair{std::move(descriptor), std::move(observation)};
}

}  // namespace vantorquill::observe
