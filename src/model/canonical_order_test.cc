// The one total order of the canonical model and its two JSON layouts, byte for byte.
#include <gtest/gtest.h>

#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model/canonical.h"
#include "model/canonical_json.h"

namespace vantorquill::model {
namespace {

// Tests both ends of the mask range: it must sort above small values and be written as
// 18446744073709551615, with no sign and no rounding.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

CanonicalPath path(std::string value, PathClass c = PathClass::Workspace,
                   PathResolution r = PathResolution::Lexical) {
  return {std::move(value), c, r};
}
CanonicalExecutable exe(std::string family) {
  return {path("/usr/bin/" + family, PathClass::System), family};
}
// The arguments follow the member order of OpenIntent, which is also its comparison order. The six
// booleans are positional, so a swapped pair in a call would still compile.
OpenIntent intent(bool read, bool write, bool create, bool truncate, bool append, bool path_only,
                  std::uint64_t resolve_flags = 0, std::uint64_t other_flags = 0) {
  return {read, write, create, truncate, append, path_only, resolve_flags, other_flags};
}
// Leaves the intent empty unless one is given, which suits the operations other than open.
FilePathAccess access(std::optional<CanonicalExecutable> actor, ExecutionChain chain,
                      FileOperation op, CanonicalPath target,
                      std::optional<OpenIntent> open = std::nullopt) {
  return {std::move(actor), std::move(chain), op, std::move(target), open};
}

// Every pair of `values` must compare as their positions do, and `==` must hold exactly on
// the diagonal: the order is total and consistent with equality.
template <class T>
void expect_strictly_ascending(const std::vector<T>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t j = 0; j < values.size(); ++j) {
      SCOPED_TRACE(testing::Message() << "positions " << i << " and " << j);
      // Compares the sign of the value order with the sign of the index order for all ordered
      // pairs, including each value with itself. Positions 2 and 5 must give less, and 5 and 2
      // greater, so an order that is not symmetric or not transitive over the list fails here.
      EXPECT_TRUE((values[i] <=> values[j]) == (i <=> j));
      // A list with a repeated value would fail here, so each entry must differ from all the
      // others.
      EXPECT_EQ(values[i] == values[j], i == j);
    }
  }
}

// "$WORKSPACE/a/b" precedes "$WORKSPACE/a0" because '/' is 0x2F and '0' is 0x30. Paths compare as
// plain bytes, not component by component.
TEST(CanonicalOrder, TextComparesUnsignedBytesAndAPrefixFirst) {
  // '$' < '/' < '0' < 'Z' < 'a' < 0x7F < 0xC3: a signed-char comparison would put the
  // non-ASCII value first.
  expect_strictly_ascending(std::vector<CanonicalPath>{
      path(""), path("$HOME"), path("$WORKSPACE"), path("$WORKSPACE/a"), path("$WORKSPACE/a/b"),
      path("$WORKSPACE/a0"), path("/Z"), path("/a"), path("/z"), path("/\x7f"), path("/\xC3\xA9")});
}

TEST(CanonicalOrder, PathComparesValueThenClassThenResolution) {
  // The inner loop varies the resolution, so the list ascends by class first and by resolution
  // within a class. The bounds name the last enumerators of both enums; one added after them would
  // not be covered until the bound moves.
  std::vector<CanonicalPath> paths;
  for (int c = 0; c <= static_cast<int>(PathClass::Unknown); ++c)
    for (int r = 0; r <= static_cast<int>(PathResolution::KernelFdResolved); ++r)
      paths.push_back(path("/a", static_cast<PathClass>(c), static_cast<PathResolution>(r)));
  // The value decides before the class: the largest class and resolution of "/a" still sort
  // before the smallest of "/b".
  paths.push_back(path("/b"));
  expect_strictly_ascending(paths);
  // The loops work on numeric values and would still pass if enumerators changed places. These two
  // lines pin the order of three classes by name.
  EXPECT_LT(path("/a", PathClass::Workspace), path("/a", PathClass::Home));
  EXPECT_LT(path("/a", PathClass::Home), path("/a", PathClass::CredentialSensitive));
}

// In the first two entries the families run the other way, "z" before "a", so comparing the family
// first would fail. The last two share a path and leave the family to decide.
TEST(CanonicalOrder, ExecutableComparesPathBeforeFamily) {
  expect_strictly_ascending(
      std::vector<CanonicalExecutable>{{path("/a"), "z"}, {path("/b"), "a"}, {path("/b"), "b"}});
}

// Each row from the sixth on sets a more significant member than the rows before it, down to the
// last row, where `read` alone outranks every other member at its maximum. The early rows hold the
// booleans equal, so the masks decide, with resolve_flags ahead of other_flags.
TEST(CanonicalOrder, OpenIntentFieldsInDeclarationOrderFlagsNumerically) {
  expect_strictly_ascending(std::vector<OpenIntent>{
      intent(false, false, false, false, false, false, 0, 0),
      intent(false, false, false, false, false, false, 0, 9),
      intent(false, false, false, false, false, false, 0, 10),  // as text "10" < "9"
      intent(false, false, false, false, false, false, 0, U64_MAX),
      intent(false, false, false, false, false, false, 1, 0),
      intent(false, false, false, false, false, true, 0, 0),
      intent(false, false, false, false, true, false, 0, 0),
      intent(false, false, false, true, false, false, 0, 0),
      intent(false, false, true, false, false, false, 0, 0),
      intent(false, true, false, false, false, false, 0, 0),
      intent(false, true, true, true, true, true, U64_MAX, U64_MAX),
      intent(true, false, false, false, false, false, 0, 0),
  });
}

TEST(CanonicalOrder, EndpointVariantFirstThenFieldsInOrder) {
  expect_strictly_ascending(std::vector<CanonicalNetworkEndpoint>{
      Inet{"1.1.1.1", 65535},  // ip before port
      Inet{"1.1.1.2", 0},
      Inet{"10.0.0.1", 80},
      Inet{"10.0.0.1", 443},  // ports numerically
      Inet{"9.0.0.1", 1},     // addresses as text
      Inet6{"", 0},           // every inet before every inet6
      Inet6{"::1", 1},
      Unix{std::nullopt},  // absent path first
      Unix{path("")},
      Unix{path("/run/a.sock")},
      Other{0},
      Other{65535},
  });
}

// Effects in the ascending order the model prescribes; the comment names what each step shows.
std::vector<CanonicalEffect> ascending_effects() {
  // A chain of one executable, shared by the rows whose difference lies in some other member.
  const ExecutionChain a = {exe("a")};
  // Each row differs from its neighbour at the member under test, and often a less significant
  // member runs the other way. Open on /b comes before create on /a, so the operation must decide
  // before the target. A spawn by "zz" comes before an exec without an actor, so the variant must
  // decide before the actor. A new row has to go where the model sorts it, since the tests compare
  // every pair and not only neighbours.
  return {
      ProcessSpawn{std::nullopt, SpawnMechanism::Clone},  // no actor before any actor
      ProcessSpawn{exe("a"), SpawnMechanism::Fork},       // fork, vfork, clone
      ProcessSpawn{exe("a"), SpawnMechanism::Vfork},
      ProcessSpawn{exe("a"), SpawnMechanism::Clone},
      ProcessSpawn{exe("zz"), SpawnMechanism::Clone},
      ProcessExec{std::nullopt, exe("zz")},  // every spawn before every exec
      ProcessExec{exe("a"), exe("a")},
      ProcessExec{exe("a"), exe("b")},
      ProcessExec{exe("b"), exe("a")},                             // `from` before `executable`
      access(std::nullopt, {}, FileOperation::Write, path("/z")),  // every exec before accesses
      access(exe("a"), a, FileOperation::Open, path("/a")),        // no intent before an intent
      access(exe("a"), a, FileOperation::Open, path("/a"),
             intent(false, false, false, false, false, false)),
      access(exe("a"), a, FileOperation::Open, path("/a"),
             intent(false, true, false, false, false, false)),  // write false before true
      access(exe("a"), a, FileOperation::Open, path("/b")),     // then by target value
      access(exe("a"), a, FileOperation::Create, path("/a")),   // grouped by operation
      access(exe("a"), a, FileOperation::Delete, path("/a")),
      access(exe("a"), a, FileOperation::Read, path("/a")),
      access(exe("a"), a, FileOperation::Write, path("/a")),
      access(exe("a"), {exe("a"), exe("b")}, FileOperation::Open, path("/a")),  // [a] < [a, b]
      access(exe("b"), {}, FileOperation::Open, path("/a")),  // actor before chain
      access(exe("b"), {exe("a")}, FileOperation::Open, path("/a")),
      FileRename{std::nullopt, {}, path("/z"), path("/z")},
      FileRename{exe("a"), a, path("/a"), path("/b")},
      FileRename{exe("a"), a, path("/a", PathClass::Home), path("/a")},  // `from` before `to`
      NetworkConnectAttempt{std::nullopt, {}, Other{1}},
      NetworkConnectAttempt{exe("a"), a, Inet{"1.1.1.1", 80}},
      NetworkConnectAttempt{exe("a"), a, Inet6{"::1", 80}},
      NetworkConnectAttempt{exe("a"), a, Unix{std::nullopt}},
      NetworkConnectAttempt{exe("a"), a, Unix{path("/run/x.sock")}},
      NetworkConnectAttempt{exe("a"), a, Other{1}},
  };
}

TEST(CanonicalOrder, EffectsOrderByVariantThenFieldsAndEqualityAgrees) {
  // Comparing all pairs also covers distant ones, such as the first spawn against the last
  // connect, which a check of neighbours would leave to transitivity.
  expect_strictly_ascending(ascending_effects());
}

TEST(CanonicalOrder, NamedCases) {
  struct Case {
    const char* name;
    CanonicalEffect smaller;
    CanonicalEffect larger;
  };
  // Each row states one rule as a smaller and a larger effect, so a failure names the rule that
  // broke. In the chain row the two effects differ only in the resolution of one path inside one
  // executable, which shows that the comparison goes all the way down through the nested members.
  const Case cases[] = {
      {"a spawn before an exec whatever the actors",
       ProcessSpawn{exe("zzz"), SpawnMechanism::Clone}, ProcessExec{std::nullopt, exe("a")}},
      {"same value, class workspace before home",
       access(exe("a"), {}, FileOperation::Read, path("/x", PathClass::Workspace)),
       access(exe("a"), {}, FileOperation::Read, path("/x", PathClass::Home))},
      {"same value, class home before credential_sensitive",
       access(exe("a"), {}, FileOperation::Read, path("/x", PathClass::Home)),
       access(exe("a"), {}, FileOperation::Read, path("/x", PathClass::CredentialSensitive))},
      {"a difference deep in the chain decides",
       access(exe("a"), {{path("/usr/bin/a", PathClass::System, PathResolution::Lexical), "a"}},
              FileOperation::Read, path("/x")),
       access(exe("a"),
              {{path("/usr/bin/a", PathClass::System, PathResolution::KernelFdResolved), "a"}},
              FileOperation::Read, path("/x"))},
      {"an absent unix path before a present one",
       NetworkConnectAttempt{exe("a"), {}, Unix{std::nullopt}},
       NetworkConnectAttempt{exe("a"), {}, Unix{path("")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.smaller, c.larger);
    // Checks the reverse direction separately, so that an operator which answers true both ways
    // cannot pass.
    EXPECT_FALSE(c.larger < c.smaller);
    EXPECT_NE(c.smaller, c.larger);
    // The copy has its own strings and chain, so a comparison that looked at addresses and not at
    // contents would fail on the next line.
    const CanonicalEffect copy = c.larger;  // deep copy compares equal
    EXPECT_TRUE((copy <=> c.larger) == 0);
  }
}

std::string compact(const CanonicalSurface& surface) {
  std::string text;
  JsonWriter out(text, JsonWriter::Layout::Compact);
  write_json(out, surface);
  return text;
}
std::string pretty(const CanonicalSurface& surface) {
  std::string text;
  JsonWriter out(text, JsonWriter::Layout::Pretty);
  write_json(out, surface);
  return text;
}
// Writes one effect as the root value, with no surface around it, to match what to_compact_json
// produces for a single effect.
std::string pretty(const CanonicalEffect& effect) {
  std::string text;
  JsonWriter out(text, JsonWriter::Layout::Pretty);
  write_json(out, effect);
  return text;
}

// The pretty text with every space and line feed outside strings removed.
std::string squeeze(std::string_view json) {
  // Two flags carry the state from one character to the next: whether the position is inside a
  // string, and whether the previous character was a backslash that escapes this one.
  std::string out;
  bool in_string = false, escaped = false;
  for (char c : json) {
    if (in_string) {
      // Must run before `escaped` is updated, since it needs the state left by the previous
      // character. For `\"` the backslash sets `escaped`, so the quote that follows does not end
      // the string.
      in_string = escaped || c != '"';
      // A backslash that is itself escaped does not escape the next character. For `\\"` the first
      // backslash sets the flag and the second clears it, so the quote closes the string.
      escaped = !escaped && c == '\\';
    } else if (c == ' ' || c == '\n') {
      continue;
    } else {
      // Outside a string only a quote changes the state, and it is copied like every other
      // character that is not layout.
      in_string = c == '"';
    }
    out.push_back(c);
  }
  return out;
}

TEST(CanonicalJsonWrite, CompactEffectsByteForByte) {
  // The expected text of exe("cc"), spliced into the rows wherever that executable appears as an
  // actor, a chain entry or the executed program.
  const std::string cc =
      R"({"path":{"value":"/usr/bin/cc","class":"system","resolution":"lexical"},"family":"cc"})";
  struct Case {
    const char* name;
    CanonicalEffect effect;
    std::string want;
  };
  const Case cases[] = {
      {"spawn without actor", ProcessSpawn{std::nullopt, SpawnMechanism::Clone},
       R"({"event_type":"process_spawn","actor":null,"mechanism":"clone"})"},
      {"first exec", ProcessExec{std::nullopt, exe("cc")},
       R"({"event_type":"process_exec","from":null,"executable":)" + cc + "}"},
      {"open carries its intent",
       access(exe("cc"), {exe("cc")}, FileOperation::Open,
              path("$WORKSPACE/a.c", PathClass::Workspace, PathResolution::Lexical),
              intent(true, false, true, false, true, false, 0, U64_MAX)),
       R"({"event_type":"file_path_access","actor":)" + cc + R"(,"execution_chain":[)" + cc +
           R"(],"operation":"open","target":{"value":"$WORKSPACE/a.c","class":"workspace",)"
           R"("resolution":"lexical"},"open_intent":{"read":true,"write":false,"create":true,)"
           R"("truncate":false,"append":true,"path_only":false,"resolve_flags":0,)"
           R"("other_flags":18446744073709551615}})"},
      {"create has a null intent",
       access(std::nullopt, {}, FileOperation::Create,
              path("$TMP/x", PathClass::Temp, PathResolution::KernelFdResolved)),
       R"({"event_type":"file_path_access","actor":null,"execution_chain":[],)"
       R"("operation":"create","target":{"value":"$TMP/x","class":"temp",)"
       R"("resolution":"kernel_fd_resolved"},"open_intent":null})"},
      {"rename",
       FileRename{std::nullopt,
                  {},
                  path("a", PathClass::Unknown, PathResolution::RelativeUnresolved),
                  path("/x/../b", PathClass::Unknown, PathResolution::ContainsParentTraversal)},
       R"({"event_type":"file_rename","actor":null,"execution_chain":[],)"
       R"("from":{"value":"a","class":"unknown","resolution":"relative_unresolved"},)"
       R"("to":{"value":"/x/../b","class":"unknown","resolution":"contains_parent_traversal"}})"},
      {"inet writes ip before port",
       NetworkConnectAttempt{std::nullopt, {}, Inet{"10.0.0.1", 65535}},
       R"({"event_type":"network_connect_attempt","actor":null,"execution_chain":[],)"
       R"("endpoint":{"address_family":"inet","ip":"10.0.0.1","port":65535}})"},
      {"inet6", NetworkConnectAttempt{std::nullopt, {}, Inet6{"::ffff:1.2.3.4", 0}},
       R"({"event_type":"network_connect_attempt","actor":null,"execution_chain":[],)"
       R"("endpoint":{"address_family":"inet6","ip":"::ffff:1.2.3.4","port":0}})"},
      {"unix without path", NetworkConnectAttempt{std::nullopt, {}, Unix{std::nullopt}},
       R"({"event_type":"network_connect_attempt","actor":null,"execution_chain":[],)"
       R"("endpoint":{"address_family":"unix","path":null}})"},
      {"unix with path",
       NetworkConnectAttempt{std::nullopt, {}, Unix{path("$RUN_TMP/s", PathClass::RunTemp)}},
       R"({"event_type":"network_connect_attempt","actor":null,"execution_chain":[],)"
       R"("endpoint":{"address_family":"unix","path":{"value":"$RUN_TMP/s","class":"run_temp",)"
       R"("resolution":"lexical"}}})"},
      {"other family", NetworkConnectAttempt{std::nullopt, {}, Other{65535}},
       R"({"event_type":"network_connect_attempt","actor":null,"execution_chain":[],)"
       R"("endpoint":{"address_family":"other","family":65535}})"},
      {"escaping: tab, quote, backslash, controls, slash, DEL and raw UTF-8",
       access(std::nullopt, {}, FileOperation::Delete,
              path(std::string("$HOME/t\tq\"b\\n\n\x01\x1f\0/\x7f\xC3\xA9\xF0\x9F\x98\x80", 25),
                   PathClass::CredentialSensitive)),
       "{\"event_type\":\"file_path_access\",\"actor\":null,\"execution_chain\":[],"
       "\"operation\":\"delete\",\"target\":{\"value\":\"$HOME/t\\tq\\\"b\\\\n\\n\\u0001\\u001f"
       "\\u0000/\x7f\xC3\xA9\xF0\x9F\x98\x80\",\"class\":\"credential_sensitive\","
       "\"resolution\":\"lexical\"},\"open_intent\":null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_compact_json(c.effect), c.want);
  }
}

TEST(CanonicalJsonWrite, EveryClassAndResolutionName) {
  // The names are spelled out here, not taken from the writer's own table, so a changed spelling
  // is caught. Files already written would no longer read back with a different name.
  const std::pair<PathClass, const char*> classes[] = {
      {PathClass::Workspace, "workspace"},
      {PathClass::Home, "home"},
      {PathClass::CredentialSensitive, "credential_sensitive"},
      {PathClass::Temp, "temp"},
      {PathClass::RunTemp, "run_temp"},
      {PathClass::Cache, "cache"},
      {PathClass::System, "system"},
      {PathClass::Device, "device"},
      {PathClass::OutsideDeclaredRoots, "outside_declared_roots"},
      {PathClass::Unknown, "unknown"}};
  for (const auto& [c, name] : classes) {
    SCOPED_TRACE(name);
    // Goes through a complete effect, so the class name is checked where it really appears, inside
    // the path of an actor.
    EXPECT_EQ(
        to_compact_json(
            ProcessSpawn{CanonicalExecutable{path("/p", c), "p"}, SpawnMechanism::Vfork}),
        std::string(R"({"event_type":"process_spawn","actor":{"path":{"value":"/p","class":")") +
            name + R"(","resolution":"lexical"},"family":"p"},"mechanism":"vfork"})");
  }
  EXPECT_EQ(to_json_name(PathResolution::Lexical), "lexical");
  EXPECT_EQ(to_json_name(PathResolution::RelativeUnresolved), "relative_unresolved");
  EXPECT_EQ(to_json_name(PathResolution::ContainsParentTraversal), "contains_parent_traversal");
  EXPECT_EQ(to_json_name(PathResolution::KernelFdResolved), "kernel_fd_resolved");
  // The text names are a second set, in the spelling of the enumerators, and must not be confused
  // with the lower-case JSON names checked above.
  EXPECT_EQ(to_text_name(PathClass::OutsideDeclaredRoots), "OutsideDeclaredRoots");
  EXPECT_EQ(to_text_name(PathResolution::ContainsParentTraversal), "ContainsParentTraversal");
}

TEST(CanonicalJsonWrite, EmptySurfaceInBothLayouts) {
  // A default surface already carries schema version 2 and profile version 3. Other tests rely on
  // these defaults when they compare against a surface whose versions they never set.
  const CanonicalSurface empty;
  EXPECT_EQ(compact(empty),
            R"({"schema_version":2,"normalization":{"profile_version":3,"semantic_roots":[]},)"
            R"("effects":[]})");
  // Even in the pretty layout an empty array stays on one line as [], and no line feed follows the
  // last brace.
  EXPECT_EQ(pretty(empty), R"({
  "schema_version": 2,
  "normalization": {
    "profile_version": 3,
    "semantic_roots": []
  },
  "effects": []
})");
}

TEST(CanonicalJsonWrite, PrettySurfaceNestsTwoSpacesPerLevel) {
  CanonicalSurface surface;
  surface.normalization.semantic_roots = {"home", "workspace"};
  // The file name contains a space, which the pretty text must keep and which squeeze must not
  // remove. The second effect puts nulls and an empty chain next to the fully populated first one.
  surface.effects = {
      access(exe("cc"), {exe("cc")}, FileOperation::Open, path("$WORKSPACE/a b.c"),
             intent(true, false, false, false, false, false, 0, 524288)),
      NetworkConnectAttempt{std::nullopt, {}, Unix{std::nullopt}},
  };
  EXPECT_EQ(pretty(surface), R"({
  "schema_version": 2,
  "normalization": {
    "profile_version": 3,
    "semantic_roots": [
      "home",
      "workspace"
    ]
  },
  "effects": [
    {
      "event_type": "file_path_access",
      "actor": {
        "path": {
          "value": "/usr/bin/cc",
          "class": "system",
          "resolution": "lexical"
        },
        "family": "cc"
      },
      "execution_chain": [
        {
          "path": {
            "value": "/usr/bin/cc",
            "class": "system",
            "resolution": "lexical"
          },
          "family": "cc"
        }
      ],
      "operation": "open",
      "target": {
        "value": "$WORKSPACE/a b.c",
        "class": "workspace",
        "resolution": "lexical"
      },
      "open_intent": {
        "read": true,
        "write": false,
        "create": false,
        "truncate": false,
        "append": false,
        "path_only": false,
        "resolve_flags": 0,
        "other_flags": 524288
      }
    },
    {
      "event_type": "network_connect_attempt",
      "actor": null,
      "execution_chain": [],
      "endpoint": {
        "address_family": "unix",
        "path": null
      }
    }
  ]
})");
  // Ties the two layouts together: once the literal above is confirmed, the compact text must be
  // the same without its layout characters.
  EXPECT_EQ(compact(surface), squeeze(pretty(surface)));
}

TEST(CanonicalJsonWrite, BothLayoutsCarryTheSameKeysInTheSameOrder) {
  // Strings with spaces and escaped line feeds must survive the squeeze unchanged.
  std::vector<CanonicalEffect> effects = ascending_effects();
  // Adds what the list lacks: spaces in an executable name, and a path with a space, a line feed
  // and quotes. The line feed and quotes are escaped in the output, so this row also exercises the
  // backslash handling in squeeze.
  effects.push_back(
      access(exe("a b"), {exe("a b")}, FileOperation::Read, path("$HOME/x y\n\"z\"")));
  for (const CanonicalEffect& effect : effects) {
    const std::string text = to_compact_json(effect);
    SCOPED_TRACE(text);
    // The compact text serves as the reference. A key that is missing, added or moved in only one
    // layout makes the two strings differ.
    EXPECT_EQ(squeeze(pretty(effect)), text);
  }
}

// Lockfiles are hostile input. An unknown key is skipped but still validated, so a deep nest of
// arrays or objects under one must come back as a value or an error, never exhaust the stack
// (about 20,000 levels, 40 KB, crashed the reader with SIGSEGV).
TEST(CanonicalJsonReadHostile, DeepNestUnderAnUnknownKeyDoesNotCrash) {
  // Five times the depth named above, so that larger stack limits or smaller frames do not hide
  // unbounded recursion.
  constexpr std::size_t DEPTH = 100'000;
  // Ends right after the colon of the unknown key "x", so each nest becomes its value and the loop
  // only has to add the closing brace of the root.
  const std::string head =
      R"({"schema_version":2,"normalization":{"profile_version":3,"semantic_roots":[]},)"
      R"("effects":[],"x":)";
  std::string objects;
  for (std::size_t i = 0; i < DEPTH; ++i) objects += R"({"a":)";
  // The innermost object needs a value to be valid, hence the 0, followed by one closing brace for
  // each level opened.
  objects += "0" + std::string(DEPTH, '}');
  // Both nests are balanced and valid JSON, so depth is the only unusual thing about them. Arrays
  // and objects are tried separately because a reader may skip them by different paths.
  const std::string nests[] = {std::string(DEPTH, '[') + std::string(DEPTH, ']'), objects};
  for (const std::string& nest : nests) {
    const auto surface = parse_canonical_surface(head + nest + "}");
    // Either outcome passes: a depth limit may reject the document, or the reader may skip the
    // nest. If it succeeds, the effects must be empty as written in `head`, so nothing from the
    // skipped value may leak into the result.
    EXPECT_TRUE(!surface || surface->effects.empty());
  }
}

}  // namespace
}  // namespace vantorquill::model
