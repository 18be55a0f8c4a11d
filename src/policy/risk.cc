// Risk of drift findings, and the paths an effect names and writes.
#include "policy/risk.h"

#include <algorithm>

#include "support/overloaded.h"

namespace vantorquill::policy {

using model::CanonicalEffect;
using model::CanonicalExecutable;
using model::CanonicalPath;
using model::PathClass;

std::vector<const CanonicalPath*> paths_of(const CanonicalEffect& effect) {
  std::vector<const CanonicalPath*> paths;
  const auto add_program = [&](const std::optional<CanonicalExecutable>& program) {
    if (program) paths.push_back(&program->path);
  };
  const auto add_chain = [&](const model::ExecutionChain& chain) {
    for (const CanonicalExecutable& program : chain) paths.push_back(&program.path);
  };
  std::visit(support::Overloaded{
                 [&](const model::ProcessSpawn& e) { add_program(e.actor); },
                 [&](const model::ProcessExec& e) {
                   add_program(e.from);
                   paths.push_back(&e.executable.path);
                 },
                 [&](const model::FilePathAccess& e) {
                   add_program(e.actor);
                   add_chain(e.execution_chain);
                   paths.push_back(&e.target);
                 },
                 [&](const model::FileRename& e) {
                   add_program(e.actor);
                   add_chain(e.execution_chain);
                   paths.push_back(&e.from);
                   paths.push_back(&e.to);
                 },
                 [&](const model::NetworkConnectAttempt& e) {
                   add_program(e.actor);
                   add_chain(e.execution_chain);
                   if (const auto* unix_socket = std::get_if<model::Unix>(&e.endpoint))
                     if (unix_socket->path) paths.push_back(&*unix_socket->path);
                 },
                 [&](const model::DnsQuery& e) {
                   add_program(e.actor);
                   add_chain(e.execution_chain);
                 },
             },
             effect);
  return paths;
}

std::vector<const CanonicalPath*> written_paths(const CanonicalEffect& effect) {
  if (const auto* rename = std::get_if<model::FileRename>(&effect))
    return {&rename->from, &rename->to};
  const auto* access = std::get_if<model::FilePathAccess>(&effect);
  if (access == nullptr) return {};
  switch (access->operation) {
    case model::FileOperation::Create:
    case model::FileOperation::Delete:
    case model::FileOperation::Write:
      return {&access->target};
    case model::FileOperation::Read:
      return {};
    case model::FileOperation::Open: {
      const auto& intent = access->open_intent;
      if (intent && (intent->write || intent->create || intent->truncate || intent->append))
        return {&access->target};
      return {};
    }
  }
  return {};
}

bool under_declared_root(PathClass path_class) {
  switch (path_class) {
    case PathClass::Workspace:
    case PathClass::Home:
    case PathClass::Temp:
    case PathClass::RunTemp:
    case PathClass::Cache:
      return true;
    case PathClass::CredentialSensitive:
    case PathClass::System:
    case PathClass::Device:
    case PathClass::OutsideDeclaredRoots:
    case PathClass::Unknown:
      return false;
  }
  return false;
}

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
