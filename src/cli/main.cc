#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  // Arguments stay raw byte strings from here to the command that interprets them.
  std::vector<vantorquill::support::OsString> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return vantorquill::cli::run_main(args);
}
