// observe: runs the target under the observer and prints the raw observation as JSON.
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "cli/files.h"
#include "cli/observation_file.h"
#include "cli/options.h"
#include "observe/collector_bridge.h"
#include "pipeline/pipeline.h"

namespace vantorquill::cli {
namespace {

// Options of the command beside the run they describe: `run` carries the target and observer
// settings and is handed to the pipeline as a whole.
struct Fields {
  std::string backend = "ptrace";
  std::optional<OsString> collector, output;
  bool force = false;
  pipeline::Run run;
};

constexpr Option<Fields> OWN_OPTIONS[] = {
    {"--backend", "NAME", "ptrace (default) or experimental-libbpf", set_text<&Fields::backend>},
    {"--collector", "PATH", "explicit companion path; required for experimental-libbpf",
     set_raw<&Fields::collector>},
    {"--output", "FILE", "write the record to FILE instead of standard output",
     set_raw<&Fields::output>},
    {"--force", "", "with --output, replace an existing file", set_flag<&Fields::force>},
};

/// Every option of observe, in the order of its help.
constexpr auto OBSERVE_COMMAND_OPTIONS = options_of<Fields>(
    OWN_OPTIONS, OBSERVE_OPTIONS<Fields>, RECORD_DNS_OPTIONS<Fields>, PREFILTER_OPTIONS<Fields>);

}  // namespace

std::vector<OptionDoc> observe_option_docs() { return docs_of<Fields>(OBSERVE_COMMAND_OPTIONS); }

// Checks combinations of options first, then follows one of two paths: the companion collector,
// whose report is printed as it comes, or the ptrace pipeline, whose observation goes to standard
// output or to a file.
CommandResult run_observe(Args args) {
  Fields options;
  if (auto parsed = parse_target_command<Fields>(args, "observe", OBSERVE_COMMAND_OPTIONS, options);
      !parsed)
    return unexpected(std::move(parsed.error()));
  const pipeline::Run& run = options.run;

  // Tested before the backend's name is known to be valid, so an unknown backend given with
  // --output is answered with this message.
  if (options.output && options.backend != "ptrace")
    return unexpected(usage("--output is valid only with --backend ptrace"));
  if (options.force && !options.output) return unexpected(usage("--force goes with --output"));
  // This branch returns in every case; the code after it deals with ptrace only. Each option the
  // collector path does not use is refused, so that none is silently ignored.
  if (options.backend == "experimental-libbpf") {
    if (run.observe.certify_threads)
      return unexpected(usage("--certify-threads is valid only with --backend ptrace"));
    if (run.observe.prefilter)
      return unexpected(usage("--prefilter is valid only with --backend ptrace"));
    if (!options.collector)
      return unexpected(usage("--backend experimental-libbpf requires --collector PATH"));
    if (run.observe.linger)
      return unexpected(usage("--linger is valid only with --backend ptrace"));
    if (run.observe.record_dns)
      return unexpected(usage("--record-dns is valid only with --backend ptrace"));
    // The collector gets the program and its arguments but none of the other run settings, which
    // is why those were refused above.
    auto report = observe::observe_with_collector(
        *options.collector, observe::CommandSpec(run.target.program).args_from(run.target.args));
    if (!report) return unexpected(report.error().display());
    if (auto written = write_all(STDOUT_FILENO, *report); !written)
      return unexpected("cannot serialize experimental libbpf report: " + written.error());
    return {};
  }
  // Any name but the two known ones ends here; below this line the backend is ptrace.
  if (options.backend != "ptrace")
    return unexpected(usage("unknown observe backend: " + options.backend));
  if (options.collector)
    return unexpected(usage("--collector is valid only with --backend experimental-libbpf"));

  // An output that cannot be written is refused before the target runs.
  const std::optional<OsString>& output = options.output;
  if (output) {
    const std::string path = path_string(*output);
    // Only an early refusal that saves a pointless run. With --force an existing entry is
    // accepted, but the path must still pass the next test.
    if (!options.force && entry_exists(*output))
      return unexpected("observation file already exists: " + path + "; --force replaces it");
    if (auto creatable = check_creatable(*output); !creatable)
      return unexpected("cannot write observation to " + path + ": " + creatable.error());
  }

  // Every test of options and output comes before this call, because the target's effects cannot
  // be taken back once it has run.
  auto observation = pipeline::observe_target(run);
  if (!observation) return unexpected(failure_text(observation.error()));
  // The document is written after the target ended.
  const auto write_record = [&](int fd) { return write_observation(fd, *observation); };
  if (!output) {
    // The target shares standard output.
    if (auto written = write_record(STDOUT_FILENO); !written)
      return unexpected("cannot write observation to standard output: " + written.error());
    return {};
  }
  // Gets --force again, as the earlier test tells nothing about a file that appeared while the
  // target was running.
  if (auto published = publish_file(*output, options.force, write_record); !published)
    return unexpected("cannot write observation to " + path_string(*output) + ": " +
                      published.error());
  return {};
}

}  // namespace vantorquill::cli
