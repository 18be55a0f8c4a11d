#!/usr/bin/env bash
# Runs one example's learn-and-check script on a copy, with its own HOME and TMPDIR.
# usage: run_test.sh EXAMPLE_DIR VANTORQUILL
set -euo pipefail
example=$(realpath "$1")
vq=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/home" "$scratch/tmp"
cp -r "$example" "$scratch/project"
# Debian's interpreter: a version manager's shim would put its own programs into the record.
HOME=$scratch/home TMPDIR=$scratch/tmp VANTORQUILL=$vq PYTHON=/usr/bin/python3 \
  "$scratch/project/learn-and-check.sh"
[[ -f $scratch/project/vantorquill.lock.json ]] || { echo "FAIL: no lockfile"; exit 1; }
# The project is left as it was found, apart from its lockfile.
rm "$scratch/project/vantorquill.lock.json"
diff -r "$example" "$scratch/project"
