#include "cli/options.h"

#include <utility>

namespace vantorquill::cli {
namespace {

int INTERRUPTING_SIGNAL = 0;

}  // namespace

Taken add_cache(normalize::NormalizationConfig& roots, std::string value) {
  const std::size_t equals = value.find('=');
  if (equals == std::string::npos) return unexpected(std::string("--cache expects NAME=PATH"));
  std::string name = value.substr(0, equals);
  std::string path = value.substr(equals + 1);  // may itself contain "="
  const auto [slot, inserted] = roots.caches.try_emplace(std::move(name), std::move(path));
  if (!inserted) return unexpected("duplicate cache name: " + slot->first);
  return {};
}

Result<std::chrono::seconds, std::string> linger_seconds(std::string_view value) {
  const auto seconds = whole_number<std::uint32_t>(value);
  if (!seconds)
    return unexpected(
        usage("invalid --linger value: " + path_string(value) + " (expected whole seconds)"));
  return std::chrono::seconds(*seconds);
}

std::string failure_text(const pipeline::PipelineError& error) {
  if (error.signal() != 0) INTERRUPTING_SIGNAL = error.signal();
  return error.display();
}

int interrupting_signal() { return INTERRUPTING_SIGNAL; }

}  // namespace vantorquill::cli
