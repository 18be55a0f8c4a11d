/*
 * Checks the canonical surface readers from the outside: JSON text goes in, and the result is
 * compared with a surface built by hand or with the exact error message. sample() supplies the
 * surface for the round trip and for the in-place test, and pretty() turns surfaces back into
 * text. outcome() folds success and failure into one string, so a single comparison covers both.
 * The last test calls read_document itself, because it needs control over the memory behind the
 * input.
 */
#include <gtest/gtest.h>

#include "model/canonical_json.h"
#include "model/json_reader.h"

namespace vantorquill::model {
namespace {

CanonicalPath path(std::string value, PathClass c = PathClass::Workspace) {
  return {std::move(value), c, PathResolution::Lexical};
}
// The family equals the file name, so exe("cc") has the path "/usr/bin/cc" and the family "cc".
CanonicalExecutable exe(std::string name) {
  return {path("/usr/bin/" + name, PathClass::System), name};
}

// schema_version and profile_version keep their defaults, so a round trip also covers those
// values.
CanonicalSurface sample() {
  CanonicalSurface s;
  s.normalization.semantic_roots = {"home", "tmp", "workspace"};
  // The entries vary what a reader can get wrong: actors present and absent, chains filled and
  // empty, an access with and without an intent, and each address family, with the unix one both
  // with and without a path. The tab in one path must be escaped in JSON, and the two bytes after
  // the "b" are one UTF-8 character.
  s.effects = {
      ProcessSpawn{std::nullopt, SpawnMechanism::Vfork},
      ProcessExec{exe("sh"), exe("cc")},
      FilePathAccess{exe("cc"),
                     {exe("sh"), exe("cc")},
                     FileOperation::Open,
                     path("$WORKSPACE/a.c"),
                     OpenIntent{true, false, false, false, false, false, 8, 0x80000}},
      FilePathAccess{
          std::nullopt,
          {},
          FileOperation::Read,
          {"$WORKSPACE/t\tb\xC3\xA9", PathClass::Workspace, PathResolution::KernelFdResolved},
          std::nullopt},
      FileRename{
          exe("mv"), {exe("mv")}, path("$TMP/a", PathClass::Temp), path("$TMP/b", PathClass::Temp)},
      NetworkConnectAttempt{exe("curl"), {exe("curl")}, Inet{"127.0.0.1", 80}},
      NetworkConnectAttempt{exe("curl"), {exe("curl")}, Inet6{"::1", 443}},
      NetworkConnectAttempt{exe("curl"), {exe("curl")}, Unix{std::nullopt}},
      NetworkConnectAttempt{
          exe("curl"), {exe("curl")}, Unix{path("/run/x.sock", PathClass::OutsideDeclaredRoots)}},
      NetworkConnectAttempt{std::nullopt, {}, Other{16}},
  };
  return s;
}

std::string pretty(const CanonicalSurface& s) {
  std::string text;
  JsonWriter out(text, JsonWriter::Layout::Pretty);
  write_json(out, s);
  return text;
}

// Takes a view, which tells the parser nothing of spare capacity behind the text, so this is the
// copying route that the in-place test compares against. The "error: " prefix keeps a failure from
// ever equalling a written surface, which begins with a brace.
std::string outcome(std::string_view json) {
  auto surface = parse_canonical_surface(json);
  if (!surface) return "error: " + surface.error().message;
  return pretty(*surface);
}

TEST(CanonicalJsonRead, RoundTripsEveryVariantInBothLayouts) {
  const CanonicalSurface s = sample();
  std::string compact;
  JsonWriter out(compact, JsonWriter::Layout::Compact);
  write_json(out, s);
  // Values are compared, not text, so the two layouts have to lead to the same surface.
  for (const std::string& text : {pretty(s), compact}) {
    auto back = parse_canonical_surface(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
  }
}

TEST(CanonicalJsonRead, KeysInAnyOrderTagLastUnknownKeysSkippedEscapedSlash) {
  // In the second effect the whole endpoint comes before "event_type", and its own ip and port
  // come before "address_family", so one captured member holds further captured members. Unknown
  // keys sit at the top, in the normalization, in an effect and in an endpoint. The escaped
  // "\/t\/b" must read as "/t/b".
  const std::string shuffled = R"({"effects":[
    {"x-extra":{"deep":[1,2.5,null,true,"s"]},"mechanism":"fork","actor":null,"event_type":"process_spawn"},
    {"endpoint":{"port":80,"ip":"10.0.0.1","address_family":"inet","z":0},
     "execution_chain":[],"actor":null,"event_type":"network_connect_attempt"},
    {"to":{"resolution":"lexical","class":"temp","value":"\/t\/b"},"from":{"value":"/t/a","class":"temp","resolution":"lexical"},
     "execution_chain":[],"event_type":"file_rename","actor":null}],
   "unknown_top":"ignored",
   "normalization":{"semantic_roots":["tmp"],"profile_version":3,"extra":{}},"schema_version":2})";
  // The version numbers are left at their defaults, which have to equal the 2 and 3 in the text
  // for the comparison to hold.
  CanonicalSurface want;
  want.normalization.semantic_roots = {"tmp"};
  want.effects = {
      ProcessSpawn{std::nullopt, SpawnMechanism::Fork},
      NetworkConnectAttempt{std::nullopt, {}, Inet{"10.0.0.1", 80}},
      FileRename{std::nullopt, {}, path("/t/a", PathClass::Temp), path("/t/b", PathClass::Temp)}};
  auto got = parse_canonical_surface(shuffled);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, want);
}

// A scalar read before its tag is parsed from a copy; a long one must outlive that parse.
TEST(CanonicalJsonRead, LongScalarBeforeItsTag) {
  const std::string ip(200, 'a');
  // The first effect is valid and carries the long string as its ip. The second puts the same
  // string where a port belongs, so the error has to quote all 200 characters of it.
  const std::string json =
      R"({"schema_version":2,"normalization":{"profile_version":3,"semantic_roots":[]},"effects":[)"
      R"({"endpoint":{"ip":")" +
      ip +
      R"(","port":80,"address_family":"inet"},)"
      R"("execution_chain":[],"actor":null,"event_type":"network_connect_attempt"},)"
      R"({"endpoint":{"port":")" +
      ip +
      R"(","ip":"x","address_family":"inet"},)"
      R"("execution_chain":[],"actor":null,"event_type":"network_connect_attempt"}]})";
  auto got = parse_canonical_surface(json);
  ASSERT_FALSE(got);
  // rfind gives the zero-based offset of the key's opening quote. Six characters for "port" with
  // its quotes and one for the colon lead to the value, and one more makes the column one-based,
  // hence 8. The position is that of the original text although the member was captured first.
  EXPECT_EQ(got.error().message, "invalid type: string \"" + ip +
                                     "\", expected u16 at line 1 column " +
                                     std::to_string(json.rfind("\"port\"") + 8));
  CanonicalSurface want;
  want.effects = {NetworkConnectAttempt{std::nullopt, {}, Inet{ip, 80}}};
  // The cut falls just before the brace that closes the first effect, so the appended "}]}" closes
  // that effect, the array and the document.
  auto first = parse_canonical_surface(json.substr(0, json.find("},{\"endpoint")) + "}]}");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, want);
}

TEST(CanonicalJsonRead, OptionalFieldsMayBeAbsent) {
  // The effect has no "from" key at all, and that must give the same empty optional as an explicit
  // null.
  auto got = parse_canonical_surface(
      R"({"schema_version":2,"normalization":{"profile_version":3,"semantic_roots":[]},"effects":[
      {"event_type":"process_exec","executable":{"path":{"value":"/bin/sh","class":"system","resolution":"lexical"},"family":"sh"}}]})");
  ASSERT_TRUE(got) << got.error().message;
  // Must stop the test on a mismatch, since the next line indexes the first effect.
  ASSERT_EQ(got->effects.size(), 1u);
  EXPECT_EQ(std::get<ProcessExec>(got->effects[0]).from, std::nullopt);
}

TEST(CanonicalJsonRead, RejectionsNameTheKeyAndPosition) {
  // This prefix is 89 characters long, so an effect appended to it starts at column 90. With
  // `{"event_type":` taking 14 columns, the tag's value starts at 104, the column that the unknown
  // variant cases expect.
  const std::string head =
      R"({"schema_version":2,"normalization":{"profile_version":3,"semantic_roots":[]},"effects":[)";
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {"missing key at the closing brace", "{\"schema_version\":2,\n\"effects\":[]\n}",
       "error: missing field `normalization` at line 3 column 1"},
      {"duplicate key", "{\"schema_version\":2,\"schema_version\":2}",
       "error: duplicate field `schema_version` at line 1 column 38"},
      {"tag differs in case", head + R"({"event_type":"Process_spawn","mechanism":"fork"}]})",
       "error: unknown variant `Process_spawn`, expected one of `process_spawn`, `process_exec`, "
       "`file_path_access`, `file_rename`, `network_connect_attempt`, `dns_query` at line 1 column "
       "104"},
      {"raw-only kind", head + R"({"event_type":"file_descriptor_access"}]})",
       "error: unknown variant `file_descriptor_access`, expected one of `process_spawn`, "
       "`process_exec`, `file_path_access`, `file_rename`, `network_connect_attempt`, `dns_query` "
       "at line 1 "
       "column 104"},
      {"missing tag", head + R"({"mechanism":"fork"}]})",
       "error: missing field `event_type` at line 1 column 109"},
      {"missing variant field after a late tag",
       head + R"({"actor":null,"event_type":"process_spawn"}]})",
       "error: missing field `mechanism` at line 1 column 132"},
      {"duplicate key before the tag",
       head + R"({"mechanism":"fork","mechanism":"vfork","event_type":"process_spawn"}]})",
       "error: duplicate field `mechanism` at line 1 column 122"},
      {"port wider than 16 bits",
       head +
           R"({"event_type":"network_connect_attempt","actor":null,"execution_chain":[],"endpoint":{"address_family":"inet","ip":"1.2.3.4","port":70000}}]})",
       "error: invalid value: integer `70000`, expected u16 at line 1 column 222"},
      {"negative version", R"({"schema_version":-1})",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {"fractional version", R"({"schema_version":2.0})",
       "error: invalid type: floating point `2.0`, expected u32 at line 1 column 19"},
      {"string for a number", R"({"schema_version":"2"})",
       "error: invalid type: string \"2\", expected u32 at line 1 column 19"},
      {"trailing characters",
       "{\"schema_version\":2,\"normalization\":{\"profile_version\":3,"
       "\"semantic_roots\":[]},\"effects\":[]} x",
       "error: trailing characters at line 1 column 93"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The full text is compared, so rewording a message or reordering the event types changes what
    // these cases must expect.
    EXPECT_EQ(outcome(c.json), c.want);
  }
}

// The inputs break the syntax, the encoding or the expected shape, and only the failure is
// checked, not its message. The last one needs its explicit length, because a string built from
// the bare literal would end at the NUL byte.
TEST(CanonicalJsonRead, MalformedInputNeverReads) {
  // Unknown values are validated too, and no byte string may crash the reader.
  const std::string bad[] = {"",
                             "{",
                             "[]",
                             "5",
                             "{\"schema_version\":2,\"x\":[1,,2]}",
                             "{\"x\":tru}",
                             "{\"x\":\"\\ud800\"}",
                             std::string("{\"x\":\"\xff\"}"),
                             "{\"schema_version\":2,\"normalization\":{}}",
                             std::string("{\0}", 3)};
  for (const std::string& json : bad) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(parse_canonical_surface(json));
  }
}

// A std::string with spare capacity is parsed in place. Whatever lies in that capacity (here
// quotes, backslashes and brackets) must not change a result or an error position.
TEST(CanonicalJsonRead, InPlaceInputReadsLikeACopy) {
  const std::string valid = pretty(sample());
  // Several of these end too early, one inside a string whose closing quote was cut off. There a
  // parser that ran past the end would find quotes in the spare capacity and could take them for
  // the missing one.
  const std::string docs[] = {valid,
                              valid.substr(0, valid.size() / 2),
                              valid.substr(0, valid.rfind('"')),
                              valid + " x",
                              "{\"schema_version\":2,\n\"effects\":[]\n}",
                              R"({"schema_version":"2")",
                              "{",
                              ""};
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc.substr(0, 40));
    std::string in_place = doc;
    // Growing past PADDING before shrinking again is what gives the string its spare capacity; the
    // filler is quotes, with a backslash in every third place.
    in_place.append(json::Input::PADDING + 8, '"');
    for (std::size_t i = doc.size(); i < in_place.size(); i += 3) in_place[i] = '\\';
    // Shrinking keeps the allocation, but it writes the terminating NUL over the first filler
    // byte, so the leftovers begin one byte after the end.
    in_place.resize(doc.size());  // the bytes stay in the spare capacity
    // Without this check the parser might fall back to a copy, and the comparison below would no
    // longer test in-place reading.
    ASSERT_TRUE(json::Input(in_place).readable_padding());
    std::string got;
    // The surface is written out inside the callback, while the document is still open, and an
    // error from the reader is passed on as the callback's own.
    auto done = json::read_document(in_place, [&](json::Value& root) -> Result<void, json::Error> {
      auto surface = read_canonical_surface(root);
      if (!surface) return unexpected(surface.error());
      got = pretty(*surface);
      return {};
    });
    // Overwrites whatever the callback produced, so a surface that was read in full cannot hide an
    // error found after it, as with the trailing " x".
    if (!done) got = "error: " + done.error().message;
    EXPECT_EQ(got, outcome(doc));
  }
}

}  // namespace
}  // namespace vantorquill::model
