/*
 * Turns strings and enums into complete effect values, so that a test spells out only the fields
 * it cares about. The path and executable builders supply the parts. File accesses, renames,
 * connections and DNS queries also derive their execution chain from the actor, which keeps the
 * two in agreement. Values are stored as given, with no check that a path suits its class.
 */
#pragma once
// Small builders of canonical effects for the model, diff, policy and report tests.
#include <optional>
#include <string>
#include <utility>

#include "model/canonical.h"

namespace vantorquill::model::fixtures {

using model::CanonicalEffect;
using model::CanonicalExecutable;
using model::CanonicalPath;
using model::FileOperation;
using model::PathClass;
using model::PathResolution;

// The class does not follow from the text: "$TMP/x" is still Workspace unless the caller passes
// Temp.
inline CanonicalPath path(std::string value, PathClass cls = PathClass::Workspace,
                          PathResolution resolution = PathResolution::Lexical) {
  return {std::move(value), cls, resolution};
}

/// An executable whose family is the last component of `value`.
inline CanonicalExecutable exe(std::string value, PathClass cls = PathClass::System) {
  // "/usr/bin/cc" gives "cc"; without a slash, npos + 1 wraps to 0 and the whole value is the
  // family. Must be taken before `value` is moved from below.
  std::string family = value.substr(value.rfind('/') + 1);
  return {path(std::move(value), cls), std::move(family)};
}

inline const CanonicalExecutable CC = exe("/usr/bin/cc");
inline const CanonicalExecutable SH = exe("/usr/bin/sh");

inline model::OpenIntent intent(bool write = false) {
  // Only the second flag varies, so a write intent keeps the first one set too.
  return {true, write, false, false, false, false, 0, 0};
}

/// The execution chain of a task whose only executable is `actor`; empty without one.
inline model::ExecutionChain chain_of(const std::optional<CanonicalExecutable>& actor) {
  model::ExecutionChain chain;
  if (actor) chain.push_back(*actor);
  return chain;
}

inline CanonicalEffect accessed(FileOperation op, CanonicalPath target,
                                std::optional<CanonicalExecutable> actor = CC,
                                std::optional<model::OpenIntent> open_intent = std::nullopt) {
  // An Open without an intent gets the non-writing one; other operations keep none unless the
  // caller passes it.
  if (op == FileOperation::Open && !open_intent) open_intent = intent();
  // `actor` is copied, not moved, because chain_of reads it after the first field is initialised.
  return model::FilePathAccess{actor, chain_of(actor), op, std::move(target), open_intent};
}

inline CanonicalEffect opened(std::string target, bool write = false) {
  return accessed(FileOperation::Open, path(std::move(target)), CC, intent(write));
}

inline CanonicalEffect renamed(std::string from, std::string to,
                               std::optional<CanonicalExecutable> actor = CC) {
  return model::FileRename{actor, chain_of(actor), path(std::move(from)), path(std::move(to))};
}

inline CanonicalEffect connection(model::CanonicalNetworkEndpoint endpoint,
                                  std::optional<CanonicalExecutable> actor = CC) {
  return model::NetworkConnectAttempt{actor, chain_of(actor), std::move(endpoint)};
}

inline CanonicalEffect queried(std::string name, std::string type = "A",
                               std::optional<CanonicalExecutable> actor = CC) {
  return model::DnsQuery{actor, chain_of(actor), std::move(name), std::move(type)};
}

inline CanonicalEffect spawned(std::optional<CanonicalExecutable> actor,
                               model::SpawnMechanism mechanism = model::SpawnMechanism::Fork) {
  return model::ProcessSpawn{std::move(actor), mechanism};
}

inline CanonicalEffect executed(std::optional<CanonicalExecutable> from, CanonicalExecutable to) {
  return model::ProcessExec{std::move(from), std::move(to)};
}

}  // namespace vantorquill::model::fixtures
