#pragma once
// observe --backend experimental-libbpf: hands the observation to an external collector and
// validates its explicitly incomplete experimental report. Never falls back to ptrace.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace vantorquill::cli {

/// Nanoseconds since the Unix epoch; 128 bits wide so that no clock value is ever cut short.
__extension__ typedef unsigned __int128 ReportNanos;

/// What the bridge takes from its process to name the report directory. A seam: tests fix the
/// clock, the process id and the temporary directory to get known, collidable names.
struct ReportHost {
  /// The report identity, or why the clock gives none (a time before the epoch).
  Result<ReportNanos, std::string> nanos;
  std::uint64_t pid = 0;
  /// The directory that receives "vantorquill-ebpf-{pid}-{nanos}-{attempt}", as raw bytes.
  OsString temp_dir;
};

/// The real clock read now, getpid(), and TMPDIR when set and non-empty, otherwise "/tmp".
[[nodiscard]] ReportHost current_report_host();

/// Runs `collector` with the report contract around the target, validates and prints the
/// report; the error text otherwise. The report directory is removed on every path.
[[nodiscard]] CommandResult run_collector_bridge(const OsString& collector, const OsString& program,
                                                 const std::vector<OsString>& args);

/// The same, with the report directory named and placed as `host` says.
[[nodiscard]] CommandResult run_collector_bridge(const ReportHost& host, const OsString& collector,
                                                 const OsString& program,
                                                 const std::vector<OsString>& args);

/// Parses and validates the bytes of a collector report and returns it pretty-printed with
/// sorted keys and a final line feed, or the bridge's error message. `report_path` is the
/// lossy text of the report's path, used only in messages.
[[nodiscard]] Result<std::string, std::string> render_collector_report(std::string_view report_path,
                                                                       std::string_view bytes);

/// The text of a wait status: "exit status: N", "signal: N (SIGNAME)", or "signal: N" for a
/// signal without a standard name.
[[nodiscard]] std::string wait_status_text(int status);

}  // namespace vantorquill::cli
