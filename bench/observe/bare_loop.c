// The floor of a ptrace observer: runs a command and follows every fork, vfork and clone, and
// at every stop does exactly one waitpid, one PTRACE_GET_SYSCALL_INFO (syscall stops) and one
// PTRACE_SYSCALL, nothing else: no decoding, no bookkeeping beyond a count of live tasks.
// Usage: bare_loop [--poll] COMMAND [ARGS...]; exits with the command's exit status.
// --poll waits as the observer does on more than one CPU: it polls waitpid for a window that
// adapts between 2 and 50 µs before it blocks (src/observe/linux_ptrace/poll_window.h), so that
// the observer's own work can also be compared with the floor of the same waiting.
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define OPTIONS \
  0x10005f  // the observer's options: SYSGOOD, FORK, VFORK, CLONE, EXEC, EXIT, EXITKILL

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long window;  // the poll window in ns; 0 blocks at once

static pid_t wait_polling(int* status) {
  const long long start = now_ns();
  while (window > 0) {
    pid_t tid = waitpid(-1, status, __WALL | WNOHANG);
    if (tid != 0) return tid;
    if (now_ns() - start >= window) break;
  }
  pid_t tid = waitpid(-1, status, __WALL);
  if (now_ns() - start <= 50000) {
    window = window == 0 ? 2000 : (window * 2 > 50000 ? 50000 : window * 2);
  } else if ((window /= 2) < 2000) {
    window = 0;
  }
  return tid;
}

int main(int argc, char** argv) {
  const int poll = argc > 1 && strcmp(argv[1], "--poll") == 0;
  argv += poll, argc -= poll;
  if (argc < 2) {
    fprintf(stderr, "usage: bare_loop [--poll] COMMAND [ARGS...]\n");
    return 2;
  }
  pid_t root = fork();
  if (root == 0) {
    if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0 || raise(SIGSTOP) != 0) _exit(126);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status;
  if (waitpid(root, &status, 0) != root || !WIFSTOPPED(status)) return 2;
  if (ptrace(PTRACE_SETOPTIONS, root, NULL, (void*)OPTIONS) != 0) return 2;
  ptrace(PTRACE_SYSCALL, root, NULL, NULL);
  long live = 1, exit_code = 0;
  unsigned char info[80];
  while (live > 0) {
    pid_t tid = poll ? wait_polling(&status) : waitpid(-1, &status, __WALL);
    if (tid < 0) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == root) exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      --live;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    int sig = WSTOPSIG(status), event = status >> 16;
    if (sig == (SIGTRAP | 0x80)) {
      ptrace(PTRACE_GET_SYSCALL_INFO, tid, (void*)sizeof info, info);
      sig = 0;
    } else if (sig == SIGTRAP) {
      // A new task announces itself here; its first stop (SIGSTOP) is swallowed below.
      if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE)
        ++live;
      sig = 0;
    } else if (sig == SIGSTOP) {
      sig = 0;  // a new task's initial stop; the workloads send no SIGSTOP of their own
    }
    ptrace(PTRACE_SYSCALL, tid, NULL, (void*)(long)sig);
  }
  return (int)exit_code;
}
