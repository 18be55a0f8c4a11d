#pragma once
// The one error-value type of the program. Every fallible function returns
// Result<T, ModuleError>; moving to std::expected later touches only this file.
#include <tl/expected.hpp>

namespace vantorquill {

template <class T, class E>
using Result = tl::expected<T, E>;
using tl::unexpected;

}  // namespace vantorquill
