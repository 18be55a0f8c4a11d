#pragma once
// The sensitive places of a home directory, shared by the normalizer's classification and the
// observer's alias warnings, so that both mean the same files.
#include <algorithm>
#include <string_view>

namespace vantorquill::model {

/// Credential stores, relative to the home root.
inline constexpr std::string_view CREDENTIAL_STORES[] = {"/.ssh", "/.aws", "/.config/gcloud"};

/// Shell start-up files, relative to the home root: what a login or interactive shell runs.
inline constexpr std::string_view SHELL_STARTUP_FILES[] = {
    "/.bashrc", "/.bash_profile", "/.bash_login", "/.profile", "/.zshrc", "/.zprofile"};

/// True when `path` equals `prefix` or continues it with "/" (a whole-component prefix).
inline bool under(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

/// True when `relative` (a path relative to the home root, starting with "/") lies in a
/// credential store.
inline bool inside_credential_store(std::string_view relative) {
  return std::ranges::any_of(CREDENTIAL_STORES,
                             [&](std::string_view store) { return under(relative, store); });
}

}  // namespace vantorquill::model
