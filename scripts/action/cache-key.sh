#!/usr/bin/env bash
# The CI action's cache-key step: names the cache entry that holds the built vantorquill binary.
# One entry per tool version and runner image: the key covers a hash of every file the build
# reads (the CMake files, src/ and the build script) and the runner image (ImageOS and
# ImageVersion on GitHub-hosted runners, else /etc/os-release) with the machine architecture.
#
# Environment: VQ_SOURCE_DIR (default: the repository holding this script), RUNNER_TEMP.
# Step outputs (GITHUB_OUTPUT, when set): key, and dir, the directory the cache holds. Both are
# also printed.
set -euo pipefail

source_dir=${VQ_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$source_dir"

# Paths relative to the source tree and in a fixed order, so the hash is the same wherever the
# action was unpacked.
sources=$(find CMakeLists.txt src scripts/action/build.sh -type f -print0 | LC_ALL=C sort -z |
  xargs -0 sha256sum | sha256sum)
sources=${sources%% *}

image=''
if [ -n "${ImageOS-}" ]; then
  image=$ImageOS-${ImageVersion-}
elif [ -r /etc/os-release ]; then
  image=$(. /etc/os-release && printf '%s-%s' "${ID-linux}" "${VERSION_ID-}")
fi
# Cache keys may not hold commas; keep the image text to plain characters.
image=$(printf '%s' "${image:-unknown}" | tr -c 'A-Za-z0-9._-' '_')

key=vantorquill-$image-$(uname -m)-$sources
dir=${RUNNER_TEMP:-${TMPDIR:-/tmp}}/vantorquill-bin
printf 'key=%s\ndir=%s\n' "$key" "$dir"
if [ -n "${GITHUB_OUTPUT-}" ]; then
  printf 'key=%s\ndir=%s\n' "$key" "$dir" >>"$GITHUB_OUTPUT"
fi
