#pragma once
// The pieces of `init`: the starter policy, the CI workflow template, the shell quoting of the
// printed next steps, and the file writer. `run_init` (cli.h) puts them together.
#include <string>
#include <string_view>

#include "policy/policy.h"

#include "support/result.h"

namespace vantorquill::cli::self_service {

/// File names written by `init`, relative to the current directory.
inline constexpr std::string_view POLICY_FILE_NAME = "vantorquill-policy.json";
inline constexpr std::string_view WORKFLOW_FILE_NAME = ".github/workflows/vantorquill.yml";

/// The starter policy, 71 bytes: schema 2, default action review, no rules. It behaves like
/// the built-in policy of `check`.
inline constexpr std::string_view STARTER_POLICY =
    "{\n"
    "  \"schema_version\": 2,\n"
    "  \"default_action\": \"review\",\n"
    "  \"rules\": []\n"
    "}\n";
static_assert(STARTER_POLICY.size() == 71);

/// The GitHub Actions workflow (24 lines) that runs the repository's action around `command`.
/// The command is inserted verbatim as the content of a folded block scalar, so it must be a
/// single line; `run_init` refuses anything else.
[[nodiscard]] std::string render_workflow(std::string_view command);

/// The policy of `init --strict`, pretty-printed with a final line feed: schema 3, default
/// review, and block rules for credential-sensitive paths, new and changed network connects,
/// programs the baseline lacks executed from the workspace or temp, and writes, creates,
/// deletes and renames outside the declared roots, and new DNS query names.
[[nodiscard]] std::string strict_policy();

/// True when `command` names a tool whose runs start threads that share descriptors (cargo,
/// go, java and its build tools, node and its package managers, dotnet, bazel), so that learn
/// and check need --certify-threads to vouch for them.
[[nodiscard]] bool starts_threads(std::string_view command);

/// The workflow of `init --strict --github-actions`: a learn step that runs when the workflow
/// is started by hand (its lockfile is the artifact to commit) and the check step for pull
/// requests and pushes with the strict policy and fail-on-review "true"; both with record-dns
/// "true", and certify-threads "true" when `certify_threads`.
[[nodiscard]] std::string render_strict_workflow(std::string_view command, bool certify_threads);

/// `text` as one POSIX shell word: wrapped in single quotes, each single quote inside written
/// as '"'"'. An empty text gives ''.
[[nodiscard]] std::string shell_quote(std::string_view text);

/// Creates the missing parent directories of `path` (0777 before the umask), then writes
/// `bytes` to it (0666 before the umask): create-or-truncate with `force`, create-new without.
/// Errors: "init: cannot create {parent}: {error}" or "init: cannot write {path}: {error}",
/// paths in display form.
[[nodiscard]] Result<void, std::string> write_file(const std::string& path, std::string_view bytes,
                                                   bool force);

}  // namespace vantorquill::cli::self_service
