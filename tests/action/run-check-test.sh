#!/usr/bin/env bash
# Runs scripts/action/run-check.sh in a faked GitHub Actions environment (step summary, output
# file, runner temp) against the fake vantorquill, and checks the step result, the summary,
# the outputs and the arguments check received.   usage: run-check-test.sh CASE
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../scripts/action/run-check.sh
case_name=${1:?usage: run-check-test.sh CASE}

work=$(mktemp -d "${TMPDIR:-/tmp}/vq-action-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/log" "$work/runner" "$work/repo" "$work/home"
ln -s "$here/fake-vantorquill" "$work/bin/vantorquill"
printf 'earlier step\n' >"$work/summary"
: >"$work/output"
reports=$work/runner/vantorquill
json=$reports/verdict.json
markdown=$reports/summary.md

failures=0
fail() {
  echo "FAIL [$case_name]: $*" >&2
  failures=$((failures + 1))
}
expect_eq() {
  if [ "$2" != "$3" ]; then
    fail "$1"$'\n'"  got:  $(printf '%q' "$2")"$'\n'"  want: $(printf '%q' "$3")"
  fi
}
expect_contains() {
  [[ $2 == *"$3"* ]] || fail "$1 lacks $(printf '%q' "$3"); got: $(printf '%q' "$2")"
}
expect_lacks() {
  [[ $2 != *"$3"* ]] || fail "$1 contains $(printf '%q' "$3")"
}

# Runs the script with the given extra environment (NAME=value words) and the CI variables.
status=''
run_step() {
  (cd "$work/repo" && env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work/home" \
    RUNNER_TEMP="$work/runner" GITHUB_OUTPUT="$work/output" GITHUB_STEP_SUMMARY="$work/summary" \
    FAKE_LOG="$work/log" "$@" bash "$script") >"$work/stdout" 2>"$work/stderr"
  status=$?
  stdout=$(cat "$work/stdout")
  stderr=$(cat "$work/stderr")
  summary=$(cat "$work/summary")
  read_outputs
}

# Parses the NAME<<DELIMITER blocks of $GITHUB_OUTPUT into `outputs`.
declare -A outputs
read_outputs() {
  outputs=()
  local line name delimiter value
  while IFS= read -r line; do
    [[ $line == *'<<'* ]] || { fail "output line without delimiter: $line"; continue; }
    name=${line%%<<*}
    delimiter=${line#*<<}
    value=''
    while IFS= read -r line && [ "$line" != "$delimiter" ]; do value+=${value:+$'\n'}$line; done
    outputs[$name]=$value
  done <"$work/output"
}

check_args() { cat "$work/log/check.args" 2>/dev/null; }
render_args() { cat "$work/log/render-error.args" 2>/dev/null; }
file() { cat "$1" 2>/dev/null || echo "<missing>"; }

# What every published verdict has in common: outputs naming the two files, and the summary
# holding exactly what was there before plus the Markdown file.
expect_published() {
  expect_eq "verdict output" "${outputs[verdict]-<unset>}" "$1"
  expect_eq "exit-code output" "${outputs[exit-code]-<unset>}" "$2"
  expect_eq "json-path output" "${outputs[json-path]-<unset>}" "$json"
  expect_eq "markdown-path output" "${outputs[markdown-path]-<unset>}" "$markdown"
  expect_contains "verdict JSON" "$(file "$json")" "  \"verdict\": \"$1\","
  expect_eq "step summary" "$summary" "earlier step"$'\n'"$(file "$markdown")"
}

command='echo target-out; echo target-err >&2'
standard_args() {
  printf '%s\n' --baseline vantorquill.lock.json --policy vantorquill-policy.json \
    --json-output "$json" --markdown-output "$markdown" -- /bin/bash -lc "$command"
}

case $case_name in
  pass)
    run_step INPUT_COMMAND="$command" INPUT_BASELINE=vantorquill.lock.json \
      INPUT_POLICY=vantorquill-policy.json INPUT_FAIL_ON_REVIEW=false FAKE_CHECK=pass
    expect_eq "step status" "$status" 0
    expect_published pass 0
    expect_eq "check arguments" "$(check_args)" "$(standard_args)"
    expect_eq "render-error arguments" "$(render_args)" ""
    expect_contains "step log" "$stdout" "target-out"
    expect_contains "step log" "$stdout" "VantorQuill: PASS"
    expect_contains "step errors" "$stderr" "target-err"
    expect_lacks "step log" "$stdout" "::error"
    ;;
  review)
    run_step INPUT_COMMAND="$command" INPUT_POLICY=vantorquill-policy.json FAKE_CHECK=review
    expect_eq "step status" "$status" 0
    expect_published review 10
    expect_contains "step log" "$stdout" "::warning title=VantorQuill::verdict REVIEW"
    ;;
  review-fail-on-review)
    run_step INPUT_COMMAND="$command" INPUT_FAIL_ON_REVIEW=true FAKE_CHECK=review
    expect_eq "step status" "$status" 1
    expect_published review 10
    expect_contains "step log" "$stdout" "::error title=VantorQuill::verdict REVIEW"
    ;;
  block)
    run_step INPUT_COMMAND="$command" INPUT_FAIL_ON_REVIEW=false FAKE_CHECK=block
    expect_eq "step status" "$status" 1
    expect_published block 20
    expect_contains "step log" "$stdout" "::error title=VantorQuill::verdict BLOCK"
    ;;
  default-inputs)
    # No policy: the built-in policy applies, so no --policy reaches check.
    run_step INPUT_COMMAND="make test" FAKE_CHECK=pass
    expect_eq "step status" "$status" 0
    expect_eq "check arguments" "$(check_args)" "$(printf '%s\n' --baseline vantorquill.lock.json \
      --json-output "$json" --markdown-output "$markdown" -- /bin/bash -lc "make test")"
    ;;
  fail-to-start)
    run_step INPUT_COMMAND="$command" FAKE_CHECK=fail-to-start
    expect_eq "step status" "$status" 1
    expect_published error 2
    expect_eq "render-error arguments" "$(render_args)" "$(printf '%s\n' --message \
      "vantorquill check failed: observer OS error: Operation not permitted (os error 1)" \
      --json-output "$json" --markdown-output "$markdown")"
    expect_contains "step summary" "$summary" "Operation not permitted (os error 1)"
    expect_contains "step errors" "$stderr" $'VantorQuill: ERROR\nvantorquill: observer OS error'
    expect_contains "step log" "$stdout" "::error title=VantorQuill::verdict ERROR: vantorquill check failed"
    ;;
  stale-and-silent)
    # A verdict left from an earlier run must not survive a check that wrote none.
    mkdir -p "$reports"
    printf '{\n  "verdict": "pass",\n}\n' >"$json"
    printf 'old summary\n' >"$markdown"
    run_step INPUT_COMMAND="$command" FAKE_CHECK=silent-pass
    expect_eq "step status" "$status" 1
    expect_published error 0
    expect_contains "render-error arguments" "$(render_args)" "vantorquill check exited with status 0 (PASS) but its verdict files are missing or disagree (verdict JSON says: nothing)"
    expect_lacks "step summary" "$summary" "old summary"
    ;;
  verdict-disagrees)
    run_step INPUT_COMMAND="$command" FAKE_CHECK=lying-pass
    expect_eq "step status" "$status" 1
    expect_published error 0
    expect_contains "render-error arguments" "$(render_args)" "(verdict JSON says: block)"
    ;;
  bad-fail-on-review)
    run_step INPUT_COMMAND="$command" INPUT_FAIL_ON_REVIEW=yes FAKE_CHECK=pass
    expect_eq "step status" "$status" 1
    expect_published error ""
    expect_eq "check arguments" "$(check_args)" ""
    expect_contains "render-error arguments" "$(render_args)" 'action input fail-on-review must be "true" or "false", not "yes"'
    ;;
  empty-command)
    run_step INPUT_COMMAND=$' \t ' FAKE_CHECK=pass
    expect_eq "step status" "$status" 1
    expect_published error ""
    expect_eq "check arguments" "$(check_args)" ""
    expect_contains "render-error arguments" "$(render_args)" "action input command is empty"
    ;;
  missing-binary)
    # Neither check nor render-error can run: the script writes the ERROR reports itself.
    run_step INPUT_COMMAND="$command" VANTORQUILL="$work/bin/absent"
    expect_eq "step status" "$status" 1
    expect_published error 127
    expect_eq "verdict JSON" "$(file "$json")" '{
  "schema_version": 2,
  "baseline_digest": null,
  "target": null,
  "verdict": "error",
  "policy": null,
  "findings": [],
  "error": "vantorquill check ended with status 127 without a verdict"
}'
    expect_eq "Markdown summary" "$(file "$markdown")" "# VantorQuill — ERROR

**Findings:** 0 total — 0 allow / 0 review / 0 block

## Error

vantorquill check ended with status 127 without a verdict

## SARIF

SARIF not generated: current runtime evidence has no causal source-code location.

VantorQuill will not invent a repository file or source line solely to create a code-scanning annotation."
    ;;
  fallback-escaping)
    run_step INPUT_COMMAND="$command" FAKE_CHECK=fail-to-start FAKE_RENDER_ERROR=fail \
      FAKE_ERROR_MESSAGE=$'bad "x" \\ y | <z> & *a_b*\ttab\x01'
    expect_eq "step status" "$status" 1
    expect_published error 2
    expect_contains "verdict JSON" "$(file "$json")" \
      '"error": "vantorquill check failed: bad \"x\" \\ y | <z> & *a_b*\ttab\u0001"'
    expect_contains "Markdown summary" "$(file "$markdown")" \
      $'\n\nvantorquill check failed: bad "x" \\\\ y \\| &lt;z&gt; &amp; \\*a\\_b\\*\ttab\x01\n\n'
    ;;
  multi-line-error)
    # A usage error spans several lines; all of it after the prefix is the message.
    run_step INPUT_COMMAND="$command" FAKE_CHECK=fail-to-start \
      FAKE_ERROR_MESSAGE=$'unknown check option: --x\n\nusage:\n  vantorquill observe'
    expect_eq "step status" "$status" 1
    expect_eq "render-error arguments" "$(render_args)" "$(printf '%s\n' --message \
      $'vantorquill check failed: unknown check option: --x\n\nusage:\n  vantorquill observe' \
      --json-output "$json" --markdown-output "$markdown")"
    ;;
  no-ci-files)
    # Outside a runner the script still runs and gates; it just publishes nothing.
    (cd "$work/repo" && env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work/home" \
      VQ_REPORT_DIR="$work/reports" FAKE_LOG="$work/log" INPUT_COMMAND=true FAKE_CHECK=block \
      bash "$script") >/dev/null 2>&1
    expect_eq "step status" "$?" 1
    expect_contains "verdict JSON" "$(file "$work/reports/verdict.json")" '"verdict": "block"'
    ;;
  *)
    echo "unknown case: $case_name" >&2
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "--- step stdout" >&2
  cat "$work/stdout" >&2 2>/dev/null
  echo "--- step stderr" >&2
  cat "$work/stderr" >&2 2>/dev/null
  exit 1
fi
echo "ok: $case_name"
