/*
 * Checks whether this machine can run the observer and whether the current directory can be
 * written, then prints a checklist with a verdict. Each probe result becomes a CheckLine,
 * render_doctor combines the lines into text and an exit status, and run_doctor connects these
 * pieces to the real system. Because probing and wording are separate, the wording can be tested
 * with made-up results.
 */
#include "cli/self_service/doctor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "cli/cli.h"
#include "cli/files.h"
#include "support/files.h"
#include "support/text.h"

namespace vantorquill::cli::self_service {
namespace {

// Starts with a semicolon because it is appended to an error or outcome text in both observer
// failures.
constexpr std::string_view TROUBLESHOOTING_POINTER =
    "; see docs/TROUBLESHOOTING.md#ptrace-restrictions";
constexpr std::string_view PROBE_PREFIX = ".vantorquill-doctor-write-";
constexpr std::string_view PROBE_CONTENT = "vantorquill-doctor\n";
constexpr int PROBE_ATTEMPTS = 16;

CheckLine pass(std::string label) { return {true, std::move(label), {}}; }

void append_line(std::string& out, const CheckLine& line) {
  out.append(line.pass ? "[PASS] " : "[FAIL] ");
  out.append(line.label);
  out.push_back('\n');
  if (!line.pass) out.append("       Action: " + line.hint + "\n");
}

}  // namespace

CheckLine observer_check(const ObserverProbe& probe) {
  if (!probe)
    return {false, "ptrace observer unavailable",
            probe.error().display() + std::string(TROUBLESHOOTING_POINTER)};
  const model::CommandOutcome& outcome = probe->outcome;
  // An absent exit code is unequal to 0 and fails too. A target killed by signal 9 gives the hint
  // exit_code=None signal=Some(9), followed by the pointer.
  if (!probe->complete || outcome.exit_code != 0 || outcome.signal.has_value())
    return {false, "ptrace observer did not produce complete successful evidence",
            "exit_code=" + optional_number_text(outcome.exit_code) + " signal=" +
                optional_number_text(outcome.signal) + std::string(TROUBLESHOOTING_POINTER)};
  return pass("ptrace observer available");
}

Result<void, std::string> probe_workspace(std::string_view directory, long pid) {
  for (int attempt = 0; attempt < PROBE_ATTEMPTS; ++attempt) {
    const std::string path = join_path(
        directory, std::string(PROBE_PREFIX) + std::to_string(pid) + "-" + std::to_string(attempt));
    // O_EXCL makes the call fail on an existing name, so a file that was already there is never
    // written or deleted. With pid 41 the names end in 41-0, 41-1 and so on; only EEXIST moves on
    // to the next.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return unexpected(support::os_error_text(errno));
    }
    // The file is ours from here on, so it is removed even when filling it failed.
    auto filled = write_and_close(fd, PROBE_CONTENT);
    const int removed = ::unlink(path.c_str());
    // Saved at once, before a later call can change errno. A failed write takes precedence over a
    // failed removal, as it came first.
    const int remove_error = errno;
    if (!filled) return filled;
    if (removed != 0) return unexpected(support::os_error_text(remove_error));
    return {};
  }
  return unexpected(std::string("could not allocate a unique write probe"));
}

CheckLine workspace_check(const Result<void, std::string>& probe) {
  if (probe) return pass("workspace writable");
  return {false, "workspace is not writable",
          probe.error() + "; use a writable project directory for learn/init output"};
}

DoctorReport render_doctor(const CheckLine& observer, const CheckLine& workspace) {
  DoctorReport report;
  report.text = "VantorQuill Doctor\n\n";
  // The build targets Linux on x86_64 only, so these two are facts, not probes.
  append_line(report.text, pass("Linux"));
  append_line(report.text, pass("x86_64"));
  append_line(report.text, observer);
  append_line(report.text, workspace);
  append_line(report.text, pass("VantorQuill " + std::string(VERSION)));
  report.text.push_back('\n');
  // Both probes must pass; the fixed lines above have no influence on the status.
  if (observer.pass && workspace.pass) {
    report.text.append("Ready.\nBoundary: observed behavior is not all possible behavior.\n");
    report.status = 0;
  } else {
    report.text.append(
        "Not ready.\nVantorQuill did not change privileges, sysctls, or security settings.\n");
    report.status = 2;
  }
  return report;
}

}  // namespace vantorquill::cli::self_service

namespace vantorquill::cli {

StatusResult run_doctor() {
  using namespace self_service;
  const CheckLine observer =
      observer_check(observe::observe_command(observe::CommandSpec("/bin/true")));
  auto directory = support::current_directory();
  // An unknown current directory becomes a failed workspace line, so the checklist is still
  // printed in full.
  const CheckLine workspace =
      workspace_check(directory ? probe_workspace(*directory, static_cast<long>(::getpid()))
                                : Result<void, std::string>(unexpected(directory.error())));
  const DoctorReport report = render_doctor(observer, workspace);
  // Failed checks are an ordinary status of 2; the error result is kept for a report that could
  // not be written.
  if (auto written = write_stdout(report.text); !written) return unexpected(written.error());
  return report.status;
}

}  // namespace vantorquill::cli
