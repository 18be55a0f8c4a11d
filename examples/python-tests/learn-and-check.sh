#!/bin/sh
# Learns a baseline of the unit tests, checks an unchanged run (PASS, exit 0), then a run in
# which the code under test reads cloud credentials (BLOCK, exit 20). Each run starts without
# byte code, outside the observation. VANTORQUILL names the binary (default: vantorquill),
# PYTHON the interpreter (default: python3; its family "python3" is in the policy).
set -eu
cd "$(dirname "$0")"
vq=${VANTORQUILL:-vantorquill}
python=${PYTHON:-python3}
clean() { rm -rf calc/__pycache__ tests/__pycache__; }
tests="$python -m unittest discover -s tests"

clean
"$vq" learn --overwrite --label python-tests -- $tests
clean
"$vq" check --policy vantorquill-policy.json -- $tests

clean
status=0
PEEK=1 "$vq" check --policy vantorquill-policy.json -- $tests || status=$?
echo "check of the run that reads credentials: exit status $status (20 = block)"
clean
[ "$status" -eq 20 ]
