// merge: folds lockfiles learned separately from single runs of one command (the jobs of a CI
// matrix) into one baseline, as `learn --runs` folds its own runs.
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/options.h"
#include "cli/reports.h"
#include "pipeline/pipeline.h"

namespace vantorquill::cli {
namespace {

// Holds the options alone; the lockfile names go straight into the request as the parser meets
// them.
struct Fields {
  std::optional<OsString> output;
  bool overwrite = false;
};

constexpr Option<Fields> MERGE_OPTIONS[] = {
    {"--output", "FILE", "the merged lockfile (required)", set_raw<&Fields::output>},
    {"--overwrite", "", "explicitly replace an existing lockfile", set_flag<&Fields::overwrite>},
};

}  // namespace

std::vector<OptionDoc> merge_option_docs() { return docs_of<Fields>(MERGE_OPTIONS); }

CommandResult run_merge(Args args) {
  if (asks_for_help(args))
    return write_stdout(command_help<Fields>(
        "merge", {"merge --output FILE [--overwrite] LOCKFILE LOCKFILE..."}, MERGE_OPTIONS));
  Fields fields;
  pipeline::MergeRequest request;
  // The null pointer stands where other commands pass their target, as merge runs none; the last
  // argument collects the words that are no options.
  auto found =
      parse_command_line<Fields>(args, "merge", MERGE_OPTIONS, fields, nullptr, &request.inputs);
  if (!found) return unexpected(std::move(found.error()));
  // Unlike learn, merge has no default output, so the user has to name the file that is to be
  // written.
  if (!fields.output) return unexpected(std::string("merge requires --output FILE"));
  // One lockfile leaves nothing to fold, and the upper bound is the model's own limit on folded
  // runs. Both are tested before any lockfile is read.
  if (request.inputs.size() < 2 || request.inputs.size() > model::MAX_FOLDED_RUNS)
    return unexpected("merge takes 2 to " + std::to_string(model::MAX_FOLDED_RUNS) +
                      " lockfiles, not " + std::to_string(request.inputs.size()));
  request.output = *fields.output;
  request.overwrite = fields.overwrite;

  auto merged = pipeline::merge(request);
  if (!merged) return unexpected(failure_text(merged.error()));
  // A failure to print becomes the command's error, although the merge itself has already
  // succeeded.
  return print_folded("merge", *merged, request.output);
}

}  // namespace vantorquill::cli
