#!/usr/bin/env bash
# scripts/install-deps.sh run by an unprivileged user (setpriv to nobody) with a PATH of chosen
# tools and a fake dpkg-query that reports some packages as missing: without sudo it ends with
# one line naming the packages and the command to install them; with sudo it goes through sudo;
# with nothing missing it needs neither.
# usage: install_deps_test.sh SCRIPT
set -euo pipefail
script=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
status=0
fail() { echo "FAIL: $*"; status=1; }

# bin/: only what the script needs, and no sudo. dpkg-query reports the packages listed in
# $scratch/missing as absent; sudo-bin/sudo logs its arguments and succeeds.
mkdir "$scratch/bin" "$scratch/sudo-bin"
for tool in bash env id grep; do ln -s "$(command -v "$tool")" "$scratch/bin/$tool"; done
cat >"$scratch/bin/dpkg-query" <<'FAKE'
#!/bin/bash
package=${!#}
grep -qx "$package" "${0%/*}/../missing" && exit 1
printf 'install ok installed'
FAKE
cat >"$scratch/sudo-bin/sudo" <<'FAKE'
#!/bin/bash
echo "sudo $*" >>"${0%/*}/../sudo.log"
FAKE
chmod 755 "$scratch/bin/dpkg-query" "$scratch/sudo-bin/sudo"
touch "$scratch/sudo.log"
chmod 666 "$scratch/sudo.log"

run() {  # $1: missing packages (one per line), $2: PATH; sets out, err, code
  printf '%s' "$1" >"$scratch/missing"
  code=0
  setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH="$2" \
    bash "$script" >"$scratch/out" 2>"$scratch/err" || code=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
}

run $'hyperfine\njq\n' "$scratch/bin"
want_err="install-deps: missing hyperfine jq; install them as root with: apt-get update &&"
want_err+=" apt-get install -y --no-install-recommends hyperfine jq"
[ "$code" -eq 1 ] || fail "without sudo: exit status $code, expected 1"
[ -z "$out" ] || fail "without sudo: unexpected standard output: $out"
[ "$err" = "$want_err" ] ||
  fail "without sudo: standard error is"$'\n'"$err"$'\n'"expected"$'\n'"$want_err"

run $'jq\n' "$scratch/sudo-bin:$scratch/bin"
[ "$code" -eq 0 ] || fail "with sudo: exit status $code, expected 0 ($err)"
want_log=$'sudo apt-get update -qq\nsudo apt-get install -y -qq --no-install-recommends jq'
[ "$(cat "$scratch/sudo.log")" = "$want_log" ] ||
  fail "with sudo: sudo ran"$'\n'"$(cat "$scratch/sudo.log")"

run '' "$scratch/bin"
[ "$code" -eq 0 ] || fail "nothing missing: exit status $code, expected 0 ($err)"
[[ "$out" =~ ^install-deps:\ all\ [0-9]+\ packages\ present$ ]] ||
  fail "nothing missing: standard output is $out"

[ "$status" -eq 0 ] && echo "install-deps: all cases passed"
exit "$status"
