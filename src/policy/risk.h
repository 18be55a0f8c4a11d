#pragma once
// What a drift finding may mean for the people who review it: the risk a finding carries.
// Pure: it reads canonical effects and nothing else.
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/canonical.h"
#include "model/never_allowed.h"
#include "policy/policy.h"

namespace vantorquill::policy {

// The paths an effect names and writes, and the classes of the declared roots: shared with the
// rule of what is never allowed (model/never_allowed.h).
using model::paths_of;
using model::under_declared_root;
using model::written_paths;

/// Why a finding needs a reviewer's eye, most serious first; `None` for the rest. The order
/// is the order in which explain ranks findings within an action.
enum class Risk : std::uint8_t {
  Credential,       // a path the effect names (not its programs) is credential-sensitive
  Network,          // an attempt to connect to an internet address (unix sockets are local)
  ProgramFromWork,  // a program the baseline never ran, executed from the workspace or temp
  NewProgram,       // any other program the baseline never ran
  WriteOutside,     // a write to a system path or outside the declared roots (devices aside)
  WriteHome,        // a write into the home root
  None,
};

/// The risk of a finding: of its effect (the `after` side of a change). A removed finding is
/// something the run no longer did and carries none.
[[nodiscard]] Risk risk_of(ChangeKind change, const model::CanonicalEffect& effect);

}  // namespace vantorquill::policy
