#!/usr/bin/env bash
# Builds vantorquill and runs its main job on a sample command in a scratch directory:
# learn a baseline, check an unchanged run (PASS), then check a run that drifted (REVIEW).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target vantorquill
vq="$root/build/src/cli/vantorquill"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "hello" > input.txt

echo "== vantorquill learn -- sh -c 'cat input.txt > output.txt'"
"$vq" learn -- sh -c 'cat input.txt > output.txt'
echo
echo "== vantorquill check -- sh -c 'cat input.txt > output.txt'"
"$vq" check -- sh -c 'cat input.txt > output.txt'
echo
echo "== vantorquill check -- sh -c 'cat input.txt > output.txt; cat /etc/hostname > /dev/null'"
status=0
"$vq" check -- sh -c 'cat input.txt > output.txt; cat /etc/hostname > /dev/null' || status=$?
echo "exit status: $status (10 = review)"
echo
echo "More: man -l docs/man/vantorquill.1 and docs/man/vantorquill-policy.5; examples/ has two"
echo "projects to learn and check; (cd build && cpack -G DEB) builds the Debian package."
