// suggest: finds the effects that change between runs of an unchanged command (run here
// several times, or read from reports of earlier checks) and writes a policy that allows the
// churn and nothing else; what must be reviewed whatever varies is listed, not allowed.
#include <unistd.h>

#include <limits>
#include <optional>
#include <vector>

#include "baseline/baseline.h"
#include "cli/cli.h"
#include "cli/files.h"
#include "cli/reports.h"
#include "cli/target_run.h"
#include "diff/diff.h"
#include "model/json_writer.h"
#include "policy/policy.h"
#include "policy/suggest.h"
#include "support/fd_io.h"
#include "support/overloaded.h"
#include "support/text.h"

namespace vantorquill::cli {
namespace {

constexpr std::uint32_t DEFAULT_RUNS = 2;
// Bounds the value of --runs, since each run executes the whole target command once more.
constexpr std::uint32_t MAX_RUNS = 100;

// parse_suggest lets two forms through: a target command without reports, or reports without a
// target. runs stays empty unless --runs was given, so that the option can be refused next to
// reports; run_suggest fills in the default.
struct SuggestArgs {
  std::optional<OsString> policy;
  std::optional<std::uint32_t> runs;
  std::optional<OsString> output;
  bool force = false;
  RootOptions roots;
  // Remembers that a root option was accepted, so that it can be refused when report files are
  // read.
  bool roots_given = false;
  std::vector<OsString> reports;
  OptionsAndTarget command;
};

// A single run has nothing to be compared with, so 2 is the least. "2" and "100" pass; "1", "101"
// and "+2" fail, the last because whole_number takes digits only.
Result<std::uint32_t, std::string> parse_runs(std::string_view text) {
  const auto runs = whole_number<std::uint32_t>(text);
  if (!runs || *runs < 2 || *runs > MAX_RUNS)
    return unexpected("--runs expects a whole number from 2 to " + std::to_string(MAX_RUNS) +
                      ", not " + path_string(text));
  return *runs;
}

Result<SuggestArgs, std::string> parse_suggest(Args args) {
  SuggestArgs parsed;
  const auto own_option = [&](std::size_t& i) -> Result<bool, std::string> {
    if (auto root = parse_root_option(args, i, parsed.roots); !root || *root) {
      // Set only when the option was accepted; an error is passed on as it is and ends the
      // parsing.
      if (root) parsed.roots_given = true;
      return root;
    }
    const std::string arg = path_string(args[i]);
    if (arg == "--force") {
      parsed.force = true;
      i += 1;
      return true;
    }
    // Any word that is no option names a report; "./-x" names one that starts with "-".
    if (!arg.starts_with('-')) {
      // The raw argument is stored rather than arg, whose invalid bytes were replaced and which
      // might no longer name the file.
      parsed.reports.push_back(args[i]);
      i += 1;
      return true;
    }
    if (arg != "--policy" && arg != "--runs" && arg != "--output") return false;
    auto value = option_value(args, i, arg);
    if (!value) return unexpected(std::move(value.error()));
    if (arg == "--policy") {
      parsed.policy = OsString(*value);
    } else if (arg == "--output") {
      parsed.output = OsString(*value);
    } else {
      auto runs = parse_runs(*value);
      if (!runs) return unexpected(std::move(runs.error()));
      parsed.runs = *runs;
    }
    i += 2;
    return true;
  };
  // Unlike the parser that learn and check use, this one may return without a target, so the
  // checks after it decide which of the two forms was meant.
  auto command = parse_options_and_target(args, "suggest", own_option);
  if (!command) return unexpected(std::move(command.error()));
  parsed.command = std::move(*command);

  if (parsed.command.target && !parsed.reports.empty())
    return unexpected(usage("suggest reads report files or runs a command after `--`, not both"));
  if (!parsed.command.target) {
    if (parsed.reports.empty())
      return unexpected(usage("expected report files, or `--` before the target command"));
    // These options shape a run of the target. With reports they would have no effect, so they are
    // refused instead of being ignored.
    if (parsed.runs || parsed.roots_given || parsed.command.observe_options_given)
      return unexpected(usage(
          "--runs, the root options, --certify-threads and --linger need a command after `--`; "
          "reports were normalized when they were made"));
  }
  return parsed;
}

/// The target's runs, each against the one before it. Each run must end cleanly, as for
/// learn: a failed run says nothing about an unchanged command.
Result<std::vector<diff::DiffReport>, std::string> drifts_of_runs(const TargetCommand& target,
                                                                  const RootOptions& roots,
                                                                  std::uint32_t runs) {
  // Checked before the first run, so that no run is spent on a count that the 32-bit field cannot
  // hold.
  const std::size_t argument_count = target.args.size();
  if (argument_count > std::numeric_limits<std::uint32_t>::max())
    return unexpected(std::string("target argument count exceeds lockfile format"));
  std::vector<diff::DiffReport> drifts;
  std::optional<baseline::BaselineLock> previous;
  // A number of runs gives one report fewer: with 3 runs, run 2 is compared with run 1 and run 3
  // with run 2. An effect seen only in run 2 thus shows up twice, first as added and then as
  // removed.
  for (std::uint32_t run = 1; run <= runs; ++run) {
    // The target and the roots are passed without a move, because the next run needs them
    // unchanged.
    auto observation = observe_target(target);
    if (!observation) return unexpected(std::move(observation.error()));
    const model::CommandOutcome& outcome = observation->outcome;
    if (outcome.exit_code != 0 || outcome.signal)
      return unexpected(
          "target command did not complete successfully in run " + std::to_string(run) +
          " (exit_code=" + optional_number_text(outcome.exit_code) +
          ", signal=" + optional_number_text(outcome.signal) + "); no policy written");
    auto normalized = normalize_run(*observation, roots);
    if (!normalized) return unexpected(std::move(normalized.error()));
    // Each run becomes a lock as in learn, but with no label and without being written to disk,
    // because the next run needs it as its baseline.
    auto lock = baseline::build_lock(baseline_payload(
        std::move(*normalized), *observation, static_cast<std::uint32_t>(argument_count), {}));
    if (!lock) return unexpected(lock.error().display());
    if (previous) {
      const baseline::BaselinePayload& payload = lock->payload;
      // The payload is a const reference, so nothing is moved out of it: the lock must still be
      // whole when it becomes the next baseline below.
      const diff::CandidateSnapshot candidate{payload.command,
                                              payload.platform,
                                              payload.observer,
                                              payload.canonical_surface,
                                              {outcome.exit_code, outcome.signal}};
      // The previous lock was built in this loop and not read from a file, so it goes to the diff
      // without a parse_and_verify step.
      auto drift = diff::diff_verified(*previous, candidate);
      if (!drift)
        return unexpected("run " + std::to_string(run) + " against run " + std::to_string(run - 1) +
                          ": " + drift.error().display());
      drifts.push_back(std::move(*drift));
    }
    previous = std::move(*lock);
  }
  return drifts;
}

// Each file gives one drift, in the order of the command line, and the first one that cannot be
// used ends the command. A diff report is taken as it is and a verdict report is turned back into
// its drift, so both kinds may be mixed.
Result<std::vector<diff::DiffReport>, std::string> drifts_of_reports(
    const std::vector<OsString>& reports) {
  std::vector<diff::DiffReport> drifts;
  for (const OsString& path : reports) {
    const std::string shown = path_string(path);
    auto bytes = read_file(path);
    if (!bytes) return unexpected("cannot read report " + shown + ": " + bytes.error());
    auto document = policy::parse_report_document(*bytes);
    if (!document)
      return unexpected("cannot parse report " + shown + ": " + document.error().message);
    if (auto* drift = std::get_if<diff::DiffReport>(&*document)) {
      drifts.push_back(std::move(*drift));
      continue;
    }
    const auto& verdict = std::get<policy::VerdictReport>(*document);
    // An error verdict such as render-error publishes has a message but no comparison behind it.
    // Taking it as an empty drift would make it look like a check that found no change.
    if (verdict.verdict == policy::Verdict::Error)
      return unexpected("report " + shown + " holds no drift: its verdict is error");
    drifts.push_back(policy::drift_of(verdict));
  }
  return drifts;
}

/// A value of the observed world, JSON-quoted and safe for a terminal, so that no path can
/// break a line of the summary or read differently than it is.
std::string quoted(std::string_view text) {
  // Quoting comes first and terminal_safe then works on the quoted text, so the marks that show
  // where the value begins and ends are part of the result.
  std::string out;
  model::append_json_string(out, text);
  return support::terminal_safe(out);
}

// Adds a plain "s" for every count but 1: "1 run", "2 runs" and also "0 runs". A noun with another
// plural does not fit.
std::string plural(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// Conditions the rule does not set are left out, except the program, whose absence is spelled out
// because the rule then holds for any program. A rule r1 with only the prefix $WORKSPACE/out and 3
// findings reads: rule r1: allows by any program under "$WORKSPACE/out"; covers 3 findings.
std::string rule_line(const policy::SuggestedRule& suggested) {
  const policy::RuleMatcher& m = suggested.rule.match;
  std::string line = "rule " + suggested.rule.id + ": allows";
  if (m.change) line += " " + std::string(policy::to_json_name(*m.change));
  if (m.effect) line += " " + std::string(policy::to_json_name(*m.effect));
  line += m.executable_family ? " by " + quoted(*m.executable_family) : " by any program";
  if (m.path_class) line += " on " + std::string(model::to_json_name(*m.path_class)) + " paths";
  if (m.path_prefix) line += " under " + quoted(*m.path_prefix);
  return line + "; covers " + plural(suggested.findings, "finding") + "\n";
}

// summary_text puts the result straight after the effect's kind, so the text of each branch begins
// with a space. An effect type added to the variant needs a branch here, or the visit does not
// compile.
std::string effect_text(const model::CanonicalEffect& effect) {
  const auto by = [](const std::optional<model::CanonicalExecutable>& actor) {
    return actor ? " by " + quoted(actor->family) : std::string(" by an unknown program");
  };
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
            // Addresses and socket paths come from the observed target and are quoted; ports and
            // family numbers are plain decimals and need no quoting.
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
            return by(e.actor) + ": " + to;
          },
      },
      effect);
}

// drifts counts comparisons, so one is added to get the number of runs: the single drift of two
// runs is shown as "2 runs", while one report file is shown as "1 report".
std::string summary_text(const policy::Suggestion& s, std::size_t drifts, bool from_runs,
                         const std::optional<OsString>& output) {
  std::string text =
      "VantorQuill suggest: " + (from_runs ? plural(drifts + 1, "run") : plural(drifts, "report")) +
      ", " + plural(s.findings, "finding") + ", " + plural(s.suggested.size(), "new rule") + ", " +
      std::to_string(s.unstable.size()) + " unstable\n";
  for (const policy::SuggestedRule& rule : s.suggested) text += rule_line(rule);
  // Findings that the given policy already settles are counted apart from the new rules; the line
  // is left out when there are none.
  if (s.decided_by_given != 0)
    text += "left to the given policy: " + plural(s.decided_by_given, "finding") + "\n";
  for (const policy::UnstableFinding& f : s.unstable)
    text += "unstable, left for review (" + std::string(policy::describe(f.reason)) +
            "): " + std::string(policy::to_json_name(f.change)) + " " +
            std::string(policy::to_json_name(f.effect_kind)) + effect_text(f.effect) + "\n";
  if (output) text += "policy: " + path_string(*output) + "\n";
  return text;
}

}  // namespace

// Runs and report files both end up as a list of drifts, so everything after that step is the same
// for the two. The policy goes to the output file or standard output, and the summary to standard
// error, apart from it.
CommandResult run_suggest(Args args) {
  auto parsed = parse_suggest(args);
  if (!parsed) return unexpected(std::move(parsed.error()));
  SuggestArgs& options = *parsed;

  // Cheap inputs first: a policy that cannot be used or an output in the way costs no run.
  if (options.output && !options.force && entry_exists(*options.output))
    return unexpected("policy file already exists: " + path_string(*options.output) +
                      "; --force replaces it");
  auto loaded = load_policy(options.policy);
  if (!loaded) return unexpected(std::move(loaded.error()));
  if (auto valid = policy::validate_policy(loaded->policy); !valid)
    return unexpected(valid.error().display());

  const bool from_runs = options.command.target.has_value();
  auto drifts = from_runs ? drifts_of_runs(*options.command.target, options.roots,
                                           options.runs.value_or(DEFAULT_RUNS))
                          : drifts_of_reports(options.reports);
  if (!drifts) return unexpected(std::move(drifts.error()));

  auto suggestion = policy::suggest_policy(*drifts, loaded->policy);
  if (!suggestion) return unexpected(suggestion.error().display());
  const std::string document = policy::to_pretty_json(suggestion->policy) + "\n";
  if (options.output) {
    // The earlier look at the output path may be out of date by now, as the target can have run
    // many times since. Without --force the policy is therefore still written as a new file, and
    // only --force selects the truncating write.
    auto written = options.force ? write_file_truncating(*options.output, document)
                                 : write_new_file(*options.output, document);
    if (!written)
      return unexpected("cannot write policy " + path_string(*options.output) + ": " +
                        written.error());
  } else if (auto written = write_all(STDOUT_FILENO, document); !written) {
    return unexpected("cannot write policy to standard output: " + written.error());
  }
  // Nothing is left to report a failure to.
  (void)support::write_all(STDERR_FILENO,
                           summary_text(*suggestion, drifts->size(), from_runs, options.output));
  // Success does not depend on the summary, because the policy has been written by this point.
  return {};
}

}  // namespace vantorquill::cli
