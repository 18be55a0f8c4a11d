#pragma once
// The experimental libbpf backend (observe --backend experimental-libbpf): hands the
// observation to an external collector and validates its explicitly incomplete report, read
// with model's JSON reader. Never falls back to ptrace.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "observe/observe.h"
#include "support/result.h"
#include "support/text.h"

namespace vantorquill::observe {

/// Nanoseconds since the Unix epoch; 128 bits wide so that no clock value is ever cut short.
__extension__ typedef unsigned __int128 ReportNanos;

/// What the bridge takes from its process to name the report directory. A seam: tests fix the
/// clock, the process id and the temporary directory to get known, collidable names.
struct ReportHost {
  /// The report identity, or why the clock gives none (a time before the epoch).
  Result<ReportNanos, std::string> nanos;
  std::uint64_t pid = 0;
  /// The directory that receives "vantorquill-ebpf-{pid}-{nanos}-{attempt}", as raw bytes.
  support::OsString temp_dir;
};

/// The real clock read now, getpid(), and TMPDIR when set and non-empty, otherwise "/tmp".
[[nodiscard]] ReportHost current_report_host();

/// Runs `collector` with the report contract around the target (which shares this process's
/// standard streams) and returns the validated report as it is printed: pretty, keys sorted at
/// every level, a final line feed. Failures are Collector errors with the bridge's messages.
/// The report directory is removed on every path.
[[nodiscard]] Result<std::string, ObserveError> observe_with_collector(
    const support::OsString& collector, const CommandSpec& command);

/// The same, with the report directory named and placed as `host` says.
[[nodiscard]] Result<std::string, ObserveError> observe_with_collector(
    const ReportHost& host, const support::OsString& collector, const CommandSpec& command);

/// Parses and validates the bytes of a collector report and returns it pretty-printed with
/// sorted keys and a final line feed, or the bridge's error. `report_path` is the lossy text
/// of the report's path, used only in messages.
[[nodiscard]] Result<std::string, ObserveError> render_collector_report(
    std::string_view report_path, std::string_view bytes);

/// The text of a wait status: "exit status: N", "signal: N (SIGNAME)", or "signal: N" for a
/// signal without a standard name.
[[nodiscard]] std::string wait_status_text(int status);

}  // namespace vantorquill::observe
