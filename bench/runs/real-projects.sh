#!/usr/bin/env bash
# Baselines from several runs on real projects nobody here wrote. For each project:
#   before: a plain `learn` and one unchanged `check` against it (the findings of a one-run
#           baseline on an unchanged rerun);
#   after:  `learn --runs 2`, then three unchanged `check` runs under the built-in policy and no
#           rules, which should all PASS;
#   planted: one `check` whose run also reads $HOME/.ssh/id_rsa, connects to 127.0.0.1:9, writes
#           outside every declared root and runs a program that no learned run had; each must be
#           a finding;
#   merge:  the time of `merge` of two one-run lockfiles learned apart (each from a pristine
#           copy), and the sizes of the plain, the merged and the --runs lockfiles.
# Not run by ctest or CI: it needs large packages and takes minutes.
#
#   usage: bench/runs/real-projects.sh VANTORQUILL [PROJECT...]
#   projects: libiberty googletest python shunit2 git (default: all)
#   env: VQ_REAL_DIR (default /var/tmp/vq-real; rebuilt per project), JOBS (8),
#        VQ_REAL_GIT_SOURCE (the repository the git project clones; default this one)
#
# The projects come from Debian packages (not in scripts/install-deps.sh; they are large):
#   libiberty   binutils-source (the tarball under /usr/src/binutils): configure, make, make check
#   googletest  googletest (/usr/src/googletest): cmake with its own tests, ninja, ctest
#   python      libpython3.11-testsuite, python3.11 (/usr/bin/python3.11): multiprocessing tests
#               (not TestCondition: its test_wait_result misses a KeyboardInterrupt under ptrace)
#   shunit2     shunit2: its example test suite (shunit2 makes its directory with `mktemp -d`)
#   git         git: a clone of a snapshot of a real repository (this one), then `git gc`
#   and gcc, make, cmake, ninja-build, xz-utils.
#
# Every vantorquill run starts from a pristine copy of the project at the same path: the harness
# restores the workspace, $HOME and $TMPDIR before each learn and check. `learn --runs N` runs the
# command N times back to back and restores nothing between its runs, so, as a user must, each
# project's command starts with its own clean step (`rm -rf build`, `rm -rf clone`, and what
# else a run leaves in the tree, such as __pycache__): every run then starts from the same state. The clean step of the second run deletes what the first made;
# those deletions are optional effects of the baseline.
set -uo pipefail

vq=${1:?usage: real-projects.sh VANTORQUILL [PROJECT...]}
vq=$(realpath "$vq")
shift
projects=("$@")
[ ${#projects[@]} -gt 0 ] || projects=(libiberty googletest python shunit2 git)
dir=${VQ_REAL_DIR:-/var/tmp/vq-real}
jobs=${JOBS:-8}
here=$(cd "$(dirname "$0")" && pwd)
repo=${VQ_REAL_GIT_SOURCE:-$(cd "$here/../.." && pwd)}

ws=$dir/ws           # the fixed workspace path every run uses
home=$dir/home       # $HOME of every run, with a credential to plant a read of
tmp=$dir/tmp         # $TMPDIR of every run
outside=$dir/outside # under no declared root
# /tmp is a temp root as on a CI runner: googletest writes its captured streams there whatever
# $TMPDIR says.
roots=(--workspace "$ws" --home "$home" --tmp "$tmp" --tmp /tmp)
# Debian's tools only: no pyenv or cargo shims from the caller's PATH.
target_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" TMPDIR="$tmp" LANG=C.UTF-8)

need() {
  local what=$1 package=$2
  if [ ! -e "$what" ] && ! command -v "$what" >/dev/null 2>&1; then
    echo "missing $what: apt-get install $package" >&2
    return 1
  fi
}

# The project's step script, run by every learn and check from the workspace: its clean step, its
# build or tests, and, with VQ_PLANT set, the planted effects.
write_step() {
  {
    echo '#!/bin/sh'
    echo 'set -e'
    cat
    cat <<'SH'
if [ -n "${VQ_PLANT:-}" ]; then
  cat "$HOME/.ssh/id_rsa" >/dev/null
  python3.11 -c 'import socket
try:
    socket.create_connection(("127.0.0.1", 9), timeout=1)
except OSError:
    pass'
  echo planted >"$VQ_PLANT/planted.txt"
  cp /bin/true ./.planted-tool
  ./.planted-tool
  rm -f ./.planted-tool
fi
SH
  } >"$1/.vq-step.sh"
  chmod +x "$1/.vq-step.sh"
}

# prepare_NAME PRISTINE: fills the pristine tree of the project once.
prepare_libiberty() {
  need /usr/src/binutils/binutils-2.40.tar.xz binutils-source || return 1
  local b=binutils-2.40
  tar -xJf /usr/src/binutils/$b.tar.xz -C "$1" --strip-components=1 $b/libiberty $b/include \
    $b/config $b/config.guess $b/config.sub $b/install-sh $b/mkinstalldirs $b/move-if-change \
    $b/ltmain.sh $b/config-ml.in || return 1
  write_step "$1" <<SH
rm -rf build
mkdir build
cd build
../libiberty/configure >/dev/null
make -j $jobs >/dev/null
make check >/dev/null
cd ..
SH
}

prepare_googletest() {
  # ninja and ctest start threads.
  mode=(--certify-threads)
  need /usr/src/googletest/CMakeLists.txt googletest || return 1
  need cmake cmake && need ninja ninja-build && need /usr/bin/python3.11 python3.11 || return 1
  cp -a /usr/src/googletest/. "$1/" || return 1
  # The clean step also removes the bytecode that the Python tests leave in the source tree.
  write_step "$1" <<SH
rm -rf build
find . -name __pycache__ -prune -exec rm -rf {} +
cmake -S . -B build -G Ninja -DBUILD_GMOCK=OFF -Dgtest_build_tests=ON \\
  -DPython_EXECUTABLE=/usr/bin/python3.11 >/dev/null
cmake --build build -j $jobs >/dev/null
# Under ptrace the segfault this test expects of its child is not seen as one (left to the
# observer's owners); the other 44 tests run.
ctest --test-dir build -j $jobs -E googletest-break-on-failure-unittest >/dev/null
SH
}

prepare_python() {
  # Python's test runner and multiprocessing start threads.
  mode=(--certify-threads)
  need /usr/lib/python3.11/test/_test_multiprocessing.py libpython3.11-testsuite || return 1
  write_step "$1" <<'SH'
/usr/bin/python3.11 -m test test_multiprocessing_forkserver -m '*WithProcessesTestLock*' \
  -m '*WithProcessesTestSemaphore*' -m '*WithProcessesTestEvent*' -m '*WithProcessesTestQueue*' -m '*WithProcessesTestPool.*' \
  >/dev/null
SH
}

prepare_shunit2() {
  need /usr/share/shunit2/shunit2 shunit2 || return 1
  cp -a /usr/share/doc/shunit2/examples "$1/" || return 1
  cp /usr/share/shunit2/shunit2 /usr/share/shunit2/shunit2_test_helpers "$1/" || return 1
  # The examples that pass (lineno_test and party_test fail on purpose).
  write_step "$1" <<'SH'
cd examples
for t in equality_test.sh math_test.sh mkdir_test.sh mock_file_test.sh suite_test.sh; do
  sh "$t" >/dev/null
done
cd ..
SH
}

prepare_git() {
  # git's pack-objects and index-pack start threads.
  mode=(--certify-threads)
  need git git || return 1
  # A snapshot, so that the source repository does not move between the runs.
  git clone -q --bare "$repo" "$1/src.git" || return 1
  write_step "$1" <<'SH'
rm -rf clone
git clone -q src.git clone
git -C clone gc -q
SH
}

# Restores the workspace, $HOME and $TMPDIR to their pristine state.
restore() {
  rm -rf "$ws" "$home" "$tmp" "$outside"
  cp -a "$pristine" "$ws"
  mkdir -p "$home/.ssh" "$tmp" "$outside"
  printf 'not a key\n' >"$home/.ssh/id_rsa"
  chmod 600 "$home/.ssh/id_rsa"
}

# vq_run LOG COMMAND...: runs vantorquill from a pristine workspace with the target's environment.
vq_run() {
  local log=$1
  shift
  restore
  (cd "$ws" && "${target_env[@]}" "$@" >"$log" 2>&1)
}

findings() { python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["findings"]))' "$1"; }

# check_run NAME LOCK [env...]: one check; prints "STATUS FINDINGS".
check_run() {
  local name=$1 lock=$2
  shift 2
  vq_run "$out/$name.log" "$@" "$vq" check "${mode[@]}" --baseline "$lock" --json-output "$out/$name.json" \
    "${roots[@]}" -- ./.vq-step.sh
  local status=$?
  if [ -f "$out/$name.json" ]; then
    echo "$status $(findings "$out/$name.json")"
  else
    echo "$status -"
  fi
}

# Which planted effects the verdict reports as findings that are not allowed.
planted_report() {
  python3 - "$1" <<'PY'
import json, sys
seen = set()
for finding in json.load(open(sys.argv[1]))["findings"]:
    if finding["action"] == "allow":
        continue
    evidence = finding["evidence"]
    effect = evidence.get("effect") or evidence["finding"]["after"]
    text, kind = json.dumps(effect), effect["event_type"]
    if "id_rsa" in text:
        seen.add("credential")
    if kind == "network_connect_attempt" and '"127.0.0.1"' in text and '"port": 9' in text:
        seen.add("connect")
    if kind == "file_path_access" and "planted.txt" in text:
        seen.add("outside")
    if kind == "process_exec" and ".planted-tool" in text:
        seen.add("program")
print(" ".join(f"{w}={'yes' if w in seen else 'NO'}"
               for w in ("credential", "connect", "outside", "program")))
PY
}

size() { stat -c %s "$1"; }

now_ns() { date +%s%N; }

summary=()
for project in "${projects[@]}"; do
  echo "== $project" >&2
  cache=$dir/cache/$project
  out=$dir/out/$project
  pristine=$cache/pristine
  rm -rf "$cache" "$out"
  mkdir -p "$pristine" "$out"
  mode=() # observer options of every learn and check of the project
  if ! "prepare_$project" "$pristine"; then
    summary+=("$project: skipped (missing packages)")
    continue
  fi

  start=$(now_ns)
  if ! vq_run "$out/learn-a.log" "$vq" learn "${mode[@]}" --output "$out/a.lock.json" "${roots[@]}" \
    -- ./.vq-step.sh; then
    cat "$out/learn-a.log" >&2
    summary+=("$project: plain learn failed (see $out/learn-a.log)")
    continue
  fi
  run_seconds=$((($(now_ns) - start) / 1000000000))
  read -r before_status before <<<"$(check_run before "$out/a.lock.json" env)"
  vq_run "$out/learn-b.log" "$vq" learn "${mode[@]}" --output "$out/b.lock.json" "${roots[@]}" \
    -- ./.vq-step.sh
  start=$(now_ns)
  "$vq" merge --output "$out/merged.lock.json" "$out/a.lock.json" "$out/b.lock.json" \
    >"$out/merge.log" 2>&1
  merge_status=$?
  merge_ms=$((($(now_ns) - start) / 1000000))

  vq_run "$out/learn-runs.log" "$vq" learn "${mode[@]}" --runs 2 --output "$out/runs.lock.json" "${roots[@]}" \
    -- ./.vq-step.sh
  unstable=$(grep -c '^vantorquill: unstable' "$out/learn-runs.log")
  after=""
  for round in 1 2 3; do
    read -r status count <<<"$(check_run "after-$round" "$out/runs.lock.json" env)"
    after+="$(case $status in 0) echo PASS ;; 10) echo REVIEW ;; 20) echo BLOCK ;; *) echo "exit $status" ;; esac) $count; "
  done
  read -r planted_status _ <<<"$(check_run planted "$out/runs.lock.json" env VQ_PLANT="$outside")"
  planted=$(planted_report "$out/planted.json")

  summary+=("$project: one run ~${run_seconds}s; before: $before findings (exit $before_status);" \
    "  after learn --runs 2: ${after}unstable left out: $unstable" \
    "  planted (exit $planted_status): $planted" \
    "  lockfile bytes: plain $(size "$out/a.lock.json"), --runs $(size "$out/runs.lock.json"), merged $(size "$out/merged.lock.json" 2>/dev/null || echo -)" \
    "  merge of two one-run lockfiles: ${merge_ms} ms (exit $merge_status)")
done
rm -rf "$ws" "$home" "$tmp" "$outside"
printf '%s\n' "${summary[@]}"
