#pragma once
// The ptrace session: starts the target as a traced child, follows every descendant thread,
// hands system-call stops to the decoder and assembles the observation.
#include <cstdint>

#include "model/observation.h"
#include "observe/linux_ptrace/tracee_port.h"

namespace vantorquill::observe::linux_ptrace {

/// Runs one session on `control` (a LinuxTracer in production, a script in tests).
[[nodiscard]] Result<model::Observation, ObserveError> observe(TraceControl& control,
                                                               const CommandSpec& command,
                                                               std::uint64_t event_budget);

}  // namespace vantorquill::observe::linux_ptrace
