#!/usr/bin/env bash
# Counts what a tracer asks of the kernel in one run: strace follows the tracer alone (no -f,
# so the traced tree stays the tracer's) and each ptrace request, each wait that returned a stop
# or status ("wait4 stop") or nothing ("wait4 empty", a poll in vain), each readlink and each
# process_vm_readv is counted. A PTRACE_GET_SYSCALL_INFO is one system-call or seccomp stop, a
# PTRACE_SYSCALL a resume that asks for the call's exit stop. strace slows the tracer, so time
# nothing with it.
# Usage: bench/observe/stops.sh COMMAND [ARGS...], e.g.
#   bench/observe/stops.sh build/src/cli/vantorquill observe --prefilter -- make -s -B -j2 -C P
set -euo pipefail
log=$(mktemp "${TMPDIR:-/tmp}/vq-stops-XXXXXX")
trap 'rm -f "$log"' EXIT
strace -e signal=none -e trace=ptrace,wait4,readlink,process_vm_readv -o "$log" "$@" > /dev/null
awk '/^ptrace\(/ { split($0, part, "[(,]"); n[part[2]]++; next }
     /^wait4\(/ { n[$NF == "0" ? "wait4 empty" : "wait4 stop"]++; next }
     /^[a-z_0-9]+\(/ { split($0, part, "("); n[part[1]]++ }
     END { for (k in n) printf "%-26s %d\n", k, n[k] }' "$log" | sort
