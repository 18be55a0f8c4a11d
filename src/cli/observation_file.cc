/*
 * Streams an observation to a descriptor as JSON, and can wrap the ptrace observer so that each
 * successful run is published to a file before its result is returned. Whether a path is set
 * decides which observer a command gets. The stored error links the runs: once one publish fails,
 * later runs are still observed but no longer written.
 */
#include "cli/observation_file.h"

#include <string_view>
#include <utility>

#include "cli/cli.h"
#include "cli/files.h"
#include "model/observation_json.h"

namespace vantorquill::cli {

Result<void, std::string> write_observation(int fd, const model::Observation& observation) {
  std::string error;
  const auto write_piece = [&](std::string_view piece) {
    auto written = write_all(fd, piece);
    if (!written) error = std::move(written.error());
    return written.has_value();
  };
  // The newline is tried only after the whole document went out; a failed piece has already left
  // its text in `error`.
  if (!model::write_pretty_json(observation, write_piece) || !write_piece("\n"))
    return unexpected(std::move(error));
  return {};
}

Result<void, std::string> ObservationKeeper::ready() const {
  if (!path_) return {};
  if (auto creatable = check_creatable(*path_); !creatable)
    return unexpected("cannot write observation to " + path_string(*path_) + ": " +
                      creatable.error());
  return {};
}

pipeline::Observer ObservationKeeper::observer() {
  if (!path_) return pipeline::ptrace_observer();
  // operator() dereferences `path_` unchecked, so the keeper hands itself out only when a path is
  // set.
  return *this;
}

Result<model::Observation, observe::ObserveError> ObservationKeeper::operator()(
    const observe::CommandSpec& command, const observe::ObserveOptions& options) {
  auto observation = pipeline::ptrace_observer()(command, options);
  // A failed publish never fails the run, and stopping here afterwards keeps the first error from
  // being overwritten.
  if (!observation || error_) return observation;
  // Published whole and replaced run after run: with several runs the file holds the last one
  // observed, which is the refused one when a run was refused.
  const auto fill = [&](int fd) { return write_observation(fd, *observation); };
  if (auto published = publish_file(*path_, true, fill); !published)
    error_ = "cannot write observation to " + path_string(*path_) + ": " + published.error();
  return observation;
}

}  // namespace vantorquill::cli
