#include "model/dns_name_folding.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace vantorquill::model {
namespace {

// True when `domain` (the labels after a first one) can be registered by itself: two labels,
// or three when the last two read as a country's public second level ("co.uk"), under which
// anyone may register a name and serve it.
bool registrable(std::string_view domain) {
  const std::size_t last_dot = domain.rfind('.');
  if (last_dot == std::string_view::npos || last_dot == 0 || last_dot + 1 == domain.size())
    return false;
  const std::string_view top = domain.substr(last_dot + 1);
  const std::string_view rest = domain.substr(0, last_dot);
  const std::size_t second_dot = rest.rfind('.');
  if (second_dot != std::string_view::npos) return second_dot > 0;
  return !(top.size() == 2 && rest.size() <= 3);
}

}  // namespace

std::optional<PathPattern> fold_dns_names(std::span<const std::string_view> names) {
  if (names.size() < 2) return std::nullopt;
  std::vector<std::string_view> first_labels;
  std::string_view domain;
  for (const std::string_view name : names) {
    const std::size_t dot = name.find('.');
    if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
    const std::string_view rest = name.substr(dot + 1);
    if (first_labels.empty()) domain = rest;
    if (rest != domain) return std::nullopt;
    first_labels.push_back(name.substr(0, dot));
  }
  if (!registrable(domain)) return std::nullopt;
  // A label holds no "/", so the path folding sees one file name.
  auto folded = fold_values(first_labels);
  if (!folded) return std::nullopt;
  const std::string tail = "." + std::string(domain);
  if (auto* literal = std::get_if<std::string>(&folded->parts.back()))
    *literal += tail;
  else
    folded->parts.emplace_back(tail);
  return folded;
}

}  // namespace vantorquill::model
