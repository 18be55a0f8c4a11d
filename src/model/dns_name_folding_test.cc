#include "model/dns_name_folding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/canonical_json.h"
#include "model/effect_fixtures.h"
#include "model/effect_folding.h"

namespace vantorquill::model {
namespace {

using namespace fixtures;

TEST(FoldDnsNames, OnlyAMadeUpFirstLabelUnderASharedDomainVaries) {
  struct Case {
    const char* what;
    std::vector<std::string_view> names;
    const char* want;  // the pattern text, or "" when the names do not fold
  };
  const Case cases[] = {
      {"a content network's client label",
       {"d3k2j1f9x8c7.cloudfront.net", "a9x1q7m2k4p0.cloudfront.net"},
       "{word:12}.cloudfront.net"},
      {"bytes the labels share stay literal",
       {"edge-a1b2c3d4.example.net", "edge-x9y8z7w6.example.net"},
       "edge-{word:8}.example.net"},
      {"three labels under a country's second level",
       {"a1b2c3.cdn.co.uk", "x9y8z7.cdn.co.uk"},
       "{word:6}.cdn.co.uk"},
      {"different domains", {"a1b2c3.foo.com", "x9y8z7.bar.com"}, ""},
      {"a varying label inside the domain", {"ab12.example1.com", "ab12.example2.com"}, ""},
      {"a registrable name under a country's second level", {"a1b2c3.co.uk", "x9y8z7.co.uk"}, ""},
      {"under a top-level domain alone", {"a1b2c3.com", "x9y8z7.com"}, ""},
      {"labels that look like words", {"mirrors.example.org", "updates.example.org"}, ""},
      {"another number of labels", {"a1b2c3.cdn.example.net", "x9y8z7.example.net"}, ""},
      {"one name", {"a1b2c3.cdn.example.net"}, ""},
      {"no domain", {"a1b2c3", "x9y8z7"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folded = fold_dns_names(c.names);
    EXPECT_EQ(folded ? pattern_text(*folded) : "", c.want);
    if (!folded) continue;
    for (const std::string_view name : c.names) EXPECT_TRUE(matches(*folded, name)) << name;
  }
}

std::vector<std::string> texts(const std::vector<CanonicalEffect>& effects) {
  std::vector<std::string> out;
  for (const CanonicalEffect& e : effects) out.push_back(to_compact_json(e));
  return out;
}

// learn --runs: a folded query is required (every run asked one of its names); the names that
// do not fold are unstable, left out of the baseline; a query of every run stays exact.
TEST(FoldRuns, DnsQueriesFoldOnlyWhenEveryRunAskedTheirDomain) {
  const CanonicalEffect fixed = queried("github.com");
  const std::vector<CanonicalEffect> runs[] = {
      {fixed, queried("d3k2j1f9.cloudfront.net"), queried("c2vjcmv0lwtleq.exfil.example.com"),
       queried("a1b2c3.cdn.example.net", "A"), queried("q1w2e3.foo.com")},
      {fixed, queried("a9x1q7m2.cloudfront.net"), queried("x9y8z7.cdn.example.net", "AAAA"),
       queried("q1w2e3.bar.com")},
  };
  const FoldedRuns folded = fold_runs(runs);
  EXPECT_EQ(texts(folded.exact), texts({fixed}));
  ASSERT_EQ(folded.variable.size(), 1u);
  EXPECT_FALSE(folded.variable[0].optional);
  EXPECT_EQ(to_compact_json(folded.variable[0].effect),
            to_compact_json(queried("{word:8}.cloudfront.net")));
  EXPECT_EQ(texts(folded.unstable),
            texts({queried("a1b2c3.cdn.example.net", "A"),
                   queried("c2vjcmv0lwtleq.exfil.example.com"), queried("q1w2e3.bar.com"),
                   queried("q1w2e3.foo.com"), queried("x9y8z7.cdn.example.net", "AAAA")}));

  // check: the pattern takes a fresh label of its shape under its domain, and nothing else.
  const VariableMatcher matcher(folded.variable);
  const auto matched = [&](const CanonicalEffect& effect) {
    bool any = false;
    matcher.match(effect, [&](std::size_t) { any = true; });
    return any;
  };
  EXPECT_TRUE(matched(queried("z7y6x5w4.cloudfront.net")));
  EXPECT_FALSE(matched(queried("z7y6x5w4.cloudfront.net.evil.example")));
  EXPECT_FALSE(matched(queried("c2vjcmv0lwtleq.cloudfront.net")));  // longer than any seen
  EXPECT_FALSE(matched(queried("z7y6x5w4.cloudfront.net", "TXT")));
  EXPECT_FALSE(matched(queried("z7y6x5w4.cloudfront.net", "A", SH)));
}

// Three runs: a domain two of them asked is not a domain of every run.
TEST(FoldRuns, ADnsDomainSomeRunsLackIsUnstable) {
  const std::vector<CanonicalEffect> runs[] = {
      {queried("d3k2j1f9.cloudfront.net")}, {queried("a9x1q7m2.cloudfront.net")}, {}};
  const FoldedRuns folded = fold_runs(runs);
  EXPECT_TRUE(folded.variable.empty());
  EXPECT_EQ(folded.unstable.size(), 2u);
}

}  // namespace
}  // namespace vantorquill::model
