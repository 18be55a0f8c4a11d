#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

OpenIntent open_intent(bool linux_platform, std::uint64_t flags, std::uint64_t resolve) {
  if (!linux_platform) return {false, false, false, false, false, false, resolve, flags};
  const bool path_only = (flags & PATH_ONLY_BIT) != 0;
  const std::uint64_t mode = flags & ACCESS_MODE;
  // Access mode 3 is no valid request; it counts as a read.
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

constexpr std::size_t SPAWN_KEY = 0, EXEC_KEY = 1, ACCESS_KEY = 2;

/// Identity of an effect in terms of the replay's interned parts: two events with equal keys
/// give equal effects, so the second one need not be built. (Equal effects may still have
/// different keys; the ordered set removes those duplicates.)
struct EffectKey {
  std::size_t variant;    // alternative of CanonicalEffect: SPAWN_KEY, EXEC_KEY or ACCESS_KEY
  std::uint32_t lineage;  // the acting task's interned chain (the old one for an exec)
  std::uint32_t detail;   // spawn mechanism, or operation | 1 << 8 with an open intent
                          // | 1 << 9 through a descriptor
  const void* subject;    // the interned canonical path or executable, or null
  OpenIntent intent;      // all false and zero without an intent
  bool operator==(const EffectKey&) const = default;
};

/// The splitmix64 finalizer: spreads small ids and aligned pointers over all bits.
std::uint64_t mix(std::uint64_t value) {
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
  return value ^ (value >> 31);
}

struct EffectKeyHash {
  std::size_t operator()(const EffectKey& key) const {
    const OpenIntent& i = key.intent;
    const std::uint64_t bits = static_cast<std::uint64_t>(i.read) | i.write << 1 | i.create << 2 |
                               i.truncate << 3 | i.append << 4 | i.path_only << 5;
    std::uint64_t hash = mix(reinterpret_cast<std::uintptr_t>(key.subject));
    hash = mix(hash ^ (key.variant << 56 | std::uint64_t{key.detail} << 32 | key.lineage));
    hash = mix(hash ^ bits ^ i.resolve_flags);
    return mix(hash ^ i.other_flags);
  }
};

struct TransitionHash {
  std::size_t operator()(const std::pair<std::uint32_t, const void*>& key) const {
    return mix(reinterpret_cast<std::uintptr_t>(key.second) ^ mix(key.first));
  }
};

/// One call's replay. A task's state (CanonicalProcessState: its actor and the chain of
/// executables that led to it) is kept as an interned chain, a lineage: the actor is always the
/// chain's last element, and there is none when the chain is empty. Canonical paths and executables
/// are computed once per distinct raw text; the caches are keyed by views into the observation's
/// strings, which outlive the replay, and a raw path always gives the same result under the same
/// rules.
class Replay {
 public:
  Replay(std::span<const RootRule> rules, bool linux_platform)
      : rules_(rules), linux_(linux_platform) {
    lineages_.push_back(&interned_.try_emplace(ExecutionChain{}, 0).first->first);
  }

  [[nodiscard]] Result<void, NormalizeError> apply(const RawEvent& event) {
    return std::visit(
        support::Overloaded{
            [&](const model::raw::ProcessSpawn& spawn) -> Result<void, NormalizeError> {
              const std::uint32_t parent = lineage_of(event.tid);
              if (first_time({SPAWN_KEY,
                              parent,
                              static_cast<std::uint32_t>(spawn.mechanism),
                              nullptr,
                              {}}))
                effects_.insert(model::ProcessSpawn{actor(parent), spawn.mechanism});
              states_[spawn.child_tid] = parent;
              return {};
            },
            [&](const model::raw::ProcessExec& exec) { return apply_exec(event.tid, exec.path); },
            [&](const model::raw::FilePathAccess& access) -> Result<void, NormalizeError> {
              std::optional<OpenIntent> intent;
              if (access.operation == FileOperation::Open) {
                if (!access.flags && linux_)
                  return unexpected(NormalizeError::missing_open_flags());
                intent = open_intent(linux_, access.flags.value_or(0), 0);
              }
              insert_path_access(event.tid, access.operation, path(access.path), false, intent);
              return {};
            },
            [&](const model::raw::FileOpenAt2& open) -> Result<void, NormalizeError> {
              insert_path_access(event.tid, FileOperation::Open, path(open.path), false,
                                 open_intent(linux_, open.flags, open.resolve));
              return {};
            },
            [&](const model::raw::FileDescriptorAccess& access) -> Result<void, NormalizeError> {
              if (access.operation != FileOperation::Read &&
                  access.operation != FileOperation::Write)
                return unexpected(NormalizeError::invalid_fd_operation(access.operation));
              insert_path_access(event.tid, access.operation, path(access.path), true,
                                 std::nullopt);
              return {};
            },
            [&](const model::raw::FileRename& rename) -> Result<void, NormalizeError> {
              const std::uint32_t lineage = lineage_of(event.tid);
              effects_.insert(model::FileRename{actor(lineage), chain(lineage), path(rename.from),
                                                path(rename.to)});
              return {};
            },
            [&](const model::raw::NetworkConnectAttempt& connect) -> Result<void, NormalizeError> {
              const std::uint32_t lineage = lineage_of(event.tid);
              effects_.insert(model::NetworkConnectAttempt{actor(lineage), chain(lineage),
                                                           endpoint(connect.endpoint),
                                                           resolved_name(connect.endpoint)});
              return {};
            },
            [&](const model::raw::DnsQuery& query) -> Result<void, NormalizeError> {
              const std::uint32_t lineage = lineage_of(event.tid);
              effects_.insert(
                  model::DnsQuery{actor(lineage), chain(lineage), query.name, query.query_type});
              return {};
            },
            [&](const model::raw::DnsAnswer& answer) -> Result<void, NormalizeError> {
              // A later answer for the same address names the connects after it.
              for (const std::string& address : answer.addresses) resolved_[address] = answer.name;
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
  std::uint32_t lineage_of(std::int32_t tid) const {
    const auto found = states_.find(tid);
    return found == states_.end() ? 0 : found->second;
  }
  const ExecutionChain& chain(std::uint32_t lineage) const { return *lineages_[lineage]; }
  std::optional<CanonicalExecutable> actor(std::uint32_t lineage) const {
    const ExecutionChain& executables = chain(lineage);
    if (executables.empty()) return std::nullopt;
    return executables.back();
  }

  bool first_time(const EffectKey& key) { return seen_.insert(key).second; }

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
    const std::uint32_t old = lineage_of(tid);
    // The new lineage depends only on the old one and the executable, and so does the check
    // of the chain limit: a known transition has passed it before.
    auto [transition, fresh] = transitions_.try_emplace({old, &next}, old);
    if (fresh) {
      const ExecutionChain& from = chain(old);
      if (from.empty() || from.back() != next) {
        if (from.size() >= EXECUTION_CHAIN_LIMIT) {
          transitions_.erase(transition);
          return unexpected(
              NormalizeError::execution_chain_limit_exceeded(tid, EXECUTION_CHAIN_LIMIT));
        }
        ExecutionChain extended = from;
        extended.push_back(next);
        transition->second = intern(std::move(extended));
      }
    }
    states_[tid] = transition->second;
    if (first_time({EXEC_KEY, old, 0, &next, {}}))
      effects_.insert(model::ProcessExec{actor(old), next});
    return {};
  }

  std::uint32_t intern(ExecutionChain executables) {
    const auto next_id = static_cast<std::uint32_t>(lineages_.size());
    auto [slot, inserted] = interned_.try_emplace(std::move(executables), next_id);
    if (inserted) lineages_.push_back(&slot->first);
    return slot->second;
  }

  void insert_path_access(std::int32_t tid, FileOperation operation, const CanonicalPath& target,
                          bool through_descriptor, const std::optional<OpenIntent>& intent) {
    const std::uint32_t lineage = lineage_of(tid);
    // The descriptor and path forms of one raw path differ in resolution.
    const std::uint32_t detail = static_cast<std::uint32_t>(operation) | (intent ? 1u << 8 : 0u) |
                                 (through_descriptor ? 1u << 9 : 0u);
    if (!first_time({ACCESS_KEY, lineage, detail, &target, intent.value_or(OpenIntent{})})) return;
    CanonicalPath canonical = target;
    if (through_descriptor) canonical.resolution = model::PathResolution::KernelFdResolved;
    effects_.insert(model::FilePathAccess{actor(lineage), chain(lineage), operation,
                                          std::move(canonical), intent});
  }

  std::optional<std::string> resolved_name(const model::NetworkEndpoint& raw) const {
    if (resolved_.empty()) return std::nullopt;
    const std::string* ip = nullptr;
    if (const auto* inet = std::get_if<model::raw::Inet>(&raw)) ip = &inet->ip;
    if (const auto* inet6 = std::get_if<model::raw::Inet6>(&raw)) ip = &inet6->ip;
    if (ip == nullptr) return std::nullopt;
    const auto found = resolved_.find(*ip);
    if (found == resolved_.end()) return std::nullopt;
    return std::string(found->second);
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
  std::map<ExecutionChain, std::uint32_t> interned_;  // chain -> lineage
  std::vector<const ExecutionChain*> lineages_;       // lineage -> chain; 0 is the empty chain
  std::unordered_map<std::pair<std::uint32_t, const void*>, std::uint32_t, TransitionHash>
      transitions_;                                         // (lineage, executable) -> lineage
  std::unordered_map<std::int32_t, std::uint32_t> states_;  // tid -> lineage
  std::unordered_map<std::string_view, CanonicalPath> paths_;
  std::unordered_map<std::string_view, CanonicalExecutable> executables_;
  std::unordered_set<EffectKey, EffectKeyHash> seen_;
  std::set<CanonicalEffect> effects_;
  std::unordered_map<std::string_view, std::string_view> resolved_;  // address -> answered name
};

}  // namespace

Result<model::CanonicalSurface, NormalizeError> canonicalize(const model::Observation& observation,
                                                             const NormalizationConfig& config) {
  const bool records_dns = observation.schema_version == model::OBSERVATION_SCHEMA_DNS;
  if (observation.schema_version != RAW_SCHEMA_VERSION && !records_dns)
    return unexpected(NormalizeError::unsupported_raw_schema_version(observation.schema_version));
  if (!observation.complete) return unexpected(NormalizeError::incomplete_observation());
  auto rules = build_root_rules(config);
  if (!rules) return unexpected(std::move(rules.error()));

  model::CanonicalSurface surface;
  surface.schema_version = records_dns ? model::SURFACE_SCHEMA_DNS : CANONICAL_SCHEMA_VERSION;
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
