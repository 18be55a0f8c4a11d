#!/usr/bin/env bash
# The prefilter without privileges: an observer dropped to an unprivileged user (setpriv) must
# set no_new_privs for the kernel to take the filter, so the target sees NoNewPrivs 1, and 0
# without --prefilter; both records are complete and the same but for the mode.
# usage: prefilter-unprivileged-test.sh VANTORQUILL   (exit 77: skipped, with the reason)
set -euo pipefail
vq=$(realpath "$1")
skip() { echo "SKIP: $*"; exit 77; }
command -v setpriv >/dev/null || skip "setpriv is not installed"
[[ $(id -u) == 0 ]] || skip "needs root to drop to another user"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0777 "$work"
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all -- "$@"; }
as_nobody true 2>/dev/null || skip "setpriv cannot drop to uid 65534 here"

status=0
for mode in default prefilter; do
  flags=()
  [[ $mode == prefilter ]] && flags=(--prefilter)
  if ! as_nobody "$vq" observe "${flags[@]}" --output "$work/$mode.json" -- \
      grep NoNewPrivs /proc/self/status > "$work/$mode.out" 2> "$work/$mode.err"; then
    grep -q "Operation not permitted" "$work/$mode.err" &&
      skip "the kernel refuses ptrace to an unprivileged user: $(cat "$work/$mode.err")"
    echo "FAIL: observe ($mode) as uid 65534: $(cat "$work/$mode.err")"
    exit 1
  fi
done
want_default=$'NoNewPrivs:\t0' want_prefilter=$'NoNewPrivs:\t1'
[[ $(cat "$work/default.out") == "$want_default" ]] ||
  { echo "FAIL: default mode: $(cat "$work/default.out")"; status=1; }
[[ $(cat "$work/prefilter.out") == "$want_prefilter" ]] ||
  { echo "FAIL: prefilter mode: $(cat "$work/prefilter.out")"; status=1; }
python3 - "$work/default.json" "$work/prefilter.json" <<'PY' || status=1
import json, sys
plain, filtered = (json.load(open(p)) for p in sys.argv[1:])
def events(d):
    return sorted(json.dumps({k: v for k, v in e.items() if k not in ("sequence", "tid")})
                  for e in d["events"])
ok = plain["complete"] and filtered["complete"] and events(plain) == events(filtered)
ok = ok and filtered["backend"]["capabilities"][-1] == "seccomp_prefilter"
ok = ok and "seccomp_prefilter" not in plain["backend"]["capabilities"]
if not ok:
    print("FAIL: the records differ beyond the mode:", plain, filtered, sep="\n")
sys.exit(0 if ok else 1)
PY
exit $status
