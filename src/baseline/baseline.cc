// Building, digesting, verifying, reading and rendering locks. Nothing here touches the OS.
#include "baseline/baseline.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace vantorquill::baseline {
namespace {

using model::JsonWriter;

// Checks 2 and 3 of the version gates; check 1 (the lock's own schema) belongs to the callers
// that hold a whole lock.
Result<void, BaselineError> check_payload_versions(const BaselinePayload& payload) {
  if (payload.digest_format_version != DIGEST_FORMAT_VERSION)
    return unexpected(
        BaselineError::unsupported_digest_format_version(payload.digest_format_version));
  if (payload.canonical_surface.schema_version != SURFACE_SCHEMA_VERSION)
    return unexpected(BaselineError::unsupported_canonical_surface_schema_version(
        payload.canonical_surface.schema_version));
  return {};
}

Result<void, BaselineError> check_lock_versions(const BaselineLock& lock) {
  if (lock.schema_version != LOCK_SCHEMA_VERSION)
    return unexpected(BaselineError::unsupported_lock_schema_version(lock.schema_version));
  return check_payload_versions(lock.payload);
}

template <class T>
void sort_unique(std::vector<T>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// The compact input, without any version check.
std::string render_digest_input(const BaselinePayload& payload) {
  std::string bytes;
  JsonWriter out(bytes, JsonWriter::Layout::Compact);
  // The outer schema number is the constant 2 whatever the lock stores: it is checked before
  // any digest is computed.
  out.begin_object();
  out.key("schema_version").uint(LOCK_SCHEMA_VERSION);
  out.key("payload");
  write_json(out, payload);
  out.end_object();
  return bytes;
}

std::string sha256_text(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Only an allocation failure inside libcrypto can make this fail; there is no digest to
  // report then and no way to continue soundly.
  if (EVP_Digest(bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr) != 1 ||
      length != 32)
    std::abort();
  std::string text = "sha256:";
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(HEX[hash[i] >> 4]);
    text.push_back(HEX[hash[i] & 0xF]);
  }
  return text;
}

}  // namespace

Result<std::string, BaselineError> digest_input_bytes(const BaselinePayload& payload) {
  if (auto checked = check_payload_versions(payload); !checked) return unexpected(checked.error());
  return render_digest_input(payload);
}

Result<std::string, BaselineError> digest_payload(const BaselinePayload& payload) {
  auto bytes = digest_input_bytes(payload);
  if (!bytes) return unexpected(bytes.error());
  return sha256_text(*bytes);
}

Result<BaselineLock, BaselineError> build_lock(BaselinePayload payload) {
  if (auto checked = check_payload_versions(payload); !checked) return unexpected(checked.error());
  sort_unique(payload.observer.capabilities);
  sort_unique(payload.observer.limitations);
  sort_unique(payload.canonical_surface.normalization.semantic_roots);
  sort_unique(payload.canonical_surface.effects);
  std::string digest = sha256_text(render_digest_input(payload));
  return BaselineLock{LOCK_SCHEMA_VERSION, std::move(digest), std::move(payload)};
}

Result<void, BaselineError> verify_lock(const BaselineLock& lock) {
  if (auto checked = check_lock_versions(lock); !checked) return unexpected(checked.error());
  std::string calculated = sha256_text(render_digest_input(lock.payload));
  // Byte for byte: an uppercase rendering of the same hash is a mismatch too.
  if (calculated != lock.baseline_digest)
    return unexpected(BaselineError::digest_mismatch(lock.baseline_digest, std::move(calculated)));
  return {};
}

Result<BaselineLock, BaselineError> parse_and_verify(std::string_view bytes) {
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
  if (auto verified = verify_lock(lock); !verified) return unexpected(verified.error());
  std::string bytes;
  JsonWriter out(bytes, JsonWriter::Layout::Pretty);
  write_json(out, lock);
  bytes.push_back('\n');
  return bytes;
}

}  // namespace vantorquill::baseline
