#!/usr/bin/env bash
# learn --runs 2 on a project whose unchanged runs vary in made-up names, then three unchanged
# checks under the built-in policy, which must all pass; the same after merging two lockfiles
# learned apart; then one planted run, whose planted effects must all be findings.
#   usage: runs-test.sh planted|mixed VANTORQUILL FIXTURE
#   planted: a program with temp churn; the planted run reads a credential, connects to
#            loopback and writes outside the declared roots
#   mixed:   gcc and ar temporaries, a `mktemp -d` directory with a script run from it, a
#            pid-named file and a Python semaphore; the planted run also reads a credential and
#            runs a new program, one of them from that directory
# Exit 77 (skipped) when the project's tools are missing.
set -uo pipefail

project=${1:?project}
vq=${2:?vantorquill binary}
fixture=${3:?fixture_volatile_temp}

work=$(mktemp -d "${TMPDIR:-/tmp}/vq-runs-XXXXXX")
trap '[ -n "${VQ_KEEP:-}" ] || rm -rf "$work"' EXIT
mkdir -p "$work/project" "$work/home/.ssh" "$work/tmp" "$work/outside"
export HOME=$work/home TMPDIR=$work/tmp
printf 'not a key\n' >"$work/home/.ssh/id_ed25519"
# Only $TMPDIR is a temp root (not /tmp as well), so that $work/outside lies outside every root;
# /dev/shm is a device path either way.
roots=(--tmp "$work/tmp")
cd "$work/project" || exit 1

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

case $project in
  planted)
    command=("$fixture")
    plant() { VQ_PLANT=$work/outside/planted.txt "$@"; }
    wanted="credential connect outside"
    ;;
  mixed)
    for tool in gcc ar python3; do command -v "$tool" >/dev/null || exit 77; done
    printf 'int add(int a, int b) { return a + b; }\n' >add.c
    printf 'int mul(int a, int b) { return a * b; }\n' >mul.c
    cat >build.sh <<'SH'
#!/bin/sh
set -e
scratch=$(mktemp -d)
echo started >"$scratch/log"
# A test suite's script in its own random directory (shunit2 runs its tests so).
printf '#!/bin/sh\necho ran >"$1"\n' >"$scratch/helper"
chmod +x "$scratch/helper"
"$scratch/helper" "$scratch/helper.out"
gcc -c add.c -o add.o
gcc -c mul.c -o mul.o
ar rcs libcalc.a add.o mul.o
# A process id of four digits or more: one of one to three digits (right after the pid counter
# wrapped) reads as a version number ("cpython-311") and is not taken for a made-up name.
lock=lock.$((10000 + $$))
echo $$ >"$lock"
rm "$lock"
python3 -c 'import multiprocessing; lock = multiprocessing.Lock(); lock.acquire(); lock.release()'
if [ -n "${VQ_PLANT:-}" ]; then
  cat "$HOME/.ssh/id_ed25519" >/dev/null
  echo planted >"$VQ_PLANT"
  /bin/true
  cp /bin/true "$scratch/intruder"
  "$scratch/intruder"
fi
rm -rf "$scratch" add.o mul.o libcalc.a
SH
    chmod +x build.sh
    command=(./build.sh)
    plant() { VQ_PLANT=$work/outside/planted.txt "$@"; }
    wanted="credential outside program temp-program"
    ;;
  *)
    echo "unknown project: $project" >&2
    exit 2
    ;;
esac

learn() {
  if ! "$vq" learn "$@" "${roots[@]}" -- "${command[@]}" >"$work/learn.out" 2>&1; then
    cat "$work/learn.out" >&2
    echo "FAIL: learn $* did not record the baseline" >&2
    exit 1
  fi
}

# check_status LOCK [env...]: the exit status of one check under the built-in policy; the
# verdict JSON lands in $work/verdict.json.
check_status() {
  local lock=$1
  shift
  "$@" "$vq" check --baseline "$lock" --json-output "$work/verdict.json" "${roots[@]}" \
    -- "${command[@]}" >"$work/check.out" 2>&1
}

unchanged_checks() {
  for round in 1 2 3; do
    check_status "$1" env
    status=$?
    if [ "$status" != 0 ]; then
      fail "$1: unchanged check $round: status $status, want 0 (PASS)"
      cat "$work/check.out" >&2
      python3 -c 'import json, sys
for f in json.load(open(sys.argv[1]))["findings"]:
    print(json.dumps(f)[:600], file=sys.stderr)' "$work/verdict.json"
    fi
  done
}

learn --runs 2 --output "$work/runs.lock.json"
grep -q '^unstable effects left out: 0$' "$work/learn.out" || fail "unchanged runs left effects out"
unchanged_checks "$work/runs.lock.json"

learn --output "$work/a.lock.json"
learn --output "$work/b.lock.json"
if ! "$vq" merge --output "$work/merged.lock.json" "$work/a.lock.json" "$work/b.lock.json" \
  >"$work/merge.out" 2>&1; then
  cat "$work/merge.out" >&2
  fail "merge refused two lockfiles of one command"
fi
unchanged_checks "$work/merged.lock.json"

check_status "$work/runs.lock.json" plant env
status=$?
if [ "$status" != 10 ] && [ "$status" != 20 ]; then
  fail "planted run: status $status, want 10 (REVIEW) or 20 (BLOCK)"
  cat "$work/check.out" >&2
fi
python3 - "$work/verdict.json" $wanted <<'PY' || fail "a planted effect is not a finding"
import json, sys
verdict = json.load(open(sys.argv[1]))
seen = set()
for finding in verdict["findings"]:
    evidence = finding["evidence"]
    effect = evidence.get("effect") or evidence["finding"]["after"]
    text = json.dumps(effect)
    if finding["action"] == "allow":
        continue
    if "id_ed25519" in text:
        seen.add("credential")
    if effect["event_type"] == "network_connect_attempt" and "127.0.0.1" in text:
        seen.add("connect")
    if "planted.txt" in text and effect["event_type"] == "file_path_access":
        seen.add("outside")
    if effect["event_type"] == "process_exec" and "/true" in text:
        seen.add("program")
    if effect["event_type"] == "process_exec" and "/intruder" in text:
        seen.add("temp-program")
missing = [name for name in sys.argv[2:] if name not in seen]
if missing:
    print("no finding for:", ", ".join(missing), file=sys.stderr)
    sys.exit(1)
PY

if [ "$failures" -ne 0 ]; then
  cat "$work/learn.out" >&2
  exit 1
fi
echo "ok: $project: $(grep -E '^(folded|optional) effects' "$work/learn.out" | tr '\n' ' ')"
echo "three unchanged checks passed after learn --runs 2 and after merge; the planted run did not"
