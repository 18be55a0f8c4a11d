/*
 * Builds canonical effects from a few arguments and fills in the rest with defaults: workspace
 * paths, lexical resolution and CC as the actor. The file and network builders derive the
 * execution chain from the actor, so it has one entry, or none without an actor. A test that needs
 * a longer chain edits the result.
 */
#pragma once
// Small builders of canonical effects for the diff, policy and report tests.
#include <optional>
#include <string>
#include <utility>

#include "model/canonical.h"

namespace vantorquill::diff::fixtures {

using model::CanonicalEffect;
using model::CanonicalExecutable;
using model::CanonicalPath;
using model::FileOperation;
using model::PathClass;
using model::PathResolution;

inline CanonicalPath path(std::string value, PathClass cls = PathClass::Workspace,
                          PathResolution resolution = PathResolution::Lexical) {
  return {std::move(value), cls, resolution};
}

/// An executable whose family is the last component of `value`.
inline CanonicalExecutable exe(std::string value, PathClass cls = PathClass::System) {
  // Must be taken before value is moved from. For "/usr/bin/cc" the last slash is at 8, so the
  // family starts at 9 and is "cc". Without a slash, rfind gives npos, adding 1 wraps to 0, and
  // the whole value is the family.
  std::string family = value.substr(value.rfind('/') + 1);
  return {path(std::move(value), cls), std::move(family)};
}

inline const CanonicalExecutable CC = exe("/usr/bin/cc");
inline const CanonicalExecutable SH = exe("/usr/bin/sh");

// Reading is set in either case, so write = true means read and write, not write only.
inline model::OpenIntent intent(bool write = false) {
  return {true, write, false, false, false, false, 0, 0};
}

inline CanonicalEffect accessed(FileOperation op, CanonicalPath target,
                                std::optional<CanonicalExecutable> actor = CC,
                                std::optional<model::OpenIntent> open_intent = std::nullopt) {
  model::ExecutionChain chain;
  // Copies the actor into the chain before the return statement moves it away.
  if (actor) chain.push_back(*actor);
  // Only opens carry an intent. An open without one gets the read-only default, and other
  // operations keep it absent.
  if (op == FileOperation::Open && !open_intent) open_intent = intent();
  return model::FilePathAccess{std::move(actor), std::move(chain), op, std::move(target),
                               open_intent};
}

inline CanonicalEffect opened(std::string target, bool write = false) {
  return accessed(FileOperation::Open, path(std::move(target)), CC, intent(write));
}

inline CanonicalEffect renamed(std::string from, std::string to,
                               std::optional<CanonicalExecutable> actor = CC) {
  model::ExecutionChain chain;
  if (actor) chain.push_back(*actor);
  return model::FileRename{std::move(actor), std::move(chain), path(std::move(from)),
                           path(std::move(to))};
}

inline CanonicalEffect connection(model::CanonicalNetworkEndpoint endpoint,
                                  std::optional<CanonicalExecutable> actor = CC) {
  model::ExecutionChain chain;
  if (actor) chain.push_back(*actor);
  return model::NetworkConnectAttempt{std::move(actor), std::move(chain), std::move(endpoint)};
}

inline CanonicalEffect spawned(std::optional<CanonicalExecutable> actor,
                               model::SpawnMechanism mechanism = model::SpawnMechanism::Fork) {
  return model::ProcessSpawn{std::move(actor), mechanism};
}

inline CanonicalEffect executed(std::optional<CanonicalExecutable> from, CanonicalExecutable to) {
  return model::ProcessExec{std::move(from), std::move(to)};
}

}  // namespace vantorquill::diff::fixtures
