#!/usr/bin/env bash
# A new user's path, with the real binary: doctor, init with the workflow, the learn and check
# lines init printed (run as printed), then the action's check step with the inputs the
# generated workflow passes.   usage: new-user-test.sh VANTORQUILL_BINARY
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../scripts/action/run-check.sh
vq=${1:?usage: new-user-test.sh VANTORQUILL_BINARY}

work=$(mktemp -d "${TMPDIR:-/tmp}/vq-new-user-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo" "$work/home" "$work/tmp" "$work/runner" "$work/bin"
ln -s "$vq" "$work/bin/vantorquill"
export PATH=$work/bin:$PATH HOME=$work/home TMPDIR=$work/tmp
cd "$work/repo" || exit 1
printf 'test:\n\t@cat data.txt >/dev/null\n' >Makefile
printf 'input\n' >data.txt

die() {
  echo "FAIL: $*" >&2
  exit 1
}

vantorquill doctor >"$work/doctor.out" || die "doctor is not ready here: $(cat "$work/doctor.out")"
vantorquill init --command "make test" --github-actions >"$work/init.out" ||
  die "init failed"

learn=$(sed -n 's/^  \(vantorquill learn .*\)$/\1/p' "$work/init.out")
check=$(sed -n 's/^  \(vantorquill check .*\)$/\1/p' "$work/init.out")
[ -n "$learn" ] && [ -n "$check" ] || die "init printed no next steps: $(cat "$work/init.out")"
bash -c "$learn" >"$work/learn.out" 2>&1 || die "the printed learn line failed: $(cat "$work/learn.out")"
bash -c "$check" >"$work/check.out" 2>&1 ||
  die "the printed check line did not pass: $(cat "$work/check.out")"
grep -qx "VantorQuill: PASS" "$work/check.out" || die "check printed: $(cat "$work/check.out")"

# The inputs of the generated step: the line under `command: >-` and the three plain ones.
workflow=.github/workflows/vantorquill.yml
input() { sed -n "s/^          $1: \(.*\)\$/\1/p" "$workflow"; }
command=$(sed -n '/^          command: >-$/{n;s/^            //;p;}' "$workflow")
fail_on_review=$(input fail-on-review)
fail_on_review=${fail_on_review//\"/}
[ "$command" = "make test" ] || die "workflow command: $command"

: >"$work/output"
env RUNNER_TEMP="$work/runner" GITHUB_OUTPUT="$work/output" \
  GITHUB_STEP_SUMMARY="$work/summary" VANTORQUILL="$vq" INPUT_COMMAND="$command" \
  INPUT_BASELINE="$(input baseline)" INPUT_POLICY="$(input policy)" \
  INPUT_FAIL_ON_REVIEW="$fail_on_review" bash "$script" >"$work/step.out" 2>&1 ||
  die "the action step failed: $(cat "$work/step.out")"
[ "$(sed -n '/^verdict<</{n;p;}' "$work/output")" = pass ] || die "verdict: $(cat "$work/output")"
grep -qx "# VantorQuill — PASS" "$work/summary" || die "summary: $(cat "$work/summary")"
echo "ok: doctor, init, learn, check and the action step agree"
