#!/usr/bin/env bash
# The bash completion: commands, options per command, option values, file arguments and the
# target after "--"; once with Debian's bash-completion loaded and once without it.
# usage: completion_test.sh COMPLETION_FILE VANTORQUILL
set -o pipefail  # no -u: completion code runs in the user's shell, which has none
completion=$(realpath "$1")
vq=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir -p src/deep build
touch verdict.json notes.md

# Each case: the words typed (the last one is being completed), then "=>" and words that must
# all be offered, or "!" and words that must not be.
cases=(
  "vantorquill ''                        => observe learn check render-error explain suggest merge doctor init help version"
  "vantorquill ch                        => check"
  "vantorquill observe --                => --backend --collector --certify-threads --linger --prefilter --"
  "vantorquill observe --backend ''      => ptrace experimental-libbpf"
  "vantorquill learn --                  => --output --overwrite --label --workspace --home --tmp --run-tmp --cache --certify-threads --linger"
  "vantorquill check --                  => --baseline --policy --diff-only --json --json-output --markdown-output --cache"
  "vantorquill check --json-output v     => verdict.json"
  "vantorquill check --workspace ''      => src/ build/ ! verdict.json"
  "vantorquill render-error --           => --message --json-output --markdown-output ! --policy"
  "vantorquill explain --format ''       => text markdown annotations"
  "vantorquill explain ''                => verdict.json notes.md"
  "vantorquill suggest --                => --policy --runs --output --force --tmp"
  "vantorquill init --                   => --command --github-actions --force ! --json"
  "vantorquill merge --                  => --output --overwrite ! --label"
  "vantorquill merge ''                  => verdict.json notes.md"
  "vantorquill learn --label ''          => ! --output verdict.json"
  "vantorquill learn -- bas              => bash"
  "vantorquill check --json -- sh --     => ! --baseline"
)

run_cases() {
  local mode=$1 failed=0 line typed expect words
  for line in "${cases[@]}"; do
    typed=${line%%=>*}
    expect=${line#*=>}
    eval "words=($typed)"
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMP_LINE="${words[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _vantorquill vantorquill "${words[-1]}" "${words[-2]}" 2>/dev/null
    # _filedir marks directories by a trailing slash only through compopt; add it here.
    local offered=() w
    for w in "${COMPREPLY[@]}"; do
      if [[ -d $w && $w != */ ]]; then offered+=("$w/"); else offered+=("$w"); fi
    done
    local negate=0 want
    for want in $expect; do
      if [[ $want == '!' ]]; then negate=1; continue; fi
      local found=0 o
      for o in "${offered[@]}"; do [[ $o == "$want" ]] && found=1; done
      if ((found == negate)); then
        echo "FAIL [$mode] '$typed': $( ((negate)) && echo offers || echo lacks) '$want' (offered: ${offered[*]})"
        failed=1
      fi
    done
  done
  return $failed
}

status=0
# Every option of the fixed usage text is offered for its command.
for command in observe learn check; do
  options=$("$vq" help | awk -v c="$command options:" '$0 == c {on=1; next} /^$/ {on=0} on' |
    grep -o -- '--[a-z-]*' | sort -u)
  [[ -n $options ]] || { echo "FAIL: no $command options in the usage text"; status=1; }
  cases+=("vantorquill $command -- => $(echo $options)")
done

(source "$completion" && run_cases plain) || status=1
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
  (source /usr/share/bash-completion/bash_completion && source "$completion" &&
    run_cases bash-completion) || status=1
else
  echo "FAIL: /usr/share/bash-completion/bash_completion is missing (scripts/install-deps.sh)"
  status=1
fi
((status == 0)) && echo "completion: ${#cases[@]} cases pass with and without bash-completion"
exit $status
