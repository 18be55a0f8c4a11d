// Risk of drift findings.
#include "policy/risk.h"

#include <algorithm>

#include "support/overloaded.h"

namespace vantorquill::policy {

using model::CanonicalEffect;
using model::CanonicalPath;
using model::PathClass;

namespace {

/// The paths the effect acts on, without the programs that act: a compiler that lives under
/// $HOME/.ssh is odd, but what it touches is the finding.
std::vector<const CanonicalPath*> targets_of(const CanonicalEffect& effect) {
  return std::visit(
      support::Overloaded{
          [](const model::ProcessSpawn&) { return std::vector<const CanonicalPath*>{}; },
          [](const model::ProcessExec& e) {
            return std::vector<const CanonicalPath*>{&e.executable.path};
          },
          [](const model::FilePathAccess& e) {
            return std::vector<const CanonicalPath*>{&e.target};
          },
          [](const model::FileRename& e) {
            return std::vector<const CanonicalPath*>{&e.from, &e.to};
          },
          [](const model::NetworkConnectAttempt& e) {
            const auto* unix_socket = std::get_if<model::Unix>(&e.endpoint);
            if (unix_socket && unix_socket->path)
              return std::vector<const CanonicalPath*>{&*unix_socket->path};
            return std::vector<const CanonicalPath*>{};
          },
          [](const model::DnsQuery&) { return std::vector<const CanonicalPath*>{}; },
      },
      effect);
}

bool is_class(const CanonicalPath* path, std::initializer_list<PathClass> classes) {
  return std::ranges::find(classes, path->path_class) != classes.end();
}

}  // namespace

Risk risk_of(ChangeKind change, const CanonicalEffect& effect) {
  if (change == ChangeKind::Removed) return Risk::None;
  for (const CanonicalPath* path : targets_of(effect))
    if (path->path_class == PathClass::CredentialSensitive) return Risk::Credential;
  if (const auto* connect = std::get_if<model::NetworkConnectAttempt>(&effect))
    return std::holds_alternative<model::Unix>(connect->endpoint) ? Risk::None : Risk::Network;
  // A new name reaches the network through the resolver, and may carry data in itself.
  if (std::holds_alternative<model::DnsQuery>(effect)) return Risk::Network;
  // A changed execution is one the baseline ran too.
  if (const auto* exec = std::get_if<model::ProcessExec>(&effect)) {
    if (change != ChangeKind::Added) return Risk::None;
    return is_class(&exec->executable.path,
                    {PathClass::Workspace, PathClass::Temp, PathClass::RunTemp})
               ? Risk::ProgramFromWork
               : Risk::NewProgram;
  }
  Risk risk = Risk::None;
  for (const CanonicalPath* path : written_paths(effect)) {
    if (is_class(path, {PathClass::System, PathClass::OutsideDeclaredRoots, PathClass::Unknown}))
      return Risk::WriteOutside;
    if (path->path_class == PathClass::Home) risk = Risk::WriteHome;
  }
  return risk;
}

}  // namespace vantorquill::policy
