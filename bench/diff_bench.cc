// The drift diff of two 100,000-effect surfaces with 10% drift (goal: at most 0.5 s), the
// lockfile verification that it starts with included.
#include <benchmark/benchmark.h>

#include "diff/diff.h"
#include "model/effect_fixtures.h"

namespace vantorquill::diff {
namespace {

using namespace model::fixtures;

/// Effect `i` of a build-like surface: mostly file accesses under the workspace by three
/// tools, with renames, connections and execs mixed in. `variant` changes what a
/// "changed" entry can show (intent, port, destination) without changing the subject.
CanonicalEffect effect(std::size_t i, int variant) {
  static const model::CanonicalExecutable tools[] = {CC, exe("/usr/bin/ld"), SH};
  const model::CanonicalExecutable& actor = tools[i % 3];
  const std::string dir = "$WORKSPACE/src/module" + std::to_string(i % 97) + "/";
  switch (i % 10) {
    case 0:
      return renamed(dir + "tmp" + std::to_string(i), dir + "out" + std::to_string(i + variant),
                     actor);
    case 1:
      return connection(
          model::Inet{"10.0." + std::to_string(i % 251) + "." + std::to_string(i % 13),
                      static_cast<std::uint16_t>(1000 + variant)},
          actor);
    case 2:
      return executed(actor, exe("$WORKSPACE/bin/tool" + std::to_string(i + variant)));
    default: {
      model::CanonicalEffect access =
          accessed(static_cast<model::FileOperation>(i % 5),
                   path(dir + "file" + std::to_string(i) + ".c"), actor);
      auto& fields = std::get<model::FilePathAccess>(access);
      fields.execution_chain.insert(fields.execution_chain.begin(), exe("/usr/bin/make"));
      if (fields.open_intent) fields.open_intent->write = variant != 0;
      return access;
    }
  }
}

struct Inputs {
  baseline::BaselineLock lock;
  CandidateSnapshot candidate;
};

/// `size` effects on each side; one effect in ten differs: half of those changed in place,
/// the rest split between removed and added.
Inputs inputs(std::size_t size) {
  baseline::BaselinePayload payload;
  payload.tool = {"vantorquill", "0.1.0-alpha.5"};
  payload.command = {CC, 3, std::nullopt};
  payload.platform = {"linux", "x86_64"};
  payload.observer = {"linux-ptrace", {"exec", "file", "network"}, {}};
  payload.canonical_surface.normalization.semantic_roots = {"home", "tmp", "workspace"};
  CandidateSnapshot candidate{payload.command,
                              payload.platform,
                              payload.observer,
                              payload.canonical_surface,
                              {0, std::nullopt}};
  for (std::size_t i = 0; i < size; ++i) {
    payload.canonical_surface.effects.push_back(effect(i, 0));
    switch (i % 20) {
      case 0:
        candidate.canonical_surface.effects.push_back(effect(i, 1));
        break;  // changed
      case 10:
        break;  // removed
      case 15:  // kept, and one effect added
        candidate.canonical_surface.effects.push_back(effect(i, 0));
        candidate.canonical_surface.effects.push_back(effect(i + size, 0));
        break;
      default:
        candidate.canonical_surface.effects.push_back(effect(i, 0));
    }
  }
  auto lock = baseline::build_lock(std::move(payload));
  if (!lock) std::abort();
  // As normalization hands it over: ascending, without duplicates.
  auto& effects = candidate.canonical_surface.effects;
  std::ranges::sort(effects);
  effects.erase(std::ranges::unique(effects).begin(), effects.end());
  return {std::move(*lock), std::move(candidate)};
}

void BM_Diff(benchmark::State& state) {
  const Inputs in = inputs(static_cast<std::size_t>(state.range(0)));
  std::size_t drift = 0;
  for (auto _ : state) {
    auto report = diff(in.lock, in.candidate);
    if (!report) std::abort();
    drift = report->added.size() + report->removed.size() + report->changed.size();
    state.counters["added"] = static_cast<double>(report->added.size());
    state.counters["removed"] = static_cast<double>(report->removed.size());
    state.counters["changed"] = static_cast<double>(report->changed.size());
    benchmark::DoNotOptimize(report);
  }
  state.counters["drift"] = static_cast<double>(drift);
  state.SetComplexityN(state.range(0));
}

void BM_VerifyLock(benchmark::State& state) {
  const Inputs in = inputs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(baseline::verify_lock(in.lock));
}

// What check runs: the lock was verified when it was read, so only the diff remains.
void BM_DiffVerified(benchmark::State& state) {
  const Inputs in = inputs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto report = diff_verified(in.lock, in.candidate);
    if (!report) std::abort();
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_VerifyLock)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Diff)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_DiffVerified)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_DiffReportJson(benchmark::State& state) {
  const Inputs in = inputs(static_cast<std::size_t>(state.range(0)));
  const DiffReport report = *diff(in.lock, in.candidate);
  for (auto _ : state) benchmark::DoNotOptimize(to_pretty_json(report));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DiffReportJson)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace vantorquill::diff

BENCHMARK_MAIN();
