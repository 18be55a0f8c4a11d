// Not implemented yet.
#include "cli/cli.h"

namespace vantorquill::cli {

CommandResult run_init(Args) { return unexpected(std::string("init is not available yet")); }

}  // namespace vantorquill::cli
