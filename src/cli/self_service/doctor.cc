// Not implemented yet.
#include "cli/cli.h"

namespace vantorquill::cli {

std::uint8_t run_doctor() { return 2; }

}  // namespace vantorquill::cli
