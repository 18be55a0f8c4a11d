#!/usr/bin/env bash
# The action's install steps in a faked runner: scripts/action/build.sh with stand-ins for
# apt-get, dpkg-query and cmake (the configure step itself runs for real, without GoogleTest),
# and scripts/action/cache-key.sh on copies of the source tree.
#   usage: build-test.sh CASE VANTORQUILL_BINARY
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
case_name=${1:?usage: build-test.sh CASE VANTORQUILL_BINARY}
vq=${2:?usage: build-test.sh CASE VANTORQUILL_BINARY}
real_cmake=$(command -v cmake)

work=$(mktemp -d "${TMPDIR:-/tmp}/vq-action-build-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/log" "$work/runner"
: >"$work/log/calls"

. "$here/expect.sh"

# apt-get: records its calls; with FAKE_STALE_LISTS an install fails until an update ran.
cat >"$work/bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
printf 'apt-get %s\n' "$*" >>"$FAKE_LOG/calls"
if [ "$1" = update ]; then touch "$FAKE_LOG/updated"; exit 0; fi
[ -n "${FAKE_STALE_LISTS-}" ] && [ ! -f "$FAKE_LOG/updated" ] && exit 100
exit 0
FAKE
# dpkg-query: the packages of FAKE_MISSING are not installed; -S asks the real one.
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
if [ "$1" = -S ]; then exec /usr/bin/dpkg-query "$@"; fi
package=${!#}
for missing in ${FAKE_MISSING-}; do
  [ "$missing" = "$package" ] && exit 1
done
printf 'install ok installed'
FAKE
# cmake: the configure step runs for real; the build step records its arguments and puts the
# built binary in place.
cat >"$work/bin/cmake" <<FAKE
#!/usr/bin/env bash
printf 'cmake %s\n' "\$*" >>"\$FAKE_LOG/calls"
if [ "\$1" = --build ]; then
  mkdir -p "\$2/src/cli" && cp "$vq" "\$2/src/cli/vantorquill"
  exit
fi
exec "$real_cmake" "\$@"
FAKE
chmod +x "$work/bin/"*

build_dir=$work/runner/vantorquill-build
cache=$work/runner/vantorquill-bin
status=''
run_build() {
  : >"$work/output"
  env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" RUNNER_TEMP="$work/runner" \
    GITHUB_OUTPUT="$work/output" FAKE_LOG="$work/log" "$@" \
    bash "$root/scripts/action/build.sh" >"$work/stdout" 2>"$work/stderr"
  status=$?
  calls=$(cat "$work/log/calls")
  : >"$work/log/calls"
}
configure_line="cmake --no-warn-unused-cli -S $root -B $build_dir -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_WERROR=OFF -DVQ_TESTS=OFF -DVQ_BENCHMARKS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"
build_line="cmake --build $build_dir --target vantorquill"

case $case_name in
  cache-miss-then-hit)
    # A first job installs what the vantorquill target needs (not the test libraries), builds
    # that target alone and fills the cache; the next job only runs the cached binary.
    run_build VQ_CACHE_DIR="$cache" FAKE_MISSING="jq cmake libsimdjson-dev libgtest-dev libgmock-dev"
    expect_eq "build status" "$status" 0
    expect_eq "calls" "$calls" "apt-get install -y -qq --no-install-recommends jq
apt-get install -y -qq --no-install-recommends cmake libsimdjson-dev
$configure_line
$build_line"
    expect_eq "binary output" "$(cat "$work/output")" "binary=$cache/vantorquill"
    cmp -s "$vq" "$cache/vantorquill" || fail "the cache holds another binary"
    grep -qx libc6 "$cache/runtime-packages" || fail "runtime packages: $(cat "$cache/runtime-packages")"
    grep -q 'simdjson' "$cache/runtime-packages" || fail "runtime packages lack simdjson"
    # GoogleTest is disabled for the real configure step, which fails if anything asks for it.
    [ -f "$build_dir/build.ninja" ] || fail "the configure step wrote no build files"

    rm -rf "$build_dir"
    printf 'libc6\nlibsimdjson-runtime\n' >"$cache/runtime-packages"
    run_build VQ_CACHE_DIR="$cache" FAKE_MISSING="libsimdjson-runtime"
    expect_eq "cached status" "$status" 0
    expect_eq "cached calls" "$calls" "apt-get install -y -qq --no-install-recommends libsimdjson-runtime"
    expect_eq "cached binary output" "$(cat "$work/output")" "binary=$cache/vantorquill"
    [ -e "$build_dir" ] && fail "a cached binary was built again"
    ;;
  cache-broken)
    # A cached binary that does not run here is built again, not used.
    mkdir -p "$cache"
    printf '#!/bin/sh\nexit 127\n' >"$cache/vantorquill"
    chmod +x "$cache/vantorquill"
    run_build VQ_CACHE_DIR="$cache"
    expect_eq "build status" "$status" 0
    expect_eq "calls" "$calls" "$configure_line
$build_line"
    cmp -s "$vq" "$cache/vantorquill" || fail "the broken binary stayed in the cache"
    ;;
  stale-package-lists)
    run_build FAKE_MISSING=g++ FAKE_STALE_LISTS=1
    expect_eq "build status" "$status" 0
    expect_eq "calls" "$calls" "apt-get install -y -qq --no-install-recommends g++
apt-get update -qq
apt-get install -y -qq --no-install-recommends g++
$configure_line
$build_line"
    expect_eq "binary output" "$(cat "$work/output")" "binary=$build_dir/src/cli/vantorquill"
    ;;
  cache-key)
    # The key follows the sources and the runner image, not where the action was unpacked.
    for copy in a b; do
      mkdir -p "$work/$copy/scripts/action"
      cp -r "$root/CMakeLists.txt" "$root/src" "$work/$copy/"
      cp "$root/scripts/action/build.sh" "$root/scripts/action/cache-key.sh" "$work/$copy/scripts/action/"
      touch "$work/$copy/README.md"
    done
    key_of() {
      : >"$work/output"
      env -i PATH=/usr/bin:/bin RUNNER_TEMP="$work/runner" GITHUB_OUTPUT="$work/output" "${@:2}" \
        bash "$work/$1/scripts/action/cache-key.sh" >/dev/null
      sed -n 's/^key=//p' "$work/output"
    }
    a=$(key_of a ImageOS=ubuntu24 ImageVersion=20250105.1.0)
    [[ $a =~ ^vantorquill-ubuntu24-20250105\.1\.0-x86_64-[0-9a-f]{64}$ ]] || fail "key: $a"
    expect_eq "dir output" "$(sed -n 's/^dir=//p' "$work/output")" "$work/runner/vantorquill-bin"
    expect_eq "key of another copy" "$(key_of b ImageOS=ubuntu24 ImageVersion=20250105.1.0)" "$a"
    echo '# docs only' >>"$work/b/README.md"
    expect_eq "key after a change outside the build" "$(key_of b ImageOS=ubuntu24 ImageVersion=20250105.1.0)" "$a"
    [ "$(key_of a ImageOS=ubuntu24 ImageVersion=20250112.2.0)" != "$a" ] || fail "the image version is not in the key"
    echo '// change' >>"$work/b/src/cli/main.cc"
    [ "$(key_of b ImageOS=ubuntu24 ImageVersion=20250105.1.0)" != "$a" ] || fail "a source change keeps the key"
    . /etc/os-release
    [[ $(key_of a) == "vantorquill-$ID-$VERSION_ID-x86_64-"* ]] || fail "key without ImageOS: $(key_of a)"
    ;;
  *)
    echo "unknown case: $case_name" >&2
    exit 2
    ;;
esac

finish
