/*
 * Renders observation records as JSON, either into one string or piece by piece to a sink. Both
 * forms share one walk over the record, write_observation, whose callback after each event lets
 * the streaming form hand on its buffer and empty it. The write_json overloads each emit one
 * complete object, so a caller can place one right after a key or as an array element. Keys go out
 * in the order of the calls, so moving a statement changes the output format.
 */
#include "model/observation_json.h"

#include "model/enum_names.h"
#include "support/overloaded.h"

namespace vantorquill::model {

using support::Overloaded;

// The enumerator's value is the index into the table: Delete is 2 and picks the third name. The
// names must therefore stay in enumerator order, and op must be a real enumerator, since the index
// is not checked.
std::string_view to_json_name(FileOperation op) {
  return FILE_OPERATION_NAMES[static_cast<std::size_t>(op)];
}

std::string_view to_text_name(FileOperation op) {
  return FILE_OPERATION_TEXT_NAMES[static_cast<std::size_t>(op)];
}

std::string_view to_json_name(SpawnMechanism mechanism) {
  return SPAWN_MECHANISM_NAMES[static_cast<std::size_t>(mechanism)];
}

void write_json(JsonWriter& out, const CommandOutcome& outcome) {
  out.begin_object();
  // Both keys are written even when no terminal status was seen.
  out.key("exit_code").optional_int(outcome.exit_code);
  out.key("signal").optional_int(outcome.signal);
  out.end_object();
}

// The address_family tag goes first and tells which keys follow. No lambda catches the rest, so a
// new alternative of NetworkEndpoint does not compile until it has a branch here.
void write_json(JsonWriter& out, const NetworkEndpoint& endpoint) {
  out.begin_object();
  std::visit(Overloaded{
                 [&](const raw::Inet& e) {
                   out.key("address_family").string("inet");
                   out.key("ip").string(e.ip);
                   out.key("port").uint(e.port);
                 },
                 [&](const raw::Inet6& e) {
                   out.key("address_family").string("inet6");
                   out.key("ip").string(e.ip);
                   out.key("port").uint(e.port);
                 },
                 [&](const raw::Unix& e) {
                   out.key("address_family").string("unix");
                   // An unnamed or abstract socket has no path, but the key is still written, so
                   // the object keeps its shape.
                   out.key("path").optional_string(e.path);
                 },
                 [&](const raw::Other& e) {
                   out.key("address_family").string("other");
                   out.key("family").uint(e.family);
                 },
             },
             endpoint);
  out.end_object();
}

// The members of the event's kind land in the same object as sequence and tid, not in a nested
// one. A kind must therefore not reuse those two keys, which is why a spawn writes child_tid.
void write_json(JsonWriter& out, const RawEvent& event) {
  out.begin_object();
  out.key("sequence").uint(event.sequence);
  out.key("tid").int_(event.tid);
  std::visit(Overloaded{
                 [&](const raw::ProcessSpawn& e) {
                   out.key("event_type").string("process_spawn");
                   out.key("child_tid").int_(e.child_tid);
                   out.key("mechanism").string(to_json_name(e.mechanism));
                 },
                 [&](const raw::ProcessExec& e) {
                   out.key("event_type").string("process_exec");
                   out.key("path").string(e.path);
                 },
                 [&](const raw::FilePathAccess& e) {
                   out.key("event_type").string("file_path_access");
                   out.key("operation").string(to_json_name(e.operation));
                   out.key("path").string(e.path);
                   // Absent flags, as for unlink, differ from flags of 0, which is what a plain
                   // read-only open passes.
                   out.key("flags").optional_uint(e.flags);
                 },
                 [&](const raw::FileOpenAt2& e) {
                   out.key("event_type").string("file_open_at2");
                   out.key("path").string(e.path);
                   out.key("flags").uint(e.flags);
                   out.key("resolve").uint(e.resolve);
                 },
                 [&](const raw::FileDescriptorAccess& e) {
                   out.key("event_type").string("file_descriptor_access");
                   out.key("operation").string(to_json_name(e.operation));
                   out.key("fd").int_(e.fd);
                   out.key("path").string(e.path);
                 },
                 [&](const raw::FileRename& e) {
                   out.key("event_type").string("file_rename");
                   out.key("from").string(e.from);
                   out.key("to").string(e.to);
                 },
                 [&](const raw::NetworkConnectAttempt& e) {
                   out.key("event_type").string("network_connect_attempt");
                   // The endpoint's object is the value of this key, so nothing may be written
                   // between the two calls.
                   out.key("endpoint");
                   write_json(out, e.endpoint);
                 },
                 [&](const raw::DnsQuery& e) {
                   out.key("event_type").string("dns_query");
                   out.key("name").string(e.name);
                   out.key("query_type").string(e.query_type);
                 },
                 [&](const raw::DnsAnswer& e) {
                   out.key("event_type").string("dns_answer");
                   out.key("name").string(e.name);
                   out.key("query_type").string(e.query_type);
                   out.key("addresses").string_array(e.addresses);
                 },
             },
             event.kind);
  out.end_object();
}

void write_json(JsonWriter& out, const ObserverWarning& warning) {
  out.begin_object();
  out.key("code").string(warning.code);
  out.key("tid").optional_int(warning.tid);
  out.key("message").string(warning.message);
  out.end_object();
}

namespace {

/// The observation document; `after_event` runs after each event and stops the rendering by
/// returning false.
template <class AfterEvent>
bool write_observation(JsonWriter& out, const Observation& observation, AfterEvent after_event) {
  out.begin_object();
  out.key("schema_version").uint(observation.schema_version);
  out.key("backend").begin_object();
  out.key("name").string(observation.backend.name);
  out.key("platform").string(observation.backend.platform);
  out.key("architecture").string(observation.backend.architecture);
  out.key("capabilities").string_array(observation.backend.capabilities);
  out.key("limitations").string_array(observation.backend.limitations);
  out.end_object();
  out.key("complete").boolean(observation.complete);
  out.key("outcome");
  write_json(out, observation.outcome);
  out.key("events").begin_array();
  for (const RawEvent& event : observation.events) {
    write_json(out, event);
    // The event's object is closed by now, so a piece handed on here ends between two events.
    // Stopping leaves the array and the outer object open: the text so far is not a whole
    // document, and false tells the caller so.
    if (!after_event()) return false;
  }
  out.end_array();
  out.key("warnings").begin_array();
  // No callback runs between warnings, so however many there are, they stay in the caller's buffer
  // until the end.
  for (const ObserverWarning& warning : observation.warnings) write_json(out, warning);
  out.end_array();
  out.end_object();
  return true;
}

}  // namespace

void write_json(JsonWriter& out, const Observation& observation) {
  // This callback never stops the walk, so the result is true and can be dropped.
  write_observation(out, observation, [] { return true; });
}

std::string to_pretty_json(const Observation& observation) {
  // The estimate allows 2048 bytes for all but the events: 1000 events reserve 202048 bytes. Too
  // low a guess costs only a reallocation.
  std::string text;
  // About 200 bytes per pretty event; one reservation avoids regrowth on big records.
  text.reserve(2048 + observation.events.size() * 200);
  JsonWriter out(text, JsonWriter::Layout::Pretty);
  write_json(out, observation);
  return text;
}

bool write_pretty_json(const Observation& observation,
                       support::FunctionRef<bool(std::string_view)> sink) {
  std::string piece;
  // The size is tested only after a whole event, so a piece can overrun the limit by part of one.
  // The extra sixteenth, 65536 bytes on top of 1048576, absorbs that without a reallocation unless
  // an event is very large.
  piece.reserve(PRETTY_PIECE_BYTES + (PRETTY_PIECE_BYTES >> 4));
  // The writer only appends to `piece`, so handing the text on and clearing it between two
  // events leaves the writer's state intact.
  JsonWriter out(piece, JsonWriter::Layout::Pretty);
  const bool rendered = write_observation(out, observation, [&] {
    if (piece.size() < PRETTY_PIECE_BYTES) return true;
    // The sink sees a view of `piece`, which is cleared right after, so it must use or copy the
    // bytes before it returns.
    if (!sink(piece)) return false;
    piece.clear();
    return true;
  });
  // The last piece holds what followed the last hand-over, at least the closing brackets, so it is
  // not empty. A record that stays under the limit reaches the sink in this one call. After a
  // refusal the && skips it, and the sink is not called again.
  return rendered && sink(piece);
}

}  // namespace vantorquill::model
