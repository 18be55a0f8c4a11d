// The floor of a ptrace observer: runs a command and follows every fork, vfork and clone, and
// at every stop does exactly one waitpid, one PTRACE_GET_SYSCALL_INFO (syscall stops) and one
// resume, nothing else: no decoding, no bookkeeping beyond a count of live tasks.
// Usage: bare_loop [--poll] [--seccomp ALLOWED [--exits TRACED]] COMMAND [ARGS...]; exits with
// the command's exit status.
// --poll waits as the observer does on more than one CPU: it polls waitpid for a window that
// adapts between 2 and 50 µs before it blocks (src/observe/linux_ptrace/poll_window.h), so that
// the observer's own work can also be compared with the floor of the same waiting.
// --seccomp is the floor of the prefilter mode: the child installs a seccomp filter that lets
// the x86_64 calls numbered in ALLOWED (comma-separated; `vq_traced_calls --allowed` prints the
// observer's) run and hands every other call, and every call of another ABI, to the loop as a
// seccomp stop, which is resumed with PTRACE_CONT: no entry or exit stops. --exits names calls
// whose seccomp stop is resumed with PTRACE_SYSCALL instead, so that they also stop at their
// exit, as the calls whose result the observer needs do.
#define _GNU_SOURCE
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define OPTIONS \
  0x10005f  // the observer's options: SYSGOOD, FORK, VFORK, CLONE, EXEC, EXIT, EXITKILL
#define NUMBERS 1024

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

// Marks the numbers of a comma-separated list.
static void mark(const char* list, unsigned char* set) {
  while (*list) {
    char* end;
    const long nr = strtol(list, &end, 10);
    if (nr >= 0 && nr < NUMBERS) set[nr] = 1;
    list = *end ? end + 1 : end;
  }
}

static unsigned char allowed[NUMBERS], exits[NUMBERS];
static struct sock_filter program[4 * NUMBERS + 8];

// Allows the runs of allowed numbers, one after another, and traces everything else.
static struct sock_fprog filter(void) {
  int n = 0;
  program[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4);  // arch
  program[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
  program[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE);
  program[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0);  // nr
  for (int first = 0; first < NUMBERS; ++first) {
    if (!allowed[first]) continue;
    int last = first;
    while (last + 1 < NUMBERS && allowed[last + 1]) ++last;
    program[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first, 1, 0);
    program[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE);
    program[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, last, 1, 0);
    program[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    first = last;
  }
  program[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE);
  return (struct sock_fprog){(unsigned short)n, program};
}

static unsigned char wants_exit[1 << 22];  // by thread id: resume with PTRACE_SYSCALL

int main(int argc, char** argv) {
  int poll = 0, seccomp = 0;
  for (;;) {
    if (argc > 1 && strcmp(argv[1], "--poll") == 0) {
      poll = 1, argv += 1, argc -= 1;
    } else if (argc > 2 && strcmp(argv[1], "--seccomp") == 0) {
      seccomp = 1, mark(argv[2], allowed), argv += 2, argc -= 2;
    } else if (argc > 2 && strcmp(argv[1], "--exits") == 0) {
      mark(argv[2], exits), argv += 2, argc -= 2;
    } else {
      break;
    }
  }
  if (argc < 2) {
    fprintf(stderr,
            "usage: bare_loop [--poll] [--seccomp ALLOWED [--exits TRACED]] COMMAND [ARGS...]\n");
    return 2;
  }
  const struct sock_fprog prefilter = filter();
  pid_t root = fork();
  if (root == 0) {
    if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0 || raise(SIGSTOP) != 0) _exit(126);
    if (seccomp && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prefilter) != 0) _exit(126);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status;
  if (waitpid(root, &status, 0) != root || !WIFSTOPPED(status)) return 2;
  const long options = seccomp ? OPTIONS | PTRACE_O_TRACESECCOMP : OPTIONS;
  if (ptrace(PTRACE_SETOPTIONS, root, NULL, (void*)options) != 0) return 2;
  const int resume = seccomp ? PTRACE_CONT : PTRACE_SYSCALL;
  ptrace(resume, root, NULL, NULL);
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
    const int slot = tid & ((1 << 22) - 1);
    if (sig == (SIGTRAP | 0x80)) {
      ptrace(PTRACE_GET_SYSCALL_INFO, tid, (void*)sizeof info, info);
      wants_exit[slot] = 0;  // under --seccomp only exits stop here
      sig = 0;
    } else if (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP) {
      ptrace(PTRACE_GET_SYSCALL_INFO, tid, (void*)sizeof info, info);
      unsigned nr;
      memcpy(&nr, info + 24, sizeof nr);  // the seccomp form's nr, after op, arch and two words
      wants_exit[slot] = nr < NUMBERS && exits[nr];
      sig = 0;
    } else if (sig == SIGTRAP) {
      // A new task announces itself here; its first stop (SIGSTOP) is swallowed below.
      if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE)
        ++live;
      sig = 0;
    } else if (sig == SIGSTOP) {
      sig = 0;  // a new task's initial stop; the workloads send no SIGSTOP of their own
    }
    ptrace(wants_exit[slot] ? PTRACE_SYSCALL : resume, tid, NULL, (void*)(long)sig);
  }
  return (int)exit_code;
}
