#!/bin/sh
# Writes one `{"name", SYS_name},` line for every SYS_* macro of <sys/syscall.h> to OUTPUT, so
# that a test can walk the system headers' numbers. Usage: kernel_syscalls.sh C_COMPILER OUTPUT
set -eu
echo '#include <sys/syscall.h>' | "$1" -dM -E -x c - |
  sed -n 's/^#define SYS_\([A-Za-z0-9_]*\) .*/\1/p' | LC_ALL=C sort |
  while read -r name; do printf '{"%s", SYS_%s},\n' "$name" "$name"; done >"$2.tmp"
mv "$2.tmp" "$2"
