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

struct CommandRun {
  std::string error;  // empty on success
  std::string stdout_text;
};

/// Runs `observe ARGS` with standard output on `fd`.
std::string observe_to(int fd, std::vector<std::string> args) {
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  auto result = run_observe(args);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return result ? "" : result.error();
}

/// Runs `observe ARGS` with standard output redirected into a temporary file.
CommandRun observe(std::vector<std::string> args) {
  std::FILE* capture = std::tmpfile();
  CommandRun run;
  run.error = observe_to(::fileno(capture), std::move(args));
  std::rewind(capture);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, capture)) > 0;)
    run.stdout_text.append(buffer, n);
  std::fclose(capture);
  return run;
}

TEST(ObserveCommand, ArgumentErrorsPrintNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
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
    EXPECT_EQ(run.stdout_text.rfind("{\n  \"schema_version\": 2,\n  \"backend\": {\n", 0), 0u);
    EXPECT_NE(run.stdout_text.find(c.outcome), std::string::npos);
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

TEST(ObserveCommand, LargeDocumentIsWrittenWhole) {
  // 13,000 writes to /dev/null, one event each: a document of several write pieces.
  const CommandRun run = observe(
      {"--", "sh", "-c", "i=0; while [ $i -lt 13000 ]; do echo; i=$((i+1)); done >/dev/null"});
  EXPECT_EQ(run.error, "");
  EXPECT_GT(run.stdout_text.size(), std::size_t{2} << 20);
  std::size_t writes = 0;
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
  reader.join();
  ::close(pipe_fds[0]);
  EXPECT_EQ(error, "");
  EXPECT_GT(text.size(), std::size_t{256} << 10);
  EXPECT_NE(text.find("vq-nonblock-missing-1999"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 24), "  ],\n  \"warnings\": []\n}\n");
}

TEST(ObserveCommand, UnwritableStandardOutputIsAnError) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(observe_to(full, {"--", "true"}),
            "cannot write observation to standard output: No space left on device (os error 28)");
  ::close(full);
}

}  // namespace
}  // namespace vantorquill::cli
