// Not implemented yet.
#include "cli/cli.h"

namespace vantorquill::cli {

CommandResult run_learn(Args) { return unexpected(std::string("learn is not available yet")); }

}  // namespace vantorquill::cli
