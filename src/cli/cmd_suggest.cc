// suggest: finds the effects that change between runs of an unchanged command (run here
// several times, or read from reports of earlier checks) and writes a policy that allows the
// churn and nothing else; what must be reviewed whatever varies is listed, not allowed.
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "cli/cli.h"
#include "cli/files.h"
#include "cli/observation_file.h"
#include "cli/options.h"
#include "cli/reports.h"
#include "diff/diff.h"
#include "model/json_writer.h"
#include "pipeline/pipeline.h"
#include "policy/policy.h"
#include "policy/suggest.h"
#include "report/document.h"
#include "support/fd_io.h"
#include "support/files.h"
#include "support/overloaded.h"
#include "support/text.h"

namespace vantorquill::cli {
namespace {

// Used when --runs is absent. Two is also the least that can show a change between runs.
constexpr std::uint32_t DEFAULT_RUNS = 2;
constexpr std::uint32_t MAX_RUNS = 100;

// Filled by `parse_suggest`. Either `reports` is non-empty or `run` holds a target, never both,
// and `run_suggest` relies on this when it chooses its source of drift by looking at `reports`
// alone.
struct Fields {
  std::optional<OsString> policy;
  // Left empty when not given; the default is put in only where the runs are started.
  std::optional<std::uint32_t> runs;
  std::optional<OsString> output;
  bool force = false;
  bool patterns = false;
  std::vector<OsString> reports;
  std::optional<OsString> observation_output;
  pipeline::Run run;
};

constexpr Option<Fields> OWN_OPTIONS[] = {
    {"--policy", "PATH", "the policy to extend (default: the built-in policy)",
     set_raw<&Fields::policy>},
    {"--runs", "N", "run the command N times (2 to 100, default 2)",
     [](Fields& f, std::string_view v) -> Taken {
       // Anything but a plain decimal number from 2 to 100 is refused: "1", "101", "2x" and an
       // empty value all end in the same error.
       const auto runs = whole_number<std::uint32_t>(v);
       if (!runs || *runs < 2 || *runs > MAX_RUNS)
         return unexpected("--runs expects a whole number from 2 to " + std::to_string(MAX_RUNS) +
                           ", not " + path_string(v));
       f.runs = *runs;
       return {};
     },
     true},
    {"--output", "PATH", "write the policy to a new file instead of standard output",
     set_raw<&Fields::output>},
    {"--force", "", "let --output replace an existing file", set_flag<&Fields::force>},
};

// Kept apart from the command's other options so that it can come last in the full list and stay
// out of the shorter help list.
constexpr Option<Fields> PATTERN_OPTIONS[] = {
    {"--patterns", "", "fold varying file names into path_pattern rules (policy schema 3)",
     set_flag<&Fields::patterns>},
};

/// Every option of suggest, in the order of its help.
constexpr auto SUGGEST_OPTIONS = options_of<Fields>(
    OWN_OPTIONS, ROOT_OPTIONS<Fields>, OBSERVE_OPTIONS<Fields>, OBSERVATION_OUTPUT_OPTIONS<Fields>,
    PREFILTER_OPTIONS<Fields>, RECORD_DNS_OPTIONS<Fields>, PATTERN_OPTIONS);
/// The options the help lists: --observation-output, --prefilter, --record-dns and --patterns
/// came after the help text was settled and are documented in the man page, like the extensions
/// the fixed usage text leaves out.
constexpr auto SUGGEST_HELP_OPTIONS =
    options_of<Fields>(OWN_OPTIONS, ROOT_OPTIONS<Fields>, OBSERVE_OPTIONS<Fields>);

/// Any word that is no option names a report.
Result<Fields, std::string> parse_suggest(Args args) {
  // One call sorts the words: options go into `parsed`, the command after `--` into its target,
  // and the rest into its reports. The tests below then make sure that exactly one of the two
  // sources is present.
  Fields parsed;
  auto found = parse_command_line<Fields>(args, "suggest", SUGGEST_OPTIONS, parsed,
                                          &parsed.run.target, &parsed.reports);
  if (!found) return unexpected(std::move(found.error()));
  if (found->target && !parsed.reports.empty())
    return unexpected(usage("suggest reads report files or runs a command after `--`, not both"));
  if (!found->target) {
    if (parsed.reports.empty())
      return unexpected(usage("expected report files, or `--` before the target command"));
    // Options that shape a run would have no effect on finished reports, so they are refused here
    // instead of being ignored.
    if (found->target_options)
      return unexpected(usage(
          "--runs, the root options, --certify-threads and --linger need a command after `--`; "
          "reports were normalized when they were made"));
  }
  return parsed;
}

// Turns each report file into one drift, in the order given, and stops at the first file that
// cannot be used. A diff report is already a drift; a verdict report has it extracted by
// `policy::drift_of`.
Result<std::vector<diff::DiffReport>, std::string> drifts_of_reports(
    const std::vector<OsString>& reports) {
  std::vector<diff::DiffReport> drifts;
  for (const OsString& path : reports) {
    const std::string shown = path_string(path);
    auto bytes = support::read_file(path);
    if (!bytes) return unexpected("cannot read report " + shown + ": " + bytes.error());
    model::json::Input input(*bytes);
    // Long strings are cut at the limit the suggestion code sets for paths, and the cut has to be
    // in place before the document is read.
    auto document = report::read_document(input.cut_strings_at(policy::SUGGEST_PATH_LIMIT));
    if (!document)
      return unexpected("cannot parse report " + shown + ": " + document.error().display());
    // An observation holds no drift: it is refused as any document that is no report.
    if (std::holds_alternative<model::Observation>(*document))
      return unexpected("cannot parse report " + shown + ": " +
                        report::DocumentError::unknown().display());
    if (auto* drift = std::get_if<diff::DiffReport>(&*document)) {
      // Moves the diff out of the parsed document, which is not used again in this round of the
      // loop.
      drifts.push_back(std::move(*drift));
      continue;
    }
    const auto& verdict = std::get<policy::VerdictReport>(*document);
    // Must come before `drift_of`: an error verdict has no drift to hand over, and counting it as
    // an empty one would look like a run without changes.
    if (verdict.verdict == policy::Verdict::Error)
      return unexpected("report " + shown + " holds no drift: its verdict is error");
    drifts.push_back(policy::drift_of(verdict));
  }
  return drifts;
}

/// A value of the observed world, JSON-quoted and safe for a terminal, so that no path can
/// break a line of the summary or read differently than it is.
std::string quoted(std::string_view text) {
  // Quoting comes first, so that the terminal escaping also covers what the JSON form leaves as it
  // is.
  std::string out;
  model::append_json_string(out, text);
  return support::terminal_safe(out);
}

// Adds a plain "s", so it suits regular nouns only: 0 gives "0 findings", 1 gives "1 finding" and
// 2 gives "2 findings".
std::string plural(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// Names only the conditions the rule really has, since a missing matcher restricts nothing. A rule
// "r1" with no matchers that covers two findings reads "rule r1: allows by any program; covers 2
// findings".
std::string rule_line(const policy::SuggestedRule& suggested) {
  const policy::RuleMatcher& m = suggested.rule.match;
  std::string line = "rule " + suggested.rule.id + ": allows";
  if (m.change) line += " " + std::string(policy::to_json_name(*m.change));
  if (m.effect) line += " " + std::string(policy::to_json_name(*m.effect));
  // The program is mentioned even when the rule does not name one, so that the reader notices how
  // wide such a rule is.
  line += m.executable_family ? " by " + quoted(*m.executable_family) : " by any program";
  if (m.path_class) line += " on " + std::string(model::to_json_name(*m.path_class)) + " paths";
  if (m.path_prefix) line += " under " + quoted(*m.path_prefix);
  if (m.path_pattern) line += " matching " + quoted(*m.path_pattern);
  return line + "; covers " + plural(suggested.findings, "finding") + "\n";
}

// Gives the part of a line that follows the name of the effect's kind, hence the leading space in
// every form. A file access by "git" to "/tmp/a" becomes ` by "git": "/tmp/a"`. Strings taken from
// paths, families, addresses and names pass through `quoted`.
std::string effect_text(const model::CanonicalEffect& effect) {
  const auto by = [](const std::optional<model::CanonicalExecutable>& actor) {
    // An actor can be absent; the line then says so instead of leaving a gap.
    return actor ? " by " + quoted(actor->family) : std::string(" by an unknown program");
  };
  // There is no catch-all handler, so a new kind of effect fails to compile until its text is
  // added here.
  return std::visit(
      support::Overloaded{
          [&](const model::ProcessSpawn& e) { return by(e.actor); },
          [](const model::ProcessExec& e) { return " of " + quoted(e.executable.path.value); },
          [&](const model::FilePathAccess& e) {
            return by(e.actor) + ": " + quoted(e.target.value);
          },
          [&](const model::FileRename& e) {
            return by(e.actor) + ": " + quoted(e.from.value) + " to " + quoted(e.to.value);
          },
          [&](const model::NetworkConnectAttempt& e) {
            const std::string to =
                std::visit(support::Overloaded{
                               [](const model::Inet& a) {
                                 return quoted(a.ip) + " port " + std::to_string(a.port);
                               },
                               [](const model::Inet6& a) {
                                 return quoted(a.ip) + " port " + std::to_string(a.port);
                               },
                               [](const model::Unix& a) {
                                 return a.path ? "unix socket " + quoted(a.path->value)
                                               : std::string("an unnamed unix socket");
                               },
                               [](const model::Other& a) {
                                 return "address family " + std::to_string(a.family);
                               },
                           },
                           e.endpoint);
            // A known name is put before the address and does not replace it, so the line still
            // shows where the connection went.
            return by(e.actor) + ": " + (e.name ? quoted(*e.name) + " at " : "") + to;
          },
          [&](const model::DnsQuery& e) {
            return by(e.actor) + ": " + e.query_type + " " + quoted(e.name);
          },
      },
      effect);
}

/// The rule lines under one heading per acting program, programs in the order of their first
/// rule: what a person reads on a terminal.
std::string rules_by_program(const std::vector<policy::SuggestedRule>& rules) {
  // Holds pointers into `rules`, which is not changed while they are in use; this avoids copying
  // the names. A null family inside the optional is a group of its own, the rules for any program.
  std::vector<const std::optional<std::string>*> families;
  for (const policy::SuggestedRule& rule : rules)
    if (std::ranges::find_if(families, [&](const auto* f) {
          // Compares the values behind the pointers. Comparing the pointers would give each rule
          // its own heading.
          return *f == rule.rule.match.executable_family;
        }) == families.end())
      families.push_back(&rule.rule.match.executable_family);
  std::string text;
  // Goes through all rules once per program. Rules for a, b, a with 1, 2 and 3 findings give a
  // heading for a with 2 rules and 4 findings, followed by its two lines, and then b with 1 rule
  // and 2 findings.
  for (const std::optional<std::string>* family : families) {
    std::size_t count = 0, findings = 0;
    // Collected apart from `text`, because the heading that precedes these lines needs totals
    // known only after the inner loop.
    std::string lines;
    for (const policy::SuggestedRule& rule : rules) {
      if (rule.rule.match.executable_family != *family) continue;
      ++count;
      findings += rule.findings;
      lines += "  " + rule_line(rule);
    }
    text += (*family ? "program " + quoted(**family) : std::string("any program")) + ": " +
            plural(count, "rule") + ", " + plural(findings, "finding") + "\n" + lines;
  }
  return text;
}

// Assembles the summary in a fixed order: the counts, the new rules, the findings left to the
// given policy, the unstable ones and the output path. It only builds text; `run_suggest` writes
// it.
std::string summary_text(const policy::Suggestion& s, std::size_t drifts, bool from_runs,
                         const std::optional<OsString>& output, bool by_program) {
  // Runs are compared with one of their own number, so there is one drift fewer than runs: 2
  // drifts are shown as "3 runs". Each report supplies a drift itself, so 2 drifts are shown as "2
  // reports".
  std::string text =
      "VantorQuill suggest: " + (from_runs ? plural(drifts + 1, "run") : plural(drifts, "report")) +
      ", " + plural(s.findings, "finding") + ", " + plural(s.suggested.size(), "new rule") + ", " +
      std::to_string(s.unstable.size()) + " unstable\n";
  if (by_program)
    text += rules_by_program(s.suggested);
  else
    for (const policy::SuggestedRule& rule : s.suggested) text += rule_line(rule);
  // Left out when the count is zero, so that a reader is not pointed to a policy that decided
  // nothing.
  if (s.decided_by_given != 0)
    text += "left to the given policy: " + plural(s.decided_by_given, "finding") + "\n";
  // Findings that vary but get no rule are listed one by one with the reason, since a person has
  // to decide about them.
  for (const policy::UnstableFinding& f : s.unstable)
    text += "unstable, left for review (" + std::string(policy::describe(f.reason)) +
            "): " + std::string(policy::to_json_name(f.change)) + " " +
            std::string(policy::to_json_name(f.effect_kind)) + effect_text(f.effect) + "\n";
  // Without --output the policy itself went to standard output, and there is no path to show.
  if (output) text += "policy: " + path_string(*output) + "\n";
  return text;
}

}  // namespace

// Documents the full list, including the options that the command's own help leaves out.
std::vector<OptionDoc> suggest_option_docs() { return docs_of<Fields>(SUGGEST_OPTIONS); }

CommandResult run_suggest(Args args) {
  if (asks_for_help(args))
    return write_stdout(
        command_help<Fields>("suggest",
                             {"suggest [OPTIONS] -- COMMAND [ARGS...]",
                              "suggest [--policy PATH] [--output PATH] [--force] REPORT..."},
                             SUGGEST_HELP_OPTIONS));
  auto parsed = parse_suggest(args);
  if (!parsed) return unexpected(std::move(parsed.error()));
  Fields& options = *parsed;

  // Cheap inputs first: a policy that cannot be used or an output in the way costs no run.
  if (options.output && !options.force && entry_exists(*options.output))
    return unexpected("policy file already exists: " + path_string(*options.output) +
                      "; --force replaces it");
  // Called whether or not --policy was given; an absent path selects the built-in policy, as the
  // option's help says.
  auto loaded = pipeline::load_policy(options.policy);
  if (!loaded) return unexpected(failure_text(loaded.error()));
  // Loading alone is not enough: the rules are validated too, before a target is run or a report
  // is opened.
  if (auto valid = policy::validate_policy(loaded->policy); !valid)
    return unexpected(valid.error().display());

  // Created for both sources of drift, but only the branch that runs the command is given its
  // observer.
  ObservationKeeper keeper(options.observation_output);
  if (auto ready = keeper.ready(); !ready) return unexpected(std::move(ready.error()));

  // Decides by the reports alone, which is sound because `parse_suggest` refuses a command line
  // that has neither source or both.
  const bool from_runs = options.reports.empty();
  // Both branches must have the same result type, so the pipeline's failure is turned into text
  // here; `drifts_of_reports` returns text already.
  auto drifts = from_runs ? pipeline::drifts_of_runs(
                                options.run, options.runs.value_or(DEFAULT_RUNS), keeper.observer())
                                .map_error(failure_text)
                          : drifts_of_reports(options.reports);
  // Read before the drifts: an observation that could not be kept is the error shown, whatever
  // became of the runs.
  if (keeper.error()) return unexpected(*keeper.error());
  if (!drifts) return unexpected(std::move(drifts.error()));

  // Starts from the loaded policy, so the document written below is that policy extended and not a
  // list of new rules alone.
  auto suggestion = policy::suggest_policy(*drifts, loaded->policy, {.patterns = options.patterns});
  if (!suggestion) return unexpected(suggestion.error().display());
  const std::string document = policy::to_pretty_json(suggestion->policy) + "\n";
  if (options.output) {
    // Without --force the new-file writer is used even though the path was tested at the start,
    // because an entry may have appeared there during the runs.
    auto written = options.force ? write_file_truncating(*options.output, document)
                                 : write_new_file(*options.output, document);
    // The command ends here without a summary, so a summary is printed only after the policy has
    // been written.
    if (!written)
      return unexpected("cannot write policy " + path_string(*options.output) + ": " +
                        written.error());
  } else if (auto written = write_all(STDOUT_FILENO, document); !written) {
    return unexpected("cannot write policy to standard output: " + written.error());
  }
  // Nothing is left to report a failure to. A person at a terminal reads the rules by program;
  // the bytes of a log stay one rule a line.
  (void)support::write_all(STDERR_FILENO, summary_text(*suggestion, drifts->size(), from_runs,
                                                       options.output, isatty(STDERR_FILENO) == 1));
  // The summary goes to standard error, so standard output holds nothing but the policy and can be
  // redirected to a file. Whether the summary arrived has no effect on the result.
  return {};
}

}  // namespace vantorquill::cli
