// Speed of the model's JSON forms at the sizes the tool must handle: a raw observation at the
// full event budget (1,000,000 events) written pretty, whole and streamed in pieces as
// `observe` prints it (goal: <= 1 s), and a canonical surface of 100,000 effects read back from
// its pretty lockfile form (goal: <= 0.5 s). Run: build/bench/vq_model_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "model/canonical_json.h"
#include "model/observation_json.h"

namespace vantorquill::model {
namespace {

// A mix like a compiler run's: mostly opens and descriptor I/O on long paths, some spawns,
// execs, renames and connects. Deterministic, so runs compare.
Observation synthetic_observation(std::size_t events) {
  Observation o;
  o.backend = {"linux-ptrace-metadata-v2",
               "linux",
               "x86_64",
               {"exec_path", "fd_read_write"},
               {"Linux x86_64 only"}};
  o.outcome = {0, std::nullopt};
  o.events.reserve(events);
  for (std::size_t i = 0; i < events; ++i) {
    const auto tid = static_cast<std::int32_t>(1000 + i % 64);
    const std::string file = "/home/runner/work/project/src/module_" + std::to_string(i % 997) +
                             "/file_" + std::to_string(i % 89) + ".cc";
    RawEventKind kind;
    switch (i % 10) {
      case 0:
        kind = raw::ProcessSpawn{tid + 1, SpawnMechanism::Vfork};
        break;
      case 1:
        kind = raw::ProcessExec{"/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus"};
        break;
      case 2:
      case 3:
        kind = raw::FilePathAccess{FileOperation::Open, file, 0x80000};
        break;
      case 4:
        kind = raw::FileOpenAt2{file, 0x80241, 8};
        break;
      case 5:
      case 6:
      case 7:
        kind = raw::FileDescriptorAccess{FileOperation::Read, 3, file};
        break;
      case 8:
        kind = raw::FileRename{file + ".tmp", file};
        break;
      default:
        kind = raw::NetworkConnectAttempt{raw::Inet{"127.0.0.1", 8080}};
        break;
    }
    o.events.push_back({i + 1, tid, std::move(kind)});
  }
  return o;
}

void BM_PrettyWriteObservation(benchmark::State& state) {
  const Observation o = synthetic_observation(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = to_pretty_json(o);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PrettyWriteObservation)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// What `observe` does: the same document streamed in pieces (each handed to a sink that
// drops it), never held whole.
void BM_PrettyStreamObservation(benchmark::State& state) {
  const Observation o = synthetic_observation(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    const bool taken = write_pretty_json(o, [&](std::string_view piece) {
      bytes += piece.size();
      benchmark::DoNotOptimize(piece.data());
      return true;
    });
    benchmark::DoNotOptimize(taken);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PrettyStreamObservation)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

CanonicalExecutable executable(const std::string& family) {
  return {{"/usr/bin/" + family, PathClass::System, PathResolution::Lexical}, family};
}

// Effects as normalization makes them: actors with their chains, intents on opens.
CanonicalSurface synthetic_surface(std::size_t effects) {
  CanonicalSurface s;
  s.normalization.semantic_roots = {"home", "tmp", "workspace"};
  s.effects.reserve(effects);
  const CanonicalExecutable make = executable("make"), cc = executable("cc1plus");
  const ExecutionChain chain = {executable("sh"), make, cc};
  for (std::size_t i = 0; i < effects; ++i) {
    const CanonicalPath target{
        "$WORKSPACE/src/module_" + std::to_string(i % 997) + "/file_" + std::to_string(i) + ".cc",
        PathClass::Workspace, PathResolution::Lexical};
    switch (i % 8) {
      case 0:
        s.effects.push_back(ProcessSpawn{make, SpawnMechanism::Vfork});
        break;
      case 1:
        s.effects.push_back(ProcessExec{make, cc});
        break;
      case 2:
      case 3:
        s.effects.push_back(
            FilePathAccess{cc, chain, FileOperation::Open, target,
                           OpenIntent{true, false, false, false, false, false, 0, 0x80000}});
        break;
      case 4:
      case 5:
        s.effects.push_back(FilePathAccess{cc, chain, FileOperation::Read, target, std::nullopt});
        break;
      case 6:
        s.effects.push_back(FileRename{cc, chain, target, target});
        break;
      default:
        s.effects.push_back(NetworkConnectAttempt{cc, chain, Inet{"127.0.0.1", 8080}});
        break;
    }
  }
  return s;
}

void read_surface(benchmark::State& state, JsonWriter::Layout layout) {
  std::string text;
  JsonWriter out(text, layout);
  write_json(out, synthetic_surface(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto surface = parse_canonical_surface(text);
    if (!surface) {
      state.SkipWithError(surface.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(surface->effects.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
  state.counters["json_bytes"] = static_cast<double>(text.size());
}

void BM_ReadCanonicalSurfacePretty(benchmark::State& state) {
  read_surface(state, JsonWriter::Layout::Pretty);
}
BENCHMARK(BM_ReadCanonicalSurfacePretty)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ReadCanonicalSurfaceCompact(benchmark::State& state) {
  read_surface(state, JsonWriter::Layout::Compact);
}
BENCHMARK(BM_ReadCanonicalSurfaceCompact)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The floor under the typed read: the same document validated by the JSON reader alone.
void BM_SkipCanonicalSurfacePretty(benchmark::State& state) {
  std::string text;
  JsonWriter out(text, JsonWriter::Layout::Pretty);
  write_json(out, synthetic_surface(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto done = json::read_document(text, [](json::Value& root) { return root.skip(); });
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_SkipCanonicalSurfacePretty)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantorquill::model

BENCHMARK_MAIN();
