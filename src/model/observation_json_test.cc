// The raw observation record as the `observe` command writes it, byte for byte, and the
// readers of the two raw enumerations that the canonical surface reuses.
#include "model/observation_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "model/canonical_json.h"

namespace vantorquill::model {
namespace {

// Renders one event through JsonWriter in the compact layout, so expected values can be one-line
// strings. The writer fills `text` by reference, and the return relies on the text being finished
// once write_json returns.
std::string compact(const RawEvent& event) {
  std::string text;
  JsonWriter out(text, JsonWriter::Layout::Compact);
  write_json(out, event);
  return text;
}
// The same for an outcome. Overload resolution picks the version, so the outcome tests name
// CommandOutcome explicitly instead of passing a bare braced list.
std::string compact(const CommandOutcome& outcome) {
  std::string text;
  JsonWriter out(text, JsonWriter::Layout::Compact);
  write_json(out, outcome);
  return text;
}

TEST(ObservationJson, EmptyRecordWritesEveryKeyWithEmptyListsAndNulls) {
  // No terminal status seen: both outcome fields null; no events, no warnings: complete.
  EXPECT_EQ(to_pretty_json(Observation{}), R"({
  "schema_version": 2,
  "backend": {
    "name": "",
    "platform": "",
    "architecture": "",
    "capabilities": [],
    "limitations": []
  },
  "complete": true,
  "outcome": {
    "exit_code": null,
    "signal": null
  },
  "events": [],
  "warnings": []
})");
}

// One warning has no tid and the other has 101. Both must write the `tid` key, the first as null,
// so a reader finds the same keys in each warning.
TEST(ObservationJson, IncompleteRecordListsWarningsAfterEvents) {
  Observation o;
  // Positional initialisation: name, platform and architecture are all strings, so reordering
  // those fields would still compile and show up only as swapped values in the expected text.
  o.backend = {"linux-ptrace-metadata-v2",
               "linux",
               "x86_64",
               {"exec_path", "connect_destination"},
               {"Linux x86_64 only"}};
  o.complete = false;
  // The exit code comes first and the signal second.
  o.outcome = {3, std::nullopt};
  o.events.push_back({1, 100, raw::ProcessExec{"/bin/true"}});
  o.warnings.push_back({"shared_fd_table_ambiguity", std::nullopt, "clone-created tasks seen"});
  o.warnings.push_back({"syscall_pairing_lost", 101, "exit without entry"});
  EXPECT_EQ(to_pretty_json(o), R"({
  "schema_version": 2,
  "backend": {
    "name": "linux-ptrace-metadata-v2",
    "platform": "linux",
    "architecture": "x86_64",
    "capabilities": [
      "exec_path",
      "connect_destination"
    ],
    "limitations": [
      "Linux x86_64 only"
    ]
  },
  "complete": false,
  "outcome": {
    "exit_code": 3,
    "signal": null
  },
  "events": [
    {
      "sequence": 1,
      "tid": 100,
      "event_type": "process_exec",
      "path": "/bin/true"
    }
  ],
  "warnings": [
    {
      "code": "shared_fd_table_ambiguity",
      "tid": null,
      "message": "clone-created tasks seen"
    },
    {
      "code": "syscall_pairing_lost",
      "tid": 101,
      "message": "exit without entry"
    }
  ]
})");
}

TEST(ObservationJson, StreamedPiecesJoinToTheWholeDocument) {
  // Enough events for several pieces, and warnings after them in the last piece.
  Observation o;
  o.outcome = {0, std::nullopt};
  // The tab and the two quotes make escaping part of the streamed text. Each path is 428 bytes raw
  // and 431 escaped, so 10,000 events exceed 4 MB.
  const std::string path = "/work/project/" + std::string(400, 'p') + "/file\t\"quoted\"";
  const RawEvent write{0, 7, raw::FileDescriptorAccess{FileOperation::Write, 3, path}};
  o.events.resize(10'000, write);
  // The resize made identical copies with sequence 0. Numbering them 1 to 10,000 makes every
  // event's text differ, so a dropped, repeated or swapped piece would change the joined result.
  for (std::uint64_t i = 0; i < o.events.size(); ++i) o.events[i].sequence = i + 1;
  o.warnings.push_back({"syscall_pairing_lost", 7, "exit without entry"});
  const std::string whole = to_pretty_json(o);
  // An assertion that stops the test, because the checks below mean nothing unless the text spans
  // several pieces; the refusal check needs at least two.
  ASSERT_GT(whole.size(), 3 * PRETTY_PIECE_BYTES);

  std::string joined;
  std::size_t pieces = 0;
  EXPECT_TRUE(write_pretty_json(o, [&](std::string_view piece) {
    ++pieces;
    // Copies the bytes during the call, so the test does not depend on a piece staying valid after
    // its callback returns.
    joined += piece;
    return true;
  }));
  EXPECT_EQ(joined, whole);
  // Integer division counts the full pieces and the + 1 is the remainder: a text of three pieces
  // and five bytes gives 3 + 1 = 4. Only the count is checked here, not where the cuts fall.
  EXPECT_EQ(pieces, whole.size() / PRETTY_PIECE_BYTES + 1);

  // A refused piece ends the stream: nothing more is rendered or handed on.
  pieces = 0;
  // The callback accepts the first piece (1 < 2) and refuses the second (2 < 2 is false). A writer
  // that carried on after the refusal would push the count past 2.
  EXPECT_FALSE(write_pretty_json(o, [&](std::string_view) { return ++pieces < 2; }));
  EXPECT_EQ(pieces, 2u);
  // A record of one piece is handed on whole, and its refusal is reported.
  EXPECT_FALSE(write_pretty_json(Observation{}, [](std::string_view) { return false; }));
}

TEST(CommandOutcomeJson, ExitStatusOrSignal) {
  EXPECT_EQ(compact(CommandOutcome{3, std::nullopt}), R"({"exit_code":3,"signal":null})");
  EXPECT_EQ(compact(CommandOutcome{std::nullopt, 9}), R"({"exit_code":null,"signal":9})");
  // An exit code of zero must appear as 0. Testing the value instead of the optional's presence
  // would turn a successful exit into null.
  EXPECT_EQ(compact(CommandOutcome{0, std::nullopt}), R"({"exit_code":0,"signal":null})");
}

TEST(RawEventJson, EveryVariantInFieldOrderWithExtremeNumbers) {
  // Written as 18446744073709551615. A detour through a double would round it to
  // 18446744073709551616, so this catches lost integer precision.
  constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();
  struct Case {
    const char* name;
    RawEvent event;
    std::string want;
  };
  // Every case expects sequence, tid and event_type first, then the variant's own fields. Flags
  // come out in decimal: 0x80000 is 524288. The last path passes its length, 12, because it
  // contains a NUL that would otherwise end the string. Tab, NUL, escape, quote and backslash are
  // escaped; the slash, byte 0x7f and the two UTF-8 bytes pass through unchanged.
  const Case cases[] = {
      {"spawn keeps a negative child tid",
       {1, 7, raw::ProcessSpawn{-8, SpawnMechanism::Clone}},
       R"({"sequence":1,"tid":7,"event_type":"process_spawn","child_tid":-8,"mechanism":"clone"})"},
      {"exec",
       {2, I32_MIN, raw::ProcessExec{"/usr/bin/cc"}},
       R"({"sequence":2,"tid":-2147483648,"event_type":"process_exec","path":"/usr/bin/cc"})"},
      {"path access with the widest flags",
       {U64_MAX, 7, raw::FilePathAccess{FileOperation::Create, "/t/x", U64_MAX}},
       R"({"sequence":18446744073709551615,"tid":7,"event_type":"file_path_access",)"
       R"("operation":"create","path":"/t/x","flags":18446744073709551615})"},
      {"unlink has null flags",
       {4, 7, raw::FilePathAccess{FileOperation::Delete, "/t/x", {}}},
       R"({"sequence":4,"tid":7,"event_type":"file_path_access","operation":"delete",)"
       R"("path":"/t/x","flags":null})"},
      {"openat2",
       {5, 7, raw::FileOpenAt2{"/t/y", 0x80000, 8}},
       R"({"sequence":5,"tid":7,"event_type":"file_open_at2","path":"/t/y","flags":524288,)"
       R"("resolve":8})"},
      {"descriptor access keeps a negative fd",
       {6, 7, raw::FileDescriptorAccess{FileOperation::Write, -100, "pipe:[12]"}},
       R"({"sequence":6,"tid":7,"event_type":"file_descriptor_access","operation":"write",)"
       R"("fd":-100,"path":"pipe:[12]"})"},
      {"rename writes from before to",
       {7, 7, raw::FileRename{"/t/a", "/t/b"}},
       R"({"sequence":7,"tid":7,"event_type":"file_rename","from":"/t/a","to":"/t/b"})"},
      {"inet",
       {8, 7, raw::NetworkConnectAttempt{raw::Inet{"127.0.0.1", 65535}}},
       R"({"sequence":8,"tid":7,"event_type":"network_connect_attempt",)"
       R"("endpoint":{"address_family":"inet","ip":"127.0.0.1","port":65535}})"},
      {"inet6",
       {9, 7, raw::NetworkConnectAttempt{raw::Inet6{"::ffff:127.0.0.1", 0}}},
       R"({"sequence":9,"tid":7,"event_type":"network_connect_attempt",)"
       R"("endpoint":{"address_family":"inet6","ip":"::ffff:127.0.0.1","port":0}})"},
      {"unix with a path",
       {10, 7, raw::NetworkConnectAttempt{raw::Unix{"/run/s"}}},
       R"({"sequence":10,"tid":7,"event_type":"network_connect_attempt",)"
       R"("endpoint":{"address_family":"unix","path":"/run/s"}})"},
      {"other family",
       {11, 7, raw::NetworkConnectAttempt{raw::Other{65535}}},
       R"({"sequence":11,"tid":7,"event_type":"network_connect_attempt",)"
       R"("endpoint":{"address_family":"other","family":65535}})"},
      {"paths use the one escaping",
       {12, 7, raw::ProcessExec{std::string("/a\tb\xC3\xA9\x7f\0\x1b/\"\\", 12)}},
       "{\"sequence\":12,\"tid\":7,\"event_type\":\"process_exec\","
       "\"path\":\"/a\\tb\xC3\xA9\x7f\\u0000\\u001b/\\\"\\\\\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(c.event), c.want);
  }
}

TEST(ObservationJson, ReadsBackWhatItWrites) {
  Observation o;
  o.backend = {"linux-ptrace-metadata-v2", "linux", "x86_64", {"exec_path"}, {"a", "b"}};
  o.complete = false;
  o.outcome = {std::nullopt, 9};
  // Includes optional fields both set and empty: flags on the open and the delete, and a unix
  // socket without a path. A reader that confused null with zero or an empty string would fail the
  // comparison.
  const RawEventKind kinds[] = {
      raw::ProcessSpawn{-8, SpawnMechanism::Vfork},
      raw::ProcessExec{"/usr/bin/cc"},
      raw::FilePathAccess{FileOperation::Delete, "/t/x", std::nullopt},
      raw::FilePathAccess{FileOperation::Open, "/t/x", 0x241},
      raw::FileOpenAt2{"/t/y", 0x80000, 8},
      raw::FileDescriptorAccess{FileOperation::Read, -100, "pipe:[12]"},
      raw::FileRename{"/t/a", "/t/b"},
      raw::NetworkConnectAttempt{raw::Inet{"127.0.0.1", 65535}},
      raw::NetworkConnectAttempt{raw::Inet6{"::1", 0}},
      raw::NetworkConnectAttempt{raw::Unix{std::nullopt}},
      raw::NetworkConnectAttempt{raw::Other{16}},
  };
  // The size is read before the element is added, so the sequences run from 1 to 11.
  for (const RawEventKind& kind : kinds) o.events.push_back({o.events.size() + 1, 7, kind});
  o.warnings.push_back({"event_limit_exceeded", std::nullopt, "budget"});
  o.warnings.push_back({"shared_fd_table_race", -3, "m\n"});
  auto back = parse_observation(to_pretty_json(o));
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, o);

  struct Case {
    std::string_view text, error;
  };
  // The version is rejected before the empty backend is examined; column 20 is the comma just
  // after the 3. In the second text the missing key is reported at column 226, the event's closing
  // brace, where it is certain that `flags` will not follow.
  const Case cases[] = {
      {R"({"schema_version":3,"backend":{}})",
       "unsupported observation schema version: 3 at line 1 column 20"},
      {R"({"schema_version":2,"backend":{"name":"n","platform":"p","architecture":"a",)"
       R"("capabilities":[],"limitations":[]},"complete":true,"outcome":{},)"
       R"("events":[{"sequence":1,"tid":1,"event_type":"file_open_at2","path":"/x","resolve":0}],)"
       R"("warnings":[]})",
       "missing field `flags` at line 1 column 226"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_observation(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.error);
  }
}

// Reads the one element of the array `json` with `reader`; the value's JSON name, or "error: "
// and the message. (The document root is an array: roots are records in every real document.)
template <class T>
std::string read_with(std::string_view json, Result<T, json::Error> (*reader)(json::Value&)) {
  std::string got;
  // The parameter `json` does not hide the namespace here, because a name before `::` is looked up
  // only among namespaces and types.
  auto done = json::read_document(json, [&](json::Value& root) -> Result<void, json::Error> {
    return root.array([&](json::Value& v) -> Result<void, json::Error> {
      auto value = reader(v);
      // Handing the error back lets it travel out through the array and document readers, so the
      // message checked is the one a real caller would see.
      if (!value) return unexpected(value.error());
      got = to_json_name(*value);
      return {};
    });
  });
  return done ? got : "error: " + done.error().message;
}

TEST(RawEnumerationJson, ReadersAcceptExactlyTheirOwnStrings) {
  EXPECT_EQ(read_with(R"(["open"])", read_file_operation), "open");
  EXPECT_EQ(read_with(R"(["write"])", read_file_operation), "write");
  EXPECT_EQ(read_with(R"(["read"])", read_file_operation), "read");
  EXPECT_EQ(read_with(R"(["vfork"])", read_spawn_mechanism), "vfork");
  // Matching is case-sensitive. The reported column 2 is the opening quote of the string, not the
  // bracket.
  EXPECT_EQ(read_with(R"(["Open"])", read_file_operation),
            "error: unknown variant `Open`, expected one of `open`, `create`, `delete`, `read`, "
            "`write` at line 1 column 2");
  EXPECT_EQ(read_with("[\n  \"spawn\"]", read_spawn_mechanism),
            "error: unknown variant `spawn`, expected one of `fork`, `vfork`, `clone` at line 2 "
            "column 3");
  // Trailing space is not trimmed. The first 30 characters end just after the closing backquote,
  // leaving out the list of variants already checked above.
  EXPECT_EQ(read_with(R"(["open "])", read_file_operation).substr(0, 30),
            "error: unknown variant `open `");
  EXPECT_EQ(read_with(R"([0])", read_file_operation).substr(0, 20), "error: invalid type:");
}

}  // namespace
}  // namespace vantorquill::model
