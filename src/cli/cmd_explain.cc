// explain: prints what a verdict report, a diff report or a raw observation says, for people.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "cli/cli.h"
#include "cli/files.h"
#include "cli/options.h"
#include "report/document.h"
#include "report/explain.h"
#include "support/files.h"
#include "support/overloaded.h"

namespace vantorquill::cli {
namespace {

// Inclusive upper bound of --limit; the option's help text repeats the number and has to change
// with it.
constexpr std::size_t LIMIT_MAX = 1000000;

/// The options of explain, for its help; the loop of run_explain reads them.
struct HelpOnly {};
constexpr Option<HelpOnly> EXPLAIN_OPTIONS[] = {
    {"--rank", "", "riskiest findings first, under a headline naming those that need attention"},
    {"--format", "FORMAT", "text (default), markdown, or annotations for a GitHub Actions step"},
    {"--limit", "N", "show at most N finding lines (default 100; 0 to 1000000)"},
    {"--color=WHEN", "", "colour the text form: auto (default: on a terminal), always, never"},
};

// 0 and 1000000 are accepted and 1000001 is refused. `whole_number` already yields nothing for an
// empty text, "-1", "+5" or "10x", so those end in the same usage error.
Result<std::size_t, std::string> parse_limit(std::string_view text) {
  const auto limit = whole_number<std::size_t>(text);
  if (!limit || *limit > LIMIT_MAX)
    return unexpected(usage("--limit expects a whole number from 0 to " +
                            std::to_string(LIMIT_MAX) + ": " + std::string(text)));
  return *limit;
}

}  // namespace

std::vector<OptionDoc> explain_option_docs() { return docs_of<HelpOnly>(EXPLAIN_OPTIONS); }

// Reads its arguments in one pass, in which options and the file may come in any order and a
// repeated option overrides the earlier one. Only then is the file read, parsed and rendered, so a
// bad option is reported before the file is touched.
CommandResult run_explain(Args args) {
  if (asks_for_help(args))
    return write_stdout(
        command_help<HelpOnly>("explain", {"explain [OPTIONS] FILE"}, EXPLAIN_OPTIONS));
  report::ExplainOptions options;
  std::optional<OsString> file;
  std::string colour = "auto";
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The lossy text serves for comparing and for messages only; the file name is kept from the
    // raw argument.
    const std::string word = path_string(args[i]);
    if (word == "--rank") {
      options.rank = true;
      continue;
    }
    if (word == "--format" || word == "--limit") {
      auto value = option_value(args, i, word);
      if (!value) return unexpected(value.error());
      const std::string text = path_string(*value);
      // Steps over the value just taken, so that the loop does not read it again as an option or
      // as the file.
      ++i;
      if (word == "--limit") {
        auto limit = parse_limit(text);
        if (!limit) return unexpected(limit.error());
        options.limit = *limit;
      } else if (text == "text") {
        options.format = report::ExplainFormat::Text;
      } else if (text == "markdown") {
        options.format = report::ExplainFormat::Markdown;
      } else if (text == "annotations") {
        options.format = report::ExplainFormat::Annotations;
      } else {
        return unexpected(usage("--format expects text or markdown: " + text));
      }
      continue;
    }
    if (word == "--color" || word.starts_with("--color=")) {
      // The prefix "--color=" is 8 characters long, so "--color=never" leaves "never". A bare
      // "--color" means always, while "--color=" leaves an empty word that the next test refuses.
      const std::string when = word == "--color" ? "always" : word.substr(8);
      if (when != "auto" && when != "always" && when != "never")
        return unexpected(usage("--color expects auto, always or never: " + when));
      colour = when;
      continue;
    }
    // Only words with two dashes are options here. A name such as "-x" is taken as the file, and a
    // lone "--" is refused as an unknown option.
    if (word.starts_with("--")) return unexpected(usage("unknown explain option: " + word));
    if (file) return unexpected(usage("explain takes one file"));
    // Keeps the raw bytes, so a file whose name is not valid UTF-8 can still be opened.
    file = args[i];
  }
  if (!file) return unexpected(usage("explain requires a file"));

  const std::string shown = path_string(*file);
  auto bytes = support::read_file(*file);
  if (!bytes) return unexpected("cannot read " + shown + ": " + bytes.error());
  model::json::Input input(*bytes);
  // Has to be set before `read_document` consumes the input.
  input.cut_strings_at(report::EXPLAIN_READ_LIMIT);
  // As no-color.org says: NO_COLOR counts only when it is not empty, and an option overrides it.
  const char* no_colour = std::getenv("NO_COLOR");
  // Colour needs the text format in every case, so --color=always changes nothing for markdown.
  // With auto, standard output must also be a terminal and NO_COLOR unset or empty: NO_COLOR=1
  // turns colour off under auto but not under always.
  options.colour = options.format == report::ExplainFormat::Text &&
                   (colour == "always" || (colour == "auto" && isatty(STDOUT_FILENO) == 1 &&
                                           (no_colour == nullptr || *no_colour == '\0')));

  auto document = report::read_document(input);
  if (!document) {
    // An unrecognised document gets a message naming the accepted kinds; other errors, which have
    // a detail to show, are passed on in their own words.
    if (document.error().kind() == report::DocumentError::Kind::Unknown)
      return unexpected("cannot explain " + shown +
                        ": not a verdict report, diff report or raw observation");
    return unexpected("cannot explain " + shown + ": " + document.error().display());
  }
  // One handler for each kind of document, all given the same options. The whole text is built
  // first and written in a single call, whose error becomes the command's result.
  return write_stdout(std::visit(
      support::Overloaded{
          [&](const model::Observation& observation) {
            return report::explain_observation(observation, options);
          },
          [&](const diff::DiffReport& drift) { return report::explain_diff(drift, options); },
          [&](const policy::VerdictReport& verdict) {
            return report::explain_verdict(verdict, options);
          },
      },
      *document));
}

}  // namespace vantorquill::cli
