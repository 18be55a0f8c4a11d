/*
 * Collects the semantic root options into a config and fills its gaps from the current directory
 * and the environment. An option loop offers arguments to `parse_root_option`, which records
 * values and advances the shared index; `normalization_config` then takes the collected options
 * once.
 */
#include "cli/root_options.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "cli/files.h"
#include "support/text.h"

namespace vantorquill::cli {
namespace {

// Ties the name table to the switch in `parse_root_option`; a new option needs a row and a case.
enum class RootOption { Workspace, Home, Tmp, RunTmp, Cache };

struct RootOptionName {
  std::string_view name;
  RootOption option;
};

constexpr RootOptionName ROOT_OPTIONS[] = {
    {"--workspace", RootOption::Workspace},
    {"--home", RootOption::Home},
    {"--tmp", RootOption::Tmp},
    {"--run-tmp", RootOption::RunTmp},
    {"--cache", RootOption::Cache},
};

// Splits at the first "=": "a=b=c" is name "a" with path "b=c", and "=/x" has an empty name.
Result<void, std::string> add_cache(std::string value, RootOptions& options) {
  const std::size_t equals = value.find('=');
  if (equals == std::string::npos) return unexpected(std::string("--cache expects NAME=PATH"));
  std::string name = value.substr(0, equals);
  std::string path = value.substr(equals + 1);  // may itself contain "="
  // On a duplicate the first path stays stored.
  const auto [slot, inserted] = options.caches.try_emplace(std::move(name), std::move(path));
  if (!inserted) return unexpected("duplicate cache name: " + slot->first);
  return {};
}

// Unset gives nullopt, but a variable set to nothing gives an empty text, which counts as present.
std::optional<std::string> environment_text(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  return support::lossy_utf8(value);
}

}  // namespace

Result<bool, std::string> parse_root_option(Args args, std::size_t& index, RootOptions& options) {
  const std::string_view argument = args[index];
  const RootOptionName* match = nullptr;
  for (const RootOptionName& candidate : ROOT_OPTIONS)
    if (argument == candidate.name) match = &candidate;
  if (match == nullptr) return false;

  auto value = option_value(args, index, match->name);
  if (!value) return unexpected(std::move(value.error()));
  std::string text = path_string(*value);
  switch (match->option) {
    case RootOption::Workspace:
      options.workspace = std::move(text);
      break;
    case RootOption::Home:
      options.home = std::move(text);
      break;
    case RootOption::Tmp:
      options.tmp.push_back(std::move(text));
      break;
    case RootOption::RunTmp:
      options.run_tmp = std::move(text);
      break;
    case RootOption::Cache:
      if (auto added = add_cache(std::move(text), options); !added)
        return unexpected(std::move(added.error()));
      break;
  }
  // Reached only after success, so an error leaves `index` on the option.
  index += 2;
  return true;
}

Result<normalize::NormalizationConfig, std::string> normalization_config(RootOptions config) {
  // Asked first, whatever the options: a run from a vanished directory is refused.
  auto raw_directory = current_directory();
  if (!raw_directory)
    return unexpected("cannot determine current directory: " + std::move(raw_directory.error()));
  std::string directory = support::lossy_utf8(*raw_directory);

  // Home comes first because the workspace default is compared with it.
  if (!config.home) config.home = environment_text("HOME");
  if (!config.workspace && (!config.home || *config.home != directory))
    config.workspace = std::move(directory);
  if (config.tmp.empty()) {
    if (auto tmpdir = environment_text("TMPDIR")) config.tmp.push_back(std::move(*tmpdir));
    // TMPDIR "/var/tmp" gives two roots; "/tmp" or no TMPDIR gives one.
    if (config.tmp.empty() || config.tmp.front() != "/tmp") config.tmp.emplace_back("/tmp");
  }
  return config;
}

}  // namespace vantorquill::cli
