// Not implemented yet.
#include "cli/cli.h"

namespace vantorquill::cli {

CommandResult run_observe(Args) { return unexpected(std::string("observe is not available yet")); }

}  // namespace vantorquill::cli
