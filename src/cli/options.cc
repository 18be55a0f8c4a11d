/*
 * Holds the parts of option handling that do not depend on a command's fields type: value parsers,
 * help layout and the texts for pipeline failures. Parsers hand errors back as text for the option
 * loop to pass on. failure_text also stores the signal and hint of a failure in process-wide
 * variables, so the two getters mean something only after it has run.
 */
#include "cli/options.h"

#include <algorithm>
#include <utility>

#include "model/warning_codes.h"

namespace vantorquill::cli {
namespace {

// Replaced only by a failure that carries a signal, so a later failure without one does not clear
// it.
int INTERRUPTING_SIGNAL = 0;
std::string PEOPLE_HINT;

constexpr std::string_view THREADS_CODE = model::warnings::SHARED_FD_TABLE_AMBIGUITY.code;

/// One line naming the codes that made an observation incomplete and what fixes them.
std::string incomplete_hint(const std::vector<std::string>& codes) {
  std::string text = "hint: the observer's warnings made the record incomplete: ";
  for (std::size_t i = 0; i < codes.size(); ++i) (text += i == 0 ? "" : ", ") += codes[i];
  const bool threads = std::ranges::find(codes, THREADS_CODE) != codes.end();
  // The thread code alone has a one-step fix; with other codes present the text goes on to the
  // observe and explain route, mentioning --certify-threads only if the thread code is among them.
  if (threads && codes.size() == 1)
    return text +
           "; rerun with --certify-threads to have the observer check the threads' descriptor "
           "calls instead";
  text += "; ";
  if (threads) text += "--certify-threads answers the first; for the others, ";
  return text +
         "vantorquill observe --output obs.json -- COMMAND, then vantorquill explain obs.json, "
         "says what to do";
}

}  // namespace

Taken add_cache(normalize::NormalizationConfig& roots, std::string value) {
  const std::size_t equals = value.find('=');
  if (equals == std::string::npos) return unexpected(std::string("--cache expects NAME=PATH"));
  std::string name = value.substr(0, equals);
  std::string path = value.substr(equals + 1);  // may itself contain "="
  // try_emplace leaves an existing entry untouched, so a repeated name keeps its first path. The
  // message reads the name from the map because `name` has been handed over with std::move.
  const auto [slot, inserted] = roots.caches.try_emplace(std::move(name), std::move(path));
  if (!inserted) return unexpected("duplicate cache name: " + slot->first);
  return {};
}

Result<std::chrono::seconds, std::string> linger_seconds(std::string_view value) {
  const auto seconds = whole_number<std::uint32_t>(value);
  if (!seconds)
    return unexpected(
        usage("invalid --linger value: " + path_string(value) + " (expected whole seconds)"));
  return std::chrono::seconds(*seconds);
}

std::string option_help_line(std::string_view name, std::string_view value, std::string_view help) {
  constexpr std::size_t WIDTH = 20;
  std::string option(name);
  if (!value.empty()) (option += ' ') += value;
  std::string line = "  " + option;
  // "--workspace PATH" has 16 characters and gets 4 spaces, so help starts at column 22 after the
  // indent. Exactly 20 characters already wraps, since no space would be left before the help.
  if (option.size() < WIDTH)
    line.append(WIDTH - option.size(), ' ');
  else
    line += "\n" + std::string(WIDTH + 2, ' ');
  return (line += help) += '\n';
}

bool asks_for_help(Args args) {
  for (const std::string_view arg : args) {
    // Whatever follows "--" belongs to the target, whose own --help must not be answered here.
    if (arg == "--") return false;
    if (arg == "-h" || arg == "--help") return true;
  }
  return false;
}

std::string failure_text(const pipeline::PipelineError& error) {
  // Zero means no signal, so it must not erase one remembered earlier.
  if (error.signal() != 0) INTERRUPTING_SIGNAL = error.signal();
  if (!error.warning_codes().empty()) PEOPLE_HINT = incomplete_hint(error.warning_codes());
  return error.display();
}

int interrupting_signal() { return INTERRUPTING_SIGNAL; }

const std::string& people_hint() { return PEOPLE_HINT; }

}  // namespace vantorquill::cli
