#!/usr/bin/env bash
# The action's check step with the real binary, end to end: learn a baseline the way `init`
# tells users to, then run scripts/action/run-check.sh in a faked runner for pass, review (with
# and without fail-on-review), block, and a check that cannot start.
#   usage: real-check-test.sh VANTORQUILL_BINARY
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../scripts/action/run-check.sh
vq=${1:?usage: real-check-test.sh VANTORQUILL_BINARY}

work=$(mktemp -d "${TMPDIR:-/tmp}/vq-action-real-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo" "$work/home" "$work/tmp" "$work/runner"
cd "$work/repo" || exit 1
printf 'input\n' >data.txt
# Writes one more file when `extra` exists: drift without changing the command.
command='cat data.txt >/dev/null; if [ -f extra ]; then echo x >made.txt; fi'
export HOME=$work/home TMPDIR=$work/tmp

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! "$vq" learn -- /bin/bash -lc "$command" >"$work/learn.out" 2>&1; then
  cat "$work/learn.out" >&2
  echo "FAIL: learn did not record the baseline" >&2
  exit 1
fi

# step NAME WANT_STATUS WANT_VERDICT [NAME=value...]: one run of the check step.
step() {
  local name=$1 want_status=$2 want_verdict=$3 status verdict
  shift 3
  : >"$work/output"
  : >"$work/summary"
  env RUNNER_TEMP="$work/runner" GITHUB_OUTPUT="$work/output" GITHUB_STEP_SUMMARY="$work/summary" \
    VANTORQUILL="$vq" INPUT_COMMAND="$command" "$@" bash "$script" >"$work/step.out" 2>&1
  status=$?
  verdict=$(sed -n '/^verdict<</{n;p;}' "$work/output")
  if [ "$status" != "$want_status" ] || [ "$verdict" != "$want_verdict" ]; then
    fail "$name: status $status verdict '$verdict', want $want_status '$want_verdict'"
    cat "$work/step.out" >&2
  fi
  if ! grep -q "^# VantorQuill — ${want_verdict^^}\$" "$work/summary"; then
    fail "$name: the step summary lacks the ${want_verdict^^} heading"
    cat "$work/summary" >&2
  fi
  rm -f made.txt
}

step pass 0 pass
touch extra
step review 0 review
step review-fail-on-review 1 review INPUT_FAIL_ON_REVIEW=true
printf '{\n  "schema_version": 2,\n  "default_action": "block",\n  "rules": []\n}\n' >block.json
step block 1 block INPUT_POLICY=block.json
step missing-baseline 1 error INPUT_BASELINE=missing.lock.json
grep -q "cannot read baseline missing.lock.json: No such file or directory (os error 2)" \
  "$work/summary" || fail "missing-baseline: the summary lacks check's error message"

exit $((failures > 0))
