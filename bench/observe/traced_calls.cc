// Prints the names of the x86_64 system calls the observer's prefilter traces, comma-separated,
// for `strace -f --seccomp-bpf -e trace=...`, so strace is timed on the same traced set. Each
// name carries strace's "?" (a name this strace does not know is no error).
#include <algorithm>
#include <cstdio>
#include <string>

#include "observe/linux_ptrace/prefilter.h"
#include "observe/linux_ptrace/syscall_table.h"

int main() {
  using namespace vantorquill::observe::linux_ptrace;
  std::string names;
  for (const SyscallRule& rule : SYSCALL_RULES) {
    if (std::ranges::binary_search(prefilter_allowed_calls(), rule.number)) continue;
    if (!names.empty()) names += ',';
    names += '?';
    names += rule.name;
  }
  std::puts(names.c_str());
  return 0;
}
