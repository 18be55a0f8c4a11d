// The decoder's hot paths, against an in-memory tracee whose requests cost almost nothing, so
// the figures are the observer's own bookkeeping per stop (the kernel's share is separate).
#include <benchmark/benchmark.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "observe/linux_ptrace/decoder.h"
#include "observe/linux_ptrace/fd_race.h"
#include "observe/linux_ptrace/session_state.h"
#include "observe/linux_ptrace/tracee_readers.h"

// Counts every allocation of the process, so a benchmark can report allocations per stop.
// GCC pairs the replaced operators with the library's and flags free() as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::size_t ALLOCATIONS = 0;

void* operator new(std::size_t size) {
  ++ALLOCATIONS;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vantorquill;
using namespace vantorquill::observe::linux_ptrace;
using vantorquill::observe::ObserveError;

constexpr Tid TID = 7;
constexpr std::uint64_t BASE = 0x100000;

// One flat mapping at BASE; links and files in hash maps.
class FlatTracee : public TraceeView {
 public:
  explicit FlatTracee(std::size_t size) : memory_(size, 'x') {}
  void place(std::uint64_t address, const std::string& bytes) {
    std::memcpy(memory_.data() + (address - BASE), bytes.data(), bytes.size());
  }
  std::unordered_map<std::string, std::string> links;
  bool fast_path = true;

  Result<std::uint64_t, ObserveError> peek_word(Tid, std::uint64_t address) override {
    std::uint64_t word;
    if (!copy(address, 8, &word)) return unexpected(ObserveError::os(EIO));
    return word;
  }
  bool read_words(Tid, std::uint64_t address, std::span<std::uint64_t> words) override {
    return fast_path && copy(address, words.size_bytes(), words.data());
  }
  Result<std::string, ObserveError> read_link(const std::string& path) override {
    auto it = links.find(path);
    if (it == links.end()) return unexpected(ObserveError::os(ENOENT));
    return it->second;
  }
  std::optional<std::string> read_small_file(const std::string&) override { return std::nullopt; }

 private:
  bool copy(std::uint64_t address, std::size_t length, void* out) const {
    if (address < BASE || address - BASE + length > memory_.size()) return false;
    std::memcpy(out, memory_.data() + (address - BASE), length);
    return true;
  }
  std::string memory_;
};

// Allocations per iteration since `before`, as a benchmark counter.
void report_allocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(ALLOCATIONS - before),
                                                benchmark::Counter::kAvgIterations);
}

struct Session {
  FlatTracee tracee{64 * 1024};
  TraceeMap tracees;
  FdTables tables;
  Collector collector{model::BackendMetadata{}, 1'000'000};
  RunPaths paths{"/home/u", "/w"};

  Session() {
    TraceeState state;
    state.tgid = TID;
    tracees.emplace(TID, state);
    for (Tid other = 100; other < 164; ++other) tracees.emplace(other, state);
    for (std::int32_t fd = 3; fd < 67; ++fd) {
      tables.insert_fd(
          1, fd, {"/home/runner/work/project/build/obj/file" + std::to_string(fd) + ".o", false});
    }
  }
  // Keeps the record from growing without bound; outside the timed region.
  void drain(benchmark::State& state) {
    if (collector.observation().events.size() < 100'000) return;
    state.PauseTiming();
    collector.observation().events.clear();
    state.ResumeTiming();
  }
};

void BM_UnselectedSyscallEntryExit(benchmark::State& state) {
  Session s;
  TraceeState& thread = s.tracees.at(TID);
  const std::array<std::uint64_t, 6> args{};
  const std::size_t before = ALLOCATIONS;
  for (auto _ : state) {
    handle_syscall_entry(s.tracee, TID, &thread, SYS_getpid, args, s.tracees, s.collector, s.paths);
    handle_syscall_exit(s.tracee, TID, &thread, 7, s.tracees, s.tables, s.collector);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_UnselectedSyscallEntryExit);

// A read or write of a mirrored descriptor: entry, then an exit that records the access.
void BM_FdIoKnownDescriptor(benchmark::State& state) {
  Session s;
  TraceeState& thread = s.tracees.at(TID);
  const std::uint64_t nr = state.range(0) == 0 ? SYS_read : SYS_write;
  const std::array<std::uint64_t, 6> args{17, BASE, 4096, 0, 0, 0};
  const std::size_t before = ALLOCATIONS;
  for (auto _ : state) {
    handle_syscall_entry(s.tracee, TID, &thread, nr, args, s.tracees, s.collector, s.paths);
    handle_syscall_exit(s.tracee, TID, &thread, 4096, s.tracees, s.tables, s.collector);
    s.drain(state);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_FdIoKnownDescriptor)->Arg(0)->Arg(1)->ArgName("write");

// Writes to an inherited stream: the exit finds no entry and records nothing.
void BM_FdIoUnknownDescriptor(benchmark::State& state) {
  Session s;
  TraceeState& thread = s.tracees.at(TID);
  const std::array<std::uint64_t, 6> args{1, BASE, 80, 0, 0, 0};
  const std::size_t before = ALLOCATIONS;
  for (auto _ : state) {
    handle_syscall_entry(s.tracee, TID, &thread, SYS_write, args, s.tracees, s.collector, s.paths);
    handle_syscall_exit(s.tracee, TID, &thread, 80, s.tracees, s.tables, s.collector);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_FdIoUnknownDescriptor);

// A path of range(0) bytes; range(1) 1 = one-request fast path, 0 = word by word.
void BM_ReadCString(benchmark::State& state) {
  FlatTracee tracee(16 * 1024);
  const auto length = static_cast<std::size_t>(state.range(0));
  tracee.place(BASE + 0x1000, std::string(length, 'p') + '\0');
  tracee.fast_path = state.range(1) == 1;
  const std::size_t before = ALLOCATIONS;
  for (auto _ : state) {
    auto text = read_c_string(tracee, TID, BASE + 0x1000);
    benchmark::DoNotOptimize(text);
  }
  report_allocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}
BENCHMARK(BM_ReadCString)->ArgsProduct({{16, 64, 256, 4095}, {1, 0}})->ArgNames({"bytes", "fast"});

// openat of a relative path: string read, cwd link, event, then the exit's fd link and insert.
void BM_OpenatEntryExit(benchmark::State& state) {
  Session s;
  TraceeState& thread = s.tracees.at(TID);
  s.tracee.place(BASE + 0x2000, std::string("src/module/source_file.c") + '\0');
  s.tracee.links["/proc/7/cwd"] = "/home/runner/work/project";
  s.tracee.links["/proc/7/fd/80"] = "/home/runner/work/project/src/module/source_file.c";
  const std::array<std::uint64_t, 6> args{
      static_cast<std::uint64_t>(-100), BASE + 0x2000, 0x80000, 0, 0, 0};
  const std::size_t before = ALLOCATIONS;
  for (auto _ : state) {
    handle_syscall_entry(s.tracee, TID, &thread, SYS_openat, args, s.tracees, s.collector, s.paths);
    handle_syscall_exit(s.tracee, TID, &thread, 80, s.tracees, s.tables, s.collector);
    s.drain(state);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_OpenatEntryExit);

// A successful rename rewrites every table: range(0) tables of 8 entries each, as a build with
// that many processes leaves behind when finished tables are kept.
void BM_RenameAcrossTables(benchmark::State& state) {
  FdTables tables;
  for (TableId id = 1; id <= static_cast<TableId>(state.range(0)); ++id) {
    for (std::int32_t fd = 3; fd < 11; ++fd) {
      tables.insert_fd(
          id, fd,
          {"/home/runner/work/project/build/obj/dir" + std::to_string(fd) + "/file.o", false});
    }
  }
  const std::size_t before = ALLOCATIONS;
  for (auto _ : state) {
    tables.rename_paths("/home/runner/work/project/build/tmp.o", "/home/runner/work/x.o");
  }
  report_allocations(state, before);
}
BENCHMARK(BM_RenameAcrossTables)->Arg(10)->Arg(1000)->Arg(10000);

// The overlap analysis of --certify-threads: range(0) threads on one table, each in a write on
// its own descriptor, all in flight at once (every entry is compared with every other call),
// then their exits. Per iteration 2 * range(0) stops.
void BM_OverlapAnalysis(benchmark::State& state) {
  const auto threads = static_cast<Tid>(state.range(0));
  FdTables mirror;
  FdRaceAnalysis analysis(mirror);
  Collector collector({}, 1'000'000);
  std::array<std::uint64_t, 6> args{};
  const std::size_t before = ALLOCATIONS;
  for (auto _ : state) {
    for (Tid t = 1; t <= threads; ++t) {
      args[0] = static_cast<std::uint64_t>(t + 2);
      analysis.enter(t, 1, SYS_write, args, {}, collector);
    }
    for (Tid t = 1; t <= threads; ++t) benchmark::DoNotOptimize(analysis.exit(t, 1, collector));
  }
  if (!collector.observation().warnings.empty()) state.SkipWithError("unexpected race");
  state.SetItemsProcessed(state.iterations() * 2 * threads);
  report_allocations(state, before);
}
BENCHMARK(BM_OverlapAnalysis)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
