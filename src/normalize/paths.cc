/*
 * Turns raw path strings into labelled, classified paths by text alone. canonical_path sets aside
 * relative paths and paths with "..", cleans the rest and takes the first rule that covers it,
 * falling back to fixed directories. canonical_executable derives a family from that result, and
 * root_executable picks an event and hands its path to canonicalize_executable, which builds the
 * rules and passes on their error. The first match wins, so rules must arrive longest root first.
 */
#include <string>
#include <string_view>
#include <variant>

#include "normalize/normalize.h"
#include "normalize/path_text.h"

namespace vantorquill::normalize {
namespace {

using model::CanonicalPath;
using model::PathClass;
using model::PathResolution;

/// Fixed system directories, tried in this order when no declared root matched.
constexpr std::string_view SYSTEM_DIRECTORIES[] = {"/bin", "/sbin", "/usr",  "/lib", "/lib64",
                                                   "/etc", "/opt",  "/proc", "/sys"};

// Both constants start with the label, not a real directory, because the rewrite runs after the
// root has been replaced.
constexpr std::string_view GO_BUILD = "$TMP/go-build";
constexpr std::string_view GO_BUILD_EPHEMERAL = "$TMP/go-build<ephemeral>";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Go's per-build work directories ($TMP/go-build1234...) differ on every run; the digits are
/// replaced so the same build gives the same surface.
void rewrite_ephemeral(std::string& value) {
  if (!value.starts_with(GO_BUILD) || value.size() <= GO_BUILD.size()) return;
  std::size_t end = GO_BUILD.size();
  while (end < value.size() && is_digit(value[end])) ++end;
  // The digits must fill the whole component: "$TMP/go-build12/b" is rewritten, "$TMP/go-build12x"
  // stays as it is.
  if (end == GO_BUILD.size() || (end < value.size() && value[end] != '/')) return;
  value.replace(0, end, GO_BUILD_EPHEMERAL);
}

PathClass fixed_class(std::string_view clean) {
  if (detail::under(clean, "/dev")) return PathClass::Device;
  for (std::string_view dir : SYSTEM_DIRECTORIES)
    if (detail::under(clean, dir)) return PathClass::System;
  return PathClass::OutsideDeclaredRoots;
}

}  // namespace

std::string clean_lexical_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string out;
  out.reserve(path.size() + 1);
  // A trailing "/" yields one last empty piece, which is dropped; start then becomes size + 1 and
  // ends the loop.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") {
      if (absolute || !out.empty()) out.push_back('/');
      out.append(piece);
    }
    start = end + 1;
  }
  if (out.empty()) out = absolute ? "/" : ".";
  return out;
}

CanonicalPath canonical_path(std::string_view path, std::span<const RootRule> rules) {
  if (path.empty() || path.front() != '/')
    return {clean_lexical_path(path), PathClass::Unknown, PathResolution::RelativeUnresolved};
  // Checked before any rule, since dropping ".." by text could name a different file when a
  // component is a symbolic link.
  if (detail::has_parent_piece(path))
    return {clean_lexical_path(path), PathClass::Unknown, PathResolution::ContainsParentTraversal};

  std::string clean = clean_lexical_path(path);
  for (const RootRule& rule : rules) {
    std::string value;
    if (clean == rule.root) {
      value = rule.label;
    } else if (rule.root == "/") {
      // Cutting off a root of "/" would also cut the separator and give "$WORKSPACEdev/null", so
      // the whole clean path is appended.
      value.reserve(rule.label.size() + clean.size());
      value.append(rule.label).append(clean);
    } else if (detail::under(clean, rule.root)) {
      const std::string_view rest = std::string_view(clean).substr(rule.root.size());
      value.reserve(rule.label.size() + rest.size());
      value.append(rule.label).append(rest);
    } else {
      continue;
    }
    PathClass path_class = rule.path_class;
    if (path_class == PathClass::Temp) rewrite_ephemeral(value);
    // Only the text after the label is tested, "/.ssh/id" for "$HOME/.ssh/id", so the location of
    // the home root does not matter.
    if (path_class == PathClass::Home &&
        detail::inside_credential_store(std::string_view(value).substr(rule.label.size())))
      path_class = PathClass::CredentialSensitive;
    return {std::move(value), path_class, PathResolution::Lexical};
  }
  // The class is computed before clean is moved from in the return.
  const PathClass path_class = fixed_class(clean);
  return {std::move(clean), path_class, PathResolution::Lexical};
}

model::CanonicalExecutable canonical_executable(std::string_view path,
                                                std::span<const RootRule> rules) {
  model::CanonicalExecutable executable{canonical_path(path, rules), {}};
  const std::string_view value = executable.path.value;
  std::size_t end = value.size();
  while (end > 0 && value[end - 1] == '/') --end;
  if (end == 0) {
    executable.family = value;
  } else {
    // For "/usr/bin/make" end is 13 and the slash is at 8, so the family is the text from 9,
    // "make".
    const std::size_t slash = value.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    executable.family = value.substr(start, end - start);
  }
  return executable;
}

Result<model::CanonicalExecutable, NormalizeError> canonicalize_executable(
    std::string_view path, const NormalizationConfig& config) {
  auto rules = build_root_rules(config);
  if (!rules) return unexpected(std::move(rules.error()));
  return canonical_executable(path, *rules);
}

Result<model::CanonicalExecutable, NormalizeError> root_executable(
    const model::Observation& observation, const NormalizationConfig& config) {
  const model::RawEvent* first = nullptr;
  for (const model::RawEvent& event : observation.events)
    if (std::holds_alternative<model::raw::ProcessExec>(event.kind) &&
        (first == nullptr || event.sequence < first->sequence))
      first = &event;
  // A run without an exec event is reported before the configuration is looked at, so an invalid
  // root does not show here.
  if (first == nullptr) return unexpected(NormalizeError::no_root_executable());
  return canonicalize_executable(std::get<model::raw::ProcessExec>(first->kind).path, config);
}

}  // namespace vantorquill::normalize
