// observe: runs the target under the observer and prints the raw observation as JSON.
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "cli/collector_bridge.h"
#include "cli/files.h"
#include "cli/options.h"
#include "model/observation_json.h"
#include "pipeline/pipeline.h"

namespace vantorquill::cli {
namespace {

struct Fields {
  std::string backend = "ptrace";
  std::optional<OsString> collector;
  pipeline::Run run;
};

constexpr Option<Fields> OWN_OPTIONS[] = {
    {"--backend", "NAME", "ptrace (default) or experimental-libbpf", set_text<&Fields::backend>},
    {"--collector", "PATH", "explicit companion path; required for experimental-libbpf",
     set_raw<&Fields::collector>},
};

/// Every option of observe, in the order of its help.
constexpr auto OBSERVE_COMMAND_OPTIONS = options_of<Fields>(OWN_OPTIONS, OBSERVE_OPTIONS<Fields>);

}  // namespace

CommandResult run_observe(Args args) {
  Fields options;
  if (auto parsed = parse_target_command<Fields>(args, "observe", OBSERVE_COMMAND_OPTIONS, options);
      !parsed)
    return unexpected(std::move(parsed.error()));
  const pipeline::Run& run = options.run;

  if (options.backend == "experimental-libbpf") {
    if (run.observe.certify_threads)
      return unexpected(usage("--certify-threads is valid only with --backend ptrace"));
    if (!options.collector)
      return unexpected(usage("--backend experimental-libbpf requires --collector PATH"));
    if (run.observe.linger)
      return unexpected(usage("--linger is valid only with --backend ptrace"));
    return run_collector_bridge(*options.collector, run.target.program, run.target.args);
  }
  if (options.backend != "ptrace")
    return unexpected(usage("unknown observe backend: " + options.backend));
  if (options.collector)
    return unexpected(usage("--collector is valid only with --backend experimental-libbpf"));

  auto observation = pipeline::observe_target(run);
  if (!observation) return unexpected(failure_text(observation.error()));
  // The target shares standard output; the document is written after the target ended, in
  // pieces as it is rendered, so that a large record is never held twice.
  std::string error;
  const auto write_piece = [&](std::string_view piece) {
    auto written = write_all(STDOUT_FILENO, piece);
    if (!written) error = std::move(written.error());
    return written.has_value();
  };
  if (!model::write_pretty_json(*observation, write_piece) || !write_piece("\n"))
    return unexpected("cannot write observation to standard output: " + error);
  return {};
}

}  // namespace vantorquill::cli
