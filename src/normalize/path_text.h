#pragma once
// Text helpers shared by root validation and path canonicalization (internal to normalize).
#include <string_view>

#include "model/home_paths.h"

namespace vantorquill::normalize::detail {

using model::CREDENTIAL_STORES;
using model::inside_credential_store;
using model::under;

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

}  // namespace vantorquill::normalize::detail
