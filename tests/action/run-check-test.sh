#!/usr/bin/env bash
# Runs scripts/action/run-check.sh in a faked GitHub Actions environment (step summary, output
# file, runner temp) against the fake vantorquill, and checks the step result, the summary,
# the outputs and the arguments check received. The evidence comes from the real binary's
# `explain`.   usage: run-check-test.sh CASE VANTORQUILL_BINARY
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../scripts/action/run-check.sh
case_name=${1:?usage: run-check-test.sh CASE VANTORQUILL_BINARY}
real_vq=${2:?usage: run-check-test.sh CASE VANTORQUILL_BINARY}

work=$(mktemp -d "${TMPDIR:-/tmp}/vq-action-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/log" "$work/runner" "$work/repo" "$work/home"
ln -s "$here/fake-vantorquill" "$work/bin/vantorquill"
# The committed baseline; the fake never reads it, the script only looks whether it is there.
printf '{}\n' >"$work/repo/vantorquill.lock.json"
printf 'earlier step\n' >"$work/summary"
: >"$work/output"
reports=$work/runner/vantorquill
json=$reports/verdict.json
markdown=$reports/summary.md
observation=$reports/observation.json

. "$here/expect.sh"

# Runs the script with the given extra environment (NAME=value words) and the CI variables.
status=''
run_step() {
  (cd "$work/repo" && env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work/home" \
    RUNNER_TEMP="$work/runner" GITHUB_OUTPUT="$work/output" GITHUB_STEP_SUMMARY="$work/summary" \
    FAKE_LOG="$work/log" FAKE_EXPLAIN="$real_vq" "$@" bash "$script") >"$work/stdout" 2>"$work/stderr"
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
learn_args() { cat "$work/log/learn.args" 2>/dev/null; }
merge_args() { cat "$work/log/merge.args" 2>/dev/null; }
# The download step's layout: one directory per learn artifact, each with the leg's lockfile.
lockfiles=$work/runner/vantorquill-lockfiles
download_artifacts() {
  local name
  for name in "$@"; do
    mkdir -p "$lockfiles/$name"
    printf '{}\n' >"$lockfiles/$name/vantorquill.lock.json"
  done
}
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
    --observation-output "$observation" --json-output "$json" --markdown-output "$markdown" \
    -- /bin/bash -lc "$command"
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
    run_step INPUT_COMMAND="test -d ." FAKE_CHECK=pass
    expect_eq "step status" "$status" 0
    expect_eq "check arguments" "$(check_args)" "$(printf '%s\n' --baseline vantorquill.lock.json \
      --observation-output "$observation" --json-output "$json" --markdown-output "$markdown" \
      -- /bin/bash -lc "test -d .")"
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
  target-failure)
    # The same effects (PASS) from a command that failed: the step fails, the summary says so
    # first, and the verdict files are still published.
    for target in 'exit 3|exited with status 3' 'kill -9 $$|was killed by signal 9'; do
      printf 'earlier step\n' >"$work/summary"
      : >"$work/output"
      run_step INPUT_COMMAND="${target%%|*}" FAKE_CHECK=pass
      expect_eq "step status" "$status" 1
      expect_eq "verdict output" "${outputs[verdict]-<unset>}" pass
      note="**The observed command failed: it ${target#*|}.** The step fails because fail-on-target-failure is \"true\"; the verdict below covers the drift of what the command did, not its result."
      expect_eq "step summary" "$summary" "earlier step"$'\n'"$note"$'\n\n'"$(file "$markdown")"
      expect_contains "step log" "$stdout" "::error title=VantorQuill::the observed command failed: it ${target#*|} (fail-on-target-failure is true)"
      expect_contains "step log" "$stdout" "VantorQuill verdict: PASS"
    done
    ;;
  target-failure-allowed)
    # fail-on-target-failure "false" keeps the gate on drift alone.
    run_step INPUT_COMMAND="exit 3" INPUT_FAIL_ON_TARGET_FAILURE=false FAKE_CHECK=review
    expect_eq "step status" "$status" 0
    expect_published review 10
    expect_contains "verdict JSON" "$(file "$json")" '"exit_code": 3,'
    expect_lacks "step log" "$stdout" "::error"
    ;;
  target-failure-and-block)
    run_step INPUT_COMMAND="exit 1" FAKE_CHECK=block
    expect_eq "step status" "$status" 1
    expect_contains "step log" "$stdout" "::error title=VantorQuill::the observed command failed: it exited with status 1"
    expect_contains "step log" "$stdout" "::error title=VantorQuill::verdict BLOCK"
    ;;
  missing-baseline)
    rm "$work/repo/vantorquill.lock.json"
    run_step INPUT_COMMAND="make 'test'" FAKE_CHECK=fail-to-start \
      FAKE_ERROR_MESSAGE="cannot read baseline vantorquill.lock.json: No such file or directory (os error 2)"
    expect_eq "step status" "$status" 1
    expect_published error 2
    expect_eq "render-error arguments" "$(render_args)" "$(printf '%s\n' --message \
      "vantorquill check failed: cannot read baseline vantorquill.lock.json: No such file or directory (os error 2). There is no baseline yet: run this action once with mode: learn (or run vantorquill learn -- /bin/bash -lc 'make '\"'\"'test'\"'\"'' on the runner image), then commit the lockfile it writes as vantorquill.lock.json." \
      --json-output "$json" --markdown-output "$markdown")"
    ;;
  learn)
    # The target prints a lookalike of learn's lines first; learn's own lines come last.
    learn_command='printf "VantorQuill baseline learned\ndigest: sha256:%064d\n" 1'
    run_step INPUT_MODE=learn INPUT_COMMAND="$learn_command" INPUT_BASELINE=ci/vq.lock.json \
      INPUT_POLICY=ignored.json GITHUB_RUN_ID=4242 GITHUB_JOB=baseline
    lockfile=$reports/vq.lock.json
    digest=sha256:$(printf '%064d' 7)
    expect_eq "step status" "$status" 0
    expect_eq "learn arguments" "$(learn_args)" "$(printf '%s\n' --output "$lockfile" \
      --observation-output "$observation" -- /bin/bash -lc "$learn_command")"
    expect_eq "check arguments" "$(check_args)" ""
    expect_eq "lockfile" "$(file "$lockfile")" '{"fake": "lockfile"}'
    expect_eq "lockfile-path output" "${outputs[lockfile-path]-<unset>}" "$lockfile"
    expect_eq "digest output" "${outputs[digest]-<unset>}" "$digest"
    expect_eq "exit-code output" "${outputs[exit-code]-<unset>}" 0
    expect_eq "verdict output" "${outputs[verdict]-<unset>}" "<unset>"
    expect_eq "artifact-name output" "${outputs[artifact-name]-<unset>}" vantorquill-lockfile-baseline
    expect_eq "step summary" "$summary" "earlier step
# VantorQuill — baseline learned

**Digest:** $digest

**Effects:** 42

**Command:** /bin/bash -lc 'printf \"VantorQuill baseline learned\\\\ndigest: sha256:%064d\\\\n\" 1'

The lockfile is the workflow artifact **vantorquill-lockfile-baseline** of this run. To check later runs against it:

1. Download it from the Artifacts list of this run, or with \`gh run download 4242 --name vantorquill-lockfile-baseline\`.
2. Review it and commit it to the repository as ci/vq.lock.json.
3. Set the step back to \`mode: check\` (the default): every run is then checked against the committed baseline.

After an intended change to what the command does, learn again the same way and commit the new lockfile."
    expect_contains "step log" "$stdout" "VantorQuill baseline learned: $digest ($lockfile)"
    # The legs of a learn matrix get names of their own; a job name is made safe for one.
    declare -A names=()
    for leg in '{"os":"ubuntu-22.04"}' '{"os":"ubuntu-24.04"}' ''; do
      : >"$work/output"
      run_step INPUT_MODE=learn INPUT_COMMAND="$learn_command" GITHUB_JOB='learn leg/1' \
        INPUT_MATRIX="$leg"
      names[${outputs[artifact-name]-<unset>}]=1
      [ -n "$leg" ] || expect_eq "artifact name outside a matrix" \
        "${outputs[artifact-name]-<unset>}" vantorquill-lockfile-learn_leg_1
    done
    expect_eq "distinct artifact names" "${#names[@]}" 3
    expect_contains "a leg's name" "${!names[*]}" "vantorquill-lockfile-learn_leg_1-"
    ;;
  learn-fails)
    # learn refuses a failed target; a stale lockfile of an earlier run must not be uploaded.
    mkdir -p "$reports"
    printf 'stale\n' >"$reports/vantorquill.lock.json"
    for variant in 'fail|vantorquill learn failed: target command did not complete successfully (exit_code=Some(1), signal=None); no baseline written' \
        'silent|vantorquill learn exited with status 0 but wrote no lockfile or printed no digest'; do
      printf 'earlier step\n' >"$work/summary"
      : >"$work/output"
      run_step INPUT_MODE=learn INPUT_COMMAND=false FAKE_LEARN="${variant%%|*}"
      expect_eq "step status" "$status" 1
      expect_eq "lockfile" "$(file "$reports/vantorquill.lock.json")" "<missing>"
      expect_eq "lockfile-path output" "${outputs[lockfile-path]-<unset>}" ""
      expect_eq "digest output" "${outputs[digest]-<unset>}" ""
      expect_eq "step summary" "$summary" "earlier step
# VantorQuill — learn failed

$(message=${variant#*|}; printf '%s' "${message//_/\\_}")

No lockfile was written."
      expect_contains "step log" "$stdout" "::error title=VantorQuill::learn failed: ${variant#*|}"
    done
    ;;
  incomplete-observation)
    # check and learn refuse an incomplete run; the summary tells why, from the kept observation.
    kept=$here/incomplete-observation.json
    run_step INPUT_COMMAND=true INPUT_CERTIFY_THREADS=true FAKE_CHECK=incomplete \
      FAKE_OBSERVATION="$kept"
    expect_eq "step status" "$status" 1
    expect_eq "observation" "$(file "$observation")" "$(cat "$kept")"
    expect_contains "step summary" "$summary" "raw observation is incomplete"
    expect_contains "step summary" "$summary" "# VantorQuill explain — observation incomplete"
    expect_contains "step summary" "$summary" "| shared\_fd\_table\_race | 1 | clone by tid 12876"
    expect_contains "verdict-files output" "${outputs[verdict-files]-}" "$observation"
    run_step INPUT_MODE=learn INPUT_COMMAND=true FAKE_LEARN=incomplete FAKE_OBSERVATION="$kept"
    expect_eq "step status" "$status" 1
    expect_contains "step summary" "$summary" "No lockfile was written."
    expect_contains "step summary" "$summary" "| shared\_fd\_table\_race | 1 | clone by tid 12876"
    # Without an incomplete observation (check failed to start) there is no account.
    printf 'earlier step\n' >"$work/summary"
    run_step INPUT_COMMAND=true FAKE_CHECK=fail-to-start
    expect_lacks "step summary" "$summary" "VantorQuill explain"
    ;;
  certify-threads)
    run_step INPUT_COMMAND=true INPUT_CERTIFY_THREADS=true FAKE_CHECK=pass
    expect_eq "check arguments" "$(check_args)" "$(printf '%s\n' --baseline vantorquill.lock.json \
      --certify-threads --observation-output "$observation" --json-output "$json" \
      --markdown-output "$markdown" -- /bin/bash -lc true)"
    run_step INPUT_MODE=learn INPUT_COMMAND=true INPUT_CERTIFY_THREADS=true
    expect_eq "learn arguments" "$(learn_args)" "$(printf '%s\n' --output \
      "$reports/vantorquill.lock.json" --certify-threads --observation-output "$observation" \
      -- /bin/bash -lc true)"
    run_step INPUT_COMMAND=true INPUT_RECORD_DNS=true FAKE_CHECK=pass
    expect_eq "check arguments with DNS" "$(check_args)" "$(printf '%s\n' --baseline \
      vantorquill.lock.json --record-dns --observation-output "$observation" --json-output \
      "$json" --markdown-output "$markdown" -- /bin/bash -lc true)"
    ;;
  prefilter)
    run_step INPUT_COMMAND=true INPUT_PREFILTER=true INPUT_CERTIFY_THREADS=true FAKE_CHECK=pass
    expect_eq "check arguments" "$(check_args)" "$(printf '%s\n' --baseline vantorquill.lock.json \
      --certify-threads --prefilter --observation-output "$observation" --json-output "$json" \
      --markdown-output "$markdown" -- /bin/bash -lc true)"
    run_step INPUT_MODE=learn INPUT_COMMAND=true INPUT_PREFILTER=true
    expect_eq "learn arguments" "$(learn_args)" "$(printf '%s\n' --output \
      "$reports/vantorquill.lock.json" --prefilter --observation-output "$observation" \
      -- /bin/bash -lc true)"
    run_step INPUT_COMMAND=true FAKE_CHECK=pass INPUT_PREFILTER=yes
    expect_eq "step status" "$status" 1
    expect_contains "render-error arguments" "$(render_args)" \
      'action input prefilter must be "true" or "false", not "yes"'
    ;;
  bad-inputs)
    # Every choice input is checked before anything runs, in both modes.
    for bad in 'INPUT_MODE=lean|action input mode must be "check", "learn" or "merge", not "lean"' \
        'INPUT_FAIL_ON_TARGET_FAILURE=yes|action input fail-on-target-failure must be "true" or "false", not "yes"' \
        'INPUT_EVIDENCE=1|action input evidence must be "true" or "false", not "1"' \
        'INPUT_CERTIFY_THREADS=TRUE|action input certify-threads must be "true" or "false", not "TRUE"' \
        'INPUT_RECORD_DNS=on|action input record-dns must be "true" or "false", not "on"'; do
      rm -f "$work/log/"*
      run_step INPUT_COMMAND=true FAKE_CHECK=pass "${bad%%|*}"
      expect_eq "step status" "$status" 1
      expect_eq "check arguments" "$(check_args)" ""
      expect_contains "render-error arguments" "$(render_args)" "${bad#*|}"
    done
    run_step INPUT_MODE=learn INPUT_COMMAND=true INPUT_EVIDENCE=no
    expect_eq "step status" "$status" 1
    expect_eq "learn arguments" "$(learn_args)" ""
    expect_contains "step summary" "$summary" 'action input evidence must be "true" or "false", not "no"'
    run_step INPUT_MODE=learn INPUT_COMMAND=true INPUT_BASELINE=locks/
    expect_eq "step status" "$status" 1
    expect_contains "step summary" "$summary" 'action input baseline must name a file, not "locks/"'
    ;;
  evidence)
    # Hostile values in every field: the summary leads with explain's ranked Markdown as it is,
    # then the verdict summary collapsed, and no value leaves its table cell or adds markup.
    run_step INPUT_COMMAND=true FAKE_CHECK=block FAKE_FINDINGS="$here/hostile-findings.json"
    expect_eq "step status" "$status" 1
    "$real_vq" explain --rank --format markdown --limit 100 "$json" >"$work/explained" ||
      fail "explain failed on the verdict"
    expect_eq "step summary" "$summary" "earlier step"$'\n'"$(cat "$work/explained")"$'\n\n'"<details><summary>Verdict summary: 8 findings by action, change and effect</summary>"$'\n\n'"$(file "$markdown")"$'\n\n'"</details>"
    expect_contains "evidence" "$(cat "$work/explained")" $'**Needs attention:**\n\n- rename of \\$TMP/key → \\$HOME/.ssh/id\\_ed25519 by mv\n'
    # One annotation per ranked block or review finding, titled with what it touched, before the
    # verdict's own; the escaped title keeps the workflow command on one line.
    expect_eq "ranked annotations" "$(grep '^::\(error\|warning\) title=' <<<"$stdout" | grep -vc 'title=VantorQuill::')" 4
    expect_contains "step log" "$stdout" $'::error title=$TMP/key → $HOME/.ssh/id_ed25519::BLOCK: rename of $TMP/key → $HOME/.ssh/id_ed25519 by mv (added file_rename; rules: <default>)\n'
    expect_contains "step log" "$stdout" $'::warning title=[2001%3Adb8%3A%3A1]%3A443::REVIEW: connect [2001:db8::1]:443 by curl (added network_connect; rules: <default>)\n'
    expect_contains "verdict files output" "${outputs[verdict-files]}" "$json"$'\n'"$markdown"$'\n'"$reports/evidence.md"
    expect_eq "verdict artifact name" "${outputs[verdict-artifact-name]}" "vantorquill-verdict-job"
    expect_eq "evidence file" "$(file "$reports/evidence.md")" "$(cat "$work/explained")"
    evidence=$(file "$reports/evidence.md")
    expect_lacks "evidence" "$evidence" "<script"
    expect_lacks "evidence" "$evidence" $'\u202e'
    expect_lacks "evidence" "$evidence" $'\u2066'
    expect_lacks "evidence" "$evidence" $'\r'
    expect_lacks "evidence" "$evidence" $'\x01'
    # Every row of the table has its seven cells: eight bars not escaped by a backslash.
    while IFS= read -r row; do
      bars=$(sed 's/\\\\//g; s/\\|//g' <<<"$row" | tr -cd '|' | wc -c)
      [ "$bars" -eq 8 ] || fail "a table row with $bars cell bars: $row"
    done < <(grep '^| ' "$reports/evidence.md")
    expect_eq "rows" "$(grep -c '^| \(BLOCK\|REVIEW\|ALLOW\) |' "$reports/evidence.md")" 8
    expect_contains "evidence" "$evidence" "<details>"

    printf 'earlier step\n' >"$work/summary"
    run_step INPUT_COMMAND=true INPUT_EVIDENCE=false FAKE_CHECK=block \
      FAKE_FINDINGS="$here/hostile-findings.json"
    expect_published block 20
    # A report without findings gets no evidence.
    printf 'earlier step\n' >"$work/summary"
    run_step INPUT_COMMAND=true FAKE_CHECK=pass
    expect_published pass 0
    # An explain that fails costs the evidence, not the verdict.
    printf '#!/bin/sh\nprintf "VantorQuill: ERROR\\nvantorquill: no explain here\\n" >&2\nexit 2\n' \
      >"$work/bin/failing-explain"
    chmod +x "$work/bin/failing-explain"
    printf 'earlier step\n' >"$work/summary"
    run_step INPUT_COMMAND=true FAKE_CHECK=review FAKE_FINDINGS="$here/hostile-findings.json" \
      FAKE_EXPLAIN="$work/bin/failing-explain"
    expect_eq "step status" "$status" 0
    expect_published review 10
    expect_contains "step log" "$stdout" "::warning title=VantorQuill::the evidence could not be rendered: no explain here"
    ;;
  evidence-cut)
    # 250 review findings: explain shows 100 and counts the rest. Then a summary limit that the
    # check summary itself overruns: its table is cut with a count; then one that only the
    # evidence overruns.
    jq '[range(250) as $i | .[0] | .evidence.effect.endpoint.port = $i]' \
      "$here/hostile-findings.json" >"$work/many.json"
    run_step INPUT_COMMAND=true FAKE_CHECK=review FAKE_FINDINGS="$work/many.json"
    expect_eq "step status" "$status" 0
    expect_eq "evidence rows" "$(grep -c '^| REVIEW | ADDED | NETWORK_CONNECT |' "$reports/evidence.md")" 100
    expect_contains "evidence" "$(file "$reports/evidence.md")" "150 more findings not shown"

    for limit in 8000 20000; do
      printf 'earlier step\n' >"$work/summary"
      run_step INPUT_COMMAND=true FAKE_CHECK=review FAKE_FINDINGS="$work/many.json" \
        VQ_SUMMARY_LIMIT=$limit
      expect_eq "step status" "$status" 0
      size=$(wc -c <"$work/summary")
      [ "$size" -le "$limit" ] || fail "the summary has $size bytes, more than the limit $limit"
      expect_eq "Markdown file" "$(grep -c '^| REVIEW |' "$markdown")" 250
    done
    # At 20000 bytes the evidence fits and the collapsed check table is cut, and closed.
    shown=$(grep -cF '| REVIEW | ADDED | NETWORK_CONNECT | \[2001:db8::1\]:' "$work/summary")
    expect_eq "evidence rows in the summary" "$shown" 100
    rows=$(grep -c '^| REVIEW | ADDED | NETWORK_CONNECT | &lt;default&gt; |$' "$work/summary")
    [ "$rows" -gt 0 ] && [ "$rows" -lt 250 ] || fail "check rows in the summary: $rows"
    expect_contains "step summary" "$summary" "*… $((250 - rows)) more table rows left out here to stay within the job summary size limit; the file $markdown holds them all.*"$'\n\n</details>'
    # Under the default limits the step adds at most 64 KiB, the headline in its first 4 KiB.
    printf 'earlier step\n' >"$work/summary"
    run_step INPUT_COMMAND=true FAKE_CHECK=review FAKE_FINDINGS="$work/many.json"
    size=$(wc -c <"$work/summary")
    [ "$size" -le 65536 ] || fail "the step added $size bytes, more than 64 KiB"
    expect_contains "first 4 KiB" "$(head -c 4096 "$work/summary")" '- connect \[2001:db8::1\]:0 by curl'
    expect_eq "annotations" "$(grep -c '^::warning title=\[2001' <<<"$stdout")" 10

    # A cut inside the collapsed block of allowed findings still closes it.
    jq '[range(250) as $i | .[4] | .evidence.effect.actor.family = "make\($i)"]' \
      "$here/hostile-findings.json" >"$work/allowed.json"
    printf 'earlier step\n' >"$work/summary"
    run_step INPUT_COMMAND=true FAKE_CHECK=pass FAKE_FINDINGS="$work/allowed.json" \
      VQ_SUMMARY_LIMIT=16000
    expect_eq "step status" "$status" 0
    expect_contains "step summary" "$summary" $'<details><summary>250 allowed findings</summary>\n'
    expect_contains "step summary" "$summary" $'holds them all.*\n\n</details>'
    [[ $summary == *'</details>' ]] || fail "the summary does not end with the closed block"
    ;;
  no-ci-files)
    # Outside a runner the script still runs and gates; it just publishes nothing.
    (cd "$work/repo" && env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work/home" \
      VQ_REPORT_DIR="$work/reports" FAKE_LOG="$work/log" INPUT_COMMAND=true FAKE_CHECK=block \
      bash "$script") >/dev/null 2>&1
    expect_eq "step status" "$?" 1
    expect_contains "verdict JSON" "$(file "$work/reports/verdict.json")" '"verdict": "block"'
    ;;
  merge)
    # Every downloaded lockfile goes to merge, in name order, and no command runs.
    download_artifacts vantorquill-lockfile-learn-b2 vantorquill-lockfile-learn-a1
    run_step INPUT_MODE=merge INPUT_BASELINE=ci/vq.lock.json GITHUB_RUN_ID=4242 GITHUB_JOB=merge
    lockfile=$reports/vq.lock.json
    digest=sha256:$(printf '%064d' 8)
    expect_eq "step status" "$status" 0
    expect_eq "merge arguments" "$(merge_args)" "$(printf '%s\n' --output "$lockfile" \
      "$lockfiles/vantorquill-lockfile-learn-a1/vantorquill.lock.json" \
      "$lockfiles/vantorquill-lockfile-learn-b2/vantorquill.lock.json")"
    expect_eq "learn arguments" "$(learn_args)$(check_args)" ""
    expect_eq "merged lockfile" "$(file "$lockfile")" "$(tail -n 2 "$work/log/merge.args")"
    expect_eq "lockfile-path output" "${outputs[lockfile-path]-<unset>}" "$lockfile"
    expect_eq "digest output" "${outputs[digest]-<unset>}" "$digest"
    expect_eq "exit-code output" "${outputs[exit-code]-<unset>}" 0
    expect_eq "artifact-name output" "${outputs[artifact-name]-<unset>}" vantorquill-merged-lockfile-merge
    expect_eq "step summary" "$summary" "earlier step
# VantorQuill — baselines merged

**Digest:** $digest

**Lockfiles merged:** 2 (vantorquill-lockfile-learn-a1, vantorquill-lockfile-learn-b2)

**Effects:** 9 (3 folded, 2 optional)

**Unstable effects left out:** 1, seen in some runs only and security-relevant, so a check reports them; the step log lists them.

The merged lockfile is the workflow artifact **vantorquill-merged-lockfile-merge** of this run. To check later runs against it:

1. Download it from the Artifacts list of this run, or with \`gh run download 4242 --name vantorquill-merged-lockfile-merge\`.
2. Review it and commit it to the repository as ci/vq.lock.json.
3. Check every run against it with \`mode: check\` (the default).

After an intended change to what the command does, run the learn matrix and this merge again and commit the new lockfile."
    expect_contains "step log" "$stderr" 'unstable, not in every run, left out of the baseline: {"fake": "effect"}'
    expect_contains "step log" "$stdout" "VantorQuill baselines merged: $digest ($lockfile)"
    ;;
  merge-fails)
    # A refusal fails the step with merge's own message; a stale lockfile is not uploaded, and a
    # job without the learn artifacts says what it lacks.
    mkdir -p "$reports"
    download_artifacts vantorquill-lockfile-a vantorquill-lockfile-b
    for variant in "refuse|vantorquill merge failed: cannot merge $lockfiles/vantorquill-lockfile-b/vantorquill.lock.json: semantic roots not the same as in $lockfiles/vantorquill-lockfile-a/vantorquill.lock.json" \
        "none|no lockfile artifact (vantorquill-lockfile-*) of this run was found in $lockfiles: run the merge step in a job that needs the learn jobs"; do
      [ "${variant%%|*}" = none ] && rm -rf "$lockfiles"
      printf 'stale\n' >"$reports/vantorquill.lock.json"
      printf 'earlier step\n' >"$work/summary"
      : >"$work/output"
      run_step INPUT_MODE=merge FAKE_MERGE=refuse
      rm -f "$work/log/merge.args"
      message=${variant#*|}
      message=${message//\*/\\*}
      expect_eq "step status" "$status" 1
      expect_eq "stale lockfile" "$(file "$reports/vantorquill.lock.json")" "<missing>"
      expect_eq "lockfile-path output" "${outputs[lockfile-path]-<unset>}" ""
      expect_eq "digest output" "${outputs[digest]-<unset>}" ""
      expect_eq "artifact-name output" "${outputs[artifact-name]-<unset>}" "<unset>"
      expect_contains "step summary" "$summary" "earlier step
# VantorQuill — merge failed

$message
"
      expect_contains "step summary" "$summary" "No lockfile was written."
      expect_contains "step log" "$stdout" "::error title=VantorQuill::merge failed: ${variant#*|}"
      if [ "${variant%%|*}" = refuse ]; then
        expect_contains "step summary" "$summary" \
          "**Lockfiles:** 2 (vantorquill-lockfile-a, vantorquill-lockfile-b)"
      else
        expect_eq "merge arguments" "$(merge_args)" ""
      fi
    done
    ;;
  *)
    echo "unknown case: $case_name" >&2
    exit 2
    ;;
esac

finish
