#!/usr/bin/env bash
# The CI action's run step. In check mode (the default) it runs `vantorquill check` around
# `/bin/bash -lc COMMAND` (the wrapper `vantorquill init` prints for learning the baseline),
# publishes the verdict with the evidence behind it, and decides whether the step fails. In learn
# mode it runs `vantorquill learn` with the same wrapper on the runner and publishes the lockfile
# for the repository to commit. In merge mode, in a job after a learn matrix, it folds the
# lockfiles of the matrix (downloaded by the action's step before it) with `vantorquill merge`
# into one baseline and publishes that.
#
# Inputs, from the environment (action.yml maps its inputs here; never interpolated into code):
#   INPUT_COMMAND                 the shell command to observe; required in check and learn mode
#   INPUT_MODE                    "check" (default), "learn" or "merge"
#   INPUT_BASELINE                lockfile path (default vantorquill.lock.json); in learn and
#                                 merge mode only its file name counts
#   INPUT_POLICY                  policy file path; empty means the built-in review-all-drift policy
#   INPUT_FAIL_ON_REVIEW          "true" or "false" (default "false")
#   INPUT_FAIL_ON_TARGET_FAILURE  "true" (default) or "false": a command that exited non-zero or
#                                 was killed fails the step whatever the verdict
#   INPUT_EVIDENCE                "true" (default) or "false": the findings in the job summary
#   INPUT_CERTIFY_THREADS         "true" or "false" (default): passes --certify-threads
#   INPUT_RECORD_DNS              "true" or "false" (default): passes --record-dns
#   INPUT_PREFILTER               "true" or "false" (default): passes --prefilter
#   INPUT_MATRIX                  in a matrix job, the matrix values (`toJSON(matrix)`): the leg's
#                                 artifact name gets a digest of them; GITHUB_JOB names the job
#   VANTORQUILL                   the binary to run (default: vantorquill on PATH)
#   VQ_REPORT_DIR                 where the files go (default $RUNNER_TEMP/vantorquill)
#   VQ_LOCKFILES_DIR              merge mode: the downloaded lockfile artifacts, one directory
#                                 each (default $RUNNER_TEMP/vantorquill-lockfiles)
#   VQ_SUMMARY_LIMIT              bytes the job summary may hold (default 1 MiB, the limit of
#                                 GitHub Actions); VQ_SUMMARY_TARGET, the bytes this step aims to
#                                 add at most (default 64 KiB); VQ_EVIDENCE_LIMIT, the --limit of
#                                 `vantorquill explain` for the evidence (default 100);
#                                 VQ_ANNOTATION_LIMIT, the annotations of ranked findings (10)
# CI files, each used only when set: GITHUB_OUTPUT receives verdict, exit-code, json-path,
# markdown-path, verdict-files and verdict-artifact-name in check mode, exit-code, lockfile-path,
# digest and artifact-name in learn and merge mode; GITHUB_STEP_SUMMARY gets the summary appended.
#
# Exit status in check mode: 0 for pass, and for review unless fail-on-review is "true"; 1 for
# block, for review with fail-on-review, for error, and for a failed command with
# fail-on-target-failure. When check produced no verdict, the error is published through
# `vantorquill render-error`, so the report files exist in every case. In learn and merge mode: 0
# once the lockfile is written, else 1.
set -uo pipefail

vq=${VANTORQUILL:-vantorquill}
command=${INPUT_COMMAND-}
mode=${INPUT_MODE:-check}
baseline=${INPUT_BASELINE:-vantorquill.lock.json}
policy=${INPUT_POLICY-}
fail_on_review=${INPUT_FAIL_ON_REVIEW:-false}
fail_on_target_failure=${INPUT_FAIL_ON_TARGET_FAILURE:-true}
evidence=${INPUT_EVIDENCE:-true}
certify_threads=${INPUT_CERTIFY_THREADS:-false}
record_dns=${INPUT_RECORD_DNS:-false}
prefilter=${INPUT_PREFILTER:-false}
summary_limit=${VQ_SUMMARY_LIMIT:-1048576}
summary_target=${VQ_SUMMARY_TARGET:-65536}
evidence_limit=${VQ_EVIDENCE_LIMIT:-100}
annotation_limit=${VQ_ANNOTATION_LIMIT:-10}
# Artifact names carry the job and, in a matrix, the leg (a digest of the matrix values the
# workflow passes as INPUT_MATRIX), so that the legs of a learn matrix do not collide.
identity=${GITHUB_JOB:-job}
identity=${identity//[^A-Za-z0-9_.-]/_}
matrix=${INPUT_MATRIX-}
if [ -n "$matrix" ] && [ "$matrix" != null ]; then
  identity+=-$(printf '%s' "$matrix" | sha256sum | cut -c1-12)
fi
artifact=vantorquill-lockfile-$identity
# Outside the learn artifacts' pattern, so that a rerun of the merge job never merges it again.
merged_artifact=vantorquill-merged-lockfile-$identity
lockfiles_dir=${VQ_LOCKFILES_DIR:-${RUNNER_TEMP:-${TMPDIR:-/tmp}}/vantorquill-lockfiles}
verdict_artifact=vantorquill-verdict-$identity

report_dir=${VQ_REPORT_DIR:-${RUNNER_TEMP:-${TMPDIR:-/tmp}}/vantorquill}
json=$report_dir/verdict.json
markdown=$report_dir/summary.md
evidence_markdown=$report_dir/evidence.md
explain_stderr=$report_dir/explain.stderr
annotations=$report_dir/annotations.txt
check_stderr=$report_dir/check.stderr
learn_stdout=$report_dir/learn.stdout
learn_stderr=$report_dir/learn.stderr
merge_stdout=$report_dir/merge.stdout
merge_stderr=$report_dir/merge.stderr
# The raw observation of the run, kept whatever the outcome, and explain's account of it when it
# is incomplete: why learn or check refused the run.
observation=$report_dir/observation.json
observation_markdown=$report_dir/observation.md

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
rm -f "$json" "$markdown" "$check_stderr" "$observation" "$observation_markdown"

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

# One POSIX shell word in single quotes, the form `vantorquill init` prints.
shell_quote() {
  local quote="'\"'\"'"
  printf "'%s'" "${1//\'/$quote}"
}

# The bytes this step may still add to the job summary: GitHub refuses a step's summary above
# its limit, so everything the step appends is measured against it (with room for the notes),
# and the step keeps its own part near summary_target bytes, so that a noisy run stays readable.
summary_used() {
  if [ -f "$GITHUB_STEP_SUMMARY" ]; then wc -c <"$GITHUB_STEP_SUMMARY"; else echo 0; fi
}
summary_start=''
summary_room() {
  local used
  used=$(summary_used)
  local room=$((summary_limit - used)) own=$((summary_target - (used - ${summary_start:-$used})))
  ((own < room)) && room=$own
  echo $((room - 1024))
}

# Appends FILE to the job summary, whole when it fits in ROOM bytes, else line by line as far as
# it fits, followed by a note that counts the table rows left out (and the closing tag of a
# collapsed block the cut left open).
append_within() {
  local file=$1 room=$2
  LC_ALL=C awk -v room="$room" -v path="$file" '
    !full && used + length($0) + 1 <= room - 400 {
      print
      used += length($0) + 1
      if ($0 ~ /^<details>/) open = 1
      if ($0 ~ /^<\/details>/) open = 0
      next
    }
    { full = 1; if ($0 ~ /^\| / && $0 !~ /^\| (Action|---) \|/) rows++ }
    END {
      if (!full) exit
      printf "\n*… %d more table rows left out here to stay within the job summary size limit; the file %s holds them all.*\n", rows, path
      if (open) printf "\n</details>\n"
    }
  ' "$file" >>"$GITHUB_STEP_SUMMARY"
}

# Records the first invalid choice among the "true"/"false" inputs.
bool_input() {
  case $2 in
    true | false) ;;
    *) [ -n "$error_message" ] || error_message="action input $1 must be \"true\" or \"false\", not \"$2\"" ;;
  esac
}

error_message=''
case $mode in
  check | learn | merge) ;;
  *) error_message="action input mode must be \"check\", \"learn\" or \"merge\", not \"$mode\"" ;;
esac
bool_input fail-on-review "$fail_on_review"
bool_input fail-on-target-failure "$fail_on_target_failure"
bool_input evidence "$evidence"
bool_input certify-threads "$certify_threads"
bool_input record-dns "$record_dns"
bool_input prefilter "$prefilter"
if [ -z "$error_message" ] && [ "$mode" != merge ] && [[ -z ${command//[[:space:]]/} ]]; then
  error_message='action input command is empty'
fi

extra_args=()
[ "$certify_threads" = true ] && extra_args+=(--certify-threads)
[ "$record_dns" = true ] && extra_args+=(--record-dns)
[ "$prefilter" = true ] && extra_args+=(--prefilter)

# explain's account of the kept observation when the observer marked it incomplete: the warnings
# that made learn or check refuse the run, and what to do about them.
explain_observation() {
  rm -f "$observation_markdown"
  [ -s "$observation" ] && jq -e '.complete == false' "$observation" >/dev/null 2>&1 || return 0
  "$vq" explain --format markdown "$observation" >"$observation_markdown" 2>/dev/null ||
    rm -f "$observation_markdown"
}
append_observation() {
  [ -s "$observation_markdown" ] || return 0
  printf '\n' >>"$GITHUB_STEP_SUMMARY"
  append_within "$observation_markdown" "$(summary_room)"
}

# Learn mode: the lockfile under the report directory, named like the baseline input, then a
# summary that says how to commit it. The artifact upload is the action's next step.
# The lockfile a learn or merge step writes: the baseline input's file name in the report
# directory.
lockfile_in_reports() {
  local name=${baseline##*/}
  lockfile=$report_dir/$name
  if [ -z "$error_message" ] && { [ -z "$name" ] || [ "$name" = . ] || [ "$name" = .. ]; }; then
    error_message="action input baseline must name a file, not \"$baseline\""
  fi
}

run_learn() {
  local status digest effects
  lockfile_in_reports
  rm -f "$lockfile" "$learn_stdout" "$learn_stderr"

  if [ -z "$error_message" ]; then
    printf 'vantorquill learn: /bin/bash -lc %s\n' "$command"
    # Both streams reach the log as they happen; the copies give the summary and the error.
    { ("$vq" learn --output "$lockfile" "${extra_args[@]}" --observation-output "$observation" \
        -- /bin/bash -lc "$command" |
      tee "$learn_stdout"; exit "${PIPESTATUS[0]}") 2>&1 1>&3 3>&- | tee "$learn_stderr" >&2 3>&-
      status=${PIPESTATUS[0]}; } 3>&1
    set_output exit-code "$status"
    # learn prints its own lines last, after the target's output.
    read -r digest effects < <(awk '
      $0 == "VantorQuill baseline learned" { at = NR; digest = ""; effects = "" }
      at && NR == at + 1 && sub(/^digest: /, "") { digest = $0 }
      at && NR == at + 2 && sub(/^effects: /, "") { effects = $0 }
      END { print digest, effects }' "$learn_stdout" 2>/dev/null)
    if [ "$status" = 0 ]; then
      if [ ! -f "$lockfile" ] || ! [[ $digest =~ ^sha256:[0-9a-f]{64}$ ]]; then
        error_message="vantorquill learn exited with status 0 but wrote no lockfile or printed no digest"
      fi
    else
      error_message=$(error_message_from "$learn_stderr")
      if [ -n "$error_message" ]; then
        error_message="vantorquill learn failed: $error_message"
      else
        error_message="vantorquill learn ended with status $status without a lockfile"
      fi
    fi
  fi

  if [ -n "$error_message" ]; then
    rm -f "$lockfile"
    explain_observation
    if [ -n "${GITHUB_STEP_SUMMARY-}" ]; then
      summary_start=$(summary_used)
      printf '# VantorQuill \xe2\x80\x94 learn failed\n\n%s\n\nNo lockfile was written.\n' \
        "$(markdown_escape "$error_message")" >>"$GITHUB_STEP_SUMMARY"
      append_observation
    fi
    set_output lockfile-path ''
    set_output digest ''
    annotation error "learn failed: $error_message"
    exit 1
  fi

  if [ -n "${GITHUB_STEP_SUMMARY-}" ]; then
    {
      printf '# VantorQuill \xe2\x80\x94 baseline learned\n\n'
      printf '**Digest:** %s\n\n' "$(markdown_escape "$digest")"
      printf '**Effects:** %s\n\n' "$(markdown_escape "$effects")"
      printf '**Command:** /bin/bash -lc %s\n\n' "$(markdown_escape "$(shell_quote "$command")")"
      printf 'The lockfile is the workflow artifact **%s** of this run. To check later runs against it:\n\n' "$artifact"
      printf '1. Download it from the Artifacts list of this run, or with `gh run download %s --name %s`.\n' \
        "${GITHUB_RUN_ID:-RUN_ID}" "$artifact"
      printf '2. Review it and commit it to the repository as %s.\n' "$(markdown_escape "$baseline")"
      printf '3. Set the step back to `mode: check` (the default): every run is then checked against the committed baseline.\n\n'
      printf 'After an intended change to what the command does, learn again the same way and commit the new lockfile.\n'
    } >>"$GITHUB_STEP_SUMMARY"
  fi
  set_output lockfile-path "$lockfile"
  set_output digest "$digest"
  set_output artifact-name "$artifact"
  echo "VantorQuill baseline learned: $digest ($lockfile)"
  exit 0
}

# Merge mode: every lockfile the download step put under lockfiles_dir (one directory per learn
# artifact, named after it) folded by `vantorquill merge` into one baseline, whose refusal of
# lockfiles that do not belong together fails the step with merge's own message.
run_merge() {
  local status='' digest='' effects='' folded='' optional='' unstable='' file line names=''
  local lockfiles=()
  lockfile_in_reports
  rm -f "$lockfile" "$merge_stdout" "$merge_stderr"

  if [ -z "$error_message" ]; then
    mapfile -t lockfiles < <(find "$lockfiles_dir" -type f 2>/dev/null | LC_ALL=C sort)
    if [ "${#lockfiles[@]}" = 0 ]; then
      error_message="no lockfile artifact (vantorquill-lockfile-*) of this run was found in $lockfiles_dir: run the merge step in a job that needs the learn jobs"
    fi
  fi
  for file in "${lockfiles[@]}"; do
    file=${file%/*}
    names+=${names:+, }${file##*/}
  done

  if [ -z "$error_message" ]; then
    printf 'vantorquill merge: %s lockfiles\n' "${#lockfiles[@]}"
    "$vq" merge --output "$lockfile" "${lockfiles[@]}" >"$merge_stdout" 2>"$merge_stderr"
    status=$?
    cat "$merge_stdout"
    cat "$merge_stderr" >&2
    set_output exit-code "$status"
    # merge's summary lines; its standard output holds nothing else.
    while IFS= read -r line; do
      case $line in
        'digest: '*) digest=${line#*: } ;;
        'effects: '*) effects=${line#*: } ;;
        'folded effects: '*) folded=${line#*: } ;;
        'optional effects: '*) optional=${line#*: } ;;
        'unstable effects left out: '*) unstable=${line#*: } ;;
      esac
    done <"$merge_stdout"
    if [ "$status" = 0 ]; then
      if [ ! -f "$lockfile" ] || ! [[ $digest =~ ^sha256:[0-9a-f]{64}$ ]]; then
        error_message="vantorquill merge exited with status 0 but wrote no lockfile or printed no digest"
      fi
    else
      error_message=$(error_message_from "$merge_stderr")
      if [ -n "$error_message" ]; then
        error_message="vantorquill merge failed: $error_message"
      else
        error_message="vantorquill merge ended with status $status without a lockfile"
      fi
    fi
  fi

  if [ -n "$error_message" ]; then
    rm -f "$lockfile"
    if [ -n "${GITHUB_STEP_SUMMARY-}" ]; then
      printf '# VantorQuill \xe2\x80\x94 merge failed\n\n%s\n\n' "$(markdown_escape "$error_message")" >>"$GITHUB_STEP_SUMMARY"
      [ -z "$names" ] || printf '**Lockfiles:** %s (%s)\n\n' "${#lockfiles[@]}" "$(markdown_escape "$names")" >>"$GITHUB_STEP_SUMMARY"
      printf 'No lockfile was written.\n' >>"$GITHUB_STEP_SUMMARY"
    fi
    set_output lockfile-path ''
    set_output digest ''
    annotation error "merge failed: $error_message"
    exit 1
  fi

  if [ -n "${GITHUB_STEP_SUMMARY-}" ]; then
    {
      printf '# VantorQuill \xe2\x80\x94 baselines merged\n\n'
      printf '**Digest:** %s\n\n' "$(markdown_escape "$digest")"
      printf '**Lockfiles merged:** %s (%s)\n\n' "${#lockfiles[@]}" "$(markdown_escape "$names")"
      printf '**Effects:** %s (%s folded, %s optional)\n\n' "$(markdown_escape "$effects")" \
        "$(markdown_escape "${folded:-0}")" "$(markdown_escape "${optional:-0}")"
      if [ -n "$unstable" ] && [ "$unstable" != 0 ]; then
        printf '**Unstable effects left out:** %s, seen in some runs only and security-relevant, so a check reports them; the step log lists them.\n\n' \
          "$(markdown_escape "$unstable")"
      fi
      printf 'The merged lockfile is the workflow artifact **%s** of this run. To check later runs against it:\n\n' "$merged_artifact"
      printf '1. Download it from the Artifacts list of this run, or with `gh run download %s --name %s`.\n' \
        "${GITHUB_RUN_ID:-RUN_ID}" "$merged_artifact"
      printf '2. Review it and commit it to the repository as %s.\n' "$(markdown_escape "$baseline")"
      printf '3. Check every run against it with `mode: check` (the default).\n\n'
      printf 'After an intended change to what the command does, run the learn matrix and this merge again and commit the new lockfile.\n'
    } >>"$GITHUB_STEP_SUMMARY"
  fi
  set_output lockfile-path "$lockfile"
  set_output digest "$digest"
  set_output artifact-name "$merged_artifact"
  echo "VantorQuill baselines merged: $digest ($lockfile)"
  exit 0
}

[ "$mode" = learn ] && run_learn
[ "$mode" = merge ] && run_merge

check_status=''
verdict=error
if [ -z "$error_message" ]; then
  args=(check --baseline "$baseline")
  [ -n "$policy" ] && args+=(--policy "$policy")
  args+=("${extra_args[@]}" --observation-output "$observation" --json-output "$json"
    --markdown-output "$markdown" -- /bin/bash -lc "$command")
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
    if [ ! -e "$baseline" ]; then
      error_message+=". There is no baseline yet: run this action once with mode: learn (or run vantorquill learn -- /bin/bash -lc $(shell_quote "$command") on the runner image), then commit the lockfile it writes as $baseline."
    fi
  fi
fi

if [ "$verdict" = error ]; then
  explain_observation
  rm -f "$json" "$markdown"
  if ! "$vq" render-error --message "$error_message" --json-output "$json" \
      --markdown-output "$markdown"; then
    write_error_reports "$error_message"
  fi
fi

# The observed command's own result, which the verdict leaves out: empty when it succeeded.
target_failure=''
if [ "$verdict" != error ] && [ "$fail_on_target_failure" = true ]; then
  target_failure=$(jq -r '.target |
      if . == null or (.exit_code == null and .signal == null) then "ended without an exit status"
      elif .signal != null then "was killed by signal \(.signal)"
      elif .exit_code != 0 then "exited with status \(.exit_code)"
      else "" end' "$json" 2>/dev/null) ||
    target_failure="has an outcome that cannot be read from the verdict JSON"
fi

# The evidence: what each finding touched and which program did it, riskiest first under a
# headline, as `explain --rank` tells it; and one annotation per ranked finding that needs
# attention, titled with its path, endpoint or program.
rm -f "$evidence_markdown" "$explain_stderr" "$annotations"
if [ "$evidence" = true ] && [ "$verdict" != error ] &&
    jq -e '.findings | length > 0' "$json" >/dev/null 2>&1; then
  if ! "$vq" explain --rank --format markdown --limit "$evidence_limit" "$json" \
      >"$evidence_markdown" 2>"$explain_stderr"; then
    rm -f "$evidence_markdown"
    message=$(error_message_from "$explain_stderr")
    annotation warning "the evidence could not be rendered: ${message:-vantorquill explain failed}"
  elif ! "$vq" explain --format annotations --limit "$annotation_limit" "$json" \
      >"$annotations" 2>"$explain_stderr"; then
    rm -f "$annotations"
  fi
fi

if [ -n "${GITHUB_STEP_SUMMARY-}" ] && [ -f "$markdown" ]; then
  summary_start=$(summary_used)
  if [ -n "$target_failure" ]; then
    printf '**The observed command failed: it %s.** The step fails because fail-on-target-failure is "true"; the verdict below covers the drift of what the command did, not its result.\n\n' \
      "$target_failure" >>"$GITHUB_STEP_SUMMARY"
  fi
  if [ -s "$evidence_markdown" ]; then
    # What needs attention first; the verdict summary, whose table names no paths, after it.
    append_within "$evidence_markdown" "$(summary_room)"
    printf '\n<details><summary>Verdict summary: %s findings by action, change and effect</summary>\n\n' \
      "$(jq '.findings | length' "$json" 2>/dev/null)" >>"$GITHUB_STEP_SUMMARY"
    append_within "$markdown" "$(summary_room)"
    printf '\n</details>\n' >>"$GITHUB_STEP_SUMMARY"
  else
    append_within "$markdown" "$(summary_room)"
  fi
  append_observation
fi
# The runner reads workflow commands from standard output.
[ -s "$annotations" ] && cat "$annotations"
set_output verdict "$verdict"
set_output exit-code "$check_status"
set_output json-path "$json"
set_output markdown-path "$markdown"
# The files the action uploads as the verdict artifact, one a line.
files=$json$'\n'$markdown
[ -s "$evidence_markdown" ] && files+=$'\n'$evidence_markdown
[ -s "$observation" ] && files+=$'\n'$observation
[ -s "$observation_markdown" ] && files+=$'\n'$observation_markdown
set_output verdict-files "$files"
set_output verdict-artifact-name "$verdict_artifact"

step_status=0
if [ -n "$target_failure" ]; then
  annotation error "the observed command failed: it $target_failure (fail-on-target-failure is true)"
  step_status=1
fi
case $verdict in
  pass)
    echo "VantorQuill verdict: PASS"
    ;;
  review)
    if [ "$fail_on_review" = true ]; then
      annotation error "verdict REVIEW: runtime drift needs review (fail-on-review is true)"
      step_status=1
    else
      annotation warning "verdict REVIEW: runtime drift needs review"
    fi
    ;;
  block)
    annotation error "verdict BLOCK: the policy blocks runtime drift"
    step_status=1
    ;;
  *)
    annotation error "verdict ERROR: $error_message"
    step_status=1
    ;;
esac
exit "$step_status"
