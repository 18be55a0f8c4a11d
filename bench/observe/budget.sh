#!/usr/bin/env bash
# Memory and output time of an observation at the full event budget: a target that makes
# 1,200,000 one-byte reads and writes (so the 1,000,000-event budget overflows), observed with
# its JSON written to a file. Prints the peak RSS of vantorquill, the size of the document and
# the time from the target's last action to vantorquill's exit (tracing the last stops,
# serializing and writing the JSON).
#
# Usage: bench/observe/budget.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
vantorquill=$(realpath "$build/src/cli/vantorquill")
work=$(mktemp -d "${TMPDIR:-/tmp}/vq-budget-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$vantorquill" "$work" <<'EOF'
import json, os, resource, subprocess, sys, time
vantorquill, work = sys.argv[1], sys.argv[2]
stamp = os.path.join(work, "target-ended")
out = os.path.join(work, "observation.json")
target = ("dd if=/dev/zero of=/dev/null bs=1 count=600000 status=none; "
          f"date +%s.%N > {stamp}")
start = time.time()
with open(out, "wb") as sink:
    subprocess.run([vantorquill, "observe", "--", "sh", "-c", target], stdout=sink, check=True)
ended = time.time()
with open(stamp) as f:
    target_end = float(f.read())
peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
with open(out) as f:
    doc = json.load(f)
warnings = [w["code"] for w in doc["warnings"]]
print(f"events kept: {len(doc['events'])}; warnings: {warnings}")
print(f"peak RSS: {peak_kib / 1024:.1f} MiB")
print(f"document: {os.path.getsize(out) / 1e6:.1f} MB")
print(f"whole run: {ended - start:.2f} s; target end to observer exit: {ended - target_end:.3f} s")
EOF
