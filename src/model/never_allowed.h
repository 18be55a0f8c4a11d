#pragma once
// The effects that nothing learned from runs may cover without a reviewer: a baseline learned
// from several runs never folds them or makes them optional, and a suggested policy never
// allows them. One rule for both, so that a folded baseline and a suggested policy never
// disagree about what may vary unseen. Pure: it reads canonical effects and nothing else.
#include <cstdint>
#include <optional>
#include <vector>

#include "model/canonical.h"

namespace vantorquill::model {

/// Every path an effect names: its targets, its programs and their execution chain.
[[nodiscard]] std::vector<const CanonicalPath*> paths_of(const CanonicalEffect& effect);

/// The paths an effect writes to: created, deleted, written, renamed at both ends, or opened
/// for writing, creation, truncation or appending.
[[nodiscard]] std::vector<const CanonicalPath*> written_paths(const CanonicalEffect& effect);

/// True for the classes of the declared roots: workspace, home, temp, run temp and caches.
[[nodiscard]] bool under_declared_root(PathClass path_class);

/// True for temp and run temp.
[[nodiscard]] bool in_temp_root(PathClass path_class);

/// Why an effect is never folded, made optional or allowed by a suggested rule.
enum class NeverAllowed : std::uint8_t {
  CredentialPath,  // a path it names (target, program or execution chain) is credential-sensitive
  NetworkConnect,  // any connection attempt: the endpoint is the evidence
  DnsQuery,        // a name a program resolved: the name itself may carry data out
  ProgramExec,     // an execution: which program ran is the evidence
  WriteOutsideRoots,  // a write, create, delete or rename outside the declared roots; POSIX
                      // shared memory under /dev/shm is scratch space like temp and is exempt
};

/// The reason, in the order above (the first that applies), or nothing for an effect that may
/// vary between runs.
[[nodiscard]] std::optional<NeverAllowed> never_allowed(const CanonicalEffect& effect);

/// True for a never-allowed effect that names a path under a temp root: a connect to a Unix
/// socket there (the job's own channel: Python's forkserver listens on
/// $TMP/pymp-XXXXXXXX/listener-XXXXXXXX), or an effect of a program run from there (a test
/// suite's scripts in the directory it made with `mktemp -d`). Only those paths may fold, only
/// when every run had the effect, never into an optional effect; every other field, the
/// program's name among them, stays exact, and no suggested rule allows it.
[[nodiscard]] bool folds_when_every_run_has_it(const CanonicalEffect& effect);

}  // namespace vantorquill::model
