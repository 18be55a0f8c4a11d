#pragma once
// JSON form of the canonical surface: compact and pretty writing, strict typed reading.
#include <string>

#include "model/canonical.h"
#include "model/json_reader.h"
#include "model/json_writer.h"

namespace vantorquill::model {

void write_json(JsonWriter& out, const CanonicalPath& path);
void write_json(JsonWriter& out, const CanonicalExecutable& executable);
void write_json(JsonWriter& out, const OpenIntent& intent);
void write_json(JsonWriter& out, const CanonicalNetworkEndpoint& endpoint);
void write_json(JsonWriter& out, const CanonicalEffect& effect);
void write_json(JsonWriter& out, const NormalizationMetadata& metadata);
void write_json(JsonWriter& out, const CanonicalSurface& surface);
/// Writes an optional executable as the object or null.
void write_json(JsonWriter& out, const std::optional<CanonicalExecutable>& executable);

/// One effect in the compact layout (the text reports print effects this way).
[[nodiscard]] std::string to_compact_json(const CanonicalEffect& effect);

// Readers: keys in any order, unknown keys skipped, duplicate and missing required keys
// rejected, tags and enumeration strings matched exactly, numbers checked against their width.
[[nodiscard]] Result<CanonicalPath, json::Error> read_canonical_path(json::Value& value);
[[nodiscard]] Result<CanonicalExecutable, json::Error> read_canonical_executable(
    json::Value& value);
[[nodiscard]] Result<OpenIntent, json::Error> read_open_intent(json::Value& value);
[[nodiscard]] Result<CanonicalNetworkEndpoint, json::Error> read_canonical_endpoint(
    json::Value& value);
[[nodiscard]] Result<CanonicalEffect, json::Error> read_canonical_effect(json::Value& value);
[[nodiscard]] Result<NormalizationMetadata, json::Error> read_normalization_metadata(
    json::Value& value);
[[nodiscard]] Result<CanonicalSurface, json::Error> read_canonical_surface(json::Value& value);
[[nodiscard]] Result<PathClass, json::Error> read_path_class(json::Value& value);
[[nodiscard]] Result<FileOperation, json::Error> read_file_operation(json::Value& value);
[[nodiscard]] Result<SpawnMechanism, json::Error> read_spawn_mechanism(json::Value& value);

/// Parses a whole document holding one canonical surface (in place when `bytes` is a
/// std::string with room for the parser's padding).
[[nodiscard]] Result<CanonicalSurface, json::Error> parse_canonical_surface(json::Input bytes);

}  // namespace vantorquill::model
