// observe: runs the target under the observer and prints the raw observation as JSON.
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "cli/collector_bridge.h"
#include "cli/files.h"
#include "cli/target_run.h"
#include "model/observation_json.h"

namespace vantorquill::cli {

CommandResult run_observe(Args args) {
  std::string backend = "ptrace";
  std::optional<OsString> collector;
  const auto own_option = [&](std::size_t& i) -> Result<bool, std::string> {
    const OsString& arg = args[i];
    if (arg != "--backend" && arg != "--collector") return false;
    auto value = option_value(args, i, arg);
    if (!value) return unexpected(std::move(value.error()));
    if (arg == "--backend")
      backend = path_string(*value);
    else
      collector = OsString(*value);
    i += 2;
    return true;
  };
  auto target = parse_target_command(args, "observe", own_option);
  if (!target) return unexpected(std::move(target.error()));

  if (backend == "experimental-libbpf") {
    if (target->options.certify_threads)
      return unexpected(usage("--certify-threads is valid only with --backend ptrace"));
    if (!collector)
      return unexpected(usage("--backend experimental-libbpf requires --collector PATH"));
    if (target->options.linger)
      return unexpected(usage("--linger is valid only with --backend ptrace"));
    return run_collector_bridge(*collector, target->program, target->args);
  }
  if (backend != "ptrace") return unexpected(usage("unknown observe backend: " + backend));
  if (collector)
    return unexpected(usage("--collector is valid only with --backend experimental-libbpf"));

  auto observation = observe_target(std::move(*target));
  if (!observation) return unexpected(std::move(observation.error()));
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
