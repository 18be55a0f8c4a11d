#pragma once
// Writing a whole buffer to a descriptor: the loop every writer of this program shares.
#include <string_view>

#include "support/result.h"

namespace vantorquill::support {

/// Writes all of `bytes` to `fd`, retrying after EINTR and short writes; on a descriptor made
/// non-blocking (EAGAIN) it polls until the descriptor is writable and goes on. The error is the
/// errno of the failed write or poll (EIO when the descriptor accepts nothing without saying
/// why).
[[nodiscard]] Result<void, int> write_all(int fd, std::string_view bytes);

}  // namespace vantorquill::support
