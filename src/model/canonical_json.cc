/*
 * Writes the canonical model as JSON through a JsonWriter and maps the path enums to their names.
 * The overloads of write_json nest the way the types do: a surface writes its effects, an effect
 * its actor, chain and target or endpoint, and those their paths. Each overload writes one
 * complete value, so the caller writes the key first. Keys follow the declaration order of the
 * fields, which is part of the format.
 */
#include "model/canonical_json.h"

#include "model/enum_names.h"
#include "model/observation_json.h"
#include "support/overloaded.h"

namespace vantorquill::model {

using support::Overloaded;

// The enumerator's value is the index, so the table must list its names in declaration order.
// Inserting a class in the middle of the enum without the same insertion in the table would shift
// the names after it.
std::string_view to_json_name(PathClass c) { return PATH_CLASS_NAMES[static_cast<std::size_t>(c)]; }

// Reads a separate table, since diagnostics use names such as "CredentialSensitive" where JSON
// uses lower case ones. Both tables must follow the enum.
std::string_view to_text_name(PathClass c) {
  return PATH_CLASS_TEXT_NAMES[static_cast<std::size_t>(c)];
}

std::string_view to_json_name(PathResolution r) {
  return PATH_RESOLUTION_NAMES[static_cast<std::size_t>(r)];
}

std::string_view to_text_name(PathResolution r) {
  return PATH_RESOLUTION_TEXT_NAMES[static_cast<std::size_t>(r)];
}

void write_json(JsonWriter& out, const CanonicalPath& path) {
  out.begin_object();
  out.key("value").string(path.value);
  // The key is "class", but the member is path_class because class is a C++ keyword.
  out.key("class").string(to_json_name(path.path_class));
  out.key("resolution").string(to_json_name(path.resolution));
  out.end_object();
}

void write_json(JsonWriter& out, const CanonicalExecutable& executable) {
  out.begin_object();
  out.key("path");
  write_json(out, executable.path);
  out.key("family").string(executable.family);
  out.end_object();
}

// The key has already been written by the caller, so an absent executable still needs a value and
// becomes null. For a present one, the dereferenced call picks the plain overload as the exact
// match and does not come back here.
void write_json(JsonWriter& out, const std::optional<CanonicalExecutable>& executable) {
  if (executable)
    write_json(out, *executable);
  else
    out.null();
}

void write_json(JsonWriter& out, const OpenIntent& intent) {
  out.begin_object();
  out.key("read").boolean(intent.read);
  out.key("write").boolean(intent.write);
  out.key("create").boolean(intent.create);
  out.key("truncate").boolean(intent.truncate);
  out.key("append").boolean(intent.append);
  out.key("path_only").boolean(intent.path_only);
  out.key("resolve_flags").uint(intent.resolve_flags);
  out.key("other_flags").uint(intent.other_flags);
  out.end_object();
}

void write_json(JsonWriter& out, const CanonicalNetworkEndpoint& endpoint) {
  out.begin_object();
  // There is no catch-all lambda, so adding an alternative to the variant stops this from
  // compiling until it gets its own case. The tag comes first and tells a reader which keys
  // follow.
  std::visit(Overloaded{
                 [&](const Inet& e) {
                   out.key("address_family").string("inet");
                   out.key("ip").string(e.ip);
                   out.key("port").uint(e.port);
                 },
                 [&](const Inet6& e) {
                   out.key("address_family").string("inet6");
                   out.key("ip").string(e.ip);
                   out.key("port").uint(e.port);
                 },
                 [&](const Unix& e) {
                   out.key("address_family").string("unix");
                   out.key("path");
                   // An unnamed socket has no path and is written with a null, so the key is
                   // present for every unix endpoint.
                   if (e.path)
                     write_json(out, *e.path);
                   else
                     out.null();
                 },
                 [&](const Other& e) {
                   out.key("address_family").string("other");
                   out.key("family").uint(e.family);
                 },
             },
             endpoint);
  out.end_object();
}

namespace {

// Unlike the write_json overloads, this writes its own key too, so it can only be called inside an
// open object. An empty chain gives an empty array.
void write_chain(JsonWriter& out, const ExecutionChain& chain) {
  out.key("execution_chain").begin_array();
  for (const CanonicalExecutable& e : chain) write_json(out, e);
  out.end_array();
}

}  // namespace

// Each case starts with the event_type tag and then keeps the field order of its struct. Diff
// reports and their tests embed this text, so moving a key changes their output.
void write_json(JsonWriter& out, const CanonicalEffect& effect) {
  out.begin_object();
  std::visit(Overloaded{
                 [&](const ProcessSpawn& e) {
                   out.key("event_type").string("process_spawn");
                   out.key("actor");
                   write_json(out, e.actor);
                   out.key("mechanism").string(to_json_name(e.mechanism));
                 },
                 [&](const ProcessExec& e) {
                   out.key("event_type").string("process_exec");
                   out.key("from");
                   write_json(out, e.from);
                   out.key("executable");
                   write_json(out, e.executable);
                 },
                 [&](const FilePathAccess& e) {
                   out.key("event_type").string("file_path_access");
                   out.key("actor");
                   write_json(out, e.actor);
                   write_chain(out, e.execution_chain);
                   out.key("operation").string(to_json_name(e.operation));
                   out.key("target");
                   write_json(out, e.target);
                   out.key("open_intent");
                   // Accesses other than opens have no intent; they still get the key, with null.
                   if (e.open_intent)
                     write_json(out, *e.open_intent);
                   else
                     out.null();
                 },
                 [&](const FileRename& e) {
                   out.key("event_type").string("file_rename");
                   out.key("actor");
                   write_json(out, e.actor);
                   write_chain(out, e.execution_chain);
                   out.key("from");
                   write_json(out, e.from);
                   out.key("to");
                   write_json(out, e.to);
                 },
                 [&](const NetworkConnectAttempt& e) {
                   out.key("event_type").string("network_connect_attempt");
                   out.key("actor");
                   write_json(out, e.actor);
                   write_chain(out, e.execution_chain);
                   out.key("endpoint");
                   write_json(out, e.endpoint);
                   // Unlike the other optional fields, an absent name drops the key altogether, so
                   // surfaces without DNS data keep the same bytes.
                   if (e.name) out.key("name").string(*e.name);
                 },
                 [&](const DnsQuery& e) {
                   out.key("event_type").string("dns_query");
                   out.key("actor");
                   write_json(out, e.actor);
                   write_chain(out, e.execution_chain);
                   out.key("name").string(e.name);
                   out.key("query_type").string(e.query_type);
                 },
             },
             effect);
  out.end_object();
}

void write_json(JsonWriter& out, const NormalizationMetadata& metadata) {
  out.begin_object();
  out.key("profile_version").uint(metadata.profile_version);
  out.key("semantic_roots").string_array(metadata.semantic_roots);
  out.end_object();
}

void write_json(JsonWriter& out, const CanonicalSurface& surface) {
  out.begin_object();
  out.key("schema_version").uint(surface.schema_version);
  out.key("normalization");
  write_json(out, surface.normalization);
  out.key("effects").begin_array();
  // Effects are written in stored order, with no sorting or removal of repeats here; the surface
  // must already be ascending and free of duplicates.
  for (const CanonicalEffect& effect : surface.effects) write_json(out, effect);
  out.end_array();
  out.end_object();
}

// Gives the text of one effect on its own, in the compact layout, without the surface around it.
std::string to_compact_json(const CanonicalEffect& effect) {
  std::string text;
  JsonWriter out(text, JsonWriter::Layout::Compact);
  write_json(out, effect);
  return text;
}

}  // namespace vantorquill::model
