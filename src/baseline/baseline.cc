// Building, digesting, verifying, reading and rendering locks. Nothing here touches the OS.
#include "baseline/baseline.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <memory>
#include <numeric>

#include "model/canonical_json.h"
#include "support/function_ref.h"
#include "support/version.h"

namespace vantorquill::baseline {
namespace {

using model::JsonWriter;

// Checks 2 and 3 of the version gates; check 1 (the lock's own schema) belongs to the callers
// that hold a whole lock.
Result<void, BaselineError> check_payload_versions(const BaselinePayload& payload) {
  if (payload.digest_format_version != DIGEST_FORMAT_VERSION)
    return unexpected(
        BaselineError::unsupported_digest_format_version(payload.digest_format_version));
  const std::uint32_t surface = payload.canonical_surface.schema_version;
  if (surface != SURFACE_SCHEMA_VERSION && surface != model::SURFACE_SCHEMA_DNS)
    return unexpected(BaselineError::unsupported_canonical_surface_schema_version(
        payload.canonical_surface.schema_version));
  return {};
}

// The schema a payload is written under: 3 exactly when it holds the runs section or a surface
// that recorded DNS, so that readers of schema 2 never meet either.
std::uint32_t schema_of(const BaselinePayload& payload) {
  const bool dns = payload.canonical_surface.schema_version == model::SURFACE_SCHEMA_DNS;
  return payload.learned || dns ? RUNS_LOCK_SCHEMA_VERSION : LOCK_SCHEMA_VERSION;
}

Result<void, BaselineError> check_lock_versions(const BaselineLock& lock) {
  if (lock.schema_version != schema_of(lock.payload))
    return unexpected(BaselineError::unsupported_lock_schema_version(lock.schema_version));
  return check_payload_versions(lock.payload);
}

// Sorts ascending and drops repeats. Normalization already delivers its lists this way, so the
// usual cost is one linear check; otherwise positions are sorted, not the (large) values, and
// each value is moved once.
template <class T>
void sort_unique(std::vector<T>& values) {
  const auto out_of_order = [](const T& a, const T& b) { return !(a < b); };
  if (std::adjacent_find(values.begin(), values.end(), out_of_order) == values.end()) return;
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<T> sorted;
  sorted.reserve(values.size());
  for (const std::size_t at : order)
    if (sorted.empty() || !(sorted.back() == values[at])) sorted.push_back(std::move(values[at]));
  values = std::move(sorted);
}

// Receives the digest input piece by piece.
using Sink = support::FunctionRef<void(std::string_view)>;

constexpr std::size_t PIECE_BYTES = 64 * 1024;

// Renders the compact digest input into `sink` without any version check. The effects are
// rendered one at a time into a small buffer, so that a large surface is hashed without ever
// holding its whole compact rendering. Returns the number of bytes rendered.
std::size_t render_digest_input(const BaselinePayload& payload, Sink sink) {
  // Everything but the effects, rendered by the one writer. `effects` is the last member of
  // the surface, the surface the last of the payload, so the text ends in `[]}}}`: the effects
  // go between those brackets.
  BaselinePayload head{payload.digest_format_version,
                       payload.tool,
                       payload.command,
                       payload.platform,
                       payload.observer,
                       payload.learned,
                       {}};
  head.canonical_surface.schema_version = payload.canonical_surface.schema_version;
  head.canonical_surface.normalization = payload.canonical_surface.normalization;
  std::string buffer;
  {
    JsonWriter out(buffer, JsonWriter::Layout::Compact);
    // The outer schema number follows from the payload, whatever the lock stores: it is
    // checked before any digest is computed.
    out.begin_object();
    out.key("schema_version").uint(schema_of(payload));
    out.key("payload");
    write_json(out, head);
    out.end_object();
  }
  constexpr std::string_view TAIL = "]}}}";
  assert(buffer.ends_with("[]}}}"));
  buffer.resize(buffer.size() - TAIL.size());

  std::size_t total = 0;
  const auto flush = [&] {
    sink(buffer);
    total += buffer.size();
    buffer.clear();
  };
  bool first = true;
  for (const model::CanonicalEffect& effect : payload.canonical_surface.effects) {
    if (!first) buffer.push_back(',');
    first = false;
    JsonWriter out(buffer, JsonWriter::Layout::Compact);
    model::write_json(out, effect);
    if (buffer.size() >= PIECE_BYTES) flush();
  }
  buffer.append(TAIL);
  flush();
  return total;
}

struct Digest {
  std::string text;         // "sha256:" and 64 lowercase hex digits
  std::size_t input_bytes;  // the length of the digest input
};

Digest sha256_digest(const BaselinePayload& payload) {
  static constexpr char HEX[] = "0123456789abcdef";
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  // Only an allocation failure inside libcrypto can make these fail; there is no digest to
  // report then and no way to continue soundly.
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  const std::size_t input_bytes = render_digest_input(payload, [&](std::string_view piece) {
    ok = ok && EVP_DigestUpdate(context.get(), piece.data(), piece.size()) == 1;
  });
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(context.get(), hash, &length) != 1 || length != 32) std::abort();
  std::string text = "sha256:";
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(HEX[hash[i] >> 4]);
    text.push_back(HEX[hash[i] & 0xF]);
  }
  return {std::move(text), input_bytes};
}

// Version gates 1 to 3, then the digest of the payload as stored; returns the digest input's
// length, which sizes the rendering that follows.
Result<std::size_t, BaselineError> verified_input_bytes(const BaselineLock& lock) {
  if (auto checked = check_lock_versions(lock); !checked) return unexpected(checked.error());
  Digest calculated = sha256_digest(lock.payload);
  // Byte for byte: an uppercase rendering of the same hash is a mismatch too.
  if (calculated.text != lock.baseline_digest)
    return unexpected(
        BaselineError::digest_mismatch(lock.baseline_digest, std::move(calculated.text)));
  return calculated.input_bytes;
}

}  // namespace

Result<std::string, BaselineError> digest_input_bytes(const BaselinePayload& payload) {
  if (auto checked = check_payload_versions(payload); !checked) return unexpected(checked.error());
  std::string bytes;
  render_digest_input(payload, [&](std::string_view piece) { bytes.append(piece); });
  return bytes;
}

Result<std::string, BaselineError> digest_payload(const BaselinePayload& payload) {
  if (auto checked = check_payload_versions(payload); !checked) return unexpected(checked.error());
  return sha256_digest(payload).text;
}

Result<BaselineLock, BaselineError> build_lock(BaselinePayload payload) {
  if (auto checked = check_payload_versions(payload); !checked) return unexpected(checked.error());
  sort_unique(payload.observer.capabilities);
  sort_unique(payload.observer.limitations);
  sort_unique(payload.canonical_surface.normalization.semantic_roots);
  sort_unique(payload.canonical_surface.effects);
  if (payload.learned) {
    sort_unique(payload.learned->observer_modes);
    sort_unique(payload.learned->variable_effects);
  }
  std::string digest = sha256_digest(payload).text;
  const std::uint32_t schema = schema_of(payload);
  return BaselineLock{schema, std::move(digest), std::move(payload)};
}

Result<RunsLock, BaselineError> build_runs_lock(std::vector<BaselinePayload> runs,
                                                std::vector<ObserverMode> modes) {
  assert(runs.size() >= 2 && runs.size() <= model::MAX_FOLDED_RUNS);
  for (const BaselinePayload& run : runs)
    if (auto checked = check_payload_versions(run); !checked) return unexpected(checked.error());
  const BaselinePayload& first = runs.front();
  const auto roots = [](const BaselinePayload& p) -> const model::NormalizationMetadata& {
    return p.canonical_surface.normalization;
  };
  for (std::size_t i = 1; i < runs.size(); ++i) {
    const BaselinePayload& run = runs[i];
    const char* what = run.command != first.command     ? "command"
                       : roots(run) != roots(first)     ? "semantic roots"
                       : run.platform != first.platform ? "platform"
                       : run.observer != first.observer ? "observer"
                                                        : nullptr;
    if (what)
      return unexpected(BaselineError::incompatible_runs(static_cast<std::uint32_t>(i + 1), what));
  }
  std::vector<std::vector<model::CanonicalEffect>> surfaces;
  surfaces.reserve(runs.size());
  for (BaselinePayload& run : runs) surfaces.push_back(std::move(run.canonical_surface.effects));
  model::FoldedRuns folded = model::fold_runs(surfaces);

  BaselinePayload payload = std::move(runs.front());
  payload.learned = LearnedRuns{static_cast<std::uint32_t>(runs.size()), std::move(modes),
                                std::move(folded.variable)};
  payload.canonical_surface.effects = std::move(folded.exact);
  auto lock = build_lock(std::move(payload));
  if (!lock) return unexpected(lock.error());
  return RunsLock{std::move(*lock), std::move(folded.unstable)};
}

Result<void, BaselineError> verify_lock(const BaselineLock& lock) {
  auto verified = verified_input_bytes(lock);
  if (!verified) return unexpected(verified.error());
  return {};
}

Result<BaselineLock, BaselineError> parse_and_verify(model::json::Input bytes) {
  std::optional<BaselineLock> lock;
  auto read = model::json::read_document(
      bytes, [&](model::json::Value& root) -> Result<void, model::json::Error> {
        auto value = read_baseline_lock(root);
        if (!value) return unexpected(value.error());
        lock = std::move(*value);
        return {};
      });
  if (!read) return unexpected(BaselineError::serialization(read.error().message));
  if (auto verified = verify_lock(*lock); !verified) return unexpected(verified.error());
  return std::move(*lock);
}

Result<std::string, BaselineError> serialize_lock(const BaselineLock& lock) {
  auto input_bytes = verified_input_bytes(lock);
  if (!input_bytes) return unexpected(input_bytes.error());
  std::string bytes;
  // The pretty form of a large surface is about twice its compact form: one allocation
  // instead of a chain of copies.
  bytes.reserve(*input_bytes * 2 + *input_bytes / 4 + 256);
  JsonWriter out(bytes, JsonWriter::Layout::Pretty);
  write_json(out, lock);
  bytes.push_back('\n');
  return bytes;
}

ToolIdentity this_tool() {
  return {std::string(support::PROGRAM_NAME), std::string(support::VERSION)};
}

PlatformIdentity platform_identity(const model::BackendMetadata& backend) {
  return {backend.platform, backend.architecture};
}

ObserverIdentity observer_identity(const model::BackendMetadata& backend) {
  return {backend.name, backend.capabilities, backend.limitations};
}

BaselinePayload run_payload(CommandIdentity command, const model::BackendMetadata& backend,
                            model::CanonicalSurface surface) {
  BaselinePayload payload;
  payload.tool = this_tool();
  payload.command = std::move(command);
  payload.platform = platform_identity(backend);
  payload.observer = observer_identity(backend);
  payload.canonical_surface = std::move(surface);
  return payload;
}

model::ObserverModes observer_modes(const BaselineLock& lock) {
  model::ObserverModes modes;
  if (lock.payload.canonical_surface.schema_version == model::SURFACE_SCHEMA_DNS)
    modes.add(ObserverMode::RecordDns);
  if (lock.payload.learned) {
    for (const ObserverMode mode : lock.payload.learned->observer_modes) modes.add(mode);
    return modes;
  }
  const std::vector<std::string>& limitations = lock.payload.observer.limitations;
  for (const model::ObserverModeRow& row : model::OBSERVER_MODES)
    if (!row.limitation.empty() &&
        std::ranges::find(limitations, row.limitation) != limitations.end())
      modes.add(row.mode);
  return modes;
}

}  // namespace vantorquill::baseline
