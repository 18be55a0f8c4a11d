# The checks the action's case scripts share; sourced after case_name and work are set. A case
# runs its checks, then `finish` reports: the step's stdout and stderr files on failure.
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
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "--- step stdout" >&2
    cat "$work/stdout" >&2 2>/dev/null
    echo "--- step stderr" >&2
    cat "$work/stderr" >&2 2>/dev/null
    exit 1
  fi
  echo "ok: $case_name"
}
