// render-error: publishes an ERROR verdict in the usual two report files when a CI step could
// not produce a verdict of its own.
#include <optional>

#include "cli/cli.h"
#include "cli/options.h"
#include "cli/reports.h"

namespace vantorquill::cli {
namespace {

struct Fields {
  std::optional<std::string> message;
  std::optional<OsString> json_path, markdown_path;
};

// A value is taken whatever it looks like, even when it starts with "--".
constexpr Option<Fields> RENDER_ERROR_OPTIONS[] = {
    {"--message", "TEXT", "the error the verdict reports (required)", set_text<&Fields::message>},
    {"--json-output", "PATH", "the verdict JSON to write (required)", set_raw<&Fields::json_path>},
    {"--markdown-output", "PATH", "the Markdown summary to write (required)",
     set_raw<&Fields::markdown_path>},
};

}  // namespace

std::vector<OptionDoc> render_error_option_docs() { return docs_of<Fields>(RENDER_ERROR_OPTIONS); }

CommandResult run_render_error(Args args) {
  Fields fields;
  if (auto parsed =
          parse_command_line<Fields>(args, "render-error", RENDER_ERROR_OPTIONS, fields, nullptr);
      !parsed)
    return unexpected(std::move(parsed.error()));
  auto& [message, json_path, markdown_path] = fields;
  if (!message) return unexpected(usage("render-error requires --message"));
  if (!json_path) return unexpected(usage("render-error requires --json-output"));
  if (!markdown_path) return unexpected(usage("render-error requires --markdown-output"));

  policy::VerdictReport report;
  report.verdict = policy::Verdict::Error;
  report.error = std::move(*message);
  return write_verdict_outputs(report, json_path, markdown_path);
}

}  // namespace vantorquill::cli
