#pragma once
// observe --backend experimental-libbpf: hands the observation to an external collector and
// validates its explicitly incomplete experimental report. Never falls back to ptrace.
#include <vector>

#include "cli/cli.h"

namespace vantorquill::cli {

/// Runs `collector` with the report contract around the target, validates and prints the
/// report; the error text otherwise. The report directory is removed on every path.
[[nodiscard]] CommandResult run_collector_bridge(const OsString& collector, const OsString& program,
                                                 const std::vector<OsString>& args);

}  // namespace vantorquill::cli
