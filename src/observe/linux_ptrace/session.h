#pragma once
// The ptrace session: starts the target as a traced child, follows every descendant thread,
// hands system-call stops to the decoder and assembles the observation.
#include <cstdint>

#include "model/observation.h"
#include "observe/linux_ptrace/tracee_port.h"

namespace vantorquill::observe::linux_ptrace {

/// Runs one session on `control` (a LinuxTracer in production, a script in tests): converts
/// the command (InvalidCommand on a NUL byte), starts it and traces it with `trace_parent`.
/// Every Os or Protocol failure ends the session at once and discards the partial record.
[[nodiscard]] Result<model::Observation, ObserveError> observe(TraceControl& control,
                                                               const CommandSpec& command,
                                                               const ObserveOptions& options);

/// Traces the started child `root` until the whole traced tree has ended: the initial stop,
/// the trace options, then one waitpid(-1, __WALL) per iteration. The record keeps at most
/// `options.event_budget` events; the outcome is the root's alone. With
/// `options.certify_threads` every stop also feeds the overlap analysis (fd_race.h).
[[nodiscard]] Result<model::Observation, ObserveError> trace_parent(TraceControl& control, Tid root,
                                                                    const ObserveOptions& options);

}  // namespace vantorquill::observe::linux_ptrace
