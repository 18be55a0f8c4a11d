#!/usr/bin/env bash
# Soak test of the observer against deaths at awkward moments: runs each kill pattern RUNS times
# under `vantorquill observe`, JOBS at once, and counts the runs that fail (the observer exits
# non-zero or its record carries a warning the pattern does not explain) and the runs that hang
# (the watchdog kills an observer that runs longer than VQ_SOAK_WATCHDOG seconds, 30 by
# default). Records that come back incomplete are counted for information: threads sharing a
# descriptor table and the linger kill raise warnings of their own.
#
#   death-soak.sh VANTORQUILL FIXTURE_DIR [RUNS [JOBS]]    (RUNS 3 and JOBS 8 by default)
#
# Prints one line per pattern and exits 1 when any run failed or hung.
set -uo pipefail

if [ "${1-}" = --one ]; then
  # One run: --one VANTORQUILL FIXTURE_DIR PATTERN INDEX; prints "PATTERN RESULT [DETAIL]".
  vq=$2 fixtures=$3 pattern=$4
  storm=$fixtures/fixture_kill_storm
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  cd "$scratch" || exit 1
  exec 2> /dev/null  # the shell's own note on a run the watchdog killed
  linger=() expected=()
  case $pattern in
    timeout-kill)
      cmd=(sh -c "timeout -s KILL 0.05 sh -c 'while :; do :; done'; timeout -s KILL 0.05 $storm syscalls; exit 0") ;;
    background-kill)
      cmd=(sh -c 'sleep 5 & kill -9 $!; wait; exit 0') ;;
    workers-killed)
      cmd=(python3 -c '
import multiprocessing, os
def work():
    while True: os.getppid()
if __name__ == "__main__":
    workers = [multiprocessing.Process(target=work) for _ in range(4)]
    for w in workers: w.start()
    for w in workers: w.kill()
    for w in workers: w.join()
') ;;
    make-kill)
      printf '%s\n' 'all: a b c d' \
        'a: ; @echo $$$$ > a.pid; exec sleep 5' \
        'b: ; @while [ ! -s a.pid ]; do :; done; kill -9 $$(cat a.pid)' \
        'c: ; @echo $$$$ > c.pid; while :; do :; done' \
        'd: ; @while [ ! -s c.pid ]; do :; done; kill -9 $$(cat c.pid)' > Makefile
      cmd=(sh -c 'make -s -k -j4 >/dev/null 2>&1; exit 0') ;;
    tgkill) cmd=("$storm" tgkill) expected=(shared_fd_table_ambiguity) ;;
    thread-exec) cmd=("$storm" thread-exec /bin/true) expected=(shared_fd_table_ambiguity) ;;
    fork-loop) cmd=("$storm" fork-loop 20) ;;
    fork-loop-linger)  # the loop outlives the root and is killed by the linger deadline
      cmd=(sh -c "$storm fork-loop 1000 & exit 0") linger=(--linger 1) expected=(linger_expired) ;;
    *) echo "$pattern unknown"; exit 0 ;;
  esac
  timeout -s KILL "${VQ_SOAK_WATCHDOG:-30}" "$vq" observe "${linger[@]}" -- "${cmd[@]}" \
    > record.json 2> stderr.txt < /dev/null
  status=$?
  codes=$(grep -o '"code": "[a-z0-9_]*"' record.json | cut -d'"' -f4 | sort -u)
  for code in "${expected[@]}"; do codes=$(grep -vx "$code" <<< "$codes"); done
  if [ "$status" -eq 137 ]; then
    echo "$pattern hang"
  elif [ "$status" -ne 0 ]; then
    echo "$pattern fail status $status: $(head -c 300 stderr.txt | tr '\n' ' ')"
  elif [ -n "$codes" ]; then
    echo "$pattern fail warning" $codes
  elif grep -q '"complete": false' record.json; then
    echo "$pattern incomplete"
  else
    echo "$pattern ok"
  fi
  exit 0
fi

if [ $# -lt 2 ]; then
  echo "usage: death-soak.sh VANTORQUILL FIXTURE_DIR [RUNS [JOBS]]" >&2
  exit 2
fi
vq=$(realpath "$1") fixtures=$(realpath "$2") runs=${3:-3} jobs=${4:-8}
patterns=(timeout-kill background-kill workers-killed make-kill tgkill thread-exec fork-loop
  fork-loop-linger)

results=$(mktemp)
trap 'rm -f "$results"' EXIT
start=$SECONDS
for ((i = 0; i < runs; i++)); do
  for p in "${patterns[@]}"; do printf '%s\n' "$p"; done
done | xargs -P "$jobs" -I{} bash "$0" --one "$vq" "$fixtures" {} > "$results"

printf '%-18s %6s %8s %6s %10s\n' pattern runs failures hangs incomplete
bad=0
for p in "${patterns[@]}"; do
  count() { grep -c "^$p $1" "$results"; }
  n=$(grep -c "^$p " "$results") failed=$(count fail) hung=$(count hang)
  printf '%-18s %6d %8d %6d %10d\n' "$p" "$n" "$failed" "$hung" "$(count incomplete)"
  bad=$((bad + failed + hung + (n != runs)))
done
grep -E ' (fail|hang)' "$results" | sort | uniq -c | head -20
echo "$((SECONDS - start)) s"
[ "$bad" -eq 0 ]
