#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing, fuzzing and benchmarking need.
# Idempotent: packages already present are left as they are. Runs as root or through sudo; a
# user with neither gets one line naming the missing packages and the command that installs them.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libexpected-dev libsimdjson-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev clang-format-16
  hyperfine strace python3 python3-yaml util-linux make git tar
  python3-jsonschema groff-base man-db bsdextrautils bash-completion dpkg-dev file
  jq nodejs xz-utils time
  golang-go libc-ares-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "install-deps: missing ${missing[*]}; install them as root with:" \
    "apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
