// learn: observes the target once (or --runs N times), refuses unless it ended cleanly,
// normalizes the observation against the declared roots and publishes the digested baseline
// lockfile; several runs are folded into one.
#include <unistd.h>

#include <optional>
#include <string>

#include "cli/cli.h"
#include "cli/files.h"
#include "cli/observation_file.h"
#include "cli/options.h"
#include "cli/reports.h"
#include "pipeline/pipeline.h"

namespace vantorquill::cli {
namespace {

// Extends the pipeline's request, so that parsed options reach `pipeline::learn` without being
// copied from one structure to another.
struct Fields : pipeline::LearnRequest {
  std::optional<OsString> observation_output;
};

constexpr Option<Fields> OWN_OPTIONS[] = {
    {"--output", "PATH", "output lockfile (default: vantorquill.lock.json)",
     set_raw<&Fields::output>},
    {"--overwrite", "", "explicitly replace an existing lockfile", set_flag<&Fields::overwrite>},
    {"--label", "LABEL", "privacy-safe logical command label", set_text<&Fields::label>},
    {"--runs", "N", "run the command N times (2 to 10) and fold the runs into one baseline",
     [](Fields& f, std::string_view v) -> Taken {
       // Too large a number for 32 bits yields nothing instead of wrapping round: 4294967296 is
       // refused here and does not become 0.
       const auto runs = whole_number<std::uint32_t>(v);
       // A single run is not accepted as "--runs 1"; leaving the option out is the way to ask for
       // it.
       if (!runs || *runs < 2 || *runs > pipeline::MAX_LEARN_RUNS)
         return unexpected("--runs expects a whole number from 2 to " +
                           std::to_string(pipeline::MAX_LEARN_RUNS) + ", not " + path_string(v));
       // Having a value at all is what later selects the folded summary in `run_learn`.
       f.runs = *runs;
       return {};
     }},
};

/// Every option of learn, in the order of its help.
constexpr auto LEARN_OPTIONS = options_of<Fields>(
    OWN_OPTIONS, ROOT_OPTIONS<Fields>, OBSERVE_OPTIONS<Fields>, RECORD_DNS_OPTIONS<Fields>,
    OBSERVATION_OUTPUT_OPTIONS<Fields>, PREFILTER_OPTIONS<Fields>);

}  // namespace

std::vector<OptionDoc> learn_option_docs() { return docs_of<Fields>(LEARN_OPTIONS); }

CommandResult run_learn(Args args) {
  Fields request;
  if (auto parsed = parse_target_command<Fields>(args, "learn", LEARN_OPTIONS, request); !parsed)
    return unexpected(std::move(parsed.error()));
  // Must be ready before the target runs, since `pipeline::learn` is given its observer; an
  // unusable observation output is thus refused first.
  ObservationKeeper keeper(request.observation_output);
  if (auto ready = keeper.ready(); !ready) return unexpected(std::move(ready.error()));

  auto learned = pipeline::learn(request, keeper.observer());
  // Takes precedence over the result of learning, so a lost observation fails the command even if
  // learning succeeded.
  if (keeper.error()) return unexpected(*keeper.error());
  if (!learned) return unexpected(failure_text(learned.error()));
  // With --runs the shared summary of folded runs is printed, the one merge uses too; the text
  // below is for a plain learn.
  if (request.runs) return print_folded("learn", *learned, request.output);

  const baseline::BaselineLock& lock = learned->lock;
  const std::string summary =
      "VantorQuill baseline learned\ndigest: " + lock.baseline_digest +
      "\neffects: " + std::to_string(lock.payload.canonical_surface.effects.size()) +
      "\nlockfile: " + path_string(request.output) + "\n";
  // The lockfile is the pipeline's work and is done by now. An error here therefore means only
  // that the summary was not delivered; it does not undo the learning.
  if (auto written = write_all(STDOUT_FILENO, summary); !written)
    return unexpected("cannot write learn summary to standard output: " + written.error());
  return {};
}

}  // namespace vantorquill::cli
