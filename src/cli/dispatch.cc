/*
 * Turns the command line into one subcommand run, and the result of that run into an exit status.
 * A subcommand hands back either success or an error text; success becomes 0, except that check
 * and doctor supply their own status. Errors go to stderr and give 2, or 128 plus the signal
 * number when a signal interrupted the observation.
 */
#include <unistd.h>

#include "cli/cli.h"
#include "cli/options.h"
#include "support/fd_io.h"

namespace vantorquill::cli {
namespace {

// Nothing is left to report a failure to.
void write_stderr(std::string_view bytes) { (void)support::write_all(STDERR_FILENO, bytes); }

std::uint8_t fail(const std::string& message) {
  write_stderr("VantorQuill: ERROR\n");
  write_stderr("vantorquill: " + error_display(message) + "\n");
  return 2;
}

/// A failure: status 2, or 128 + N after the observation was interrupted by signal N.
std::uint8_t failure(const std::string& message) {
  const std::uint8_t status = fail(message);
  // The hint is for a person at a terminal; when stderr is redirected, only the text from fail is
  // written.
  if (!people_hint().empty() && isatty(STDERR_FILENO) == 1) write_stderr(people_hint() + "\n");
  // Checked last, so the error text is out in either case; SIGINT, number 2, gives 130.
  if (const int signal = interrupting_signal(); signal != 0)
    return static_cast<std::uint8_t>(128 + signal);
  return status;
}

std::uint8_t status_of(const CommandResult& result) { return result ? 0 : failure(result.error()); }

}  // namespace

std::uint8_t run_main(Args argv) {
  if (argv.empty()) return fail(usage("missing subcommand"));
  // Non-UTF-8 bytes become U+FFFD, so such a subcommand never matches a name.
  const std::string command = path_string(argv[0]);
  const Args rest = argv.subspan(1);
  if (command == "observe") return status_of(run_observe(rest));
  if (command == "learn") return status_of(run_learn(rest));
  if (command == "check") {
    auto status = run_check(rest);
    return status ? *status : failure(status.error());
  }
  if (command == "render-error") return status_of(run_render_error(rest));
  if (command == "explain") return status_of(run_explain(rest));
  if (command == "doctor") {
    // An error here goes straight to fail, so it gives 2 with neither the hint nor the signal
    // status.
    auto status = run_doctor();
    return status ? *status : fail(status.error());
  }
  if (command == "init") return status_of(run_init(rest));
  if (command == "suggest") return status_of(run_suggest(rest));
  if (command == "merge") return status_of(run_merge(rest));
  if (command == "help" || command == "--help" || command == "-h") {
    return status_of(write_stdout("VantorQuill " + std::string(VERSION) + "\n" + usage("") + "\n"));
  }
  if (command == "version" || command == "--version" || command == "-V") {
    return status_of(write_stdout("vantorquill " + std::string(VERSION) + "\n"));
  }
  return fail(usage("unknown subcommand"));
}

}  // namespace vantorquill::cli
