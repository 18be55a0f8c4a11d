// The observe command: option errors with their exact texts, and a document on standard output
// whatever the target's own exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"

namespace vantorquill::cli {
namespace {

// Drives run_observe inside the test process and compares both the error it returns and the bytes
// it puts on descriptor 1 with expected text. observe_to swaps a given descriptor in as standard
// output for one call, and observe builds on it with a temporary file that it reads back into a
// CommandRun. Tests that need a special sink, a pipe or /dev/full, call observe_to directly.
// Descriptor 1 belongs to the whole process, so each swap is undone before any assertion can
// print.
struct CommandRun {
  std::string error;  // empty on success
  std::string stdout_text;
};

/// Runs `observe ARGS` with standard output on `fd`.
std::string observe_to(int fd, std::vector<std::string> args) {
  // dup2 closes what descriptor 1 held, so the original is kept under a spare number; otherwise
  // the test runner's own output would be lost.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  auto result = run_observe(args);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return result ? "" : result.error();
}

/// Runs `command` with standard output redirected into a temporary file; its error (or "" on
/// success, "status N" for a check's verdict) and what it printed.
template <class Command>
CommandRun capturing(Command command) {
  std::FILE* capture = std::tmpfile();
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(capture), STDOUT_FILENO);
  CommandRun run;
  run.error = command();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::rewind(capture);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, capture)) > 0;)
    run.stdout_text.append(buffer, n);
  std::fclose(capture);
  return run;
}

using Words = std::vector<std::string>;

/// Runs `observe ARGS` with standard output redirected into a temporary file.
CommandRun observe(std::vector<std::string> args) {
  return capturing([&] {
    auto result = run_observe(args);
    return result ? std::string() : result.error();
  });
}

TEST(ObserveCommand, ArgumentErrorsPrintNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A bare word counts as an unknown option, a repeated --backend is judged by its last value, and
  // an invalid UTF-8 byte shows up as U+FFFD in the message. The explicit length 5 keeps the NUL
  // inside the last argument, where a plain literal would end at "tr".
  const Case cases[] = {
      {{"true"}, usage("unknown observe option: true")},
      {{"--bogus", "--", "true"}, usage("unknown observe option: --bogus")},
      {{"\xff", "--", "true"}, usage("unknown observe option: \xEF\xBF\xBD")},
      {{}, usage("expected `--` before the target command")},
      {{"--backend", "ptrace"}, usage("expected `--` before the target command")},
      {{"--"}, usage("missing target command after `--`")},
      {{"--backend"}, usage("--backend requires a value")},
      {{"--collector"}, usage("--collector requires a value")},
      {{"--backend", "experimental-libbpf", "--", "true"},
       usage("--backend experimental-libbpf requires --collector PATH")},
      {{"--collector", "./c", "--", "true"},
       usage("--collector is valid only with --backend experimental-libbpf")},
      {{"--backend", "ebpf", "--", "true"}, usage("unknown observe backend: ebpf")},
      {{"--backend", "experimental-libbpf", "--backend", "ebpf", "--collector", "c", "--", "x"},
       usage("unknown observe backend: ebpf")},
      {{"--", std::string("tr\0ue", 5)}, "invalid command: command contains an interior NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandRun run = observe(c.args);
    EXPECT_EQ(run.error, c.want);
    EXPECT_EQ(run.stdout_text, "");
  }
}

TEST(ObserveCommand, PrintsOneDocumentWhateverTheTargetDid) {
  struct Case {
    std::vector<std::string> args;
    std::string outcome;
  };
  // A target that fails is data, not an error of the command: statuses 1 and 127 still come with
  // an empty error and a full document.
  const Case cases[] = {
      {{"--", "true"}, "\"exit_code\": 0,"},
      {{"--backend", "ptrace", "--", "true"}, "\"exit_code\": 0,"},
      {{"--", "false"}, "\"exit_code\": 1,"},
      // Options after "--" belong to the target: sh sees two arguments after its script.
      {{"--", "sh", "-c", "exit $#", "sh", "--backend", "--"}, "\"exit_code\": 2,"},
      {{"--", "vq-no-such-program-on-path"}, "\"exit_code\": 127,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandRun run = observe(c.args);
    EXPECT_EQ(run.error, "");
    // With start position 0, rfind can match only at the beginning, so this is a prefix test and 0
    // means it matched.
    EXPECT_EQ(run.stdout_text.rfind("{\n  \"schema_version\": 2,\n  \"backend\": {\n", 0), 0u);
    EXPECT_NE(run.stdout_text.find(c.outcome), std::string::npos);
    // Fatal, because size() - 2 would wrap around on a shorter text and make substr throw.
    ASSERT_GE(run.stdout_text.size(), 2u);
    EXPECT_EQ(run.stdout_text.substr(run.stdout_text.size() - 2), "}\n");
  }
}

TEST(ObserveCommand, OutputFileTakesTheRecordAndStandardOutputStaysTheTargets) {
  char pattern[] = "/tmp/vq-observe-output-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string file = (dir / "obs.json").string();
  const auto content = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The first run creates the file; the second replaces it only because of --force.
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force over an existing file" : "a new file");
    std::vector<std::string> args{"--output", file};
    if (force) args.push_back("--force");
    for (const char* word : {"--", "sh", "-c", force ? "echo second" : "echo first"})
      args.emplace_back(word);
    const CommandRun run = observe(args);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.stdout_text, force ? "second\n" : "first\n");
    const std::string record = content(file);
    EXPECT_EQ(record.rfind("{\n  \"schema_version\": 2,\n  \"backend\": {\n", 0), 0u);
    EXPECT_NE(record.find("\"exit_code\": 0,"), std::string::npos);
    EXPECT_EQ(record.substr(record.size() - 2), "}\n");
    // Nothing but the record is left beside it: the temporary is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  }
  std::filesystem::remove_all(dir);
}

std::string fixture(std::string_view name) {
  return std::string(VQ_FIXTURE_DIR) + "/fixture_" + std::string(name);
}

template <class Result>
std::string error_of(const Result& result) {
  return result ? "" : result.error();
}

// learn, check and suggest keep the raw observation of a run they refuse, so that explain can
// tell why; a run they accept is kept as well.
TEST(ObservationOutput, RefusedRunsLeaveTheirObservationForExplain) {
  char pattern[] = "/tmp/vq-observation-output-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern, kept = dir + "/obs.json", lock = dir + "/lock.json";
  const auto content = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto explained = [&] {
    return capturing([&] { return error_of(run_explain(Words{kept})); });
  };

  // A learned baseline of a certified run, kept too.
  CommandRun learned = capturing([&] {
    return error_of(run_learn(Words{"--certify-threads", "--output", lock, "--observation-output",
                                    kept, "--", fixture("outcome"), "exit", "0"}));
  });
  ASSERT_EQ(learned.error, "");
  EXPECT_NE(content(kept).find("\"complete\": true"), std::string::npos);

  // The child's write through a number a sibling was opening is a race: check refuses the run
  // without naming it, the kept observation names it.
  const CommandRun checked = capturing([&] {
    auto status =
        run_check(Words{"--certify-threads", "--baseline", lock, "--observation-output", kept, "--",
                        fixture("fork_child_uses_racing_fd"), dir, fixture("outcome")});
    return status ? "status " + std::to_string(*status) : status.error();
  });
  EXPECT_EQ(checked.error,
            "raw observation is incomplete and cannot form a trusted canonical surface");
  EXPECT_NE(content(kept).find("\"complete\": false"), std::string::npos);
  CommandRun account = explained();
  EXPECT_EQ(account.error, "");
  EXPECT_EQ(account.stdout_text.rfind("VantorQuill explain: observation incomplete\n", 0), 0u);
  EXPECT_NE(account.stdout_text.find("shared_fd_table_race (1 warning)"), std::string::npos);

  // The default mode refuses threads: learn writes no baseline, the observation says why.
  std::filesystem::remove(dir + "/fifo");
  learned = capturing([&] {
    return error_of(run_learn(Words{"--output", dir + "/threads.json", "--observation-output", kept,
                                    "--", fixture("thread_io"), dir}));
  });
  EXPECT_EQ(learned.error,
            "raw observation is incomplete and cannot form a trusted canonical surface");
  EXPECT_FALSE(std::filesystem::exists(dir + "/threads.json"));
  account = explained();
  EXPECT_NE(account.stdout_text.find("shared_fd_table_ambiguity (1 warning)"), std::string::npos);

  // suggest keeps the last of its runs; a run that fails is the last one.
  const CommandRun suggested = capturing([&] {
    return error_of(run_suggest(Words{"--observation-output", kept, "--", "sh", "-c", "exit 3"}));
  });
  EXPECT_EQ(
      suggested.error,
      "target command did not complete successfully in run 1 (exit_code=Some(3), signal=None); "
      "no policy written");
  EXPECT_NE(content(kept).find("\"exit_code\": 3,"), std::string::npos);

  // A file that cannot be made is refused before the target runs.
  const std::string ran = dir + "/ran";
  EXPECT_EQ(error_of(run_learn(Words{"--output", lock, "--overwrite", "--observation-output",
                                     lock + "/obs.json", "--", "sh", "-c", "touch " + ran})),
            "cannot write observation to " + lock + "/obs.json: Not a directory (os error 20)");
  EXPECT_FALSE(std::filesystem::exists(ran));
  std::filesystem::remove_all(dir);
}

TEST(ObserveCommand, LargeDocumentIsWrittenWhole) {
  // 13,000 writes to /dev/null, one event each: a document of several write pieces.
  const CommandRun run = observe(
      {"--", "sh", "-c", "i=0; while [ $i -lt 13000 ]; do echo; i=$((i+1)); done >/dev/null"});
  EXPECT_EQ(run.error, "");
  EXPECT_GT(run.stdout_text.size(), std::size_t{2} << 20);
  std::size_t writes = 0;
  // Stepping one past each match start keeps find from returning the same match again.
  for (std::size_t at = 0;
       (at = run.stdout_text.find("\"operation\": \"write\"", at)) != std::string::npos; ++at)
    ++writes;
  EXPECT_EQ(writes, 13000u);
  EXPECT_EQ(run.stdout_text.substr(run.stdout_text.size() - 24), "  ],\n  \"warnings\": []\n}\n");
}

TEST(ObserveCommand, StandardOutputTheTargetMadeNonBlockingIsWaitedFor) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::string text;
  // The reader needs its own thread: observe_to returns only when the document is written, and a
  // document larger than the pipe cannot be written until someone drains it.
  std::thread reader([&] {
    // Late, so that the pipe is full when the observer writes the record.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
  });
  const std::string error =
      observe_to(pipe_fds[1], {"--", std::string(VQ_FIXTURE_DIR) + "/fixture_nonblock_stdout"});
  ::close(pipe_fds[1]);
  // The read loop ends only once the last write end is closed, so the close comes before the join;
  // after the join `text` has a single user.
  reader.join();
  ::close(pipe_fds[0]);
  EXPECT_EQ(error, "");
  EXPECT_GT(text.size(), std::size_t{256} << 10);
  EXPECT_NE(text.find("vq-nonblock-missing-1999"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 24), "  ],\n  \"warnings\": []\n}\n");
}

TEST(ObserveCommand, UnwritableStandardOutputIsAnError) {
  // Opening /dev/full succeeds and each write to it fails with ENOSPC, so the error arises while
  // the document is written.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(observe_to(full, {"--", "true"}),
            "cannot write observation to standard output: No space left on device (os error 28)");
  ::close(full);
}

}  // namespace
}  // namespace vantorquill::cli
