#!/usr/bin/env bash
# Runs the mount-namespace fixture test with CAP_SYS_ADMIN dropped from the bounding set, as in a
# container without mount rights: unshare is refused, so the test must take its refusal path (a
# skip that names the refusal) instead of failing. Exits 77 (skipped) where the capability
# cannot be dropped (not root).
set -u
test_binary=$1
drop=(setpriv --bounding-set=-sys_admin --inh-caps=-sys_admin)
"${drop[@]}" true 2>/dev/null || { echo "cannot drop CAP_SYS_ADMIN here (not root): skipped"; exit 77; }
out=$("${drop[@]}" "$test_binary" --gtest_filter='HostileTarget.AMountNamespaceOfItsOwnMakesTheRecordIncomplete' 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] || exit 1
grep -q 'refused unshare(CLONE_NEWNS)' <<<"$out" || { echo "the refusal path was not taken"; exit 1; }
