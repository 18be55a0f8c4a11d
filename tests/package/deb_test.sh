#!/usr/bin/env bash
# `cmake --install` and `cpack -G DEB` from the build tree put binary, man pages, schemas,
# completion and docs in place; the .deb carries Depends from shlibdeps and, unpacked with
# dpkg -x into a scratch root, runs.
# usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

expected_files=(
  usr/bin/vantorquill
  usr/share/man/man1/vantorquill.1.gz
  usr/share/man/man5/vantorquill-policy.5.gz
  usr/share/vantorquill/schemas/canonical.schema.json
  usr/share/vantorquill/schemas/observation.schema.json
  usr/share/vantorquill/schemas/lockfile.schema.json
  usr/share/vantorquill/schemas/diff-report.schema.json
  usr/share/vantorquill/schemas/verdict-report.schema.json
  usr/share/vantorquill/schemas/policy.schema.json
  usr/share/bash-completion/completions/vantorquill
  usr/share/doc/vantorquill/README.md
  usr/share/doc/vantorquill/CHANGELOG.md
  usr/share/doc/vantorquill/TROUBLESHOOTING.md
  usr/share/doc/vantorquill/THREADS.md
  usr/share/doc/vantorquill/examples/README.md
)
check_tree() {  # $1: what, $2: root
  local file
  for file in "${expected_files[@]}"; do
    [[ -f $2/$file ]] || fail "$1 lacks /$file"
  done
  version=$("$2/usr/bin/vantorquill" version) || fail "$1: vantorquill version failed"
  [[ $version == "$("$build/src/cli/vantorquill" version)" ]] ||
    fail "$1: vantorquill version printed '$version'"
  # man finds the pages by name in the installed tree, and shows them without warnings.
  local section page
  for page in vantorquill vantorquill-policy; do
    found=$(MANPATH=$2/usr/share/man man -w "$page" 2>/dev/null) || found=""
    [[ $found == "$2"/usr/share/man/man?/"$page".?.gz ]] || fail "$1: man -w $page gave '$found'"
  done
  for section in 1/vantorquill.1 5/vantorquill-policy.5; do
    man --warnings -l "$2/usr/share/man/man${section}.gz" 2>&1 >/dev/null | grep . &&
      fail "$1: installed man page ${section#*/} has warnings"
  done
  bash -c 'source "$1" && complete -p vantorquill' _ \
    "$2/usr/share/bash-completion/completions/vantorquill" >/dev/null ||
    fail "$1: the installed completion does not register for vantorquill"
  return 0
}

cmake --install "$build" --prefix "$scratch/prefix/usr" >/dev/null
check_tree "cmake --install" "$scratch/prefix"

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >cpack.log 2>&1) ||
  { cat "$scratch/cpack.log"; fail "cpack -G DEB failed"; exit 1; }
debs=("$scratch"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { fail "cpack made no single .deb: ${debs[*]}"; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

tool_version=$("$build/src/cli/vantorquill" version | cut -d' ' -f2)
deb_version=$(dpkg-deb -f "$deb" Version)
[[ $deb_version == "${tool_version//-/\~}-1" ]] || fail "package version $deb_version for $tool_version"
[[ $(dpkg-deb -f "$deb" Package) == vantorquill ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Architecture) == amd64 ]] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# shlibdeps: one entry per shared library the binary links, with the package that has it.
for library in $(objdump -p "$build/src/cli/vantorquill" | awk '$1 == "NEEDED" {print $2}'); do
  # awk reads to the end: an early exit would kill ldconfig with SIGPIPE, and pipefail with it.
  path=$(ldconfig -p | awk -v l="$library" '$1 == l && /x86-64/ && !found {print $NF; found = 1}')
  [[ -n $path ]] || { fail "cannot find $library"; continue; }
  owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null || dpkg -S "$path" 2>/dev/null) ||
    { fail "no package owns $path"; continue; }
  owner=${owner%%:*}
  sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends" | grep -xF "$owner" >/dev/null ||
    fail "Depends lacks $owner (for $library)"
done

dpkg -x "$deb" "$scratch/root"
check_tree ".deb" "$scratch/root"
file "$scratch/root/usr/bin/vantorquill" | grep 'not stripped' >/dev/null && fail "packaged binary is not stripped"
((status == 0)) && echo "install and .deb: ${#expected_files[@]} files each, binary runs from the package"
exit $status
