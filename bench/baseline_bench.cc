// Lockfile building, rendering and reading for a surface of 100,000 effects, the size of a large
// build. Goals: build_lock + serialize_lock <= 1 s, parse_and_verify <= 0.5 s.
//
// The effects imitate such a build: 200 programs, each with a two-element execution chain,
// opening, reading and writing files among 20,000 paths, plus spawns, execs, renames and
// connects: 100,000 distinct effects. They come either in canonical order, as normalization
// delivers them (argument 0), or shuffled with 10,000 repeats added (argument 1), so that
// build_lock has the whole sorting and de-duplication to do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "baseline/baseline.h"

namespace {

using namespace vantorquill;
using model::CanonicalExecutable;
using model::CanonicalPath;
using model::PathClass;
using model::PathResolution;

constexpr std::size_t EFFECTS = 100'000;

CanonicalExecutable program(std::size_t n) {
  const std::string name = "tool" + std::to_string(n);
  return {{"/usr/bin/" + name, PathClass::System, PathResolution::Lexical}, name};
}

CanonicalPath file(std::size_t n) {
  return {"$WORKSPACE/src/module" + std::to_string(n % 97) + "/file" + std::to_string(n) + ".c",
          PathClass::Workspace, PathResolution::Lexical};
}

// The i-th generated effect; effects of different i mostly differ.
model::CanonicalEffect make_effect(std::size_t i) {
  const CanonicalExecutable actor = program(i % 200);
  const model::ExecutionChain chain = {program(0), actor};
  switch (i % 20) {
    case 0:
      return model::ProcessSpawn{actor, model::SpawnMechanism::Vfork};
    case 1:
      return model::ProcessExec{program(0), program(i % 1000)};
    case 2:
      return model::FileRename{actor, chain, file(i), file(i + 1)};
    case 3:
      return model::NetworkConnectAttempt{
          actor, chain, model::Inet{"10.0." + std::to_string(i % 256) + ".1", 443}};
    default:
      if (i % 3 == 0)
        return model::FilePathAccess{
            actor, chain, model::FileOperation::Open, file(i % 20'000),
            model::OpenIntent{true, false, false, false, false, false, 0, 0x80000 + i}};
      return model::FilePathAccess{
          actor, chain, i % 3 == 1 ? model::FileOperation::Read : model::FileOperation::Write,
          file(i % 20'000), std::nullopt};
  }
}

baseline::BaselinePayload large_payload(bool shuffled) {
  baseline::BaselinePayload p;
  p.tool = {"vantorquill", "0.1.0-alpha.5"};
  p.command = {program(0), 4, "ci-build"};
  p.platform = {"linux", "x86_64"};
  p.observer = {
      "linux-ptrace-metadata-v2",
      {"exec_path", "descendant_tracking", "path_syscall_attempts", "connect_destination"},
      {"selected syscall metadata only", "Linux x86_64 only"}};
  p.canonical_surface.normalization.semantic_roots = {"workspace", "tmp", "home", "cache:deps"};
  std::vector<model::CanonicalEffect>& effects = p.canonical_surface.effects;
  for (std::size_t i = 0; effects.size() < EFFECTS;) {
    while (effects.size() < EFFECTS) effects.push_back(make_effect(i++));
    std::sort(effects.begin(), effects.end());
    effects.erase(std::unique(effects.begin(), effects.end()), effects.end());
  }
  if (!shuffled) return p;
  std::mt19937_64 random(42);
  for (std::size_t repeat = 0; repeat < EFFECTS / 10; ++repeat)
    effects.push_back(effects[random() % EFFECTS]);
  std::shuffle(effects.begin(), effects.end(), random);
  return p;
}

void BM_BuildAndSerializeLock(benchmark::State& state) {
  const baseline::BaselinePayload payload = large_payload(state.range(0) != 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    baseline::BaselinePayload copy = payload;  // build_lock consumes its payload
    state.ResumeTiming();
    auto lock = baseline::build_lock(std::move(copy));
    auto text = baseline::serialize_lock(*lock);
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.counters["lockfile_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndSerializeLock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ParseAndVerify(benchmark::State& state) {
  const std::string text = *baseline::serialize_lock(*baseline::build_lock(large_payload(false)));
  std::size_t effects = 0;
  for (auto _ : state) {
    auto lock = baseline::parse_and_verify(text);
    if (!lock) {
      state.SkipWithError(lock.error().display().c_str());
      break;
    }
    effects = lock->payload.canonical_surface.effects.size();
  }
  state.counters["effects"] = static_cast<double>(effects);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndVerify)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
