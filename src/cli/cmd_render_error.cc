// render-error: publishes an ERROR verdict in the usual two report files when a CI step could
// not produce a verdict of its own.
#include <optional>

#include "cli/cli.h"
#include "cli/reports.h"

namespace vantorquill::cli {

CommandResult run_render_error(Args args) {
  std::optional<std::string> message;
  std::optional<OsString> json_path, markdown_path;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string word = path_string(args[i]);
    if (word != "--message" && word != "--json-output" && word != "--markdown-output")
      return unexpected(usage("unknown render-error option: " + word));
    // The value is taken whatever it looks like, even when it starts with "--".
    auto value = option_value(args, i, word);
    if (!value) return unexpected(value.error());
    if (word == "--message")
      message = path_string(*value);
    else if (word == "--json-output")
      json_path = OsString(*value);
    else
      markdown_path = OsString(*value);
  }
  if (!message) return unexpected(usage("render-error requires --message"));
  if (!json_path) return unexpected(usage("render-error requires --json-output"));
  if (!markdown_path) return unexpected(usage("render-error requires --markdown-output"));

  policy::VerdictReport report;
  report.verdict = policy::Verdict::Error;
  report.error = std::move(*message);
  return write_verdict_outputs(report, json_path, markdown_path);
}

}  // namespace vantorquill::cli
