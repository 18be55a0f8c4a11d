#pragma once
// The option tables of the commands and the one loop that walks them. A command's options are a
// struct of fields and a table of rows, each row naming one option and how it sets its field:
// adding an option is one row and one field. The rows every target-running command shares
// (root declarations and observer modes) are written once here, for any fields type whose `run`
// member is a pipeline::Run.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "normalize/normalize.h"
#include "pipeline/pipeline.h"

namespace vantorquill::cli {

/// What taking an option's value does: nothing to report, or the error text (with the usage
/// text when the error is about the command line's shape).
using Taken = Result<void, std::string>;

/// One option of a command.
template <class Fields>
struct Option {
  std::string_view name;   // the whole argument, "--output"
  std::string_view value;  // what its value is called in help, "PATH"; empty for a flag
  std::string_view help;   // one line for the usage text and the man page
  /// Sets the field from the value (the raw argument after the name; empty for a flag).
  Taken (*take)(Fields& fields, std::string_view value) = nullptr;
  /// Only meaningful when a target runs (a command that may run none refuses it otherwise).
  bool needs_target = false;
};

// What most rows do with their value; `Field` points at the member it sets.
/// Sets a flag.
template <auto Field, class Fields>
Taken set_flag(Fields& fields, std::string_view) {
  fields.*Field = true;
  return {};
}
/// Keeps the value as the raw bytes it is (a path).
template <auto Field, class Fields>
Taken set_raw(Fields& fields, std::string_view value) {
  fields.*Field = OsString(value);
  return {};
}
/// Keeps the value as text, invalid UTF-8 replaced (a label, a name).
template <auto Field, class Fields>
Taken set_text(Fields& fields, std::string_view value) {
  fields.*Field = path_string(value);
  return {};
}

/// What the help, the man page and the completion say of one option: a row without its setter.
struct OptionDoc {
  std::string_view name;
  std::string_view value;
  std::string_view help;
  bool operator==(const OptionDoc&) const = default;
};

/// The rows of `table` as documentation.
template <class Fields>
std::vector<OptionDoc> docs_of(std::span<const Option<Fields>> table) {
  std::vector<OptionDoc> docs;
  for (const Option<Fields>& row : table) docs.push_back({row.name, row.value, row.help});
  return docs;
}

/// The option table of every command that has options, for the tests that hold the man page,
/// the completion and the usage text to the tables.
struct CommandOptions {
  std::string_view command;
  std::vector<OptionDoc> (*docs)();
  bool runs_target;  // takes a target command after "--"
};
std::vector<OptionDoc> observe_option_docs();
std::vector<OptionDoc> learn_option_docs();
std::vector<OptionDoc> check_option_docs();
std::vector<OptionDoc> render_error_option_docs();
std::vector<OptionDoc> explain_option_docs();
std::vector<OptionDoc> suggest_option_docs();
std::vector<OptionDoc> merge_option_docs();
std::vector<OptionDoc> init_option_docs();
inline constexpr CommandOptions COMMAND_OPTIONS[] = {
    {"observe", observe_option_docs, true},  {"learn", learn_option_docs, true},
    {"check", check_option_docs, true},      {"render-error", render_error_option_docs, false},
    {"explain", explain_option_docs, false}, {"suggest", suggest_option_docs, true},
    {"merge", merge_option_docs, false},     {"init", init_option_docs, false},
};

/// The tables concatenated, in order: a command's own rows and the shared rows it takes.
template <class Fields, std::size_t... N>
constexpr std::array<Option<Fields>, (N + ...)> options_of(const Option<Fields> (&... tables)[N]) {
  std::array<Option<Fields>, (N + ...)> all{};
  auto at = all.begin();
  ((at = std::ranges::copy(tables, at).out), ...);
  return all;
}

/// The declared roots as the command line gives them: the normalization config before its
/// defaults are filled (pipeline::normalization_config).
using RootOptions = normalize::NormalizationConfig;

/// The declared roots of `fields`: the fields themselves when they are the roots.
inline RootOptions& roots_of(RootOptions& roots) { return roots; }
template <class Fields>
RootOptions& roots_of(Fields& fields) {
  return fields.run.roots;
}
/// Sets one root of `fields` to the value as text.
template <auto Field, class Fields>
Taken set_root(Fields& fields, std::string_view value) {
  roots_of(fields).*Field = path_string(value);
  return {};
}

/// "--cache NAME=PATH": split at the first "=" (PATH may hold more); each NAME once. The errors
/// "--cache expects NAME=PATH" and "duplicate cache name: {NAME}" come without usage text.
[[nodiscard]] Taken add_cache(normalize::NormalizationConfig& roots, std::string value);
/// "--linger SECONDS" as a whole number, else the usage error "invalid --linger value: {value}
/// (expected whole seconds)".
[[nodiscard]] Result<std::chrono::seconds, std::string> linger_seconds(std::string_view value);

/// The five options that declare semantic roots, values as given (lossy UTF-8 text), neither
/// cleaned nor checked (a bad root is reported when the run is normalized). --workspace, --home
/// and --run-tmp: the last one wins; --tmp: each in command-line order; --cache: each NAME once.
template <class Fields>
inline constexpr Option<Fields> ROOT_OPTIONS[] = {
    {"--workspace", "PATH", "declared workspace root", set_root<&RootOptions::workspace>, true},
    {"--home", "PATH", "declared home root", set_root<&RootOptions::home>, true},
    {"--tmp", "PATH", "declared temp root; repeatable",
     [](Fields& f, std::string_view v) -> Taken {
       roots_of(f).tmp.push_back(path_string(v));
       return {};
     },
     true},
    {"--run-tmp", "PATH", "declared run-specific temp root", set_root<&RootOptions::run_tmp>, true},
    {"--cache", "NAME=PATH", "declared named cache root; repeatable",
     [](Fields& f, std::string_view v) { return add_cache(roots_of(f), path_string(v)); }, true},
};

/// How the target is observed: the options of every command that runs one, observe included.
template <class Fields>
inline constexpr Option<Fields> OBSERVE_OPTIONS[] = {
    {"--certify-threads", "",
     "certify threads sharing a descriptor table by overlap analysis of their in-flight calls",
     [](Fields& f, std::string_view) -> Taken {
       f.run.observe.certify_threads = true;
       return {};
     },
     true},
    {"--linger", "SECONDS",
     "after the target exits, wait this long for the rest of its tree, then name and kill it",
     [](Fields& f, std::string_view v) -> Taken {
       auto seconds = linger_seconds(v);
       if (!seconds) return unexpected(std::move(seconds.error()));
       f.run.observe.linger = *seconds;
       return {};
     },
     true},
};

/// DNS evidence; taken by observe, learn, check and suggest, after the observe options.
template <class Fields>
inline constexpr Option<Fields> RECORD_DNS_OPTIONS[] = {
    {"--record-dns", "",
     "record the DNS queries the target sends and the names its connects were resolved from",
     [](Fields& f, std::string_view) -> Taken {
       f.run.observe.record_dns = true;
       return {};
     },
     true},
};

/// `--observation-output FILE` of learn, check and suggest, for any fields type with an
/// `observation_output` member: each raw observation is kept there (ObservationKeeper).
template <class Fields>
inline constexpr Option<Fields> OBSERVATION_OUTPUT_OPTIONS[] = {
    {"--observation-output", "FILE",
     "also write the raw observation to FILE, whatever the outcome (for explain)",
     [](Fields& f, std::string_view v) -> Taken {
       f.observation_output = OsString(v);
       return {};
     },
     true},
};

/// `--prefilter` of every command that runs a target: the target runs under the observer's
/// seccomp filter, so the calls the record has no use for make no stop.
template <class Fields>
inline constexpr Option<Fields> PREFILTER_OPTIONS[] = {
    {"--prefilter", "", "let the calls the record has no use for run without a stop (seccomp)",
     [](Fields& f, std::string_view) -> Taken {
       f.run.observe.prefilter = true;
       return {};
     },
     true},
};

/// Offers `args[index]` to the rows of `table`. When it is exactly one of their names, its
/// value (the next argument, for a value option) is taken, `index` moves past it and the result
/// is the row. Any other argument gives nullptr and leaves `index` unchanged. Errors: the
/// `option_value` usage error for a missing value, or the row's own.
template <class Fields>
[[nodiscard]] Result<const Option<Fields>*, std::string> take_option(
    Args args, std::size_t& index, std::span<const Option<Fields>> table, Fields& fields) {
  const std::string_view argument = args[index];
  const auto row = std::ranges::find(table, argument, &Option<Fields>::name);
  if (row == table.end()) return nullptr;
  std::string_view value;
  if (!row->value.empty()) {
    auto given = option_value(args, index, row->name);
    if (!given) return unexpected(std::move(given.error()));
    value = *given;
  }
  if (auto taken = row->take(fields, value); !taken) return unexpected(std::move(taken.error()));
  index += row->value.empty() ? 1 : 2;
  return &*row;
}

/// What `parse_command_line` found besides the fields it set.
struct CommandLine {
  bool target = false;          // "--" and a program came; they are in the target given
  bool target_options = false;  // a row with `needs_target` was taken
};

/// The one option loop: walks `args` in order, each argument an option of `table`, until "--"
/// (when `target` is given: the program and arguments after it go there, "--" as the last
/// argument is the usage error "missing target command after `--`"). With `words`, an argument
/// not starting with "-" is kept there; any other argument is the usage error "unknown {command}
/// option: {argument}". The first error in argument order wins.
template <class Fields>
[[nodiscard]] Result<CommandLine, std::string> parse_command_line(
    Args args, std::string_view command, std::span<const Option<Fields>> table, Fields& fields,
    pipeline::Target* target, std::vector<OsString>* words = nullptr) {
  CommandLine found;
  for (std::size_t i = 0; i < args.size();) {
    if (target != nullptr && args[i] == "--") {
      if (i + 1 >= args.size()) return unexpected(usage("missing target command after `--`"));
      target->program = args[i + 1];
      target->args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end());
      found.target = true;
      return found;
    }
    auto row = take_option(args, i, table, fields);
    if (!row) return unexpected(std::move(row.error()));
    if (*row != nullptr) {
      found.target_options = found.target_options || (*row)->needs_target;
      continue;
    }
    // "./-x" names a word that starts with "-".
    if (words != nullptr && !args[i].starts_with('-')) {
      words->push_back(args[i]);
      ++i;
      continue;
    }
    return unexpected(
        usage("unknown " + std::string(command) + " option: " + path_string(args[i])));
  }
  return found;
}

/// `parse_command_line` for a command that needs a target: arguments that run out before "--"
/// are the usage error "expected `--` before the target command".
template <class Fields>
[[nodiscard]] Result<void, std::string> parse_target_command(Args args, std::string_view command,
                                                             std::span<const Option<Fields>> table,
                                                             Fields& fields) {
  auto found = parse_command_line(args, command, table, fields, &fields.run.target);
  if (!found) return unexpected(std::move(found.error()));
  if (!found->target) return unexpected(usage("expected `--` before the target command"));
  return {};
}

/// One option of a help text as the fixed usage text lays its options out: two spaces, the name
/// and value padded to 20 columns, the description; a name too long for that has its
/// description on the next line, indented by 22 spaces.
[[nodiscard]] std::string option_help_line(std::string_view name, std::string_view value,
                                           std::string_view help);

/// The help of an extension command, printed for `-h` and `--help`: "usage:", the synopsis
/// lines, an empty line, "{command} options:" and one line per row of `table`, in order.
template <class Fields>
[[nodiscard]] std::string command_help(std::string_view command,
                                       std::initializer_list<std::string_view> synopsis,
                                       std::span<const Option<Fields>> table) {
  std::string text = "usage:\n";
  for (const std::string_view line : synopsis) ((text += "  vantorquill ") += line) += '\n';
  ((text += '\n') += command) += " options:\n";
  for (const Option<Fields>& row : table) text += option_help_line(row.name, row.value, row.help);
  return text;
}

/// True when an argument before "--" asks for help: "-h" or "--help".
[[nodiscard]] bool asks_for_help(Args args);

/// The text a pipeline failure shows; an interrupted observation is remembered for the exit
/// status (interrupting_signal).
[[nodiscard]] std::string failure_text(const pipeline::PipelineError& error);

/// A line for people that follows the error a failure of this process showed (for an
/// observation refused as incomplete: its warning codes and the fix); empty when there is none.
/// Written only when standard error is a terminal, so the specified bytes of a log stay as they
/// are.
[[nodiscard]] const std::string& people_hint();

/// The signal that interrupted an observation of this process, 0 when none did. The command
/// then exits with 128 + that number.
[[nodiscard]] int interrupting_signal();

}  // namespace vantorquill::cli
