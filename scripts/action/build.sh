#!/usr/bin/env bash
# The CI action's install step: builds the vantorquill binary from this repository's sources on
# an Ubuntu 24.04 (or Debian 12) runner and reports its path as the step output `binary`.
#
# Environment: VQ_SOURCE_DIR (default: the repository holding this script), VQ_BUILD_DIR
# (default $RUNNER_TEMP/vantorquill-build). Set VANTORQUILL to an existing binary to skip the
# build and use it as it is.
set -euo pipefail

source_dir=${VQ_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build_dir=${VQ_BUILD_DIR:-${RUNNER_TEMP:-${TMPDIR:-/tmp}}/vantorquill-build}

publish() {
  echo "vantorquill: using $1"
  "$1" version
  if [ -n "${GITHUB_OUTPUT-}" ]; then
    printf 'binary=%s\n' "$1" >>"$GITHUB_OUTPUT"
  fi
}

if [ -n "${VANTORQUILL-}" ]; then
  publish "$VANTORQUILL"
  exit 0
fi

# Only what the vantorquill target needs; the test libraries are found by the configure step.
packages=(g++ cmake ninja-build pkg-config libexpected-dev libsimdjson-dev libssl-dev
  libgtest-dev libgmock-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A newer compiler may warn where ours does not; the binary must still build.
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVQ_WERROR=OFF -DVQ_BENCHMARKS=OFF >/dev/null
cmake --build "$build_dir" --target vantorquill
publish "$build_dir/src/cli/vantorquill"
