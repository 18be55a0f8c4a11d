// Not implemented yet.
#include "cli/cli.h"

namespace vantorquill::cli {

StatusResult run_check(Args) { return unexpected(std::string("check is not available yet")); }

}  // namespace vantorquill::cli
