#!/usr/bin/env bash
# Real multithreaded programs under --certify-threads: each must start threads, learn, and check
# against an unchanged run with no drift but temp-name churn. The default mode must still
# refuse them, so the test shows that the option is what makes them learnable.
#   usage: threads-real-programs-test.sh VANTORQUILL_BINARY
set -uo pipefail

vq=${1:?usage: threads-real-programs-test.sh VANTORQUILL_BINARY}
work=$(mktemp -d "${TMPDIR:-/tmp}/vq-threads-real-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/w" "$work/home" "$work/tmp"
export HOME=$work/home TMPDIR=$work/tmp
cd "$work/w" || exit 1

failures=0
fail() {
  echo "FAIL: $1" >&2
  [ -z "${2-}" ] || echo "$2" >&2  # the observer's reasons, one a line
  failures=$((failures + 1))
}

# Inputs: a few MB for xz and sort (short lines, so sort's threads get work), a repository
# with a few thousand files for git, a thread pool script for python3.
head -c 3000000 /dev/urandom | base64 >big.txt
seq 1 700000 | sort -R --random-source=big.txt >nums.txt
git init -q repo
for d in $(seq 1 40); do
  mkdir "repo/d$d"
  for f in $(seq 1 80); do echo "$d.$f" >"repo/d$d/f$f"; done
done
git -C repo add -A
git -C repo -c user.name=vq -c user.email=vq@localhost commit -qm files
echo changed >repo/d3/f3
cat >pool.py <<'PY'
import os
from concurrent.futures import ThreadPoolExecutor

def work(k):
    with open(f"out/p{k}.txt", "w") as f:
        f.write("x" * 1000)
    with open(f"out/p{k}.txt") as f:
        return len(f.read())

os.makedirs("out", exist_ok=True)
with ThreadPoolExecutor(max_workers=4) as pool:
    print(sum(pool.map(work, range(32))))
PY
node_script='const fs = require("fs");
for (let i = 0; i < 20; i++) fs.writeFileSync("n" + i + ".txt", "x".repeat(1000));
let total = 0;
for (let i = 0; i < 20; i++) total += fs.readFileSync("n" + i + ".txt").length;
fs.promises.readFile("big.txt").then((b) => console.log(total, b.length));'

programs=(
  "python3 pool.py"
  "xz -T2 -k -f -c big.txt >big.xz"
  "sort --parallel=2 nums.txt >sorted.txt"
  "git -C repo status --porcelain"
  "node -e '$node_script'"
)

# Findings other than temp-name churn: entries of the diff that name no temp path.
unexpected_drift() {
  python3 -c '
import json, sys
diff = json.load(sys.stdin)
node = sys.argv[1]
# The path values an effect names, leaving out who acted (actor, execution chain).
def values(node):
    if isinstance(node, dict):
        for key, item in node.items():
            if key == "value" and isinstance(item, str):
                yield item
            elif key not in ("actor", "execution_chain"):
                yield from values(item)
    elif isinstance(node, list):
        for item in node:
            yield from values(item)
for side in ("added", "removed", "changed"):
    for finding in diff[side]:
        text = json.dumps(finding)
        if "\"temp\"" not in text and "\"run_temp\"" not in text:
            kind = finding.get("event_type", "")
            named = " ".join(values(finding))
            # node scans /proc/self/maps for its own text mapping and, depending on where ASLR
            # put it, opens its binary as well or not: the program varies, not the record.
            if kind == "file_path_access" and named == node:
                continue
            print(side, kind, named or text[:300])
' "$(readlink -f "$(command -v node)")"
}

# The warnings of a kept raw observation that refused it, one a line: a refused learn or check
# says only that the record is incomplete, and a race under load is not there on the rerun.
refusals() {
  [ -f "$1" ] || return 0
  python3 -c '
import json, sys
for warning in json.load(open(sys.argv[1])).get("warnings", []):
    if warning["code"] != "shared_fd_table_ambiguity":
        print(warning["code"] + ": " + warning["message"])
' "$1" 2>&1
}

for program in "${programs[@]}"; do
  name=${program%% *}
  command="$program >/dev/null"
  observed=$("$vq" observe -- sh -c "$command" 2>/dev/null)
  if ! grep -q '"mechanism": "clone"' <<<"$observed"; then
    fail "$name: started no thread"
  fi
  if ! grep -q '"code": "shared_fd_table_ambiguity"' <<<"$observed"; then
    fail "$name: the default mode did not refuse its threads"
  fi
  rm -f vantorquill.lock.json "$work/learned.json" "$work/checked.json"
  if ! "$vq" learn --certify-threads --workspace "$work/w" \
    --observation-output "$work/learned.json" -- sh -c "$command" >learn.out 2>&1; then
    fail "$name: learn --certify-threads failed: $(cat learn.out)" \
      "$(refusals "$work/learned.json")"
    continue
  fi
  if ! grep -q "certified by overlap analysis" vantorquill.lock.json; then
    fail "$name: the lockfile does not name the mode"
  fi
  "$vq" check --certify-threads --workspace "$work/w" --diff-only --json \
    --observation-output "$work/checked.json" -- sh -c "$command" >diff.json 2>check.err
  status=$?
  if [ "$status" != 0 ]; then
    fail "$name: check --certify-threads exited $status: $(cat check.err)" \
      "$(refusals "$work/checked.json")"
    continue
  fi
  drift=$(unexpected_drift <diff.json)
  [ -z "$drift" ] || fail "$name: drift beyond temp-name churn: $drift"
done

[ "$failures" = 0 ] && echo "threads-real-programs-test: ${#programs[@]} programs learned and checked"
exit $((failures != 0))
