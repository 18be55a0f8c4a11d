#!/usr/bin/env bash
# The CI action's check step: runs `vantorquill check` around `/bin/bash -lc COMMAND` (the wrapper
# `vantorquill init` prints for learning the baseline), publishes the verdict, and decides
# whether the step fails.
#
# Inputs, from the environment (action.yml maps its inputs here; never interpolated into code):
#   INPUT_COMMAND         the shell command to observe; required
#   INPUT_BASELINE        lockfile path (default vantorquill.lock.json)
#   INPUT_POLICY          policy file path; empty means the built-in review-all-drift policy
#   INPUT_FAIL_ON_REVIEW  "true" or "false" (default "false")
#   VANTORQUILL           the binary to run (default: vantorquill on PATH)
#   VQ_REPORT_DIR         where the report files go (default $RUNNER_TEMP/vantorquill)
# CI files, each used only when set: GITHUB_OUTPUT receives verdict, exit-code, json-path and
# markdown-path; GITHUB_STEP_SUMMARY gets the Markdown summary appended.
#
# Exit status: 0 for pass, and for review unless fail-on-review is "true"; 1 for block, for
# review with fail-on-review, and for error. When check produced no verdict, the error is
# published through `vantorquill render-error`, so the report files exist in every case.
set -uo pipefail

vq=${VANTORQUILL:-vantorquill}
command=${INPUT_COMMAND-}
baseline=${INPUT_BASELINE:-vantorquill.lock.json}
policy=${INPUT_POLICY-}
fail_on_review=${INPUT_FAIL_ON_REVIEW:-false}

report_dir=${VQ_REPORT_DIR:-${RUNNER_TEMP:-${TMPDIR:-/tmp}}/vantorquill}
json=$report_dir/verdict.json
markdown=$report_dir/summary.md
check_stderr=$report_dir/check.stderr

# Values for ::error:: and friends must not break the one-line workflow command.
annotation() {
  local level=$1 text=$2
  text=${text//'%'/'%25'}
  text=${text//$'\r'/'%0D'}
  text=${text//$'\n'/'%0A'}
  printf '::%s title=VantorQuill::%s\n' "$level" "$text"
}

if ! mkdir -p "$report_dir"; then
  annotation error "cannot create the report directory $report_dir"
  exit 1
fi
# A verdict left over from an earlier run must never be mistaken for this one's.
rm -f "$json" "$markdown" "$check_stderr"

# The text after the last "VantorQuill: ERROR" line, without the "vantorquill: " prefix: the
# entry point's error message. The target's own standard error comes earlier in the stream.
error_message_from() {
  awk '
    $0 == "VantorQuill: ERROR" { message = ""; found = 1; first = 1; next }
    found {
      line = $0
      if (first) { sub(/^vantorquill: /, "", line); message = line; first = 0 }
      else message = message "\n" line
    }
    END { if (found) printf "%s", message }
  ' "$1" 2>/dev/null
}

# The top-level "verdict" of a pretty-printed verdict report: the only key at two spaces of
# indentation with that name (string values cannot hold a raw line break).
verdict_in() {
  sed -n 's/^  "verdict": "\([a-z]*\)",\{0,1\}$/\1/p' "$1" 2>/dev/null | head -n 1
}

json_escape() {
  local LC_ALL=C text=$1 out='' c code i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      '"') out+='\"' ;;
      '\') out+='\\' ;;
      $'\n') out+='\n' ;;
      $'\r') out+='\r' ;;
      $'\t') out+='\t' ;;
      *)
        printf -v code '%d' "'$c"
        if ((code >= 0 && code < 32)); then
          printf -v c '\\u%04x' "$code"
        fi
        out+=$c
        ;;
    esac
  done
  printf '%s' "$out"
}

markdown_escape() {
  local text=$1 out='' c i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      $'\n' | $'\r') out+=' ' ;;
      '&') out+='&amp;' ;;
      '<') out+='&lt;' ;;
      '>') out+='&gt;' ;;
      '*' | '[' | '\' | ']' | '_' | '`' | '|') out+="\\$c" ;;
      *) out+=$c ;;
    esac
  done
  printf '%s' "$out"
}

# The ERROR report in both formats, written here when vantorquill itself cannot run.
write_error_reports() {
  local message=$1
  printf '{\n  "schema_version": 2,\n  "baseline_digest": null,\n  "target": null,\n  "verdict": "error",\n  "policy": null,\n  "findings": [],\n  "error": "%s"\n}\n' \
    "$(json_escape "$message")" >"$json"
  printf '# VantorQuill \xe2\x80\x94 ERROR\n\n**Findings:** 0 total \xe2\x80\x94 0 allow / 0 review / 0 block\n\n## Error\n\n%s\n\n## SARIF\n\nSARIF not generated: current runtime evidence has no causal source-code location.\n\nVantorQuill will not invent a repository file or source line solely to create a code-scanning annotation.\n' \
    "$(markdown_escape "$message")" >"$markdown"
}

set_output() {
  [ -n "${GITHUB_OUTPUT-}" ] || return 0
  local name=$1 value=$2 delimiter
  # The multi-line form with a delimiter the value cannot contain.
  delimiter="VQ_OUTPUT_$RANDOM$RANDOM"
  while [[ $value == *"$delimiter"* ]]; do delimiter+=$RANDOM; done
  printf '%s<<%s\n%s\n%s\n' "$name" "$delimiter" "$value" "$delimiter" >>"$GITHUB_OUTPUT"
}

error_message=''
check_status=''
case $fail_on_review in
  true | false) ;;
  *) error_message="action input fail-on-review must be \"true\" or \"false\", not \"$fail_on_review\"" ;;
esac
if [ -z "$error_message" ] && [[ -z ${command//[[:space:]]/} ]]; then
  error_message='action input command is empty'
fi

verdict=error
if [ -z "$error_message" ]; then
  args=(check --baseline "$baseline")
  [ -n "$policy" ] && args+=(--policy "$policy")
  args+=(--json-output "$json" --markdown-output "$markdown" -- /bin/bash -lc "$command")
  printf 'vantorquill check: /bin/bash -lc %s\n' "$command"
  # Standard error still reaches the log as it happens; the copy gives the error message.
  { "$vq" "${args[@]}" 2>&1 1>&3 3>&- | tee "$check_stderr" >&2 3>&-; check_status=${PIPESTATUS[0]}; } 3>&1

  case $check_status in
    0) expected=pass ;;
    10) expected=review ;;
    20) expected=block ;;
    *) expected='' ;;
  esac
  if [ -n "$expected" ]; then
    reported=$(verdict_in "$json")
    if [ "$reported" = "$expected" ] && [ -f "$markdown" ]; then
      verdict=$expected
    else
      error_message="vantorquill check exited with status $check_status (${expected^^}) but its verdict files are missing or disagree (verdict JSON says: ${reported:-nothing})"
    fi
  else
    message=$(error_message_from "$check_stderr")
    if [ -n "$message" ]; then
      error_message="vantorquill check failed: $message"
    else
      error_message="vantorquill check ended with status $check_status without a verdict"
    fi
  fi
fi

if [ "$verdict" = error ]; then
  rm -f "$json" "$markdown"
  if ! "$vq" render-error --message "$error_message" --json-output "$json" \
      --markdown-output "$markdown"; then
    write_error_reports "$error_message"
  fi
fi

if [ -n "${GITHUB_STEP_SUMMARY-}" ] && [ -f "$markdown" ]; then
  cat "$markdown" >>"$GITHUB_STEP_SUMMARY"
fi
set_output verdict "$verdict"
set_output exit-code "$check_status"
set_output json-path "$json"
set_output markdown-path "$markdown"

case $verdict in
  pass)
    echo "VantorQuill verdict: PASS"
    exit 0
    ;;
  review)
    if [ "$fail_on_review" = true ]; then
      annotation error "verdict REVIEW: runtime drift needs review (fail-on-review is true)"
      exit 1
    fi
    annotation warning "verdict REVIEW: runtime drift needs review"
    exit 0
    ;;
  block)
    annotation error "verdict BLOCK: the policy blocks runtime drift"
    exit 1
    ;;
  *)
    annotation error "verdict ERROR: $error_message"
    exit 1
    ;;
esac
