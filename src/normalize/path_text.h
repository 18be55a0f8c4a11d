#pragma once
// Text helpers shared by root validation and path canonicalization (internal to normalize).
#include <algorithm>
#include <string_view>

namespace vantorquill::normalize::detail {

/// Credential stores, relative to the home root.
inline constexpr std::string_view CREDENTIAL_STORES[] = {"/.ssh", "/.aws", "/.config/gcloud"};

/// True when some "/"-separated piece of `path`, as given, is exactly "..".
inline bool has_parent_piece(std::string_view path) {
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view piece = path.substr(start, end - start);  // npos - start: to the end
    if (piece == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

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

}  // namespace vantorquill::normalize::detail
