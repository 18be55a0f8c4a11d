#!/bin/sh
# Learns a baseline of `make`, checks an unchanged build (PASS, exit 0), then a build that reads
# an SSH key (BLOCK, exit 20). Each build starts from `make clean`, outside the observation, so
# every observed run does the same work. VANTORQUILL names the binary (default: vantorquill).
set -eu
cd "$(dirname "$0")"
vq=${VANTORQUILL:-vantorquill}

make -s clean
"$vq" learn --overwrite --label c-make -- make
make -s clean
"$vq" check --policy vantorquill-policy.json -- make

make -s clean
status=0
PEEK=1 "$vq" check --policy vantorquill-policy.json -- make || status=$?
echo "check of the build that reads a key: exit status $status (20 = block)"
make -s clean
[ "$status" -eq 20 ]
