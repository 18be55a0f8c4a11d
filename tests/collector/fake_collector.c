// A stand-in for the experimental collector. It honours the invocation contract
//   fake_collector --report PATH -- PROGRAM [ARGS...]
// runs the target with inherited streams, waits for it, then writes the report. The
// environment chooses what it does, so a test can reach every path of the bridge:
//   VQ_FAKE_REPORT_TEMPLATE  a file whose bytes become the report; without it, a minimal valid
//                            report carrying the target's exit code
//   VQ_FAKE_NO_REPORT        when set, no report is written
//   VQ_FAKE_REPORT_FIFO      when set, a FIFO without writer is made in place of the report
//   VQ_FAKE_EXIT             exit with this status instead of 0 (after writing the report)
//   VQ_FAKE_SIGNAL           end by this signal instead (after writing the report)
//   VQ_FAKE_ARGV_LOG         a file that receives the collector's own arguments, one per line
//   VQ_FAKE_DIR_MODE_LOG     a file that receives the report directory's permission bits, "%o\n"
// A broken contract exits 64 with a message on standard error.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int fail(const char* what) {
  fprintf(stderr, "fake_collector: %s\n", what);
  return 64;
}

static int write_all(const char* path, const char* bytes, size_t size) {
  FILE* out = fopen(path, "wb");
  if (out == NULL) return -1;
  size_t written = fwrite(bytes, 1, size, out);
  return fclose(out) == 0 && written == size ? 0 : -1;
}

static int copy_file(const char* from, const char* to) {
  FILE* in = fopen(from, "rb");
  if (in == NULL) return -1;
  char* bytes = NULL;
  size_t size = 0;
  FILE* buffer = open_memstream(&bytes, &size);
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) fwrite(chunk, 1, n, buffer);
  fclose(in);
  fclose(buffer);
  int result = write_all(to, bytes, size);
  free(bytes);
  return result;
}

static int log_argv(const char* path, int argc, char** argv) {
  FILE* out = fopen(path, "w");
  if (out == NULL) return -1;
  for (int i = 0; i < argc; ++i) fprintf(out, "%s\n", argv[i]);
  return fclose(out);
}

static int log_dir_mode(const char* log, const char* report) {
  char* copy = strdup(report);
  struct stat info;
  int result = stat(dirname(copy), &info);
  free(copy);
  if (result != 0) return -1;
  char text[16];
  int length = snprintf(text, sizeof text, "%o\n", (unsigned)(info.st_mode & 07777));
  return write_all(log, text, (size_t)length);
}

static int run_target(char** argv) {
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    execvp(argv[0], argv);
    _exit(127);
  }
  int status;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char** argv) {
  if (argc < 5 || strcmp(argv[1], "--report") != 0 || strcmp(argv[3], "--") != 0)
    return fail("usage: fake_collector --report PATH -- PROGRAM [ARGS...]");
  const char* report = argv[2];
  const char* argv_log = getenv("VQ_FAKE_ARGV_LOG");
  if (argv_log != NULL && log_argv(argv_log, argc, argv) != 0) return fail("cannot log argv");
  const char* mode_log = getenv("VQ_FAKE_DIR_MODE_LOG");
  if (mode_log != NULL && log_dir_mode(mode_log, report) != 0) return fail("cannot log mode");

  int target_status = run_target(argv + 4);
  if (target_status < 0) return fail("cannot run the target");

  if (getenv("VQ_FAKE_REPORT_FIFO") != NULL) {
    if (mkfifo(report, 0600) != 0) return fail("cannot make the report FIFO");
  } else if (getenv("VQ_FAKE_NO_REPORT") == NULL) {
    const char* template_path = getenv("VQ_FAKE_REPORT_TEMPLATE");
    if (template_path != NULL) {
      if (copy_file(template_path, report) != 0) return fail("cannot copy the report template");
    } else {
      char text[512];
      int length = snprintf(text, sizeof text,
                            "{\"protocol_version\":1,\"observation_complete\":false,"
                            "\"completeness\":\"incomplete_capability\",\"backend\":{\"id\":"
                            "\"linux-libbpf-metadata-experimental-v1\",\"capabilities\":[],"
                            "\"unsupported_capabilities\":[\"file_access\"]},"
                            "\"target_exit_code\":%d}",
                            target_status);
      if (write_all(report, text, (size_t)length) != 0) return fail("cannot write the report");
    }
  }

  const char* signal_number = getenv("VQ_FAKE_SIGNAL");
  if (signal_number != NULL) {
    signal(atoi(signal_number), SIG_DFL);
    raise(atoi(signal_number));
  }
  const char* exit_status = getenv("VQ_FAKE_EXIT");
  return exit_status != NULL ? atoi(exit_status) : 0;
}
