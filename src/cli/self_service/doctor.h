#pragma once
// The pieces of `doctor`: each probe turns its result into one checklist line, and the
// checklist is rendered with its verdict block. `run_doctor` (cli.h) runs the real probes.
#include <cstdint>
#include <string>
#include <string_view>

#include "model/observation.h"
#include "observe/observe.h"
#include "support/result.h"

namespace vantorquill::cli::self_service {

/// One checklist item: "[PASS] {label}", or "[FAIL] {label}" followed by the action line
/// "       Action: {hint}".
struct CheckLine {
  bool pass = false;
  std::string label;
  std::string hint;  // empty for a PASS
  bool operator==(const CheckLine&) const = default;
};

/// The outcome of running /bin/true under the observer.
using ObserverProbe = Result<model::Observation, observe::ObserveError>;

/// PASS only when the probe ran, its observation is complete, and the target exited with 0 and
/// no signal.
[[nodiscard]] CheckLine observer_check(const ObserverProbe& probe);

/// Creates ".vantorquill-doctor-write-{pid}-{n}" for n = 0..15 in `directory` (the first name
/// that does not exist yet), writes "vantorquill-doctor\n" into it and deletes it again.
/// Returns the failure text: the operating system's error text, or "could not allocate a unique
/// write probe" when all 16 names exist. The probe file never outlives the call.
[[nodiscard]] Result<void, std::string> probe_workspace(std::string_view directory, long pid);

/// The workspace line for a probe result.
[[nodiscard]] CheckLine workspace_check(const Result<void, std::string>& probe);

/// The whole checklist and the exit status: 0 when both probes passed, 2 otherwise.
struct DoctorReport {
  std::string text;
  std::uint8_t status = 2;
};
[[nodiscard]] DoctorReport render_doctor(const CheckLine& observer, const CheckLine& workspace);

}  // namespace vantorquill::cli::self_service
