/*
 * Tests `init` from outside through `run_init`, and its parts (`write_file`, the workflow
 * renderer, the quoting, the strict policy, the thread detection) directly. The end-to-end tests
 * make a `ScratchDir`, call `run`, and compare the printed text, the error and the files left
 * behind. They count on the scratch directory being the current one, since `run_init` resolves its
 * targets there. Expected texts are mostly written out in full, so a change to a template or
 * message has to be repeated here. The quoting is also proved against a real bash process.
 */
#include "cli/self_service/init.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/self_service/test_support.h"
#include "model/effect_fixtures.h"
#include "policy/policy.h"

namespace vantorquill::cli::self_service {
namespace {

using test_support::capture_stdout;
using test_support::entry_exists;
using test_support::put_file;
using test_support::read_file;
using test_support::ScratchDir;

// Keeps the output next to the error, so that a test can also assert that a failing run printed
// nothing.
struct InitRun {
  std::string out;
  std::string error;  // empty on success
};

InitRun run(const std::vector<std::string>& args) {
  InitRun result;
  // The lambda stores the error by reference while the capture is active; the captured text
  // arrives as the return value.
  result.out = capture_stdout([&] {
    auto status = run_init(args);
    if (!status) result.error = status.error();
  });
  return result;
}

// The tail of the report without --strict. Strict runs put extra flags before "--", so this text
// does not fit them. `quoted` is the command already in shell-quoted form.
std::string next_steps(const std::string& quoted) {
  return "[NOT RUN] target command\n"
         "\n"
         "Next: learn the baseline explicitly using the same Bash wrapper as the GitHub Action:\n"
         "  vantorquill learn -- /bin/bash -lc " +
         quoted +
         "\n"
         "\n"
         "Then check the same command:\n"
         "  vantorquill check --policy vantorquill-policy.json -- /bin/bash -lc " +
         quoted +
         "\n"
         "\n"
         "Review generated files and the baseline before committing them.\n";
}

// The whole file for the command "make test", compared byte for byte. It repeats the checkout
// commit and version from init.cc, so updating them there makes these tests fail until this text
// follows.
const std::string MAKE_TEST_WORKFLOW =
    "name: VantorQuill\n"
    "\n"
    "on:\n"
    "  pull_request:\n"
    "  push:\n"
    "    branches: [main]\n"
    "\n"
    "permissions:\n"
    "  contents: read\n"
    "\n"
    "jobs:\n"
    "  vantorquill:\n"
    "    runs-on: ubuntu-24.04\n"
    "    steps:\n"
    "      - uses: actions/checkout@3d3c42e5aac5ba805825da76410c181273ba90b1 # v7.0.1\n"
    "\n"
    "      - name: VantorQuill runtime drift\n"
    "        uses: OSKENVARLDING/vantorquill@v0.1\n"
    "        with:\n"
    "          command: >-\n"
    "            make test\n"
    "          baseline: vantorquill.lock.json\n"
    "          policy: vantorquill-policy.json\n"
    "          fail-on-review: \"false\"\n";

TEST(InitArguments, ErrorsComeBeforeAnyFileIsTouched) {
  const std::string missing =
      "init: missing --command. Example: vantorquill init --command \"cargo test --locked\" "
      "--github-actions";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  // Besides single mistakes, the table fixes which error wins: a blank value before a line break,
  // an unknown option before a missing command, and a bad later --command even after a good one.
  const Case cases[] = {
      {"no arguments", {}, missing},
      {"flags only", {"--force", "--github-actions"}, missing},
      {"command without value", {"--command"}, "init: --command requires a value"},
      {"value missing after flags",
       {"--github-actions", "--command"},
       "init: --command requires a value"},
      {"spaces only", {"--command", "   "}, "init: --command cannot be empty"},
      {"empty", {"--command", ""}, "init: --command cannot be empty"},
      {"unicode white space only",
       {"--command", "\t\xC2\xA0\xE3\x80\x80 "},
       "init: --command cannot be empty"},
      {"blank wins over line break", {"--command", " \n "}, "init: --command cannot be empty"},
      {"line feed",
       {"--command", "make\ntest"},
       "init: --command must be a single-line shell command in public alpha"},
      {"carriage return",
       {"--command", "make test\r"},
       "init: --command must be a single-line shell command in public alpha"},
      {"unknown option", {"--command", "make", "--Force"}, "init: unknown option: --Force"},
      {"unknown before command", {"-f", "--command", "make"}, "init: unknown option: -f"},
      {"unknown option is decoded lossily", {"--\xFF"}, "init: unknown option: --\xEF\xBF\xBD"},
      {"bad later command still fails",
       {"--command", "make", "--command", "\n"},
       "init: --command cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that a file wrongly written by one case cannot hide or
    // cause a failure in the next.
    ScratchDir dir;
    const InitRun result = run(c.args);
    EXPECT_EQ(result.error, c.want);
    EXPECT_EQ(result.out, "");
    // The parser runs before anything is written, so a bad argument must leave neither the policy
    // nor the workflow's directory.
    EXPECT_FALSE(entry_exists(dir / "vantorquill-policy.json"));
    EXPECT_FALSE(entry_exists(dir / ".github"));
  }
}

TEST(Init, PolicyOnlyStillPrintsAllNextSteps) {
  ScratchDir dir;
  const InitRun result = run({"--command", "make test"});
  ASSERT_EQ(result.error, "");
  // The policy line is followed directly by the next steps: without --github-actions there is no
  // second [CREATED] line.
  EXPECT_EQ(result.out, "VantorQuill init\n[CREATED] " + (dir / "vantorquill-policy.json") + "\n" +
                            next_steps("'make test'"));
  // Spelled out here and not taken from `STARTER_POLICY`, so that an accidental edit of the
  // constant is noticed.
  EXPECT_EQ(read_file(dir / "vantorquill-policy.json"),
            "{\n  \"schema_version\": 2,\n  \"default_action\": \"review\",\n  \"rules\": []\n}\n");
  EXPECT_FALSE(entry_exists(dir / ".github"));
}

TEST(Init, WritesPolicyAndWorkflow) {
  ScratchDir dir;
  // The flag stands before --command here and after it in other tests, which shows that either
  // order works.
  const InitRun result = run({"--github-actions", "--command", "make test"});
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.out, "VantorQuill init\n[CREATED] " + (dir / "vantorquill-policy.json") +
                            "\n[CREATED] " + (dir / ".github/workflows/vantorquill.yml") + "\n" +
                            next_steps("'make test'"));
  EXPECT_EQ(read_file(dir / "vantorquill-policy.json"), STARTER_POLICY);
  EXPECT_EQ(read_file(dir / ".github/workflows/vantorquill.yml"), MAKE_TEST_WORKFLOW);
}

TEST(Init, SingleQuotesAreQuotedWhenPrintedAndVerbatimInTheWorkflow) {
  ScratchDir dir;
  const InitRun result = run({"--command", "echo 'hi'", "--github-actions"});
  ASSERT_EQ(result.error, "");
  // In the printed form each of the two quotes becomes '"'"'. The second one ends the command, so
  // the closing quote of the whole word follows it directly.
  EXPECT_NE(result.out.find("  vantorquill learn -- /bin/bash -lc 'echo '\"'\"'hi'\"'\"''\n"),
            std::string::npos);
  EXPECT_NE(result.out.find("  vantorquill check --policy vantorquill-policy.json -- /bin/bash "
                            "-lc 'echo '\"'\"'hi'\"'\"''\n"),
            std::string::npos);
  // The search text includes the line before and the line after, which pins the indentation and
  // shows that nothing was added to the command.
  EXPECT_NE(read_file(dir / ".github/workflows/vantorquill.yml")
                .find("\n          command: >-\n            echo 'hi'\n          baseline:"),
            std::string::npos);
}

TEST(Init, LastCommandWins) {
  ScratchDir dir;
  const InitRun result =
      run({"--command", "make one", "--command", "make two", "--github-actions"});
  ASSERT_EQ(result.error, "");
  EXPECT_NE(result.out.find("-lc 'make two'\n"), std::string::npos);
  // The replaced value must not appear anywhere in the report, neither in the learn line nor in
  // the check line.
  EXPECT_EQ(result.out.find("make one"), std::string::npos);
  EXPECT_NE(read_file(dir / ".github/workflows/vantorquill.yml").find("            make two\n"),
            std::string::npos);
}

TEST(Init, RefusesToOverwriteAndListsEveryExistingTarget) {
  ScratchDir dir;
  // mkdir creates one level at a time, so the parent has to come first.
  ASSERT_EQ(::mkdir((dir / ".github").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir / ".github/workflows").c_str(), 0777), 0);
  put_file(dir / "vantorquill-policy.json", "mine");
  put_file(dir / ".github/workflows/vantorquill.yml", "also mine");

  const InitRun result = run({"--command", "make test", "--github-actions"});
  EXPECT_EQ(result.error,
            "init: refusing to overwrite existing file(s): " + (dir / "vantorquill-policy.json") +
                ", " + (dir / ".github/workflows/vantorquill.yml") +
                ". Re-run with --force only after review.");
  EXPECT_EQ(result.out, "");
  // Contents are compared as well as the message, because the refusal must come before either file
  // is opened for writing.
  EXPECT_EQ(read_file(dir / "vantorquill-policy.json"), "mine");
  EXPECT_EQ(read_file(dir / ".github/workflows/vantorquill.yml"), "also mine");
}

TEST(Init, OverwriteCheckCoversOnlyTheFilesToWrite) {
  // Only the workflow exists: without --github-actions it is no target.
  {
    // Each block has its own scratch directory, and the first is gone before the second is made.
    ScratchDir dir;
    ASSERT_EQ(::mkdir((dir / ".github").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((dir / ".github/workflows").c_str(), 0777), 0);
    put_file(dir / ".github/workflows/vantorquill.yml", "kept");
    EXPECT_EQ(run({"--command", "make"}).error, "");
    EXPECT_EQ(read_file(dir / ".github/workflows/vantorquill.yml"), "kept");
    EXPECT_EQ(read_file(dir / "vantorquill-policy.json"), STARTER_POLICY);
  }
  // A directory in place of the policy counts as existing.
  {
    ScratchDir dir;
    // stat succeeds on a directory too, so the refusal comes from the overwrite check and not from
    // a failed open.
    ASSERT_EQ(::mkdir((dir / "vantorquill-policy.json").c_str(), 0777), 0);
    EXPECT_EQ(run({"--command", "make"}).error,
              "init: refusing to overwrite existing file(s): " + (dir / "vantorquill-policy.json") +
                  ". Re-run with --force only after review.");
  }
}

TEST(Init, ForceTruncatesAndCreatesMissingDirectories) {
  ScratchDir dir;
  // 500 bytes are more than the 71 of the starter policy. Without truncation the rest of the old
  // content would remain after the new text.
  put_file(dir / "vantorquill-policy.json", std::string(500, 'x'));
  const InitRun result = run({"--force", "--command", "make test", "--github-actions"});
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(read_file(dir / "vantorquill-policy.json"), STARTER_POLICY);
  EXPECT_EQ(read_file(dir / ".github/workflows/vantorquill.yml"), MAKE_TEST_WORKFLOW);

  // The first run had to create .github/workflows; this one replaces a longer workflow in a
  // directory that already exists.
  put_file(dir / ".github/workflows/vantorquill.yml", std::string(2000, 'y'));
  ASSERT_EQ(run({"--force", "--command", "make test", "--github-actions"}).error, "");
  EXPECT_EQ(read_file(dir / ".github/workflows/vantorquill.yml"), MAKE_TEST_WORKFLOW);
}

TEST(Init, DanglingSymlinkIsNotRefusedButNotFollowedWithoutForce) {
  ScratchDir dir;
  // The link's target is relative, so following it would create nowhere.json in the scratch
  // directory. The last check makes sure that this did not happen.
  ASSERT_EQ(::symlink("nowhere.json", (dir / "vantorquill-policy.json").c_str()), 0);
  // The overwrite check lets it through; create-new then refuses to write through the link.
  EXPECT_EQ(
      run({"--command", "make"}).error,
      "init: cannot write " + (dir / "vantorquill-policy.json") + ": File exists (os error 17)");
  EXPECT_FALSE(entry_exists(dir / "nowhere.json"));
}

TEST(Init, WriteFailuresNameThePathAndKeepEarlierFiles) {
  ScratchDir dir;
  // A regular file where .github should be a directory: mkdir below it fails with ENOTDIR.
  put_file(dir / ".github", "not a directory");
  // The overwrite check passes because stat below a regular file fails, which counts as absent.
  // The policy is then written, and only the directory for the workflow fails, so the message
  // names that directory and not the workflow file.
  EXPECT_EQ(
      run({"--command", "make", "--github-actions"}).error,
      "init: cannot create " + (dir / ".github/workflows") + ": Not a directory (os error 20)");
  EXPECT_EQ(read_file(dir / "vantorquill-policy.json"), STARTER_POLICY);
}

TEST(InitWriteFile, Errors) {
  ScratchDir dir;
  put_file(dir / "file", "x");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0777), 0);
  struct Case {
    const char* name;
    std::string path;
    bool force;
    std::string want;  // empty for success
  };
  // The cases share one directory and run in order. "file" is first refused, then replaced with
  // force, and must still be a regular file when "file/x/y.txt" tries to use it as a directory:
  // mkdir of the parent "file/x" then gives ENOTDIR.
  const Case cases[] = {
      {"deep missing parents", dir / "a/b/c/d.txt", false, ""},
      {"existing parent", dir / "sub/e.txt", false, ""},
      {"exists without force", dir / "file", false,
       "init: cannot write " + (dir / "file") + ": File exists (os error 17)"},
      {"exists with force", dir / "file", true, ""},
      {"parent is a file", dir / "file/x/y.txt", false,
       "init: cannot create " + (dir / "file/x") + ": Not a directory (os error 20)"},
      {"target is a directory", dir / "sub", true,
       "init: cannot write " + (dir / "sub") + ": Is a directory (os error 21)"},
      {"relative path without parent", "plain.txt", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = write_file(c.path, "bytes", c.force);
    EXPECT_EQ(written ? "" : written.error(), c.want);
    // Only successful cases are read back; an expected error ends with the comparison of the
    // message.
    if (c.want.empty()) {
      EXPECT_EQ(read_file(c.path), "bytes");
    }
  }
}

TEST(Init, MissingCurrentDirectory) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir((dir / "gone").c_str(), 0777), 0);
  // The process stays in the directory after it is removed, so asking for its path fails with
  // ENOENT. The arguments are valid, which lets the run get past the parser to that step.
  ASSERT_EQ(::chdir((dir / "gone").c_str()), 0);
  ASSERT_EQ(::rmdir((dir / "gone").c_str()), 0);
  EXPECT_EQ(run({"--command", "make"}).error,
            "init: cannot read current directory: No such file or directory (os error 2)");
}

TEST(RenderWorkflow, TwentyFourLinesWithTheCommandVerbatim) {
  EXPECT_EQ(render_workflow("make test"), MAKE_TEST_WORKFLOW);
  // Quotes, "#", ": ", an expression and a backslash would matter in other kinds of YAML scalar.
  // In the block scalar they have to come through unchanged.
  const std::string odd = "a \"b\" 'c' # d: ${{ e }} \\f";
  const std::string text = render_workflow(odd);
  // The same count as for "make test": the command fills one line whatever it contains.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24);
  EXPECT_NE(text.find("\n            " + odd + "\n"), std::string::npos);
}

TEST(ShellQuote, Examples) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("make check"), "'make check'");
  EXPECT_EQ(shell_quote("echo 'hi'"), "'echo '\"'\"'hi'\"'\"''");
  // Read from the left: the opening quote, then '"'"' for the one character, then the closing
  // quote. The shell joins an empty piece, the quoted quote and another empty piece into one word.
  EXPECT_EQ(shell_quote("'"), "''\"'\"''");
  EXPECT_EQ(shell_quote("$HOME \\ `x` \"y\""), "'$HOME \\ `x` \"y\"'");
}

// Runs `script` with bash -c and returns what it printed on standard output.
std::string bash_output(const std::string& script) {
  // fds[0] is the end that the parent reads, fds[1] the end that the child writes.
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  const pid_t child = ::fork();
  // The child's standard output becomes the pipe before bash starts. If exec fails, _exit ends the
  // child without running the exit handlers and buffers copied from the test process.
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // read returns 0 only when no write end is open any more, which is why the parent has closed its
  // own copy first. Otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The child is waited for after its output has been read. In the other order a script that fills
  // the pipe would block in its write while the parent waits. The exit status is not examined;
  // callers judge by the output.
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

TEST(ShellQuote, RoundTripsRandomBytesThroughBash) {
  // Bytes that mean something to a shell are drawn often; every other non-NUL byte can occur.
  const std::string special = "'\"\\$`!*?[]{}()<>|&;#~ \t\n=%^";
  // The fixed seed gives the same texts on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 random(20261222);
  // Short cases around the single quote are listed by hand, so they are covered whatever the
  // generator draws. With the 300 random ones, 305 words go to bash.
  std::vector<std::string> texts = {"", "'", "''", "'\\''", "a'b'c"};
  for (int i = 0; i < 300; ++i) {
    std::string text;
    const auto length = std::uniform_int_distribution<int>(0, 24)(random);
    for (int k = 0; k < length; ++k) {
      // Half of the draws come from `special`. The others start at 1 because a shell argument
      // cannot contain NUL, which leaves that byte free as the separator.
      if (std::uniform_int_distribution<int>(0, 1)(random) == 0)
        text.push_back(
            special[std::uniform_int_distribution<std::size_t>(0, special.size() - 1)(random)]);
      else
        text.push_back(static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random)));
    }
    texts.push_back(std::move(text));
  }
  // One bash process prints every word, each followed by a NUL separator.
  std::string script;
  std::string want;
  for (const std::string& text : texts) {
    // "%s" prints the word without interpreting it. The shell receives '\0' as two characters, and
    // its printf turns them into one NUL byte.
    script.append("printf %s " + shell_quote(text) + "; printf '\\0'\n");
    // The NUL is added as a character; appended as a string literal it would count as the end of
    // an empty text.
    want.append(text).push_back('\0');
  }
  EXPECT_EQ(bash_output(script), want);
}

}  // namespace
TEST(StrictInit, ThePolicyBlocksWhatATheftNeedsAndReviewsTheRest) {
  // The policy is read back from its text, so this also shows that the generated JSON is accepted
  // by the parser and by the validation, not only that the rules were meant correctly.
  auto parsed = policy::parse_policy(strict_policy());
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_TRUE(policy::validate_policy(*parsed));
  using model::FileOperation;
  using model::PathClass;
  using namespace model::fixtures;
  struct Case {
    const char* name;
    policy::ChangeKind change;
    model::CanonicalEffect effect;
    policy::FindingAction want;
  };
  const auto block = policy::FindingAction::Block, review = policy::FindingAction::Review;
  const policy::ChangeKind added = policy::ChangeKind::Added;
  // Pairs show where the rules stop. The same credential read is blocked when added and reviewed
  // when removed, and a new program is blocked from the workspace or temp but reviewed from
  // /usr/bin. The connect rule looks at the kind of effect alone, so loopback is blocked too. The
  // rename starts inside the workspace, and its destination is what makes it match.
  const Case cases[] = {
      {"credential read", added,
       accessed(FileOperation::Read, path("$HOME/.ssh/id_rsa", PathClass::CredentialSensitive)),
       block},
      {"credential read no longer done", policy::ChangeKind::Removed,
       accessed(FileOperation::Read, path("$HOME/.ssh/id_rsa", PathClass::CredentialSensitive)),
       review},
      {"loopback connect", added, connection(model::Inet{"127.0.0.1", 18082}), block},
      {"program built in the workspace", added,
       executed(SH, exe("$WORKSPACE/build/payload", PathClass::Workspace)), block},
      {"program dropped in temp", added, executed(SH, exe("$TMP/x", PathClass::Temp)), block},
      {"new system program", added, executed(SH, exe("/usr/bin/curl")), review},
      {"write outside the roots", added,
       accessed(FileOperation::Write, path("/srv/drop", PathClass::OutsideDeclaredRoots)), block},
      {"rename out of the roots", added,
       model::FileRename{CC, chain_of(CC), path("$WORKSPACE/a"),
                         path("/srv/a", PathClass::OutsideDeclaredRoots)},
       block},
      {"workspace write", added, opened("$WORKSPACE/build/a.o", true), review},
      {"a name never resolved before", added, queried("c2vjcmv0lwtleq.exfil.example.com"), block},
      {"a name no longer resolved", policy::ChangeKind::Removed, queried("example.com"), review},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the action is compared, so a case does not tell which rule matched.
    EXPECT_EQ(
        policy::decide_finding(c.change, c.effect, policy::AddedEvidence{c.effect}, *parsed).action,
        c.want);
  }
}

TEST(StrictInit, ThreadedToolsGetCertifyThreads) {
  // These cover a tool as the first word, behind "./", after "&&", before and after ";", and with
  // an absolute path. In "make && go test ./..." the word "make" does not match and "go" does.
  for (const char* command : {"cargo test --locked", "./gradlew check", "make && go test ./...",
                              "npm ci; npm test", "/usr/bin/java -jar t.jar"})
    EXPECT_TRUE(starts_threads(command)) << command;
  // A hyphen is not a separator, so "cargo-deny" and "go-away" stay whole words and do not match
  // "cargo" or "go".
  for (const char* command : {"make test", "cargo-deny check", "pytest -q", "echo go-away"})
    EXPECT_FALSE(starts_threads(command)) << command;
}

}  // namespace vantorquill::cli::self_service
