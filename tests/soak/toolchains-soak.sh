#!/usr/bin/env bash
# Threaded toolchains that fork, under --certify-threads: a small self-contained Go module
# (`go build ./... && go test ./...`) and cargo crate (`cargo build && cargo test`), each learned
# once and then checked RUNS times against that baseline, every run cold (a fresh copy of the
# project, fresh HOME, TMPDIR, GOCACHE, GOPATH, CARGO_HOME and CARGO_TARGET_DIR) and both
# toolchains at once. Each run keeps its raw observation (--observation-output), so a refused run
# says why: `vantorquill explain WORK/TOOL-check-N/observation.json`.
#
#   toolchains-soak.sh VANTORQUILL [RUNS [WORK]]    (RUNS 20; WORK a new temporary directory)
#
# Needs go on PATH and cargo on PATH or in ~/.cargo/bin. Prints one line per run ("go check 3
# status=10 complete=true 7.1 s") and a tally per toolchain; exits 1 when a learn failed or a
# check ended in ERROR (status 2), or a run's observation is incomplete.
set -uo pipefail

vq=$(realpath "${1:?usage: toolchains-soak.sh VANTORQUILL [RUNS [WORK]]}")
runs=${2:-20}
work=${3:-$(mktemp -d "${TMPDIR:-/tmp}/vq-toolchains-XXXXXX")}
mkdir -p "$work/src/go/calc" "$work/src/go/strs" "$work/src/rs/src" "$work/src/rs/tests"
cargo_bin=$(command -v cargo || echo "$HOME/.cargo/bin/cargo")
cargo_path=$(dirname "$cargo_bin")

# The projects: two Go packages with tests (one writes a temporary file), a crate with unit and
# integration tests; no dependency is downloaded.
cat >"$work/src/go/go.mod" <<'EOF'
module example.com/goproj

go 1.19
EOF
cat >"$work/src/go/calc/calc.go" <<'EOF'
package calc

// Sum adds the numbers.
func Sum(xs ...int) int {
	t := 0
	for _, x := range xs {
		t += x
	}
	return t
}
EOF
cat >"$work/src/go/calc/calc_test.go" <<'EOF'
package calc

import "testing"

func TestSum(t *testing.T) {
	if Sum(1, 2, 3) != 6 {
		t.Fatal("sum")
	}
}
EOF
cat >"$work/src/go/strs/strs.go" <<'EOF'
package strs

import "strings"

// Shout upper-cases s.
func Shout(s string) string { return strings.ToUpper(s) + "!" }
EOF
cat >"$work/src/go/strs/strs_test.go" <<'EOF'
package strs

import (
	"os"
	"path/filepath"
	"testing"
)

func TestShout(t *testing.T) {
	if Shout("a") != "A!" {
		t.Fatal("shout")
	}
}

func TestFile(t *testing.T) {
	p := filepath.Join(t.TempDir(), "x")
	if err := os.WriteFile(p, []byte("x"), 0o600); err != nil {
		t.Fatal(err)
	}
}
EOF
cat >"$work/src/go/main.go" <<'EOF'
package main

import (
	"fmt"

	"example.com/goproj/calc"
	"example.com/goproj/strs"
)

func main() { fmt.Println(strs.Shout("hi"), calc.Sum(1, 2)) }
EOF
cat >"$work/src/rs/Cargo.toml" <<'EOF'
[package]
name = "rsproj"
version = "0.1.0"
edition = "2021"

[dependencies]
EOF
cat >"$work/src/rs/src/lib.rs" <<'EOF'
pub fn sum(xs: &[i64]) -> i64 {
    xs.iter().sum()
}

pub fn shout(s: &str) -> String {
    format!("{}!", s.to_uppercase())
}

#[cfg(test)]
mod tests {
    #[test]
    fn sums() {
        assert_eq!(super::sum(&[1, 2, 3]), 6);
    }
    #[test]
    fn shouts() {
        assert_eq!(super::shout("a"), "A!");
    }
}
EOF
cat >"$work/src/rs/src/main.rs" <<'EOF'
fn main() {
    println!("{} {}", rsproj::shout("hi"), rsproj::sum(&[1, 2]));
}
EOF
cat >"$work/src/rs/tests/files.rs" <<'EOF'
#[test]
fn writes_a_file() {
    let dir = std::env::temp_dir().join(format!("rsproj-{}", std::process::id()));
    std::fs::create_dir_all(&dir).unwrap();
    std::fs::write(dir.join("x"), "x").unwrap();
    assert_eq!(std::fs::read_to_string(dir.join("x")).unwrap(), "x");
    std::fs::remove_dir_all(&dir).unwrap();
}
EOF

# one TOOL MODE N: a cold run of learn or check; prints its line.
one() {
  local tool=$1 mode=$2 n=$3 base
  base=$work/$tool-$mode-$n
  rm -rf "$base"
  mkdir -p "$base/home" "$base/tmp"
  cp -r "$work/src/$tool" "$base/proj"
  local roots=(--workspace "$base/proj" --home "$base/home" --tmp "$base/tmp") command
  if [ "$tool" = go ]; then
    roots+=(--cache "gocache=$base/gocache" --cache "gopath=$base/gopath")
    command='go build ./... && go test ./...'
  else
    roots+=(--cache "cargohome=$base/cargohome" --cache "target=$base/target")
    command='cargo build && cargo test'
  fi
  local lock=$work/$tool.lock.json args start status complete
  if [ "$mode" = learn ]; then
    args=(learn --output "$lock" --overwrite)
  else
    args=(check --baseline "$lock" --json-output "$base/verdict.json")
  fi
  start=$(date +%s%N)
  (cd "$base/proj" && env HOME="$base/home" TMPDIR="$base/tmp" GOCACHE="$base/gocache" \
    GOPATH="$base/gopath" GOFLAGS=-modcacherw GOTOOLCHAIN=local CARGO_HOME="$base/cargohome" \
    CARGO_TARGET_DIR="$base/target" RUSTUP_HOME="${RUSTUP_HOME:-$HOME/.rustup}" \
    PATH="$cargo_path:$PATH" "$vq" "${args[@]}" --certify-threads \
    --observation-output "$base/observation.json" "${roots[@]}" \
    -- sh -c "{ $command; } >$base/target.out 2>&1" >"$base/stdout" 2>"$base/stderr")
  status=$?
  complete=$(sed -n 's/^  "complete": \(true\|false\),$/\1/p' "$base/observation.json" 2>/dev/null)
  printf '%s %s %d status=%d complete=%s %s s\n' "$tool" "$mode" "$n" "$status" \
    "${complete:-missing}" "$(awk -v ns=$(($(date +%s%N) - start)) 'BEGIN { printf "%.1f", ns / 1e9 }')"
}

soak() {
  local tool=$1
  one "$tool" learn 0
  for n in $(seq 1 "$runs"); do one "$tool" check "$n"; done
}

soak go >"$work/go.txt" &
soak rs >"$work/rs.txt" &
wait
cat "$work/go.txt" "$work/rs.txt"
failed=0
for tool in go rs; do
  checks=$(grep -c " check .* status=\(0\|10\|20\) complete=true" "$work/$tool.txt")
  errors=$(grep -c " check .* status=2 " "$work/$tool.txt")
  learned=$(grep -c " learn .* status=0 complete=true" "$work/$tool.txt")
  echo "$tool: learn ok=$learned, checks complete and decided: $checks of $runs, ERROR: $errors"
  [ "$learned" = 1 ] && [ "$checks" = "$runs" ] || failed=1
done
exit "$failed"
