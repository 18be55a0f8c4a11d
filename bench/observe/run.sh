#!/usr/bin/env bash
# Whole-process benchmark of the observer. Times every workload natively, under
# `vantorquill observe` (JSON to /dev/null), under `strace -f -qq -o /dev/null` and under the
# bare ptrace loop (bare_loop.c: the floor of this design), and in the prefilter mode: under
# `vantorquill observe --prefilter`, under `strace -f --seccomp-bpf` tracing the same calls
# (bench/observe/traced_calls.cc names them) and under the bare loop with the same filter
# (`bare_loop --seccomp`: a seccomp stop for each traced call and no other system-call stop, the
# floor of the mode), and prints a Markdown table of
# medians and slowdowns. Each round runs every workload once, and every command of a workload
# RUNS times in an order that rotates from round to round, so that a machine whose speed drifts
# (this VM has slow phases that last minutes) favours no command and no workload; ratios are taken
# within a round (paired) and their median is reported.
#
# Usage: bench/observe/run.sh [BUILD_DIR]   (default: build; needs src/cli/vantorquill and
# bench/vq_traced_calls in it)
# Environment: ROUNDS (default 10), RUNS (default 1), WORKLOADS (space-separated names to run),
# CPUS (a taskset CPU list such as 0,1: every command, hyperfine included, runs on those CPUs;
# use it to time the machine size a CI runner has on a host with more CPUs), BARE_ARGS (options
# of the bare loop: --poll makes it wait as the observer does), CERTIFY=1 (also times
# `observe --certify-threads` and adds its ratio to plain observe), BASELINE (another
# vantorquill binary, say an earlier build: also timed, with the ratio of observe to it).
set -euo pipefail
if [[ -n "${CPUS:-}" && -z "${VQ_BENCH_PINNED:-}" ]]; then
  VQ_BENCH_PINNED=1 exec taskset -c "$CPUS" "$0" "$@"
fi
cd "$(dirname "$0")/../.."
build=${1:-build}
vantorquill=$(realpath "$build/src/cli/vantorquill")
rounds=${ROUNDS:-10}
runs=${RUNS:-1}
traced=$("$build/bench/vq_traced_calls")
allowed=$("$build/bench/vq_traced_calls" --allowed)
python=$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')

work=$(mktemp -d "${TMPDIR:-/tmp}/vq-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

cc -O2 -o "$work/bare_loop" bench/observe/bare_loop.c
cc -O2 -pthread -o "$work/threads" bench/observe/threads.c

# A C project of 150 small translation units for `make -j2`.
mkdir -p "$work/proj" "$work/tdir" "$work/py"
for i in $(seq 1 150); do
  printf '#include <stdio.h>\n#include <string.h>\nint f%d(const char* s) { return (int)strlen(s) + %d; }\n' \
    "$i" "$i" > "$work/proj/u$i.c"
done
{
  printf 'SRCS := $(wildcard u*.c)\nOBJS := $(SRCS:.c=.o)\nlib.a: $(OBJS)\n\tar rcs $@ $^\n'
  printf '%%.o: %%.c\n\tcc -O1 -c -o $@ $<\n'
} > "$work/proj/Makefile"

cat > "$work/py/work.py" <<'EOF'
import json, os, sys, hashlib
out = sys.argv[1]
for i in range(1500):
    path = os.path.join(out, f"{i}.json")
    with open(path, "w") as f:
        json.dump({"i": i, "h": hashlib.sha256(str(i).encode()).hexdigest()}, f)
    with open(path) as f:
        json.load(f)
    os.unlink(path)
EOF

declare -A workload=(
  [small-io]="dd if=/dev/zero of=/dev/null bs=1 count=50000 status=none"
  [file-walk]="find /usr/include /usr/lib/python3 -xdev -type f -newer /etc/hostname"
  [fork-exec]="sh -c 'for i in \$(seq 300); do /bin/true; done'"
  [make-j2]="make -s -B -j2 -C $work/proj"
  [python]="$python $work/py/work.py $work/py"
  [threads]="$work/threads $work/tdir 4 20000"
)
order=(small-io file-walk fork-exec make-j2 python threads)
[[ -n "${WORKLOADS:-}" ]] && read -r -a order <<< "$WORKLOADS"

for round in $(seq 1 "$rounds"); do
  for name in "${order[@]}"; do
    cmd=${workload[$name]}
    commands=(native "$cmd" observe "$vantorquill observe -- $cmd"
              strace "strace -f -qq -o /dev/null $cmd" bare "$work/bare_loop ${BARE_ARGS:-} $cmd"
              prefilter "$vantorquill observe --prefilter -- $cmd"
              strace-bpf "strace -f --seccomp-bpf -qq -o /dev/null -e trace=$traced $cmd"
              bare-bpf "$work/bare_loop ${BARE_ARGS:-} --seccomp $allowed $cmd")
    [[ -n "${CERTIFY:-}" ]] && commands+=(certify "$vantorquill observe --certify-threads -- $cmd")
    [[ -n "${BASELINE:-}" ]] && commands+=(baseline "$BASELINE observe -- $cmd")
    count=$(( ${#commands[@]} / 2 ))
    args=()
    for k in $(seq 0 $((count - 1))); do
      i=$(( (k + round) % count * 2 ))
      args+=(-n "${commands[i]}" "${commands[i + 1]}")
    done
    warmup=0
    [[ $round == 1 ]] && warmup=1
    hyperfine --style none --warmup "$warmup" --runs "$runs" --ignore-failure \
      --export-json "$work/$name.$round.json" "${args[@]}" > /dev/null
  done
  echo "round $round of $rounds done" >&2
done

python3 - "$work" "$rounds" "${order[@]}" <<'EOF'
import json, statistics, sys
work, rounds, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
extra = []
with open(f"{work}/{names[0]}.1.json") as f:
    present = {x["command"] for x in json.load(f)["results"]}
if "certify" in present: extra.append(("certify", "certify s", "certify / observe"))
if "baseline" in present: extra.append(("baseline", "baseline s", "observe / baseline"))
head = "".join(f" {label} | {ratio_label} |" for _, label, ratio_label in extra)
print("| workload | native s | observe s (x native) | strace -f s (x native) | bare loop s (x native) "
      "| observe / strace | observe / bare | prefilter s (x native) | strace --seccomp-bpf s (x native) "
      "| prefilter / strace-bpf | bare loop --seccomp s (x native) | prefilter / bare --seccomp |" + head)
print("|---|---|---|---|---|---|---|---|---|---|---|---|" + "---|---|" * len(extra))
for name in names:
    per_round = []
    for r in range(1, rounds + 1):
        with open(f"{work}/{name}.{r}.json") as f:
            results = {x["command"]: x["median"] for x in json.load(f)["results"]}
        per_round.append(results)
    keys = ("native", "observe", "strace", "bare", "prefilter", "strace-bpf", "bare-bpf") + tuple(k for k, _, _ in extra)
    med = {k: statistics.median(r[k] for r in per_round) for k in keys}
    ratio = lambda a, b: statistics.median(r[a] / r[b] for r in per_round)
    tail = "".join(f" {med[k]:.3f} | {ratio('observe', k) if k == 'baseline' else ratio(k, 'observe'):.3f} |"
                   for k, _, _ in extra)
    print(f"| {name} | {med['native']:.3f} | {med['observe']:.3f} ({ratio('observe', 'native'):.2f}x) "
          f"| {med['strace']:.3f} ({ratio('strace', 'native'):.2f}x) "
          f"| {med['bare']:.3f} ({ratio('bare', 'native'):.2f}x) "
          f"| {ratio('observe', 'strace'):.2f} | {ratio('observe', 'bare'):.2f} "
          f"| {med['prefilter']:.3f} ({ratio('prefilter', 'native'):.2f}x) "
          f"| {med['strace-bpf']:.3f} ({ratio('strace-bpf', 'native'):.2f}x) "
          f"| {ratio('prefilter', 'strace-bpf'):.2f} "
          f"| {med['bare-bpf']:.3f} ({ratio('bare-bpf', 'native'):.2f}x) "
          f"| {ratio('prefilter', 'bare-bpf'):.2f} |" + tail)
EOF
