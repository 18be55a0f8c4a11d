// Not implemented yet.
#include "cli/cli.h"

namespace vantorquill::cli {

CommandResult run_render_error(Args) { return unexpected(std::string("render-error is not available yet")); }

}  // namespace vantorquill::cli
