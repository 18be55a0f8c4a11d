#pragma once
// JSON form of the raw observation record (the `observe` output format). The two raw
// enumerations that the canonical surface reuses are read by read_file_operation and
// read_spawn_mechanism in canonical_json.h.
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

}  // namespace vantorquill::model
