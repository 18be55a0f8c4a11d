// Canonicalization of a large synthetic observation, with its time and its peak heap use.
//
// The observation imitates a parallel build: a root make, 20 shell drivers and 480 worker
// tasks that are spawned and exec'd again and again (10 % of the events), each job opening
// (20 %) and reading or writing through descriptors (70 %) files of its program among 5,000
// distinct paths. Every event owns its strings, as an observer's record does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "normalize/normalize.h"

namespace {

// Heap accounting: every allocation carries its size in a header, so live and peak bytes are
// exact for this process.
std::atomic<std::size_t> live_bytes{0};
// High-water mark of live_bytes since the last store; BM_Canonicalize sets it back to the current
// live count before every run.
std::atomic<std::size_t> peak_bytes{0};
// The header is as wide as the strictest fundamental alignment, so the pointer behind it stays as
// well aligned as malloc's own. It must also be large enough to hold a std::size_t.
constexpr std::size_t HEADER = alignof(std::max_align_t);

// Stores the requested size in front of the block and counts that size without the header. A
// failed malloc throws before the counters change, and a request for 0 bytes still gets a pointer
// of its own.
void* counted_allocate(std::size_t size) {
  void* block = std::malloc(size + HEADER);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has recorded as much.
  // With now 300 and peak 200, a thread that stores 350 first makes the exchange fail, and 300 >
  // 350 stops the loop.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(block) + HEADER;
}

// Takes only pointers from counted_allocate, because it reads the size from the header in front of
// them. Null must return before that arithmetic.
void counted_free(void* pointer) noexcept {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - HEADER;
  live_bytes.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

// These operators have to be replaced as a set: a block allocated without the header would make
// counted_free read and free the wrong address.
void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void operator delete(void* pointer) noexcept { counted_free(pointer); }
void operator delete[](void* pointer) noexcept { counted_free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { counted_free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_free(pointer); }

namespace {

using namespace vantorquill;
using model::FileOperation;
using model::RawEvent;

constexpr std::size_t EVENT_COUNT = 1'000'000;
// A multiple of PROGRAMS, so that the paths divide evenly: 5,000 / 40 = 125 for each program.
constexpr std::size_t PATH_COUNT = 5'000;
// Task ids follow from here without gaps: root 1000, drivers 1001 to 1020, workers 1021 to 1500.
constexpr std::int32_t ROOT_TID = 1000;
constexpr std::int32_t DRIVERS = 20;
constexpr std::int32_t WORKERS = 480;
constexpr std::size_t PROGRAMS = 40;

// The roots nest: the workspace and both caches lie under home, and run_tmp lies under /tmp, so
// one path can fall under two roots.
const normalize::NormalizationConfig CONFIG{
    .workspace = "/home/ci/work/project",
    .home = "/home/ci",
    .tmp = {"/tmp"},
    .run_tmp = "/tmp/run-42",
    .caches = {{"cargo", "/home/ci/.cargo"}, {"go", "/home/ci/.cache/go-build"}}};

std::string program_path(std::size_t p) {
  switch (p % 4) {
    case 0:
      return "/usr/bin/tool" + std::to_string(p);
    case 1:
      return "/home/ci/work/project/target/release/step" + std::to_string(p);
    case 2:
      return "/home/ci/.cargo/bin/cargo-sub" + std::to_string(p);
    default:
      return "/tmp/go-build" + std::to_string(100000 + p) + "/b001/exe/main";
  }
}

// Every form contains k itself, so different k give different paths; the remainders by 97 and 13
// only group them into directories. For example, k = 100 has 100 % 8 = 4 and 100 % 13 = 9, giving
// /tmp/go-build200009/b100/_pkg_.a.
std::string file_path(std::size_t k) {
  const std::string n = std::to_string(k);
  switch (k % 8) {
    case 0:
    case 1:
    case 2:
      return "/home/ci/work/project/src/module" + std::to_string(k % 97) + "/file" + n + ".rs";
    case 3:
      return "/home/ci/work/project/target/release/deps/lib" + n + ".rlib";
    case 4:
      return "/tmp/go-build" + std::to_string(200000 + k % 13) + "/b" + n + "/_pkg_.a";
    case 5:
      return "/usr/lib/x86_64-linux-gnu/lib" + n + ".so.6";
    case 6:
      return "/home/ci/.cargo/registry/src/crate" + n + "/lib.rs";
    default:
      return "/tmp/run-42/scratch/" + n + ".tmp";
  }
}

// The fixed seed gives the same events in every process. build() moves the observation out, so a
// Generator serves for one call.
struct Generator {
  model::Observation observation;
  std::mt19937_64 random{20261222};
  std::uint64_t sequence = 0;

  template <class Kind>
  void add(std::int32_t tid, Kind kind) {
    RawEvent& event = observation.events.emplace_back();
    event.sequence = ++sequence;
    event.tid = tid;
    event.kind.emplace<Kind>(std::move(kind));
  }

  // Setup adds 41 events and each full batch 960 spawns and execs plus 8,640 I/O events. After 104
  // batches that is 998,441; the last batch adds its 960 and stops after 599 I/O events, at
  // exactly 1,000,000.
  model::Observation build() {
    observation.backend = {"linux-ptrace-metadata-v2", "linux", "x86_64", {}, {}};
    observation.events.reserve(EVENT_COUNT);
    add(ROOT_TID, model::raw::ProcessExec{"/usr/bin/make"});
    for (std::int32_t d = 1; d <= DRIVERS; ++d) {
      add(ROOT_TID, model::raw::ProcessSpawn{ROOT_TID + d, model::SpawnMechanism::Clone});
      add(ROOT_TID + d, model::raw::ProcessExec{"/bin/sh"});
    }
    // Jobs run in batches of one per worker: spawn and exec all, then interleave their I/O.
    std::vector<std::size_t> program_of(WORKERS);
    while (observation.events.size() < EVENT_COUNT) {
      for (std::int32_t w = 0; w < WORKERS && observation.events.size() < EVENT_COUNT; ++w) {
        // Each batch uses the same worker ids again, so a tid runs a new program after each spawn
        // and exec pair.
        const std::int32_t tid = ROOT_TID + DRIVERS + 1 + w;
        program_of[w] = random() % PROGRAMS;
        add(ROOT_TID + 1 + static_cast<std::int32_t>(random() % DRIVERS),
            model::raw::ProcessSpawn{tid, model::SpawnMechanism::Fork});
        add(tid, model::raw::ProcessExec{program_path(program_of[w])});
      }
      // 18 I/O events per job: 4 opens and 14 descriptor reads or writes.
      for (std::size_t i = 0;
           i < 18 * static_cast<std::size_t>(WORKERS) && observation.events.size() < EVENT_COUNT;
           ++i) {
        // Workers are drawn at random, which interleaves the jobs; 18 events per job is therefore
        // an average.
        const std::size_t w = random() % WORKERS;
        const std::int32_t tid = ROOT_TID + DRIVERS + 1 + static_cast<std::int32_t>(w);
        // Each program works on its own share of the paths.
        const std::size_t share = PATH_COUNT / PROGRAMS;
        // Keeps k % PROGRAMS equal to the program, so shares never overlap: program 3 with draw 10
        // gives 403, and the largest k is 39 + 40 * 124 = 4999. As 40 is a multiple of 8, all
        // files of one program also take the same branch of file_path.
        const std::size_t k = program_of[w] + PROGRAMS * (random() % share);
        // Of 18 equally likely values, 0 to 3 open, 4 to 11 read and 12 to 17 write.
        const std::uint64_t roll = random() % 18;
        if (roll < 4) {
          add(tid, model::raw::FilePathAccess{FileOperation::Open, file_path(k),
                                              roll == 0 ? 0x80241u : 0x80000u});
        } else {
          add(tid, model::raw::FileDescriptorAccess{
                       roll < 12 ? FileOperation::Read : FileOperation::Write,
                       static_cast<std::int32_t>(3 + roll), file_path(k)});
        }
      }
    }
    // A member is not moved implicitly on return; without std::move all the events and their
    // strings would be copied.
    return std::move(observation);
  }
};

// Built on the first call and kept until exit, so the first caller bears the time and the memory.
const model::Observation& observation() {
  static const model::Observation built = Generator{}.build();
  return built;
}

// The ratio counts the input as well: an observation of 200 MiB with 100 MiB extra at the peak
// gives 1.5.
void report_memory(benchmark::State& state, std::size_t observation_bytes, std::size_t before,
                   std::size_t peak) {
  state.counters["events"] = static_cast<double>(observation().events.size());
  state.counters["observation_MiB"] = static_cast<double>(observation_bytes) / (1 << 20);
  state.counters["peak_extra_MiB"] = static_cast<double>(peak - before) / (1 << 20);
  state.counters["peak_over_observation"] = static_cast<double>(peak - before + observation_bytes) /
                                            static_cast<double>(observation_bytes);
}

void BM_Canonicalize(benchmark::State& state) {
  const std::size_t before_build = live_bytes.load();
  // This call must stay between the two readings of live_bytes: if it is the one that builds the
  // observation, their difference is the observation's size.
  const model::Observation& input = observation();
  const std::size_t observation_bytes = live_bytes.load() - before_build;
  std::size_t effects = 0, before = 0, peak = 0;
  for (auto _ : state) {
    before = live_bytes.load();
    // Drops the peak left by earlier work, such as building the input, so that only this run can
    // raise it.
    peak_bytes.store(before);
    auto surface = normalize::canonicalize(input, CONFIG);
    if (!surface) state.SkipWithError(surface.error().display().c_str());
    peak = std::max(peak, peak_bytes.load());
    effects = surface ? surface->effects.size() : 0;
    benchmark::DoNotOptimize(surface);
  }
  state.counters["effects"] = static_cast<double>(effects);
  // If the observation existed already, the difference is 0; the 1 keeps the ratio's divisor from
  // being zero.
  report_memory(state, observation_bytes != 0 ? observation_bytes : 1, before, peak);
}
// A fixed count spares the library its trial runs, which would call the function again when the
// observation is already built.
BENCHMARK(BM_Canonicalize)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same events recorded in reverse order: the sort by sequence does real work.
void BM_CanonicalizeReversed(benchmark::State& state) {
  // Copied and reversed once, before timing starts; the events keep their sequence numbers, which
  // now descend.
  static const model::Observation reversed = [] {
    model::Observation copy = observation();
    std::reverse(copy.events.begin(), copy.events.end());
    return copy;
  }();
  for (auto _ : state) {
    auto surface = normalize::canonicalize(reversed, CONFIG);
    if (!surface) state.SkipWithError(surface.error().display().c_str());
    benchmark::DoNotOptimize(surface);
  }
}
BENCHMARK(BM_CanonicalizeReversed)->Unit(benchmark::kMillisecond)->Iterations(5);

// Rules and paths are prepared outside the loop, so only the path mapping is timed. One iteration
// covers all 5,000 paths, and the item count turns that into paths per second.
void BM_CanonicalPath(benchmark::State& state) {
  const auto rules = normalize::build_root_rules(CONFIG);
  std::vector<std::string> paths;
  for (std::size_t k = 0; k < PATH_COUNT; ++k) paths.push_back(file_path(k));
  for (auto _ : state)
    for (const std::string& path : paths)
      benchmark::DoNotOptimize(normalize::canonical_path(path, *rules));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * PATH_COUNT));
}
BENCHMARK(BM_CanonicalPath);

}  // namespace

BENCHMARK_MAIN();
