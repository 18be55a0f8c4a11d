// The Markdown summary grows linearly with the number of findings.
#include <benchmark/benchmark.h>

#include "model/effect_fixtures.h"
#include "report/report.h"

namespace vantorquill::report {
namespace {

void BM_RenderMarkdown(benchmark::State& state) {
  policy::VerdictReport report;
  // A placeholder with the shape of a digest: the prefix and 64 hex digits.
  report.baseline_digest = "sha256:" + std::string(64, '0');
  report.target = diff::TargetOutcome{0, std::nullopt};
  report.verdict = policy::Verdict::Review;
  report.policy = policy::PolicySummary{2, "ci/policy_v2.json", policy::FindingAction::Review};
  const policy::FindingEvidence evidence =
      policy::AddedEvidence{model::fixtures::opened("$WORKSPACE/a")};
  // The findings differ only in their two numbered strings and share one piece of evidence.
  // Underscore and pipe both have a meaning in Markdown, so these strings are not plain text to a
  // renderer.
  for (std::int64_t i = 0; i < state.range(0); ++i)
    report.findings.push_back({policy::ChangeKind::Added,
                               policy::EffectKind::FileOpen,
                               policy::FindingAction::Review,
                               {"allow_" + std::to_string(i), "block|" + std::to_string(i)},
                               evidence});
  for (auto _ : state) benchmark::DoNotOptimize(render_markdown(report));
  // Hands the number of findings to the linear fit requested at registration; without it the fit
  // would have no size to work from.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RenderMarkdown)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace vantorquill::report

BENCHMARK_MAIN();
