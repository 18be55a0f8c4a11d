/*
 * Decides whether an effect falls under a fixed refusal and, if so, which reason is reported. The
 * path collectors feed never_allowed, which tests the classes of those paths as well as the kind
 * of effect. folds_when_every_run_has_it then narrows the refused effects to those that involve a
 * temporary path. No state is kept between calls, and the collectors return pointers into the
 * effect passed in, so that effect must outlive their result.
 */
#include "model/never_allowed.h"

#include <algorithm>

#include "support/overloaded.h"

namespace vantorquill::model {

// Gathers the programs involved as well as the targets, without removing duplicates: a program
// that is both actor and chain member appears twice.
std::vector<const CanonicalPath*> paths_of(const CanonicalEffect& effect) {
  std::vector<const CanonicalPath*> paths;
  const auto add_program = [&](const std::optional<CanonicalExecutable>& program) {
    if (program) paths.push_back(&program->path);
  };
  const auto add_chain = [&](const ExecutionChain& chain) {
    for (const CanonicalExecutable& program : chain) paths.push_back(&program.path);
  };
  std::visit(support::Overloaded{
                 [&](const ProcessSpawn& e) { add_program(e.actor); },
                 [&](const ProcessExec& e) {
                   add_program(e.from);
                   paths.push_back(&e.executable.path);
                 },
                 [&](const FilePathAccess& e) {
                   add_program(e.actor);
                   add_chain(e.execution_chain);
                   paths.push_back(&e.target);
                 },
                 [&](const FileRename& e) {
                   add_program(e.actor);
                   add_chain(e.execution_chain);
                   paths.push_back(&e.from);
                   paths.push_back(&e.to);
                 },
                 [&](const NetworkConnectAttempt& e) {
                   add_program(e.actor);
                   add_chain(e.execution_chain);
                   // Only a Unix endpoint that has a path contributes one; other endpoints add
                   // nothing here.
                   if (const auto* unix_socket = std::get_if<Unix>(&e.endpoint))
                     if (unix_socket->path) paths.push_back(&*unix_socket->path);
                 },
                 [&](const DnsQuery& e) {
                   add_program(e.actor);
                   add_chain(e.execution_chain);
                 },
             },
             effect);
  return paths;
}

// A rename counts as writing both ends, since it removes one name and creates the other. Effects
// other than renames and file accesses yield an empty list.
std::vector<const CanonicalPath*> written_paths(const CanonicalEffect& effect) {
  if (const auto* rename = std::get_if<FileRename>(&effect)) return {&rename->from, &rename->to};
  const auto* access = std::get_if<FilePathAccess>(&effect);
  if (access == nullptr) return {};
  switch (access->operation) {
    case FileOperation::Create:
    case FileOperation::Delete:
    case FileOperation::Write:
      return {&access->target};
    case FileOperation::Read:
      return {};
    case FileOperation::Open: {
      const auto& intent = access->open_intent;
      // An open without an intent, or with none of these four flags set, counts as a read.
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

bool in_temp_root(PathClass path_class) {
  return path_class == PathClass::Temp || path_class == PathClass::RunTemp;
}

namespace {

// The trailing slash limits the match to entries below the directory: "/dev/shm/a" passes, while
// "/dev/shm" and "/dev/shmem" do not.
bool in_shared_memory(const CanonicalPath& path) {
  return path.path_class == PathClass::Device && path.value.starts_with("/dev/shm/");
}

}  // namespace

// The order of checks decides the reason: a connection to a Unix socket with a
// credential-sensitive path gives CredentialPath, not NetworkConnect. A rename from Workspace to
// System gives WriteOutsideRoots, because one end outside is enough.
std::optional<NeverAllowed> never_allowed(const CanonicalEffect& effect) {
  for (const CanonicalPath* path : paths_of(effect))
    if (path->path_class == PathClass::CredentialSensitive) return NeverAllowed::CredentialPath;
  if (std::holds_alternative<NetworkConnectAttempt>(effect)) return NeverAllowed::NetworkConnect;
  if (std::holds_alternative<DnsQuery>(effect)) return NeverAllowed::DnsQuery;
  if (std::holds_alternative<ProcessExec>(effect)) return NeverAllowed::ProgramExec;
  for (const CanonicalPath* path : written_paths(effect))
    if (!under_declared_root(path->path_class) && !in_shared_memory(*path))
      return NeverAllowed::WriteOutsideRoots;
  return std::nullopt;
}

bool folds_when_every_run_has_it(const CanonicalEffect& effect) {
  if (!never_allowed(effect)) return false;
  // Program paths count too, so a refused write to a System path matches when its actor's
  // executable lies in Temp.
  return std::ranges::any_of(
      paths_of(effect), [](const CanonicalPath* path) { return in_temp_root(path->path_class); });
}

}  // namespace vantorquill::model
