#pragma once
// Folding the names of DNS queries that several runs of one step made: content networks and
// load balancers hand out names whose first label is made up afresh for each client or request
// (d3k2j1f9x8c7.cloudfront.net), so an unchanged rerun asks another name. Only that first label
// may vary, and only where it looks made up; the rest of the name, the domain that every name of
// the group shares, stays literal, so a folded query never covers a name outside a domain the
// runs asked. Pure: it reads names and nothing else.
#include <optional>
#include <span>
#include <string_view>

#include "model/path_pattern.h"

namespace vantorquill::model {

/// One pattern for the names (lower case, no trailing dot) that one query took in several
/// runs: the first labels folded as file names fold (fold_values: typed wildcards for the
/// varying bytes, with the observed lengths), then "." and the shared rest literal. Nothing
/// when the names do not all share the rest after their first label, when that rest is shorter
/// than a registrable domain (two labels, three under a two-letter country code whose second
/// label has at most three letters: "co.uk", "com.au"), or when the first labels do not fold.
[[nodiscard]] std::optional<PathPattern> fold_dns_names(std::span<const std::string_view> names);

}  // namespace vantorquill::model
