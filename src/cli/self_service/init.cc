/*
 * Turns the arguments of `init` into a policy file, an optional GitHub Actions workflow and a
 * printed list of next steps; the given command itself is not run. `run_init` drives it in a fixed
 * order: parse every argument, find the current directory, check the targets for existing files,
 * write the policy, write the workflow, print. The render functions only build strings, and
 * `write_file` does the creating of directories and files. The command accepted by the parser goes
 * verbatim into the workflow and through `shell_quote` into the printed lines, so both describe
 * the same run.
 */
#include "cli/self_service/init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "cli/cli.h"
#include "cli/files.h"
#include "cli/options.h"
#include "support/files.h"
#include "support/text.h"

namespace vantorquill::cli::self_service {
namespace {

// `workflow_head` writes this after "actions/checkout@" and adds the version as a YAML comment
// from a separate literal, so the two have to be changed together. The expected workflow in
// init_test.cc spells out both as well.
constexpr std::string_view CHECKOUT_COMMIT = "3d3c42e5aac5ba805825da76410c181273ba90b1";

struct InitArgs {
  // Unset until --command is read. After a successful parse it holds a non-blank single line,
  // which is why `run_init` dereferences it without a check.
  std::optional<std::string> command;
  bool github_actions = false;
  bool force = false;
  bool strict = false;           // an extension: the strict policy and workflow
  bool certify_threads = false;  // with --strict: asked for, or the command starts threads
};

/// The options of init, for the tests that hold its man page and completion to them; the loop
/// below reads them with init's own messages.
struct HelpOnly {};
// The parser does not read this table, so a new option has to be added both here and in the loop
// of `parse_init_args`.
constexpr Option<HelpOnly> INIT_OPTIONS[] = {
    {"--command", "TEXT", "the single-line shell command the workflow runs (required)"},
    {"--github-actions", "", "also write a GitHub Actions workflow"},
    {"--force", "", "replace files that already exist"},
    {"--strict", "",
     "a policy that blocks the riskiest drift, and a workflow that learns on demand"},
    {"--certify-threads", "", "with --strict: certify threads whatever the command names"},
};

// Reads the words from left to right and stops at the first bad one. Rules that need the whole
// line, a missing --command or --certify-threads without --strict, are checked after the loop, so
// the order of the options does not matter.
Result<InitArgs, std::string> parse_init_args(Args args) {
  InitArgs parsed;
  // The header has no increment because each branch advances by what it used: 1 for a flag, 2 for
  // --command and its value.
  for (std::size_t i = 0; i < args.size();) {
    const std::string word = path_string(args[i]);
    if (word == "--force") {
      parsed.force = true;
      i += 1;
    } else if (word == "--strict" || word == "--certify-threads") {
      (word == "--strict" ? parsed.strict : parsed.certify_threads) = true;
      i += 1;
    } else if (word == "--github-actions") {
      parsed.github_actions = true;
      i += 1;
    } else if (word == "--command") {
      // The next word is taken as the value whatever it looks like: in "--command --force" the
      // command is "--force" and `force` stays false.
      if (i + 1 >= args.size()) return unexpected(std::string("init: --command requires a value"));
      std::string command = path_string(args[i + 1]);
      // Blankness is tested before line breaks, so " \n " is reported as empty and not as a
      // multi-line command.
      if (support::is_blank(command))
        return unexpected(std::string("init: --command cannot be empty"));
      // The workflow indents only the start of the command. Text after a line break would begin at
      // column 0 and fall out of the block scalar.
      if (command.find_first_of("\n\r") != std::string::npos)
        return unexpected(
            std::string("init: --command must be a single-line shell command in public alpha"));
      // A repeated --command replaces the earlier value, but each one has passed the checks above
      // by then.
      parsed.command = std::move(command);
      i += 2;
    } else {
      return unexpected("init: unknown option: " + word);
    }
  }
  if (!parsed.command)
    return unexpected(std::string(
        "init: missing --command. Example: vantorquill init --command \"cargo test --locked\" "
        "--github-actions"));
  if (parsed.certify_threads && !parsed.strict)
    return unexpected(std::string("init: --certify-threads is an option of --strict"));
  // This has to follow the check above, which must see only what the user typed. With --strict and
  // "cargo test" the flag becomes true here; without --strict the command is not examined and the
  // flag stays false.
  parsed.certify_threads =
      parsed.certify_threads || (parsed.strict && starts_threads(*parsed.command));
  return parsed;
}

// An entry of any type exists; a dangling symbolic link does not (stat follows links).
bool exists(const std::string& path) {
  struct stat info;
  // Any failure of stat counts as absent, including a path component that is not a directory.
  // Without --force, the exclusive create in `write_file` still refuses an entry missed here.
  return ::stat(path.c_str(), &info) == 0;
}

bool is_directory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p: creates `path` and its missing ancestors; 0 or the errno of the failing mkdir.
int create_directories(const std::string& path) {
  if (path.empty() || is_directory(path)) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int error = errno;
  // ENOENT means that an ancestor is missing. For "a/b/c" with nothing there, the calls go down to
  // "a", create it, and then create "a/b" and "a/b/c" on the way back. Other errors go straight to
  // the final directory test.
  if (error == ENOENT) {
    const std::size_t slash = path.find_last_of('/');
    // A slash at index 0 means that the parent is the root, which needs no creating; the recursion
    // would otherwise get an empty path.
    if (slash != std::string::npos && slash > 0) {
      if (const int parent_error = create_directories(path.substr(0, slash)); parent_error != 0)
        return parent_error;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      error = errno;
    }
  }
  // Another process may have created it in between; only a directory is fine.
  return is_directory(path) ? 0 : error;
}

// Works on the text alone, without touching the file system. "plain.txt" has no parent and gives
// nullopt, "/x" gives "/". For an empty path `end - 1` wraps around, but the search in an empty
// string finds nothing and the result is again nullopt.
std::optional<std::string> parent_directory(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" has the parent "a"
  const std::size_t slash = path.find_last_of('/', end - 1);
  if (slash == std::string::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

/// A workflow up to its checkout step, with the manual trigger of the learn step when asked.
std::string workflow_head(bool run_by_hand) {
  // The text ends with a blank line inside the `steps` list, so a caller can go on with a "      -
  // name:" line. The manual trigger must be added before `permissions`, while the `on` mapping is
  // still open.
  std::string text =
      "name: VantorQuill\n"
      "\n"
      "on:\n"
      "  pull_request:\n"
      "  push:\n"
      "    branches: [main]\n";
  if (run_by_hand)
    text.append(
        "  # Run by hand (Actions, Run workflow) to learn the baseline on the runner.\n"
        "  workflow_dispatch:\n");
  text.append(
      "\n"
      "permissions:\n"
      "  contents: read\n"
      "\n"
      "jobs:\n"
      "  vantorquill:\n"
      "    runs-on: ubuntu-24.04\n"
      "    steps:\n"
      "      - uses: actions/checkout@");
  text.append(CHECKOUT_COMMIT);
  text.append(" # v7.0.1\n\n");
  return text;
}

/// The action's `uses` and the first inputs of a step: `mode` when given, the command, verbatim
/// in a folded block scalar, and the baseline.
void append_action(std::string& text, std::string_view command, std::string_view mode = {}) {
  // Starts in the middle of a step: the caller has already written its `name` line, and its `if`
  // line where there is one. It ends inside `with`, so further inputs can follow at ten spaces.
  text.append(
      "        uses: OSKENVARLDING/vantorquill@v0.1\n"
      "        with:\n");
  if (!mode.empty()) ((text += "          mode: ") += mode) += '\n';
  // The command sits at twelve spaces, two deeper than its key, which makes it the scalar's
  // content. Quotes, "#" and ": " in it therefore need no YAML escaping.
  text.append(
      "          command: >-\n"
      "            ");
  text.append(command);
  text.append("\n          baseline: vantorquill.lock.json\n");
}

/// The check step's policy and review gate.
void append_check_inputs(std::string& text, bool fail_on_review) {
  // The same constant names the file that `run_init` creates, so the workflow and the policy on
  // disk agree.
  text.append("          policy: ");
  text.append(POLICY_FILE_NAME);
  text.append(fail_on_review ? "\n          fail-on-review: \"true\"\n"
                             : "\n          fail-on-review: \"false\"\n");
}

}  // namespace

std::string render_workflow(std::string_view command) {
  std::string text = workflow_head(false);
  text.append("      - name: VantorQuill runtime drift\n");
  append_action(text, command);
  append_check_inputs(text, false);
  return text;
}

std::string strict_policy() {
  using policy::ChangeKind;
  using policy::EffectKind;
  using policy::FindingAction;
  using model::PathClass;
  // Twelve rules result: two for each of the two change kinds, one for DNS, three for program
  // locations and four for file effects outside the roots. A finding that matches none of them
  // gets the default, Review.
  std::vector<policy::PolicyRule> rules;
  // Each matcher sets only the fields it restricts. The credential rules, for example, name no
  // effect, and the outside-roots rules name no change.
  const auto block = [&](std::string id, policy::RuleMatcher match) {
    rules.push_back({std::move(id), FindingAction::Block, std::move(match)});
  };
  // What the run does anew; a change is judged by what it does now.
  for (const ChangeKind change : {ChangeKind::Added, ChangeKind::Changed}) {
    const std::string done(policy::to_json_name(change));
    block("block-" + done + "-credential-access",
          {.change = change, .path_class = PathClass::CredentialSensitive});
    block("block-" + done + "-network-connect",
          {.change = change, .effect = EffectKind::NetworkConnect});
  }
  // The strict set-up records DNS: a name the baseline never resolved may carry a secret out.
  block("block-added-dns-query", {.change = ChangeKind::Added, .effect = EffectKind::DnsQuery});
  for (const PathClass where : {PathClass::Workspace, PathClass::Temp, PathClass::RunTemp})
    block("block-new-program-from-" + std::string(model::to_json_name(where)),
          {.change = ChangeKind::Added, .effect = EffectKind::ProcessExec, .path_class = where});
  for (const EffectKind effect : {EffectKind::FileCreate, EffectKind::FileWrite,
                                  EffectKind::FileDelete, EffectKind::FileRename}) {
    // Rule ids are written with hyphens, so underscores in the JSON name are replaced:
    // "file_create" would become "file-create".
    std::string name(policy::to_json_name(effect));
    std::ranges::replace(name, '_', '-');
    block("block-" + name + "-outside-roots",
          {.effect = effect, .path_class = PathClass::OutsideDeclaredRoots});
  }
  return policy::to_pretty_json({3, FindingAction::Review, std::move(rules)}) + "\n";
}

// Compares whole words only, so "cargo-deny" does not count as "cargo". The position of a word
// plays no part: "echo go" gives true.
bool starts_threads(std::string_view command) {
  constexpr std::string_view THREADED[] = {"cargo", "go",   "java",   "gradle", "gradlew",
                                           "mvn",   "mvnw", "node",   "npm",    "npx",
                                           "yarn",  "pnpm", "dotnet", "bazel",  "bazelisk"};
  // Any word of the command, by its last path component: "./gradlew test" counts.
  for (std::size_t begin = 0; begin < command.size();) {
    // At the last word the search returns npos, and the clamp to the size makes `begin` size + 1,
    // which ends the loop. Neighbouring separators, as in "a && b", give empty words that match
    // nothing.
    const std::size_t end = std::min(command.find_first_of(" \t;&|()", begin), command.size());
    std::string_view word = command.substr(begin, end - begin);
    if (const std::size_t slash = word.rfind('/'); slash != std::string_view::npos)
      word.remove_prefix(slash + 1);
    if (std::ranges::find(THREADED, word) != std::end(THREADED)) return true;
    begin = end + 1;
  }
  return false;
}

std::string render_strict_workflow(std::string_view command, bool certify_threads) {
  // Built once and appended to both steps, so that learn and check run with the same recording
  // options.
  const std::string threads =
      std::string(certify_threads ? "          certify-threads: \"true\"\n" : "") +
      "          record-dns: \"true\"\n";
  std::string text = workflow_head(true);
  text.append(
      "      # Its lockfile is the run's artifact: review it and commit it as "
      "vantorquill.lock.json.\n"
      "      - name: VantorQuill learn\n"
      "        if: github.event_name == 'workflow_dispatch'\n");
  // The two `if` conditions exclude each other: a manual run only learns, a push or pull request
  // only checks. The learn step gets no policy inputs.
  append_action(text, command, "learn");
  text.append(threads);
  text.append(
      "\n"
      "      - name: VantorQuill runtime drift\n"
      "        if: github.event_name != 'workflow_dispatch'\n");
  append_action(text, command);
  append_check_inputs(text, true);
  text.append(threads);
  return text;
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    // A single quote cannot be escaped inside single quotes. The replacement closes the word, adds
    // the quote in double quotes and reopens it: a'b becomes 'a'"'"'b'.
    if (c == '\'')
      quoted.append("'\"'\"'");
    else
      quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

Result<void, std::string> write_file(const std::string& path, std::string_view bytes, bool force) {
  if (const auto parent = parent_directory(path)) {
    if (const int error = create_directories(*parent); error != 0)
      return unexpected("init: cannot create " + path_string(*parent) + ": " +
                        support::os_error_text(error));
  }
  const auto cannot_write = [&](const std::string& error) {
    return unexpected("init: cannot write " + path_string(path) + ": " + error);
  };
  // O_EXCL makes the existence test and the creation one step, so a file that appears after the
  // check in `run_init` is not overwritten. It also refuses a symbolic link, even a dangling one.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (force ? O_TRUNC : O_EXCL);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return cannot_write(support::os_error_text(errno));
  if (auto written = write_and_close(fd, bytes); !written) return cannot_write(written.error());
  return {};
}

}  // namespace vantorquill::cli::self_service

namespace vantorquill::cli {

std::vector<OptionDoc> init_option_docs() {
  return docs_of<self_service::HelpOnly>(self_service::INIT_OPTIONS);
}

CommandResult run_init(Args args) {
  using namespace self_service;
  auto parsed = parse_init_args(args);
  if (!parsed) return unexpected(parsed.error());
  const InitArgs& init = *parsed;

  auto directory = support::current_directory();
  if (!directory) return unexpected("init: cannot read current directory: " + directory.error());

  const std::string policy_path = join_path(*directory, POLICY_FILE_NAME);
  const std::string workflow_path = join_path(*directory, WORKFLOW_FILE_NAME);
  // The order here is also the order of the paths in the refusal message.
  std::vector<std::string> targets{policy_path};
  if (init.github_actions) targets.push_back(workflow_path);

  // Both targets are checked before the first write, so a refusal leaves the directory as it was.
  if (!init.force) {
    std::string existing;
    for (const std::string& target : targets) {
      if (!exists(target)) continue;
      if (!existing.empty()) existing.append(", ");
      existing.append(path_string(target));
    }
    if (!existing.empty())
      return unexpected("init: refusing to overwrite existing file(s): " + existing +
                        ". Re-run with --force only after review.");
  }

  const std::string policy = init.strict ? strict_policy() : std::string(STARTER_POLICY);
  // The policy is written first and is not removed if the workflow then fails. A second run
  // without --force will refuse because of it.
  if (auto written = write_file(policy_path, policy, init.force); !written)
    return unexpected(written.error());
  if (init.github_actions) {
    const std::string workflow = init.strict
                                     ? render_strict_workflow(*init.command, init.certify_threads)
                                     : render_workflow(*init.command);
    if (auto written = write_file(workflow_path, workflow, init.force); !written)
      return unexpected(written.error());
  }

  // --certify-threads (when the strict set-up needs it) and --record-dns (strict) go before "--"
  // in both printed lines.
  const std::string quoted = std::string(init.certify_threads ? "--certify-threads " : "") +
                             (init.strict ? "--record-dns " : "") + "-- /bin/bash -lc " +
                             shell_quote(*init.command);
  // The report is collected and printed at the very end, so a run that fails earlier prints
  // nothing on standard output. [CREATED] also stands for files that --force replaced.
  std::string out = "VantorQuill init\n";
  out.append("[CREATED] " + path_string(policy_path) + "\n");
  if (init.github_actions) out.append("[CREATED] " + path_string(workflow_path) + "\n");
  out.append("[NOT RUN] target command\n");
  if (init.strict)
    out.append(
        "[STRICT] the policy blocks credential-sensitive access, new network connects, new "
        "programs from the workspace or temp, writes outside the roots and new DNS names" +
        std::string(init.github_actions ? "; the workflow fails on REVIEW\n" : "\n"));
  out.append(
      "\n"
      "Next: learn the baseline explicitly using the same Bash wrapper as the GitHub Action:\n");
  out.append("  vantorquill learn " + quoted + "\n");
  out.append("\nThen check the same command:\n");
  out.append("  vantorquill check --policy " + std::string(POLICY_FILE_NAME) + " " + quoted + "\n");
  out.append("\nReview generated files and the baseline before committing them.\n");
  return write_stdout(out);
}

}  // namespace vantorquill::cli
