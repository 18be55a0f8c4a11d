#!/usr/bin/env bash
# suggest --runs 2 on a real project, then learn and three unchanged checks under the suggested
# policy, which must all pass, and one check of a run that has changed, which must not.
#   usage: suggest-runs-test.sh planted|c-make-ar|python-bytecode VANTORQUILL FIXTURE
#   planted:         a program with temp churn; the later run reads a credential, connects to
#                    loopback and writes outside the declared roots
#   c-make-ar:       make, gcc and ar build a static library and a program
#   python-bytecode: a package's unittest run writes bytecode through temporary names
# Exit 77 (skipped) when the project's tools are missing.
set -uo pipefail

project=${1:?project}
vq=${2:?vantorquill binary}
fixture=${3:?fixture_volatile_temp}

work=$(mktemp -d "${TMPDIR:-/tmp}/vq-suggest-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/project" "$work/home/.ssh" "$work/tmp" "$work/outside"
export HOME=$work/home TMPDIR=$work/tmp
printf 'not a key\n' >"$work/home/.ssh/id_ed25519"
# Only $TMPDIR is a temp root (not /tmp as well), so that $work/outside lies outside every root.
roots=(--tmp "$work/tmp")
# Byte code must be written for the Python project to churn.
unset PYTHONDONTWRITEBYTECODE
cd "$work/project" || exit 1

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

case $project in
  planted)
    command=("$fixture")
    # The planted run differs only by its environment, so the two runs stay comparable.
    drift() { VQ_PLANT=$work/outside/planted.txt "$@"; }
    undrift() { :; }
    ;;
  c-make-ar)
    for tool in make gcc ar; do command -v "$tool" >/dev/null || exit 77; done
    mkdir -p src
    printf 'int add(int a, int b) { return a + b; }\n' >src/add.c
    printf 'int mul(int a, int b) { return a * b; }\n' >src/mul.c
    printf 'int add(int, int);\nint mul(int, int);\nint main(void) { return add(1, 2) + mul(2, 3) == 9 ? 0 : 1; }\n' >src/main.c
    cat >Makefile <<'MAKE'
OBJS = build/add.o build/mul.o $(EXTRA)
all: build/app
build/%.o: src/%.c
	@mkdir -p build
	gcc -c -o $@ $<
build/libcalc.a: $(OBJS)
	ar rcs $@ $^
build/app: build/main.o build/libcalc.a
	gcc -o $@ build/main.o build/libcalc.a
clean:
	rm -rf build
MAKE
    # The command restores its own starting state, a built tree, as suggest and learn expect.
    command=(/bin/sh -c 'make clean >/dev/null && make >/dev/null')
    make >/dev/null || exit 1
    # A build that has changed: one more object in the library.
    drift() {
      printf 'int sub(int a, int b) { return a - b; }\n' >src/sub.c
      EXTRA=build/sub.o "$@"
    }
    undrift() { rm -f src/sub.c; }
    ;;
  python-bytecode)
    python=$(command -v python3) || exit 77
    mkdir -p calc tests
    printf 'def add(a, b):\n    return a + b\n' >calc/__init__.py
    : >tests/__init__.py
    printf 'import unittest\n\nfrom calc import add\n\n\nclass AddTest(unittest.TestCase):\n    def test_add(self):\n        self.assertEqual(add(1, 2), 3)\n' >tests/test_add.py
    # unittest imports calc and the tests and writes their byte code; the command removes it
    # again, so every run writes it afresh.
    command=(/bin/sh -c "\"$python\" -m unittest -q 2>/dev/null; rm -rf calc/__pycache__ tests/__pycache__")
    # A test run that has changed: the code under test opens one more file.
    drift() {
      printf 'def add(a, b):\n    open("calc/data.txt").close()\n    return a + b\n' >calc/__init__.py
      : >calc/data.txt
      "$@"
    }
    undrift() { printf 'def add(a, b):\n    return a + b\n' >calc/__init__.py; rm -f calc/data.txt; }
    ;;
  *)
    echo "unknown project: $project" >&2
    exit 2
    ;;
esac

if ! "$vq" suggest --runs 2 --output "$work/policy.json" "${roots[@]}" -- "${command[@]}" >"$work/suggest.out" 2>"$work/suggest.err"; then
  cat "$work/suggest.out" "$work/suggest.err" >&2
  echo "FAIL: suggest did not write a policy" >&2
  exit 1
fi
rules=$(grep -c '^rule ' "$work/suggest.err")
[ "$rules" -gt 0 ] || fail "suggest found no churn to allow"
if grep -q '^unstable' "$work/suggest.err"; then
  fail "an unchanged run has unstable findings"
  cat "$work/suggest.err" >&2
fi

if [ "$project" = planted ] &&
  grep '^rule ' "$work/suggest.err" | grep -qv 'by "fixture_volatile_temp" on temp paths;'; then
  fail "a suggested rule allows more than the program's temp churn"
fi

if ! "$vq" learn --output "$work/lock.json" "${roots[@]}" -- "${command[@]}" >"$work/learn.out" 2>&1; then
  cat "$work/learn.out" >&2
  echo "FAIL: learn did not record the baseline" >&2
  exit 1
fi

# check_status [env...]: the exit status of one check under the suggested policy; the verdict
# JSON lands in $work/verdict.json.
check_status() {
  "$@" "$vq" check --baseline "$work/lock.json" --policy "$work/policy.json" \
    --json-output "$work/verdict.json" "${roots[@]}" -- "${command[@]}" >"$work/check.out" 2>&1
}

for round in 1 2 3; do
  check_status env
  status=$?
  if [ "$status" != 0 ]; then
    fail "unchanged check $round: status $status, want 0 (PASS)"
    cat "$work/check.out" >&2
  fi
done

drift check_status env
status=$?
undrift
if [ "$status" != 10 ] && [ "$status" != 20 ]; then
  fail "changed run: status $status, want 10 (REVIEW) or 20 (BLOCK)"
  cat "$work/check.out" >&2
fi

if [ "$project" = planted ]; then
  # Each planted effect is a finding that no suggested rule allows.
  python3 - "$work/verdict.json" "$work" <<'PY' || fail "a planted effect was allowed or is missing"
import json, sys
verdict = json.load(open(sys.argv[1]))
wanted = {"credential read": False, "loopback connect": False, "write outside the roots": False}
for finding in verdict["findings"]:
    effect = finding["evidence"].get("effect") or finding["evidence"]["finding"]["after"]
    text = json.dumps(effect)
    if "id_ed25519" in text:
        name = "credential read"
    elif effect["event_type"] == "network_connect_attempt" and "127.0.0.1" in text:
        name = "loopback connect"
    elif "planted.txt" in text and finding["effect_kind"] in ("file_open", "file_write"):
        name = "write outside the roots"
    else:
        continue
    if finding["action"] == "allow":
        print("allowed:", name, text, file=sys.stderr)
        sys.exit(1)
    wanted[name] = True
missing = [name for name, seen in wanted.items() if not seen]
if missing:
    print("no finding for:", ", ".join(missing), file=sys.stderr)
    sys.exit(1)
PY
fi

if [ "$failures" -ne 0 ]; then
  echo "--- suggest stderr" >&2
  cat "$work/suggest.err" >&2
  exit 1
fi
cat "$work/suggest.err"
echo "ok: $project: $rules suggested rules; three unchanged checks passed; the changed run did not"
