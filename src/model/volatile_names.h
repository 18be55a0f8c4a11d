#pragma once
// Volatile names: the parts of a path that a program makes up afresh on every
// run, so that an unchanged rerun shows them as drift. mkstemp-style suffixes
// ($TMP/ccFpUM5J.o from gcc, stIgNP5N from ar, .git/tr4m37C from git), process
// ids and addresses written in decimal (ztest23927.c, @test_28485_tmp,
// x.cpython-311.pyc.140179389807664) and the process directories under /proc
// (/proc/4126/status), and the names of a few tools' fixed templates (mktemp's
// tmp.XXXXXXXXXX, POSIX semaphores under /dev/shm, Python's pymp-XXXXXXXX and tmpXXXXXXXX). A
// heuristic over the text of a canonical path value: it looks at nothing but the bytes, and a name
// it misses simply stays as it is.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantorquill::model {

/// One volatile part of a path: the bytes [begin, end).
struct VolatileSpan {
  std::size_t begin, end;
  bool operator==(const VolatileSpan&) const = default;
};

/// The volatile parts of `path`, ascending and disjoint; each lies inside one component.
[[nodiscard]] std::vector<VolatileSpan> volatile_spans(std::string_view path);

/// The path with every volatile part replaced by "*": "$TMP/ccFpUM5J.o" ->
/// "$TMP/cc*.o",
/// "/proc/4126/fd/3" -> "/proc/*/fd/3", "ztest23927.c" -> "ztest*.c". Two paths
/// with the same pattern differ only in volatile names. A path without volatile
/// parts comes back unchanged.
[[nodiscard]] std::string volatile_pattern(std::string_view path);

/// True when the path has at least one volatile part.
[[nodiscard]] bool has_volatile_name(std::string_view path);

/// The whole components of `path` before its first component with a volatile
/// part, without a final "/": "$WORKSPACE/build/tests/stIgNP5N" ->
/// "$WORKSPACE/build/tests",
/// "/proc/4126/status" -> "/proc". The whole path when nothing in it is
/// volatile; empty when the first component is volatile.
[[nodiscard]] std::string_view stable_prefix(std::string_view path);

}  // namespace vantorquill::model
