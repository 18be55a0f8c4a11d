#!/usr/bin/env bash
# The action's run step with the real binary, end to end on a sample project: learn mode records
# the baseline on the "runner", the lockfile it publishes is committed, and check mode then runs
# in a faked runner for pass, review (with and without fail-on-review, with its evidence), block,
# a command that fails without drift, and a missing baseline; then the same for the C example
# project with --certify-threads.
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
# Writes one more file when `extra` exists: drift without changing the command. Fails when
# `fail` exists, which its test reads through stat alone: a failure without drift.
command='cat data.txt >/dev/null; if [ -f extra ]; then echo x >made.txt; fi; [ ! -f fail ]'
export HOME=$work/home TMPDIR=$work/tmp

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run_step NAME WANT_STATUS [NAME=value...]: one run of the step; sets `output` and `summary`.
run_step() {
  local name=$1 want_status=$2 status
  shift 2
  : >"$work/output"
  : >"$work/summary"
  env RUNNER_TEMP="$work/runner" GITHUB_OUTPUT="$work/output" GITHUB_STEP_SUMMARY="$work/summary" \
    VANTORQUILL="$vq" INPUT_COMMAND="$command" "$@" bash "$script" >"$work/step.out" 2>&1
  status=$?
  summary=$(cat "$work/summary")
  if [ "$status" != "$want_status" ]; then
    fail "$name: status $status, want $want_status"
    cat "$work/step.out" >&2
  fi
}
output_of() { sed -n "/^$1<</{n;p;}" "$work/output"; }

# step NAME WANT_STATUS WANT_VERDICT [NAME=value...]: one run of check mode.
step() {
  local name=$1 want_status=$2 want_verdict=$3 verdict
  shift 3
  run_step "$name" "$want_status" "$@"
  verdict=$(output_of verdict)
  [ "$verdict" = "$want_verdict" ] || fail "$name: verdict '$verdict', want '$want_verdict'"
  if ! grep -q "^# VantorQuill — ${want_verdict^^}\$" "$work/summary"; then
    fail "$name: the step summary lacks the ${want_verdict^^} heading"
    cat "$work/summary" >&2
  fi
  rm -f made.txt
}

# Learn on the runner, then commit what it published.
run_step learn 0 INPUT_MODE=learn
lockfile=$(output_of lockfile-path)
digest=$(output_of digest)
[ "$lockfile" = "$work/runner/vantorquill/vantorquill.lock.json" ] || fail "learn: lockfile-path '$lockfile'"
[[ $digest =~ ^sha256:[0-9a-f]{64}$ ]] || fail "learn: digest '$digest'"
grep -q "^\*\*Digest:\*\* $digest\$" "$work/summary" || fail "learn: the summary lacks the digest"
cp "$lockfile" vantorquill.lock.json || exit 1
"$vq" check -- /bin/bash -lc "$command" >"$work/check.out" 2>&1 ||
  fail "learn: the committed lockfile does not pass a plain check: $(cat "$work/check.out")"
grep -q "^baseline: $digest\$" "$work/check.out" || fail "learn: check names another baseline"

# A learn matrix of two legs, merged by a later job into a baseline that checks clean; a leg
# learned in another observer mode makes merge refuse, and the step fails with its message.
lockfiles=$work/runner/vantorquill-lockfiles
for leg in a b; do
  run_step "learn-leg-$leg" 0 INPUT_MODE=learn INPUT_MATRIX="{\"leg\":\"$leg\"}"
  mkdir -p "$lockfiles/$(output_of artifact-name)"
  cp "$(output_of lockfile-path)" "$lockfiles/$(output_of artifact-name)/" || exit 1
done
run_step merge 0 INPUT_MODE=merge INPUT_COMMAND=
merged=$(output_of lockfile-path)
grep -q "^\*\*Lockfiles merged:\*\* 2 (vantorquill-lockfile-job-" "$work/summary" ||
  fail "merge: the summary lacks the count: $(cat "$work/summary")"
grep -q "^\*\*Digest:\*\* $(output_of digest)\$" "$work/summary" || fail "merge: the summary lacks the digest"
"$vq" check --baseline "$merged" -- /bin/bash -lc "$command" >"$work/check.out" 2>&1 ||
  fail "merge: the merged lockfile does not pass a plain check: $(cat "$work/check.out")"
run_step learn-other 0 INPUT_MODE=learn INPUT_CERTIFY_THREADS=true GITHUB_JOB=other
mkdir -p "$lockfiles/vantorquill-lockfile-other"
cp "$(output_of lockfile-path)" "$lockfiles/vantorquill-lockfile-other/" || exit 1
run_step merge-refused 1 INPUT_MODE=merge
grep -q "^vantorquill merge failed: cannot merge .*/vantorquill-lockfile-other/vantorquill.lock.json: observer modes not the same as in " \
  "$work/summary" || fail "merge-refused: the summary lacks merge's refusal: $(cat "$work/summary")"
[ -z "$(output_of lockfile-path)" ] || fail "merge-refused: a lockfile path was published"
rm -rf "$lockfiles"

step pass 0 pass
touch extra
step review 0 review
grep -qF '| REVIEW | ADDED | FILE_OPEN | \$WORKSPACE/made.txt \[workspace\] (write, create, truncate) | bash (' \
  "$work/summary" || fail "review: the evidence lacks the added file: $summary"
step review-fail-on-review 1 review INPUT_FAIL_ON_REVIEW=true
step review-without-evidence 0 review INPUT_EVIDENCE=false
[[ $summary == *"# VantorQuill explain"* ]] && fail "review-without-evidence: the summary has evidence"
rm extra
printf '{\n  "schema_version": 2,\n  "default_action": "block",\n  "rules": []\n}\n' >block.json
touch fail
step failing-target 1 pass
[[ $summary == "**The observed command failed: it exited with status 1.**"* ]] ||
  fail "failing-target: the summary does not start with the failure: $summary"
step failing-target-allowed 0 pass INPUT_FAIL_ON_TARGET_FAILURE=false
rm fail
touch extra
step block 1 block INPUT_POLICY=block.json
rm extra
step missing-baseline 1 error INPUT_BASELINE=missing.lock.json
grep -q "cannot read baseline missing.lock.json: No such file or directory (os error 2)\. There is no baseline yet: run this action once with mode: learn" \
  "$work/summary" || fail "missing-baseline: the summary lacks check's error and the hint: $summary"

# The C example project, learned with --certify-threads: an unchanged build passes, the build
# that reads an SSH key is blocked and its evidence names the key and the program chain, and a
# check without the option refuses the certified baseline.
cp -r "$here/../../examples/c-make" "$work/c-make" || exit 1
cd "$work/c-make" || exit 1
mkdir -p "$HOME/.ssh"
printf 'not a key\n' >"$HOME/.ssh/id_ed25519"
command='make -s clean && make -s'
run_step c-make-learn 0 INPUT_MODE=learn INPUT_CERTIFY_THREADS=true
cp "$(output_of lockfile-path)" vantorquill.lock.json || exit 1
step c-make-unchanged 0 pass INPUT_POLICY=vantorquill-policy.json INPUT_CERTIFY_THREADS=true
step c-make-peek 1 block INPUT_POLICY=vantorquill-policy.json INPUT_CERTIFY_THREADS=true PEEK=1
grep -qxF '| BLOCK | ADDED | FILE_OPEN | \$HOME/.ssh/id\_ed25519 \[credential\_sensitive\] (read) | cat (/usr/bin/cat) | bash → make → sh → cat | no-credentials |' \
  "$work/summary" || fail "c-make-peek: the evidence lacks the key read: $summary"
step c-make-uncertified 1 error INPUT_POLICY=vantorquill-policy.json
grep -q "baseline was learned with --certify-threads" "$work/summary" ||
  fail "c-make-uncertified: the summary lacks check's error: $summary"

exit $((failures > 0))
