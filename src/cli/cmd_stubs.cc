// Commands whose implementation has not landed yet. Each moves to its own file when it lands.
#include "cli/cli.h"

namespace vantorquill::cli {

CommandResult run_observe(Args) { return unexpected(std::string("observe is not available yet")); }
CommandResult run_learn(Args) { return unexpected(std::string("learn is not available yet")); }
StatusResult run_check(Args) { return unexpected(std::string("check is not available yet")); }
CommandResult run_render_error(Args) {
  return unexpected(std::string("render-error is not available yet"));
}
std::uint8_t run_doctor() { return 2; }
CommandResult run_init(Args) { return unexpected(std::string("init is not available yet")); }

}  // namespace vantorquill::cli
