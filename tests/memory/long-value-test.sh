#!/usr/bin/env bash
# A verdict report whose one path is 200 MB long, read by COMMAND (explain or suggest): its peak
# resident memory, as /usr/bin/time measures it, must stay below three times the report's size
# (it reads the file once, and cuts or skips the long value instead of copying it).
# usage: long-value-test.sh COMMAND VANTORQUILL VERDICT_JSON
set -euo pipefail
command=$1 binary=$2 verdict=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 - "$verdict" "$scratch/verdict.json" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
target = report["findings"][0]["evidence"]["effect"]["target"]
target["value"], target["class"] = "$WORKSPACE/" + "a" * 200_000_000, "workspace"
json.dump(report, open(sys.argv[2], "w"))
PY
size=$(stat -c %s "$scratch/verdict.json")
case $command in
  explain) args=(explain "$scratch/verdict.json") ;;
  suggest) args=(suggest --output "$scratch/policy.json" "$scratch/verdict.json") ;;
esac
/usr/bin/time -f %M -o "$scratch/kib" "$binary" "${args[@]}" >"$scratch/out" 2>"$scratch/err" || {
  echo "FAIL: $command exited $?"; cat "$scratch/err"; exit 1; }
peak=$(( $(cat "$scratch/kib") * 1024 ))
echo "$command: peak resident $((peak >> 20)) MiB for a report of $((size >> 20)) MiB"
[ "$peak" -lt $((3 * size)) ] || { echo "FAIL: more than three times the input"; exit 1; }
