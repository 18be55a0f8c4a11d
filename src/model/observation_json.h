#pragma once
// JSON form of the raw observation record (the `observe` output format), and the readers of
// the two raw enumerations that the canonical surface reuses.
#include <string>

#include "model/json_writer.h"
#include "model/observation.h"

namespace vantorquill::model {

void write_json(JsonWriter& out, const Observation& observation);
void write_json(JsonWriter& out, const RawEvent& event);
void write_json(JsonWriter& out, const NetworkEndpoint& endpoint);
void write_json(JsonWriter& out, const ObserverWarning& warning);
void write_json(JsonWriter& out, const CommandOutcome& outcome);

/// The observation pretty-printed, without a trailing line feed.
[[nodiscard]] std::string to_pretty_json(const Observation& observation);

/// Exact, case-sensitive names; nullopt for anything else.
[[nodiscard]] std::optional<FileOperation> file_operation_from_name(std::string_view name);
[[nodiscard]] std::optional<SpawnMechanism> spawn_mechanism_from_name(std::string_view name);

}  // namespace vantorquill::model
