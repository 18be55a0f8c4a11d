// observe: runs the target under the observer and prints the raw observation as JSON.
#include <cerrno>
#include <optional>
#include <vector>

#include "cli/cli.h"
#include "cli/collector_bridge.h"
#include "model/observation_json.h"
#include "observe/observe.h"

namespace vantorquill::cli {

CommandResult run_observe(Args args) {
  std::string backend = "ptrace";
  std::optional<OsString> collector;
  std::optional<std::size_t> separator;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const OsString& arg = args[i];
    if (arg == "--") {
      separator = i;
      break;
    }
    if (arg == "--backend" || arg == "--collector") {
      auto value = option_value(args, i, arg);
      if (!value) return unexpected(value.error());
      if (arg == "--backend")
        backend = path_string(*value);
      else
        collector = OsString(*value);
      ++i;
      continue;
    }
    return unexpected(usage("unknown observe option: " + path_string(arg)));
  }
  if (!separator) return unexpected(usage("expected `--` before the target command"));
  if (*separator + 1 >= args.size()) return unexpected(usage("missing target command after `--`"));
  const OsString& program = args[*separator + 1];
  std::vector<OsString> target_args(args.begin() + static_cast<std::ptrdiff_t>(*separator) + 2,
                                    args.end());

  if (backend == "experimental-libbpf") {
    if (!collector)
      return unexpected(usage("--backend experimental-libbpf requires --collector PATH"));
    return run_collector_bridge(*collector, program, target_args);
  }
  if (backend != "ptrace") return unexpected(usage("unknown observe backend: " + backend));
  if (collector)
    return unexpected(usage("--collector is valid only with --backend experimental-libbpf"));

  const auto command = observe::CommandSpec(program).args_from(std::move(target_args));
  auto observation = observe::observe_command(command);
  if (!observation) return unexpected(observation.error().display());
  std::string json = model::to_pretty_json(*observation);
  json.push_back('\n');
  // The target shares standard output; the document is written in one piece after it ended.
  if (!write_stdout(json))
    return unexpected("cannot write observation to standard output: " +
                      support::os_error_text(errno));
  return {};
}

}  // namespace vantorquill::cli
