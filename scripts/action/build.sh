#!/usr/bin/env bash
# The CI action's install step: provides the vantorquill binary on an Ubuntu 24.04 (or Debian 12)
# runner and reports its path as the step output `binary`.
#
# With VQ_CACHE_DIR set (the directory the action's cache restores and saves), a binary found
# there is used as it is, after installing the runtime packages it was linked against (listed
# beside it in runtime-packages); otherwise the vantorquill target alone is built from this
# repository's sources, without the test libraries, and stored there for the next job. jq, which
# the action's run step needs, is installed when missing.
#
# Environment: VQ_SOURCE_DIR (default: the repository holding this script), VQ_BUILD_DIR
# (default $RUNNER_TEMP/vantorquill-build), VQ_CACHE_DIR (optional). Set VANTORQUILL to an
# existing binary to skip the build and use it as it is.
set -euo pipefail

source_dir=${VQ_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build_dir=${VQ_BUILD_DIR:-${RUNNER_TEMP:-${TMPDIR:-/tmp}}/vantorquill-build}
cache_dir=${VQ_CACHE_DIR-}

publish() {
  echo "vantorquill: using $1"
  "$1" version
  if [ -n "${GITHUB_OUTPUT-}" ]; then
    printf 'binary=%s\n' "$1" >>"$GITHUB_OUTPUT"
  fi
}

# Installs the packages of the argument list that are missing. The runner's package lists are
# tried first; only when they cannot serve the install are they updated.
ensure_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "vantorquill: installing ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  if ! "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# The Debian packages that own the shared libraries the binary loads, one a line.
runtime_packages() {
  local library owner
  ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | while read -r library; do
    # A merged /usr registers some libraries under /lib and others under /usr/lib.
    for candidate in "$library" "$(readlink -f "$library")" "/usr$library" "${library#/usr}"; do
      owner=$(dpkg-query -S "$candidate" 2>/dev/null | head -n 1) || continue
      [ -n "$owner" ] && { printf '%s\n' "${owner%%:*}"; break; }
    done
  done | LC_ALL=C sort -u
}

if [ -n "${VANTORQUILL-}" ]; then
  publish "$VANTORQUILL"
  exit 0
fi

ensure_packages jq

if [ -n "$cache_dir" ] && [ -x "$cache_dir/vantorquill" ]; then
  mapfile -t runtime <"$cache_dir/runtime-packages" 2>/dev/null || runtime=()
  ensure_packages "${runtime[@]}"
  if "$cache_dir/vantorquill" version >/dev/null 2>&1; then
    publish "$cache_dir/vantorquill"
    exit 0
  fi
  echo "vantorquill: the cached binary does not run here; building it again"
fi

# Only what the vantorquill target needs: compiler, build tools and the libraries it links.
ensure_packages g++ cmake ninja-build pkg-config libexpected-dev libsimdjson-dev libssl-dev

# A newer compiler may warn where ours does not; the binary must still build. GoogleTest and
# Google Benchmark are never looked for, so their absence cannot stop the configure step.
cmake --no-warn-unused-cli -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVQ_WERROR=OFF -DVQ_TESTS=OFF -DVQ_BENCHMARKS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
cmake --build "$build_dir" --target vantorquill
binary=$build_dir/src/cli/vantorquill

if [ -n "$cache_dir" ]; then
  mkdir -p "$cache_dir"
  cp "$binary" "$cache_dir/vantorquill"
  runtime_packages "$binary" >"$cache_dir/runtime-packages"
  binary=$cache_dir/vantorquill
fi
publish "$binary"
