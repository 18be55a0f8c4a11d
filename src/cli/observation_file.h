#pragma once
// The raw observation as a file: what `observe --output` writes, and what learn, check and
// suggest keep with `--observation-output` so that a refused run leaves its evidence for explain.
#include <optional>
#include <string>

#include "model/observation.h"
#include "pipeline/pipeline.h"
#include "support/result.h"
#include "support/text.h"

namespace vantorquill::cli {

/// Writes `observation` as the pretty JSON document `observe` prints, and a newline, to `fd`, in
/// pieces as it is rendered, so that a large record is never held twice; the error text of the
/// first failed write.
[[nodiscard]] Result<void, std::string> write_observation(int fd,
                                                          const model::Observation& observation);

/// The ptrace observer of a command that keeps each raw observation in a file: every observation
/// it returns is first published whole at the path (replacing what is there), before the
/// pipeline refuses or compares it; with no path it is the ptrace observer itself. The first
/// failed write is kept for the command to report after the pipeline.
class ObservationKeeper {
 public:
  explicit ObservationKeeper(std::optional<support::OsString> path) : path_(std::move(path)) {}

  /// Checked before the target runs: the file could be created. The error reads "cannot write
  /// observation to {path}: {system error}".
  [[nodiscard]] Result<void, std::string> ready() const;
  /// The observer to hand to the pipeline; it refers to this keeper.
  [[nodiscard]] pipeline::Observer observer();
  /// "cannot write observation to {path}: {system error}" for the first failed write.
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

  Result<model::Observation, observe::ObserveError> operator()(
      const observe::CommandSpec& command, const observe::ObserveOptions& options);

 private:
  std::optional<support::OsString> path_;
  std::optional<std::string> error_;
};

}  // namespace vantorquill::cli
