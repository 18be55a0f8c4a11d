#pragma once
// JSON form of the raw observation record (the `observe` output format), and its reader. The
// two raw enumerations that the canonical surface reuses are read by read_file_operation and
// read_spawn_mechanism in canonical_json.h.
#include <cstddef>
#include <string>
#include <string_view>

#include "model/json_reader.h"
#include "model/json_writer.h"
#include "model/observation.h"
#include "support/function_ref.h"

namespace vantorquill::model {

void write_json(JsonWriter& out, const Observation& observation);
void write_json(JsonWriter& out, const RawEvent& event);
void write_json(JsonWriter& out, const NetworkEndpoint& endpoint);
void write_json(JsonWriter& out, const ObserverWarning& warning);
void write_json(JsonWriter& out, const CommandOutcome& outcome);

/// The observation pretty-printed, without a trailing line feed.
[[nodiscard]] std::string to_pretty_json(const Observation& observation);

/// The size of the pieces write_pretty_json hands on: small enough to stay in the cache,
/// large enough that each costs one write.
inline constexpr std::size_t PRETTY_PIECE_BYTES = std::size_t{1} << 20;

/// Streams the text of to_pretty_json to `sink` in pieces of about PRETTY_PIECE_BYTES, so that
/// a large record is never rendered whole. Stops at the first piece `sink` refuses (returns
/// false); returns whether every piece was taken.
[[nodiscard]] bool write_pretty_json(const Observation& observation,
                                     support::FunctionRef<bool(std::string_view)> sink);

/// Parses an observation as observe printed it: keys in any order, unknown keys skipped,
/// duplicate and missing required keys rejected. A schema version other than 2 is refused
/// ("unsupported observation schema version: 3").
[[nodiscard]] Result<Observation, json::Error> parse_observation(json::Input bytes);

}  // namespace vantorquill::model
