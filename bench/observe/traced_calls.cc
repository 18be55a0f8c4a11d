// Prints the x86_64 system calls the observer's prefilter traces, comma-separated, by name for
// `strace -f --seccomp-bpf -e trace=...`, so strace is timed on the same traced set (each name
// carries strace's "?": a name this strace does not know is no error). With --allowed: the
// numbers of the calls it lets run without a stop, for `bare_loop --seccomp`.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "observe/linux_ptrace/prefilter.h"
#include "observe/linux_ptrace/syscall_table.h"

int main(int argc, char** argv) {
  using namespace vantorquill::observe::linux_ptrace;
  std::string list;
  if (argc > 1 && std::strcmp(argv[1], "--allowed") == 0) {
    for (const std::uint32_t nr : prefilter_allowed_calls())
      list += (list.empty() ? "" : ",") + std::to_string(nr);
  } else {
    for (const SyscallRule& rule : SYSCALL_RULES) {
      if (std::ranges::binary_search(prefilter_allowed_calls(), rule.number)) continue;
      list += (list.empty() ? "?" : ",?") + std::string(rule.name);
    }
  }
  std::puts(list.c_str());
  return 0;
}
