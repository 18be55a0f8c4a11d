/*
 * Fills in home, workspace and temporary roots the caller left unset, from the environment and the
 * current directory. Values are not validated here, so empty or relative ones pass through.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "pipeline/pipeline.h"
#include "support/files.h"
#include "support/text.h"

namespace vantorquill::pipeline {
namespace {

// A variable set to nothing yields an empty text, not nullopt.
std::optional<std::string> environment_text(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  return support::lossy_utf8(value);
}

}  // namespace

Result<normalize::NormalizationConfig, PipelineError> normalization_config(
    normalize::NormalizationConfig config) {
  // Asked first, whatever the options: a run from a vanished directory is refused.
  auto raw_directory = support::current_directory();
  if (!raw_directory)
    return unexpected(PipelineError::environment("cannot determine current directory: " +
                                                 std::move(raw_directory.error())));
  std::string directory = support::lossy_utf8(*raw_directory);

  if (!config.home) config.home = environment_text("HOME");
  // Needs home settled above. In /u, HOME=/u leaves workspace unset, but HOME=/u/ differs as text
  // and sets it.
  if (!config.workspace && (!config.home || *config.home != directory))
    config.workspace = std::move(directory);
  if (config.tmp.empty()) {
    if (auto tmpdir = environment_text("TMPDIR")) config.tmp.push_back(std::move(*tmpdir));
    // TMPDIR=/tmp must not list /tmp twice.
    if (config.tmp.empty() || config.tmp.front() != "/tmp") config.tmp.emplace_back("/tmp");
  }
  return config;
}

}  // namespace vantorquill::pipeline
