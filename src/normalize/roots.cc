/*
 * Builds the ordered list of root rules that path matching relies on, or reports the first problem
 * found. Each declared root is validated and cleaned on its own, and only then is the whole set
 * checked for clashes and for roots inside credential stores. Both later checks compare cleaned
 * text, so they depend on the first step. The final sort puts longer roots first, which is what
 * makes a first-match search pick the deepest root.
 */
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "normalize/normalize.h"
#include "normalize/path_text.h"

namespace vantorquill::normalize {
namespace {

using detail::has_parent_piece;
using detail::inside_credential_store;
using detail::under;
using model::PathClass;

constexpr std::string_view NOT_ABSOLUTE = "root must be absolute";
constexpr std::string_view HAS_TRAVERSAL = "root must not contain '..' path traversal";
constexpr std::string_view BAD_CACHE_NAME =
    "cache name must use only ASCII letters, digits, '.', '-' or '_'";
constexpr std::string_view SHADOWS_CREDENTIALS =
    "semantic roots may not shadow credential-sensitive paths under $HOME";

bool valid_cache_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name has to be refused separately.
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

}  // namespace

// Validates the path as given and stores its cleaned form; ".." must be refused here because
// cleaning would keep it, and label and name are copied unchecked.
Result<RootRule, NormalizeError> root_rule(std::string_view path, std::string_view label,
                                           PathClass path_class, std::string_view name) {
  if (path.empty() || path.front() != '/')
    return unexpected(
        NormalizeError::invalid_semantic_root(std::string(name), std::string(NOT_ABSOLUTE)));
  if (has_parent_piece(path))
    return unexpected(
        NormalizeError::invalid_semantic_root(std::string(name), std::string(HAS_TRAVERSAL)));
  return RootRule{clean_lexical_path(path), std::string(label), std::string(name), path_class};
}

Result<std::vector<RootRule>, NormalizeError> build_root_rules(const NormalizationConfig& config) {
  std::vector<RootRule> rules;
  // The roots are added in a fixed order, which decides which error is reported first and the
  // order of names in a duplicate error.
  const auto add = [&](std::string_view path, std::string_view label, PathClass path_class,
                       std::string_view name) -> Result<void, NormalizeError> {
    auto rule = root_rule(path, label, path_class, name);
    if (!rule) return unexpected(std::move(rule.error()));
    rules.push_back(std::move(*rule));
    return {};
  };

  if (config.workspace) {
    if (auto added = add(*config.workspace, "$WORKSPACE", PathClass::Workspace, "workspace");
        !added)
      return unexpected(std::move(added.error()));
  }
  if (config.home) {
    if (auto added = add(*config.home, "$HOME", PathClass::Home, "home"); !added)
      return unexpected(std::move(added.error()));
  }
  for (const std::string& tmp : config.tmp) {
    if (auto added = add(tmp, "$TMP", PathClass::Temp, "tmp"); !added)
      return unexpected(std::move(added.error()));
  }
  if (config.run_tmp) {
    if (auto added = add(*config.run_tmp, "$RUN_TMP", PathClass::RunTemp, "run_tmp"); !added)
      return unexpected(std::move(added.error()));
  }
  for (const auto& [cache, path] : config.caches) {
    // The full name is made before the check so that the error can carry it, even when the cache
    // name itself is refused.
    const std::string name = "cache:" + cache;
    if (!valid_cache_name(cache))
      return unexpected(NormalizeError::invalid_semantic_root(name, std::string(BAD_CACHE_NAME)));
    if (auto added = add(path, "$CACHE:" + cache, PathClass::Cache, name); !added)
      return unexpected(std::move(added.error()));
  }

  // Groups visited in ascending order of the root, names kept in rule order.
  std::map<std::string_view, std::vector<std::string>> by_root;
  // The keys are views into the roots held by rules, so rules must not grow or be reordered while
  // the groups are read.
  for (const RootRule& rule : rules) by_root[rule.root].push_back(rule.name);
  for (auto& [root, names] : by_root) {
    // One root may be listed several times under the same name, as with two temp entries "/t" and
    // "/t/"; only differing names on one root are an error.
    if (std::ranges::any_of(names, [&](const std::string& n) { return n != names.front(); }))
      return unexpected(
          NormalizeError::duplicate_semantic_root(std::string(root), std::move(names)));
  }

  const auto home = std::ranges::find(rules, std::string_view("home"), &RootRule::name);
  if (home != rules.end()) {
    const std::string home_root = home->root;
    for (const RootRule& rule : rules) {
      // The duplicate check above leaves no other rule on the home root itself.
      if (rule.name == "home") continue;
      std::string_view relative = rule.root;
      // Under a home of "/" each root is already relative to home, so nothing is cut off. For home
      // "/home/u", the root "/home/u/.ssh/keys" is reduced to "/.ssh/keys" before the store check.
      if (home_root != "/") {
        if (!under(relative, home_root)) continue;
        relative.remove_prefix(home_root.size());
      }
      if (inside_credential_store(relative))
        return unexpected(
            NormalizeError::invalid_semantic_root(rule.name, std::string(SHADOWS_CREDENTIALS)));
    }
  }

  // Equal lengths are ordered by label, and the stable sort keeps rules with the same label in the
  // order they were declared.
  std::ranges::stable_sort(rules, [](const RootRule& a, const RootRule& b) {
    if (a.root.size() != b.root.size()) return a.root.size() > b.root.size();
    return a.label < b.label;
  });
  return rules;
}

std::vector<std::string> semantic_root_names(std::span<const RootRule> rules) {
  std::vector<std::string> names;
  names.reserve(rules.size());
  for (const RootRule& rule : rules) names.push_back(rule.name);
  std::ranges::sort(names);
  // unique removes only neighbouring repeats, so it relies on the sort just above.
  const auto repeated = std::ranges::unique(names);
  names.erase(repeated.begin(), repeated.end());
  return names;
}

}  // namespace vantorquill::normalize
