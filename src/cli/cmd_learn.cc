// learn: observes the target once, refuses unless it ended cleanly, normalizes the observation
// against the declared roots and publishes the digested baseline lockfile.
#include <unistd.h>

#include <string>

#include "cli/cli.h"
#include "cli/files.h"
#include "cli/options.h"
#include "pipeline/pipeline.h"

namespace vantorquill::cli {
namespace {

using Fields = pipeline::LearnRequest;

constexpr Option<Fields> OWN_OPTIONS[] = {
    {"--output", "PATH", "output lockfile (default: vantorquill.lock.json)",
     set_raw<&Fields::output>},
    {"--overwrite", "", "explicitly replace an existing lockfile", set_flag<&Fields::overwrite>},
    {"--label", "LABEL", "privacy-safe logical command label", set_text<&Fields::label>},
};

/// Every option of learn, in the order of its help.
constexpr auto LEARN_OPTIONS =
    options_of<Fields>(OWN_OPTIONS, ROOT_OPTIONS<Fields>, OBSERVE_OPTIONS<Fields>);

}  // namespace

CommandResult run_learn(Args args) {
  pipeline::LearnRequest request;
  if (auto parsed = parse_target_command<Fields>(args, "learn", LEARN_OPTIONS, request); !parsed)
    return unexpected(std::move(parsed.error()));

  auto lock = pipeline::learn(request);
  if (!lock) return unexpected(failure_text(lock.error()));

  const std::string summary =
      "VantorQuill baseline learned\ndigest: " + lock->baseline_digest +
      "\neffects: " + std::to_string(lock->payload.canonical_surface.effects.size()) +
      "\nlockfile: " + path_string(request.output) + "\n";
  if (auto written = write_all(STDOUT_FILENO, summary); !written)
    return unexpected("cannot write learn summary to standard output: " + written.error());
  return {};
}

}  // namespace vantorquill::cli
