// evaluate of 100,000 findings against 200 rules (goal: at most 1 s), and the verdict report
// JSON, whose rendering should grow linearly with the number of findings.
#include <benchmark/benchmark.h>

#include "model/effect_fixtures.h"
#include "policy/policy.h"

namespace vantorquill::policy {
namespace {

using namespace model::fixtures;

CanonicalEffect effect(std::size_t i) {
  static const model::CanonicalExecutable tools[] = {CC, exe("/usr/bin/ld"), SH,
                                                     exe("/usr/bin/curl")};
  const model::CanonicalExecutable& actor = tools[i % 4];
  const std::string dir = "$WORKSPACE/src/module" + std::to_string(i % 97) + "/";
  switch (i % 8) {
    case 0:
      return renamed(dir + "tmp" + std::to_string(i), dir + "out" + std::to_string(i), actor);
    case 1:
      return connection(
          model::Inet{"10.0.0." + std::to_string(i % 251), static_cast<std::uint16_t>(i % 1000)},
          actor);
    case 2:
      return executed(actor, exe("$WORKSPACE/bin/tool" + std::to_string(i)));
    default:
      return accessed(static_cast<model::FileOperation>(i % 5),
                      path(dir + "file" + std::to_string(i) + ".c"), actor);
  }
}

/// 200 rules of every condition: prefixes, families, kinds, classes and ports.
Policy rules() {
  Policy policy{2, FindingAction::Review, {}};
  // Three and five share no factor, so each of the five condition shapes below meets all three
  // actions.
  const auto action = [](std::size_t i) { return static_cast<FindingAction>(i % 3); };
  for (std::size_t i = 0; i < 200; ++i) {
    RuleMatcher m;
    switch (i % 5) {
      case 0:
        m.path_prefix = "$WORKSPACE/src/module" + std::to_string(i % 97);
        break;
      case 1:
        // Index 1 gives "cc" and index 6 gives "tool6", so half of these rules repeat one family.
        m.executable_family = i % 2 ? "cc" : "tool" + std::to_string(i);
        break;
      case 2:
        // Nine is a multiple of three, so each effect kind always comes with the same change kind:
        // index 7 pairs change 1 with effect 7.
        m.change = static_cast<ChangeKind>(i % 3);
        m.effect = static_cast<EffectKind>(i % 9);
        break;
      case 3:
        // Indices here end in 3 or 8, so just these two class values occur.
        m.path_class = static_cast<model::PathClass>(i % 10);
        break;
      default:
        m.effect = EffectKind::NetworkConnect;
        // The largest index here is 199, so ports end at 995, inside the range below 1000 that the
        // generated connections use.
        m.network_port = static_cast<std::uint16_t>(i * 5);
        m.network_ip = "10.0.0." + std::to_string(i % 251);
    }
    // The ids run from rule-1000 down to rule-801: unique, but not in sorted order.
    policy.rules.push_back({"rule-" + std::to_string(1000 - i), action(i), std::move(m)});
  }
  return policy;
}

/// Added, removed and changed findings in equal parts.
diff::DiffReport drift(std::size_t findings) {
  diff::DiffReport report;
  report.baseline_digest = "sha256:" + std::string(64, '0');
  for (std::size_t i = 0; i < findings; ++i) {
    if (i % 3 == 0) report.added.push_back(effect(i));
    if (i % 3 == 1) report.removed.push_back(effect(i));
    if (i % 3 == 2) {
      CanonicalEffect after = effect(i);
      // Execs have no subject; the subject only matters to the JSON, not to the decision.
      diff::EffectSubject subject = diff::effect_subject(after).value_or(
          diff::subject::NetworkUnix{std::nullopt, std::nullopt});
      // The subject is taken from the later effect before that effect is moved away. The earlier
      // effect comes from the next index, so the two sides can differ in kind.
      report.changed.push_back({std::move(subject), effect(i + 1), std::move(after)});
    }
  }
  return report;
}

void BM_Evaluate(benchmark::State& state) {
  // Report and policy are built before the loop, so their cost stays out of the measured time.
  const diff::DiffReport report = drift(static_cast<std::size_t>(state.range(0)));
  const Policy policy = rules();
  for (auto _ : state) {
    auto verdict = evaluate(report, policy, "policy.json");
    if (!verdict) std::abort();
    benchmark::DoNotOptimize(verdict);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Evaluate)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_VerdictJson(benchmark::State& state) {
  const VerdictReport verdict =
      *evaluate(drift(static_cast<std::size_t>(state.range(0))), rules(), "p");
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string json = to_pretty_json(verdict);
    // Each iteration renders the same verdict, so the last size stands for all of them in the
    // throughput below.
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_VerdictJson)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace vantorquill::policy

BENCHMARK_MAIN();
