#!/usr/bin/env bash
# The man pages render without a single warning (groff -ww, man --warnings) and document what
# the program and the policy format have: every option of the fixed usage text, every command,
# every policy key, match condition, effect kind and path class of the policy schema.
# usage: man_test.sh SOURCE_DIR VANTORQUILL
set -euo pipefail
src=$(realpath "$1")
vq=$(realpath "$2")
status=0
fail() { echo "FAIL: $*"; status=1; }

declare -A rendered
for page in "$src"/docs/man/vantorquill.1 "$src"/docs/man/vantorquill-policy.5; do
  name=$(basename "$page")
  warnings=$(groff -ww -t -man -Tutf8 -z "$page" 2>&1) || fail "$name: groff failed"
  [[ -z $warnings ]] || fail "$name: groff warnings:"$'\n'"$warnings"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "$name: man failed"
  [[ -z $warnings ]] || fail "$name: man warnings:"$'\n'"$warnings"
  # Plain text, with the hyphens groff may break lines at joined again.
  rendered[$name]=$(MANWIDTH=2000 man -l "$page" 2>/dev/null | col -bx)
done

page1=${rendered[vantorquill.1]}
options=$("$vq" help | grep -o -- ' --[a-z][a-z-]*' | sort -u)
extensions="--certify-threads --linger --observation-output --prefilter --format --limit --runs --force --message --command
  --github-actions"
for option in $options $extensions; do
  grep -qF -- "$option" <<<"$page1" || fail "vantorquill.1 does not document $option"
done
for command in observe learn check render-error explain suggest doctor init; do
  grep -qE "^   $command\$" <<<"$page1" || fail "vantorquill.1 has no section for $command"
done
# A tagged paragraph: the tag indented by seven spaces, first on its line.
tagged() { awk -v t="$1" 'substr($0, 1, 7) == "       " && $1 == t {found=1} END {exit !found}'; }
for code in 0 2 10 20 128+N; do
  tagged "$code" <<<"$page1" || fail "vantorquill.1 lacks exit status $code"
done
for variable in HOME TMPDIR PATH NO_COLOR; do
  tagged "$variable" <<<"$page1" || fail "vantorquill.1 lacks the variable $variable"
done

page5=${rendered[vantorquill-policy.5]}
words=$(python3 - "$src/schemas/policy.schema.json" <<'PY'
import json, sys
schema = json.load(open(sys.argv[1]))
defs = schema["$defs"]
words = set(schema["properties"]) | set(defs["rule"]["properties"])
matcher = defs["matcher"]["properties"]
words |= set(matcher)
for key in ("change", "effect", "path_class"):
    words |= {value for value in matcher[key]["enum"] if value}
words |= set(defs["action"]["enum"])
print("\n".join(sorted(words)))
PY
)
for word in $words; do
  grep -qw -- "$word" <<<"$page5" || fail "vantorquill-policy.5 does not mention $word"
done
((status == 0)) && echo "man pages: no warnings; $(wc -w <<<"$options $extensions") options," \
  "$(wc -w <<<"$words") policy words documented"
exit $status
