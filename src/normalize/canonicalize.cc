#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "normalize/normalize.h"
#include "support/overloaded.h"

namespace vantorquill::normalize {
namespace {

using model::CanonicalEffect;
using model::CanonicalExecutable;
using model::CanonicalPath;
using model::ExecutionChain;
using model::FileOperation;
using model::OpenIntent;
using model::RawEvent;

// Linux open flag bits.
constexpr std::uint64_t ACCESS_MODE = 0x3;
constexpr std::uint64_t CREATE_BIT = 0x40;
constexpr std::uint64_t TRUNCATE_BIT = 0x200;
constexpr std::uint64_t APPEND_BIT = 0x400;
constexpr std::uint64_t PATH_ONLY_BIT = 0x200000;
constexpr std::uint64_t INTERPRETED_BITS =
    ACCESS_MODE | CREATE_BIT | TRUNCATE_BIT | APPEND_BIT | PATH_ONLY_BIT;
static_assert(INTERPRETED_BITS == 0x200643);

/// The executable a task runs and the executables that led to it, oldest first. The chain is
/// empty exactly when there is no actor, and otherwise ends with the actor.
struct CanonicalProcessState {
  std::optional<CanonicalExecutable> actor;
  ExecutionChain execution_chain;
};

OpenIntent open_intent(bool linux_platform, std::uint64_t flags, std::uint64_t resolve) {
  if (!linux_platform) return {false, false, false, false, false, false, resolve, flags};
  const bool path_only = (flags & PATH_ONLY_BIT) != 0;
  const std::uint64_t mode = flags & ACCESS_MODE;
  // Access mode 3 is not a valid request; the kernel treats it like a read.
  const bool read = !path_only && mode != 1;
  const bool write = !path_only && (mode == 1 || mode == 2);
  return {read,
          write,
          (flags & CREATE_BIT) != 0,
          (flags & TRUNCATE_BIT) != 0,
          (flags & APPEND_BIT) != 0,
          path_only,
          resolve,
          flags & ~INTERPRETED_BITS};
}

/// One call's replay: task states, the effect set and the per-call path caches. The caches are
/// keyed by views into the observation's strings, which outlive the replay; a raw path always
/// gives the same canonical path under the same rules, so caching changes no result.
class Replay {
 public:
  Replay(std::span<const RootRule> rules, bool linux_platform)
      : rules_(rules), linux_(linux_platform) {}

  [[nodiscard]] Result<void, NormalizeError> apply(const RawEvent& event) {
    return std::visit(
        support::Overloaded{
            [&](const model::raw::ProcessSpawn& spawn) -> Result<void, NormalizeError> {
              const CanonicalProcessState& parent = state_of(event.tid);
              effects_.insert(model::ProcessSpawn{parent.actor, spawn.mechanism});
              states_[spawn.child_tid] = parent;
              return {};
            },
            [&](const model::raw::ProcessExec& exec) { return apply_exec(event.tid, exec.path); },
            [&](const model::raw::FilePathAccess& access) -> Result<void, NormalizeError> {
              std::optional<OpenIntent> intent;
              if (access.operation == FileOperation::Open) {
                if (access.flags) {
                  intent = open_intent(linux_, *access.flags, 0);
                } else if (linux_) {
                  return unexpected(NormalizeError::missing_open_flags());
                } else {
                  intent = open_intent(false, 0, 0);
                }
              }
              insert_path_access(event.tid, access.operation, path(access.path), intent);
              return {};
            },
            [&](const model::raw::FileOpenAt2& open) -> Result<void, NormalizeError> {
              insert_path_access(event.tid, FileOperation::Open, path(open.path),
                                 open_intent(linux_, open.flags, open.resolve));
              return {};
            },
            [&](const model::raw::FileDescriptorAccess& access) -> Result<void, NormalizeError> {
              if (access.operation != FileOperation::Read &&
                  access.operation != FileOperation::Write)
                return unexpected(NormalizeError::invalid_fd_operation(access.operation));
              CanonicalPath target = path(access.path);
              target.resolution = model::PathResolution::KernelFdResolved;
              insert_path_access(event.tid, access.operation, std::move(target), std::nullopt);
              return {};
            },
            [&](const model::raw::FileRename& rename) -> Result<void, NormalizeError> {
              const CanonicalProcessState& task = state_of(event.tid);
              effects_.insert(model::FileRename{task.actor, task.execution_chain, path(rename.from),
                                                path(rename.to)});
              return {};
            },
            [&](const model::raw::NetworkConnectAttempt& connect) -> Result<void, NormalizeError> {
              const CanonicalProcessState& task = state_of(event.tid);
              effects_.insert(model::NetworkConnectAttempt{task.actor, task.execution_chain,
                                                           endpoint(connect.endpoint)});
              return {};
            },
        },
        event.kind);
  }

  std::vector<CanonicalEffect> take_effects() {
    std::vector<CanonicalEffect> effects;
    effects.reserve(effects_.size());
    while (!effects_.empty())
      effects.push_back(std::move(effects_.extract(effects_.begin()).value()));
    return effects;
  }

 private:
  const CanonicalProcessState& state_of(std::int32_t tid) const {
    static const CanonicalProcessState EMPTY;
    const auto found = states_.find(tid);
    return found == states_.end() ? EMPTY : found->second;
  }

  const CanonicalPath& path(std::string_view raw) {
    auto [slot, inserted] = paths_.try_emplace(raw);
    if (inserted) slot->second = canonical_path(raw, rules_);
    return slot->second;
  }

  const CanonicalExecutable& executable(std::string_view raw) {
    auto [slot, inserted] = executables_.try_emplace(raw);
    if (inserted) slot->second = canonical_executable(raw, rules_);
    return slot->second;
  }

  Result<void, NormalizeError> apply_exec(std::int32_t tid, std::string_view raw) {
    const CanonicalExecutable& next = executable(raw);
    CanonicalProcessState& task = states_[tid];
    ExecutionChain& chain = task.execution_chain;
    if (!chain.empty() && chain.back() != next) {
      if (chain.size() >= EXECUTION_CHAIN_LIMIT)
        return unexpected(
            NormalizeError::execution_chain_limit_exceeded(tid, EXECUTION_CHAIN_LIMIT));
    }
    if (chain.empty() || chain.back() != next) chain.push_back(next);
    std::optional<CanonicalExecutable> from = std::exchange(task.actor, next);
    effects_.insert(model::ProcessExec{std::move(from), next});
    return {};
  }

  void insert_path_access(std::int32_t tid, FileOperation operation, CanonicalPath target,
                          std::optional<OpenIntent> intent) {
    const CanonicalProcessState& task = state_of(tid);
    effects_.insert(model::FilePathAccess{task.actor, task.execution_chain, operation,
                                          std::move(target), intent});
  }

  model::CanonicalNetworkEndpoint endpoint(const model::NetworkEndpoint& raw) {
    return std::visit(
        support::Overloaded{
            [](const model::raw::Inet& inet) -> model::CanonicalNetworkEndpoint {
              return model::Inet{inet.ip, inet.port};
            },
            [](const model::raw::Inet6& inet6) -> model::CanonicalNetworkEndpoint {
              return model::Inet6{inet6.ip, inet6.port};
            },
            [&](const model::raw::Unix& unix_socket) -> model::CanonicalNetworkEndpoint {
              if (!unix_socket.path) return model::Unix{std::nullopt};
              return model::Unix{path(*unix_socket.path)};
            },
            [](const model::raw::Other& other) -> model::CanonicalNetworkEndpoint {
              return model::Other{other.family};
            },
        },
        raw);
  }

  std::span<const RootRule> rules_;
  bool linux_;
  std::unordered_map<std::int32_t, CanonicalProcessState> states_;
  std::set<CanonicalEffect> effects_;
  std::unordered_map<std::string_view, CanonicalPath> paths_;
  std::unordered_map<std::string_view, CanonicalExecutable> executables_;
};

}  // namespace

Result<model::CanonicalSurface, NormalizeError> canonicalize(const model::Observation& observation,
                                                             const NormalizationConfig& config) {
  if (observation.schema_version != RAW_SCHEMA_VERSION)
    return unexpected(NormalizeError::unsupported_raw_schema_version(observation.schema_version));
  if (!observation.complete) return unexpected(NormalizeError::incomplete_observation());
  auto rules = build_root_rules(config);
  if (!rules) return unexpected(std::move(rules.error()));

  model::CanonicalSurface surface;
  surface.schema_version = CANONICAL_SCHEMA_VERSION;
  surface.normalization.profile_version = NORMALIZATION_PROFILE_VERSION;
  surface.normalization.semantic_roots = semantic_root_names(*rules);

  std::vector<const RawEvent*> ordered;
  ordered.reserve(observation.events.size());
  for (const RawEvent& event : observation.events) ordered.push_back(&event);
  const auto by_sequence = [](const RawEvent* a, const RawEvent* b) {
    return a->sequence < b->sequence;
  };
  // Observers record in sequence order, so the sort is usually skipped.
  if (!std::ranges::is_sorted(ordered, by_sequence)) std::ranges::sort(ordered, by_sequence);
  const auto repeated = std::ranges::adjacent_find(
      ordered, [](const RawEvent* a, const RawEvent* b) { return a->sequence == b->sequence; });
  if (repeated != ordered.end())
    return unexpected(NormalizeError::duplicate_event_sequence((*repeated)->sequence));

  Replay replay(*rules, observation.backend.platform == "linux");
  for (const RawEvent* event : ordered) {
    if (auto applied = replay.apply(*event); !applied)
      return unexpected(std::move(applied.error()));
  }
  surface.effects = replay.take_effects();
  return surface;
}

}  // namespace vantorquill::normalize
