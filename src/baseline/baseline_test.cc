/*
 * Exercises a baseline lock from payload to file text and back: hand-built payloads go through
 * build_lock, serialize_lock and parse_and_verify, and the results are compared with literal
 * documents and with digests from the external sha256sum. Refusals are tested by changing a lock
 * in memory or its text and then comparing error messages, so their wording and positions are
 * pinned too. The last tests do the same for locks folded from several runs. The builders return
 * fresh values, so no test depends on another, but some need a shell with sha256sum and python3.
 */
#include "baseline/baseline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "model/canonical_json.h"

namespace vantorquill::baseline {
namespace {

using model::CanonicalExecutable;
using model::CanonicalPath;
using model::FileOperation;
using model::PathClass;
using model::PathResolution;

// The class is not derived from the value: a path under $TMP, $HOME or /usr counts as Workspace
// unless the caller passes the matching class.
CanonicalPath path(std::string value, PathClass c = PathClass::Workspace) {
  return {std::move(value), c, PathResolution::Lexical};
}
// The name serves as last path component and as family: exe("cc") is /usr/bin/cc of class System
// with family cc.
CanonicalExecutable exe(std::string name) {
  return {path("/usr/bin/" + name, PathClass::System), name};
}

// The smallest payload whose digest input is assembled by hand below.
BaselinePayload tiny_payload() {
  BaselinePayload p;
  p.tool = {"vantorquill", "0.1.0-alpha.5"};
  // The label holds a tab, a two-byte UTF-8 letter and a slash, so the digest input shows which of
  // them the compact writer escapes: the tab alone.
  p.command = {exe("make"), 2, "ci\tb\xC3\xBCild/x"};
  p.platform = {"linux", "x86_64"};
  p.observer = {"ptrace", {"exec_path"}, {}};
  p.canonical_surface.normalization.semantic_roots = {"workspace"};
  // An exec without a predecessor has no from value, which the digest input spells as null instead
  // of leaving the key out.
  p.canonical_surface.effects = {model::ProcessExec{std::nullopt, exe("make")}};
  return p;
}

// A payload with every list filled, already in canonical order.
BaselinePayload sample_payload() {
  BaselinePayload p;
  p.tool = {"vantorquill", "0.1.0-alpha.5"};
  // Without a label the lockfile holds "label": null, the text that the missing-label test cuts
  // out.
  p.command = {exe("make"), 3, std::nullopt};
  p.platform = {"linux", "x86_64"};
  p.observer = {"linux-ptrace-metadata-v2",
                {"descendant_tracking", "exec_path", "path_syscall_attempts"},
                {"io_uring_attribution", "memory_mapped_io"}};
  p.canonical_surface.normalization.semantic_roots = {"cache:deps", "home", "tmp", "workspace"};
  // The order is relied on twice: tests compare this list with the sorted output of build_lock,
  // and they address element 3, the Open of $WORKSPACE/src/a.c, by its index. A new effect belongs
  // where sorting would put it.
  p.canonical_surface.effects = {
      model::ProcessSpawn{exe("make"), model::SpawnMechanism::Fork},
      model::ProcessExec{std::nullopt, exe("make")},
      model::ProcessExec{exe("make"), exe("cc")},
      model::FilePathAccess{exe("cc"),
                            {exe("make"), exe("cc")},
                            FileOperation::Open,
                            path("$WORKSPACE/src/a.c"),
                            model::OpenIntent{true, false, false, false, false, false, 0, 0x80000}},
      model::FilePathAccess{exe("cc"),
                            {exe("make"), exe("cc")},
                            FileOperation::Write,
                            path("$TMP/t\tb\xC3\xA9", PathClass::Temp),
                            std::nullopt},
      model::NetworkConnectAttempt{exe("curl"), {exe("curl")}, model::Inet{"127.0.0.1", 8080}},
  };
  return p;
}

// The sample has neither a learned section nor a DNS surface, so this is a schema 2 lock with a
// genuine digest, the starting point for the tampering tests.
BaselineLock sample_lock() {
  auto lock = build_lock(sample_payload());
  EXPECT_TRUE(lock) << lock.error().display();
  return *lock;
}

// ASSERT_TRUE needs a function that returns void, so a failure is recorded with EXPECT_TRUE and an
// empty string goes back to the caller's own comparison.
std::string serialized(const BaselineLock& lock) {
  auto text = serialize_lock(lock);
  EXPECT_TRUE(text) << text.error().display();
  return text ? *text : std::string();
}

// Renders a lock as it stands, digest unchecked: the tampered files of the tests.
std::string render_unchecked(const BaselineLock& lock) {
  std::string text;
  // serialize_lock verifies before it renders and would return an error for a tampered lock, so
  // the writer is driven directly.
  model::JsonWriter out(text, model::JsonWriter::Layout::Pretty);
  write_json(out, lock);
  text.push_back('\n');
  return text;
}

// Reduces success or failure to one string, so a single EXPECT_EQ checks the whole message and
// prints it when it differs.
std::string outcome(const Result<BaselineLock, BaselineError>& lock) {
  return lock ? "ok" : "error: " + lock.error().display();
}
// The same strings for verify_lock and write_lockfile, whose results carry no value.
std::string outcome(const Result<void, BaselineError>& done) {
  return done ? "ok" : "error: " + done.error().display();
}

// Runs a shell command and returns its standard output; fails the test on a non-zero status.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  // Appending by the count from fread keeps output longer than one buffer, and any NUL byte in it,
  // intact; a count of 0 ends the loop.
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  // pclose waits for the shell and returns its wait status, which is 0 only after a normal exit
  // with status 0. EXPECT_EQ evaluates its argument once, so the pipe is closed once.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return output;
}

// Owns a new temporary directory and removes it with its contents at the end of the scope, so the
// object must outlive the commands that read its files.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X in place, so the pattern has to be a writable string. The
    // pointer it returns leads into that string, and path_ copies the text before the string goes
    // away.
    std::string pattern = (std::filesystem::temp_directory_path() / "vq-baseline-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, std::string_view bytes) const {
    const auto file = path_ / name;
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before a command opens it.
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// Checks the bytes against the literal and the digest against sha256sum, so a mistake in the
// rendering and one in the hashing show up separately.
TEST(DigestInput, IsTheHandAssembledCompactDocumentAndHashesLikeSha256sum) {
  // Written out by hand, independent of the JSON writer: the tab escaped, "/" and the
  // non-ASCII letter as their bytes, the outer schema number a constant 2.
  const std::string want =
      "{\"schema_version\":2,\"payload\":{\"digest_format_version\":2,"
      "\"tool\":{\"name\":\"vantorquill\",\"version\":\"0.1.0-alpha.5\"},"
      "\"command\":{\"executable\":{\"path\":{\"value\":\"/usr/bin/make\",\"class\":\"system\","
      "\"resolution\":\"lexical\"},\"family\":\"make\"},\"argument_count\":2,"
      "\"label\":\"ci\\tb\xC3\xBCild/x\"},"
      "\"platform\":{\"os\":\"linux\",\"architecture\":\"x86_64\"},"
      "\"observer\":{\"name\":\"ptrace\",\"capabilities\":[\"exec_path\"],\"limitations\":[]},"
      "\"canonical_surface\":{\"schema_version\":2,\"normalization\":{\"profile_version\":3,"
      "\"semantic_roots\":[\"workspace\"]},\"effects\":[{\"event_type\":\"process_exec\","
      "\"from\":null,\"executable\":{\"path\":{\"value\":\"/usr/bin/make\",\"class\":\"system\","
      "\"resolution\":\"lexical\"},\"family\":\"make\"}}]}}}";
  auto bytes = digest_input_bytes(tiny_payload());
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, want);

  // The file receives the literal and not the bytes just produced, which keeps the expected digest
  // free of the code under test.
  const ScratchDir dir;
  const auto file = dir.write("input", want);
  const std::string sum = run("sha256sum '" + file.string() + "'");
  auto digest = digest_payload(tiny_payload());
  ASSERT_TRUE(digest) << digest.error().display();
  // sha256sum prints 64 hex digits before the file name. With the 7 characters of the prefix that
  // makes the 71 of DIGEST_TEXT_LENGTH.
  EXPECT_EQ(*digest, "sha256:" + sum.substr(0, 64));
  EXPECT_EQ(digest->size(), DIGEST_TEXT_LENGTH);
}

// The digest must match that of the undivided document at each size, so a piece lost or repeated
// at a boundary would give another value.
TEST(DigestInput, HashedPieceByPieceItEqualsTheWholeCompactDocument) {
  // No effects, one, and enough to span many of the pieces the hash is fed with.
  for (const std::size_t count : {0, 1, 3000}) {
    SCOPED_TRACE(count);
    BaselinePayload payload = tiny_payload();
    payload.canonical_surface.effects.clear();
    // Starting at 100000 keeps the numbers at six digits, f100000 to f102999 in the largest case,
    // so the effects are distinct and the text order of the names follows i.
    for (std::size_t i = 0; i < count; ++i)
      payload.canonical_surface.effects.push_back(
          model::FilePathAccess{exe("cc"),
                                {exe("make"), exe("cc")},
                                FileOperation::Read,
                                path("$WORKSPACE/f" + std::to_string(100000 + i)),
                                std::nullopt});
    std::string whole;
    model::JsonWriter out(whole, model::JsonWriter::Layout::Compact);
    // write_json renders the payload alone, so the outer object is built here. Its number is 2
    // because this payload has neither a learned section nor a DNS surface.
    out.begin_object().key("schema_version").uint(2).key("payload");
    write_json(out, payload);
    out.end_object();
    auto bytes = digest_input_bytes(payload);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(*bytes, whole);

    const ScratchDir dir;
    const auto file = dir.write("input", whole);
    EXPECT_EQ(*digest_payload(payload),
              "sha256:" + run("sha256sum '" + file.string() + "'").substr(0, 64));
  }
}

TEST(DigestInput, OuterSchemaNumberIsConstant) {
  // The lock's stored schema number never enters the digest: only the payload does.
  BaselineLock lock = *build_lock(tiny_payload());
  auto digest = digest_payload(lock.payload);
  ASSERT_TRUE(digest);
  EXPECT_EQ(lock.baseline_digest, *digest);
  // The payload and therefore its digest stay valid, so the version gate alone can refuse this
  // lock.
  lock.schema_version = 7;
  EXPECT_EQ(outcome(verify_lock(lock)), "error: unsupported lock schema version: 7");
}

TEST(BuildLock, ADnsSurfaceMakesASchema3LockWhoseDigestNamesIt) {
  BaselinePayload payload = tiny_payload();
  // The surface schema is what raises the lock to schema 3 here, as nothing sets a learned
  // section.
  payload.canonical_surface.schema_version = model::SURFACE_SCHEMA_DNS;
  payload.canonical_surface.effects.push_back(model::NetworkConnectAttempt{
      std::nullopt, {}, model::Inet{"140.82.112.3", 443}, "github.com"});
  payload.canonical_surface.effects.push_back(
      model::DnsQuery{std::nullopt, {}, "c2vjcmv0lwtlcq.exfil.example.com", "A"});
  auto lock = build_lock(payload);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->schema_version, RUNS_LOCK_SCHEMA_VERSION);
  // build_lock worked on a copy, so this input is rendered from the payload as filled above: the
  // effects come in the order they were pushed, the connect attempt and then the DNS query at the
  // end.
  auto input = digest_input_bytes(payload);
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->starts_with(R"({"schema_version":3,"payload":{"digest_format_version":2,)"));
  EXPECT_TRUE(input->ends_with(
      R"("address_family":"inet","ip":"140.82.112.3","port":443},"name":"github.com"},)"
      R"({"event_type":"dns_query","actor":null,"execution_chain":[],)"
      R"("name":"c2vjcmv0lwtlcq.exfil.example.com","query_type":"A"}]}}})"));
  // Reading back also shows that a schema 3 lock may lack the learned section when its surface is
  // a DNS one. Without that surface the reader reports the field as missing.
  auto back = parse_and_verify(*serialize_lock(*lock));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, *lock);
}

TEST(SerializeLock, PrettyDocumentWithOneFinalLineFeed) {
  BaselinePayload payload = tiny_payload();
  // Brings both empty forms into the document: an absent label is written as null, and an empty
  // list stays [] on one line even in the pretty layout.
  payload.command.label = std::nullopt;
  payload.observer.capabilities = {};
  auto lock = build_lock(payload);
  ASSERT_TRUE(lock);
  // The digest is the one part taken from the lock. The rest is literal, so a change of key order,
  // indentation or the final line feed fails here.
  const std::string want =
      "{\n"
      "  \"schema_version\": 2,\n"
      "  \"baseline_digest\": \"" +
      lock->baseline_digest +
      "\",\n"
      "  \"payload\": {\n"
      "    \"digest_format_version\": 2,\n"
      "    \"tool\": {\n"
      "      \"name\": \"vantorquill\",\n"
      "      \"version\": \"0.1.0-alpha.5\"\n"
      "    },\n"
      "    \"command\": {\n"
      "      \"executable\": {\n"
      "        \"path\": {\n"
      "          \"value\": \"/usr/bin/make\",\n"
      "          \"class\": \"system\",\n"
      "          \"resolution\": \"lexical\"\n"
      "        },\n"
      "        \"family\": \"make\"\n"
      "      },\n"
      "      \"argument_count\": 2,\n"
      "      \"label\": null\n"
      "    },\n"
      "    \"platform\": {\n"
      "      \"os\": \"linux\",\n"
      "      \"architecture\": \"x86_64\"\n"
      "    },\n"
      "    \"observer\": {\n"
      "      \"name\": \"ptrace\",\n"
      "      \"capabilities\": [],\n"
      "      \"limitations\": []\n"
      "    },\n"
      "    \"canonical_surface\": {\n"
      "      \"schema_version\": 2,\n"
      "      \"normalization\": {\n"
      "        \"profile_version\": 3,\n"
      "        \"semantic_roots\": [\n"
      "          \"workspace\"\n"
      "        ]\n"
      "      },\n"
      "      \"effects\": [\n"
      "        {\n"
      "          \"event_type\": \"process_exec\",\n"
      "          \"from\": null,\n"
      "          \"executable\": {\n"
      "            \"path\": {\n"
      "              \"value\": \"/usr/bin/make\",\n"
      "              \"class\": \"system\",\n"
      "              \"resolution\": \"lexical\"\n"
      "            },\n"
      "            \"family\": \"make\"\n"
      "          }\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(serialized(*lock), want);
}

TEST(ParseAndVerify, RoundTripsAWrittenLock) {
  const BaselineLock lock = sample_lock();
  EXPECT_EQ(lock.baseline_digest.size(), DIGEST_TEXT_LENGTH);
  EXPECT_EQ(lock.baseline_digest.substr(0, 7), "sha256:");
  auto back = parse_and_verify(serialized(lock));
  ASSERT_TRUE(back) << back.error().display();
  // The defaulted comparison includes the schema number, the digest and the whole payload, among
  // them a path with a tab and a non-ASCII letter.
  EXPECT_EQ(*back, lock);
}

TEST(ParseAndVerify, AcceptsFilesReformattedByOtherJsonTools) {
  const BaselineLock lock = sample_lock();
  const ScratchDir dir;
  const auto file = dir.write("lock.json", serialized(lock));
  // Reverses the members of every object (so union tags come last), adds an unknown member to
  // every object, escapes "/" and every non-ASCII character, and indents by four.
  const std::string shuffle =
      "import json,sys\n"
      "def f(v):\n"
      "  if isinstance(v, dict):\n"
      "    d = {k: f(x) for k, x in reversed(list(v.items()))}\n"
      "    d['x_unknown'] = {'n': [1, 2.5, None, True, 's/']}\n"
      "    return d\n"
      "  if isinstance(v, list): return [f(x) for x in v]\n"
      "  return v\n"
      "t = json.dumps(f(json.load(open(sys.argv[1], encoding='utf-8'))), indent=4)\n"
      "sys.stdout.write(t.replace('/', '\\\\/'))\n";
  // The script leaves arrays in their order. The parser never sorts, so a reordered array would
  // change the digest, while reordered keys do not.
  const auto script = dir.write("shuffle.py", shuffle);
  // The first command changes the indentation, the second strips whitespace and sorts the keys,
  // the third applies the script. None of them alters a known value.
  const std::string tools[] = {
      "python3 -m json.tool '" + file.string() + "'",
      "python3 -m json.tool --compact --sort-keys '" + file.string() + "'",
      "python3 '" + script.string() + "' '" + file.string() + "'",
  };
  for (const std::string& tool : tools) {
    SCOPED_TRACE(tool);
    const std::string text = run(tool);
    // Guards the case itself: a tool that returned its input unchanged would make the round trip
    // below prove nothing.
    ASSERT_NE(text, serialized(lock));
    auto back = parse_and_verify(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, lock);
  }
  // Confirms that the script did escape the slashes, since the loop above would also pass if it
  // had left them alone.
  EXPECT_NE(run("python3 '" + script.string() + "' '" + file.string() + "'").find("\\/usr\\/bin"),
            std::string::npos);
}

TEST(ParseAndVerify, LockfileLearnedByTheBinaryVerifiesAfterReformatting) {
  // The macro supplies the path of the lockfile. If the file cannot be opened the text is empty,
  // and the parse below fails the test.
  const std::string learned = VQ_LEARNED_LOCKFILE;
  std::ifstream in(learned, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  auto lock = parse_and_verify(text);
  ASSERT_TRUE(lock) << lock.error().display();
  EXPECT_EQ(serialized(*lock), text);  // the binary wrote exactly the rendering
  // Three spaces differ from the writer's two, so the text changes while the values stay the same.
  auto reformatted = parse_and_verify(run("python3 -m json.tool --indent 3 '" + learned + "'"));
  ASSERT_TRUE(reformatted) << reformatted.error().display();
  EXPECT_EQ(*reformatted, *lock);
}

TEST(ParseAndVerify, MissingLabelReadsAsNoLabel) {
  const BaselineLock lock = sample_lock();  // label null
  std::string text = serialized(lock);
  // The preceding comma is cut out too: label is the last key of its object, and a comma left
  // before the closing brace would be invalid JSON.
  const std::string member = ",\n      \"label\": null";
  const auto at = text.find(member);
  ASSERT_NE(at, std::string::npos);
  text.erase(at, member.size());
  // A missing label reads as nullopt, which is hashed as null just like the written one, so the
  // stored digest still matches.
  auto back = parse_and_verify(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, lock);
}

TEST(ParseAndVerify, ReaderErrorsNameTheKeyAndPosition) {
  const std::string file = serialized(sample_lock());
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // A case below drops the final brace, appends a second name and closes the object again.
  const std::string tool = R"("tool":{"name":"vantorquill","version":"v"})";
  // Lines and columns count from 1. A missing field is reported at the closing brace of its
  // object, a duplicate key or a bad value at the first character of the value. In the platform
  // case the brace stands in column 40; in the duplicate name case the value "x" starts in column
  // 64.
  const Case cases[] = {
      {"missing payload", "{\n  \"schema_version\": 2,\n  \"baseline_digest\": \"x\"\n}\n",
       "error: baseline serialization error: missing field `payload` at line 4 column 1"},
      {"duplicate root key", "{\"schema_version\": 2,\n \"schema_version\": 2}",
       "error: baseline serialization error: duplicate field `schema_version` at line 2 column "
       "20"},
      {"duplicate identity key",
       "{\"payload\": {" + tool.substr(0, tool.size() - 1) + ",\"name\":\"x\"}}}",
       "error: baseline serialization error: duplicate field `name` at line 1 column 64"},
      {"missing identity key", R"({"payload": {"platform": {"os": "linux"}}})",
       "error: baseline serialization error: missing field `architecture` at line 1 column 40"},
      {"argument count wider than 32 bits",
       R"({"payload":{"command":{"argument_count":4294967296}}})",
       "error: baseline serialization error: invalid value: integer `4294967296`, expected u32 "
       "at line 1 column 41"},
      {"label of the wrong type", R"({"payload":{"command":{"label":7}}})",
       "error: baseline serialization error: invalid type: integer `7`, expected a string at line "
       "1 column 32"},
      {"trailing characters", file + "{}",
       "error: baseline serialization error: trailing characters at line " +
           std::to_string(std::count(file.begin(), file.end(), '\n') + 1) + " column 1"},
  };
  // The short documents lack many other keys as well. The reader stops at the first error, inside
  // the inner object, before it can miss anything in the outer ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(parse_and_verify(c.text)), c.want);
  }
}

TEST(ParseAndVerify, AnyChangedValueIsADigestMismatch) {
  const BaselineLock lock = sample_lock();
  struct Case {
    const char* name;
    std::function<void(BaselinePayload&)> change;
  };
  // The profile version is listed here because it has no version gate: 4 is just another digested
  // value, and changing it gives a mismatch, not an unsupported version.
  const Case cases[] = {
      {"one character of a capability",
       [](BaselinePayload& p) { p.observer.capabilities[1][0] = 'E'; }},
      {"two capabilities swapped",
       [](BaselinePayload& p) {
         std::swap(p.observer.capabilities[0], p.observer.capabilities[1]);
       }},
      {"a limitation dropped", [](BaselinePayload& p) { p.observer.limitations.pop_back(); }},
      {"a semantic root added",
       [](BaselinePayload& p) {
         p.canonical_surface.normalization.semantic_roots.push_back("run_tmp");
       }},
      {"an effect target",
       [](BaselinePayload& p) {
         // Element 3 must remain a FilePathAccess, because std::get throws for another kind of
         // effect.
         std::get<model::FilePathAccess>(p.canonical_surface.effects[3]).target.value += "x";
       }},
      {"an effect repeated",
       [](BaselinePayload& p) {
         p.canonical_surface.effects.push_back(p.canonical_surface.effects.back());
       }},
      {"an open flag",
       [](BaselinePayload& p) {
         // This is the one access in the sample that has an open_intent. The Write after it holds
         // nullopt, which must not be dereferenced.
         std::get<model::FilePathAccess>(p.canonical_surface.effects[3]).open_intent->write = true;
       }},
      {"the label", [](BaselinePayload& p) { p.command.label = "ci"; }},
      {"the argument count", [](BaselinePayload& p) { p.command.argument_count = 4; }},
      {"the tool version", [](BaselinePayload& p) { p.tool.version = "0.1.0-alpha.6"; }},
      {"the architecture", [](BaselinePayload& p) { p.platform.architecture = "aarch64"; }},
      {"the profile version",
       [](BaselinePayload& p) { p.canonical_surface.normalization.profile_version = 4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaselineLock tampered = lock;
    c.change(tampered.payload);
    // Hashes the changed payload as it stands. A swapped or repeated entry therefore counts as a
    // change, although build_lock would have sorted it back or dropped it.
    const std::string calculated = *digest_payload(tampered.payload);
    // A change that left the digest alone would not be a tampering case at all, so the test stops
    // here instead of comparing messages.
    ASSERT_NE(calculated, lock.baseline_digest);
    const std::string want = "error: baseline digest mismatch: expected " + lock.baseline_digest +
                             ", calculated " + calculated;
    EXPECT_EQ(outcome(parse_and_verify(render_unchecked(tampered))), want);
    EXPECT_EQ(outcome(verify_lock(tampered)), want);
    // The directory does not exist, so a mismatch in place of an I/O error shows that the lock is
    // verified before the path is used.
    EXPECT_EQ(outcome(write_lockfile("/nonexistent-dir/never.lock", tampered, false)), want);
  }
}

TEST(VerifyLock, DigestComparedByteForByte) {
  const BaselineLock lock = sample_lock();
  BaselineLock upper = lock;
  for (char& c : upper.baseline_digest) c = static_cast<char>(std::toupper(c));
  // Upper-casing the whole text also changed the prefix. Putting it back leaves a digest that
  // differs in its hex digits alone.
  upper.baseline_digest.replace(0, 7, "sha256:");
  BaselineLock prefix = lock;
  prefix.baseline_digest.replace(0, 6, "SHA256");
  BaselineLock short_digest = lock;
  // With 70 characters left, a comparison over the length of the stored text alone would accept
  // this one.
  short_digest.baseline_digest.pop_back();
  for (const BaselineLock& bad : {upper, prefix, short_digest}) {
    SCOPED_TRACE(bad.baseline_digest);
    // The message quotes the stored text as found, in its wrong case or length, beside the digest
    // calculated from the untouched payload.
    EXPECT_EQ(outcome(parse_and_verify(render_unchecked(bad))),
              "error: baseline digest mismatch: expected " + bad.baseline_digest + ", calculated " +
                  lock.baseline_digest);
  }
}

TEST(VersionGates, CheckedInOrderBeforeAnyDigest) {
  const BaselineLock lock = sample_lock();
  struct Case {
    const char* name;
    std::uint32_t schema, digest_format, surface;
    std::string want;
  };
  // Rows with several wrong numbers pin the order. Schema 1 with digest format 3 and surface 1
  // complains about the lock schema, and digest format 0 with surface 9 about the digest format.
  // In the last row surface 3 is known but needs a schema 3 lock, so the message names the lock's
  // number, 2.
  const Case cases[] = {
      {"lock schema 1", 1, 2, 2, "unsupported lock schema version: 1"},
      {"lock schema first of all", 1, 3, 1, "unsupported lock schema version: 1"},
      {"digest format 3", 2, 3, 2, "unsupported digest format version: 3"},
      {"digest format before surface", 2, 0, 9, "unsupported digest format version: 0"},
      {"surface schema 1", 2, 2, 1, "unsupported canonical surface schema version: 1"},
      {"largest number", 4294967295u, 2, 2, "unsupported lock schema version: 4294967295"},
      {"a DNS surface in a schema 2 lock", 2, 2, 3, "unsupported lock schema version: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaselineLock bad = lock;
    bad.schema_version = c.schema;
    bad.payload.digest_format_version = c.digest_format;
    bad.payload.canonical_surface.schema_version = c.surface;
    bad.baseline_digest = "sha256:wrong";  // the version errors win over the mismatch
    const std::string want = "error: " + c.want;
    EXPECT_EQ(outcome(verify_lock(bad)), want);
    // The readers check no version themselves, so the wrong numbers survive parsing and the
    // message is the same as from verify_lock.
    EXPECT_EQ(outcome(parse_and_verify(render_unchecked(bad))), want);
    auto text = serialize_lock(bad);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), c.want);
  }
  // Payload-only operations apply the two payload gates themselves.
  BaselinePayload payload = sample_payload();
  // Both payload versions are wrong at first, so the digest format has to win. Setting it back to
  // 2 below lets the surface error through.
  payload.digest_format_version = 3;
  payload.canonical_surface.schema_version = 1;
  EXPECT_EQ(outcome(build_lock(payload)), "error: unsupported digest format version: 3");
  EXPECT_EQ(digest_payload(payload).error().display(), "unsupported digest format version: 3");
  payload.digest_format_version = 2;
  EXPECT_EQ(digest_input_bytes(payload).error().display(),
            "unsupported canonical surface schema version: 1");
}

TEST(BuildLock, OrderAndRepetitionOfTheFourListsDoNotChangeTheDigest) {
  const BaselineLock sorted = sample_lock();
  BaselinePayload messy = sample_payload();
  // Makes a list both unsorted and repetitive: a, b, c is reversed to c, b, a, then gets its first
  // element at the end and that one again in front, giving c, c, b, a, c.
  auto reverse_and_repeat = [](auto& list) {
    std::reverse(list.begin(), list.end());
    list.push_back(list.front());
    list.insert(list.begin(), list.back());
  };
  reverse_and_repeat(messy.observer.capabilities);
  reverse_and_repeat(messy.observer.limitations);
  reverse_and_repeat(messy.canonical_surface.normalization.semantic_roots);
  reverse_and_repeat(messy.canonical_surface.effects);
  auto lock = build_lock(messy);
  ASSERT_TRUE(lock);
  // Comparing whole locks shows that the stored lists themselves are sorted and free of repeats,
  // not merely hashed as if they were.
  EXPECT_EQ(*lock, sorted);
  EXPECT_EQ(lock->baseline_digest, sorted.baseline_digest);

  // A proper prefix sorts first; nothing else of the payload is reordered.
  BaselinePayload prefixes = sample_payload();
  // Comparison is by byte, where capitals come before small letters, so Exec ends up ahead of
  // exec_path.
  prefixes.observer.capabilities = {"exec_pathx", "exec_path", "Exec"};
  auto built = build_lock(prefixes);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->payload.observer.capabilities,
            (std::vector<std::string>{"Exec", "exec_path", "exec_pathx"}));
}

TEST(BaselineErrorDisplay, FixedMessages) {
  struct Case {
    BaselineError error;
    std::string want;
  };
  // The first two rows share the kind Io: the empty text of the first makes the errno supply the
  // words, the second keeps its own. The byte FF cannot occur in UTF-8 and is shown as U+FFFD,
  // which is EF BF BD in bytes.
  const Case cases[] = {
      {BaselineError::io(2), "baseline I/O error: No such file or directory (os error 2)"},
      {BaselineError::invalid_input("lockfile path has no filename"),
       "baseline I/O error: lockfile path has no filename"},
      {BaselineError::lockfile_exists("out/\xFF.json"),
       "lockfile already exists: out/\xEF\xBF\xBD.json"},
      {BaselineError::temporary_reservation_failed("a.lock"),
       "could not reserve a temporary lockfile beside a.lock"},
      {BaselineError::serialization("trailing characters at line 1 column 3"),
       "baseline serialization error: trailing characters at line 1 column 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.want);
}

// A schema 2 lock names its modes only by their whole limitation sentence: a sentence that
// merely resembles it, or another limitation, is no mode.
TEST(ObserverModes, ReadFromTheLimitationSentencesOfSchemaTwo) {
  // Taken from the mode table and not spelled out, so a reworded sentence does not break the test.
  const std::string sentence(model::mode_row(model::ObserverMode::CertifyThreads).limitation);
  struct Case {
    const char* name;
    std::vector<std::string> limitations;
    bool certified;
  };
  // The prefix case cuts at 40 bytes and needs a longer sentence than that, otherwise it would
  // hold the whole of it and count as the mode.
  const Case cases[] = {
      {"no limitations", {}, false},
      {"others only", {"io_uring_attribution", "memory_mapped_io"}, false},
      {"the sentence among others", {"memory_mapped_io", sentence}, true},
      {"a prefix of the sentence", {sentence.substr(0, 40)}, false},
      {"the sentence with a final period", {sentence + "."}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A default lock with an empty digest is enough, because observer_modes has no way to report
    // an error and does not ask for a verified lock.
    BaselineLock lock;
    lock.payload.observer.limitations = c.limitations;
    const model::ObserverModes modes = observer_modes(lock);
    EXPECT_EQ(modes.has(model::ObserverMode::CertifyThreads), c.certified);
    // Without the sentence the whole set must be empty, so an unrelated limitation may not switch
    // on some other mode either.
    EXPECT_EQ(modes.empty(), !c.certified);
  }
}

// A lock learned from several runs names its modes in a typed list, which alone counts.
TEST(ObserverModes, TheTypedListOfSeveralRunsDecides) {
  const std::string sentence(model::mode_row(model::ObserverMode::CertifyThreads).limitation);
  BaselineLock lock;
  // The schema version keeps its default of 2, so it is the presence of the section and not the
  // number that makes the typed list count.
  lock.payload.learned = LearnedRuns{2, {ObserverMode::CertifyThreads}, {}};
  EXPECT_TRUE(observer_modes(lock).has(ObserverMode::CertifyThreads));
  // An empty list states that no mode was on. It is no cue to fall back on the limitation
  // sentence, which is set next.
  lock.payload.learned->observer_modes.clear();
  lock.payload.observer.limitations = {sentence};
  EXPECT_TRUE(observer_modes(lock).empty());
}

}  // namespace
}  // namespace vantorquill::baseline

namespace vantorquill::baseline {
namespace {

// Two runs of one build whose compiler temporary differs; the second also read an optional
// file and a credential that the first did not.
std::vector<BaselinePayload> two_runs() {
  std::vector<BaselinePayload> runs = {sample_payload(), sample_payload()};
  // The declared return type turns the access into the effect variant, the element type of the
  // lists it is pushed to.
  const auto temp_write = [](std::string name) -> model::CanonicalEffect {
    return model::FilePathAccess{
        exe("cc"), {exe("make"), exe("cc")}, FileOperation::Write, path(name, PathClass::Temp), {}};
  };
  // Both names are $TMP/cc, six letters or digits and .o, so folding can cover them with the
  // single pattern $TMP/cc{alnum:6}.o.
  runs[0].canonical_surface.effects.push_back(temp_write("$TMP/ccFpUM5J.o"));
  runs[1].canonical_surface.effects.push_back(temp_write("$TMP/ccQ8xWz2.o"));
  // An ordinary read that one run lacks is kept in the lock as an optional effect.
  runs[1].canonical_surface.effects.push_back(model::FilePathAccess{
      exe("cc"), {exe("make"), exe("cc")}, FileOperation::Read, path("$WORKSPACE/extra"), {}});
  // A credential read that one run lacks is treated differently: it stays out of the lock and is
  // handed to the caller in unstable.
  runs[1].canonical_surface.effects.push_back(
      model::FilePathAccess{exe("cc"),
                            {exe("make"), exe("cc")},
                            FileOperation::Read,
                            path("$HOME/.netrc", PathClass::CredentialSensitive),
                            {}});
  return runs;
}

TEST(RunsLock, FoldsRunsIntoASchema3LockThatRoundTrips) {
  auto folded = build_runs_lock(two_runs(), {ObserverMode::CertifyThreads});
  ASSERT_TRUE(folded) << folded.error().display();
  const BaselineLock& lock = folded->lock;
  EXPECT_EQ(lock.schema_version, RUNS_LOCK_SCHEMA_VERSION);
  // The surface keeps the six effects that both runs share. The temporaries, the extra file and
  // the credential are not in it.
  EXPECT_EQ(lock.payload.canonical_surface.effects, sample_payload().canonical_surface.effects);
  ASSERT_TRUE(lock.payload.learned);
  EXPECT_EQ(lock.payload.learned->runs, 2u);
  // Four effects differ between the runs: the two temporaries fold into one entry, the extra file
  // is the second, and the credential goes to unstable, which leaves 2 here and 1 there.
  ASSERT_EQ(lock.payload.learned->variable_effects.size(), 2u);
  EXPECT_NE(model::to_compact_json(lock.payload.learned->variable_effects[0].effect)
                .find("\"value\":\"$TMP/cc{alnum:6}.o\""),
            std::string::npos);
  // Both runs wrote a file that fits the pattern, so this entry is required; a varying name alone
  // does not make an effect optional.
  EXPECT_FALSE(lock.payload.learned->variable_effects[0].optional);
  EXPECT_TRUE(lock.payload.learned->variable_effects[1].optional);  // $WORKSPACE/extra
  ASSERT_EQ(folded->unstable.size(), 1u);

  const std::string text = serialized(lock);
  EXPECT_NE(text.find("\"learned\": {\n      \"runs\": 2,\n      \"observer_modes\": [\n"
                      "        \"certify_threads\"\n      ],"),
            std::string::npos);
  // Pins the place of the section as well: moving it behind the surface would change the hashed
  // bytes and with them the digest of such locks.
  EXPECT_LT(text.find("\"learned\""), text.find("\"canonical_surface\""));
  auto read = parse_and_verify(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, lock);
}

TEST(RunsLock, DigestCoversTheRunsSection) {
  // The lock is a member of a temporary result, which lives until the end of this statement and so
  // outlasts the rendering.
  const std::string text = serialized(build_runs_lock(two_runs(), {})->lock);
  // The new values are still well-formed, a pattern of seven characters or three runs included, so
  // the file reads without error and the digest has to catch the change.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"optional\": true", "\"optional\": false"},
           {"{alnum:6}", "{alnum:7}"},
           {"\"runs\": 2", "\"runs\": 3"},
       }) {
    SCOPED_TRACE(from);
    std::string tampered = text;
    // Stops the test if the writer's spelling has changed, because replace throws when given npos
    // as its position.
    ASSERT_NE(tampered.find(from), std::string::npos);
    tampered.replace(tampered.find(from), from.size(), to);
    auto read = parse_and_verify(tampered);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), BaselineError::Kind::DigestMismatch);
  }
}

TEST(RunsLock, SchemaAndSectionMustAgree) {
  const std::string runs_text = serialized(build_runs_lock(two_runs(), {})->lock);
  const std::string single_text = serialized(sample_lock());
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  std::string relabelled = runs_text;
  // The 19 characters are the quoted key, the colon, the space and the digit. The surface's own
  // number is 2, so this finds the root's 3.
  relabelled.replace(relabelled.find("\"schema_version\": 3"), 19, "\"schema_version\": 2");
  std::string without = single_text;
  // The surface has the same key with the same value 2, but the root's number is written first and
  // find returns the first match.
  without.replace(without.find("\"schema_version\": 2"), 19, "\"schema_version\": 3");
  std::string bad_mode = runs_text;
  // The lock was built without modes, so the list is written as [] on one line; the search text of
  // 20 characters depends on that.
  bad_mode.replace(bad_mode.find("\"observer_modes\": []"), 20, "\"observer_modes\": [\"fast\"]");
  std::string bad_pattern = runs_text;
  // Nine characters with the closing brace become eight without it. The pattern is parsed while
  // reading, so the error is a serialization error and no digest is compared.
  bad_pattern.replace(bad_pattern.find("{alnum:6}"), 9, "{alnum:6");
  const Case cases[] = {
      // Schema 2 skips the section as an unknown key; the digest then no longer matches.
      {"schema 2 label on a runs lock", relabelled, "baseline digest mismatch"},
      {"schema 3 without the section", without,
       "baseline serialization error: missing field `learned` at line "},
      {"unknown mode", bad_mode,
       "baseline serialization error: unknown variant `fast`, expected one of `certify_threads`, "
       "`prefilter`, `record_dns`"},
      {"bad pattern", bad_pattern,
       "baseline serialization error: unterminated wildcard in pattern: $TMP/cc{alnum:6.o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_and_verify(c.text);
    ASSERT_FALSE(read);
    // Only the beginning is compared, because the rest can hold digests or a position that depend
    // on the sample's contents.
    EXPECT_EQ(read.error().display().substr(0, c.error.size()), c.error);
  }
}

TEST(RunsLock, SingleRunLockIgnoresARunsSectionItDoesNotDeclare) {
  // A schema 2 lockfile with an extra "learned" key verifies as before and drops it.
  std::string text = serialized(sample_lock());
  // A replacement of length 0 inserts the text, here inside the payload at the place where a
  // schema 3 lock has the section.
  text.replace(text.find("\"canonical_surface\""), 0,
               "\"learned\": {\"runs\": 9, \"observer_modes\": [], \"variable_effects\": []},\n");
  auto read = parse_and_verify(text);
  ASSERT_TRUE(read) << read.error().display();
  // The section has to be dropped and not just tolerated: kept in the payload it would enter the
  // digest, which was calculated without it.
  EXPECT_FALSE(read->payload.learned);
  EXPECT_EQ(serialized(*read), serialized(sample_lock()));
}

TEST(RunsLock, RefusesRunsOfDifferentCommandsRootsOrObservers) {
  struct Case {
    const char* what;
    std::function<void(BaselinePayload&)> change;
  };
  // A row changes one thing, so the name in the message cannot stem from an earlier difference.
  // The label counts as part of the command just like the argument count.
  const Case cases[] = {
      {"command", [](BaselinePayload& p) { p.command.argument_count = 4; }},
      {"command", [](BaselinePayload& p) { p.command.label = "other"; }},
      {"semantic roots",
       [](BaselinePayload& p) { p.canonical_surface.normalization.semantic_roots.pop_back(); }},
      {"platform", [](BaselinePayload& p) { p.platform.architecture = "aarch64"; }},
      {"observer", [](BaselinePayload& p) { p.observer.limitations.push_back("certified"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Run 2 equals run 1 and the change goes into index 2, so the comparison has to go on past the
    // first pair, and the message must count from 1 and say run 3.
    std::vector<BaselinePayload> runs = {sample_payload(), sample_payload(), sample_payload()};
    c.change(runs[2]);
    auto folded = build_runs_lock(std::move(runs), {});
    ASSERT_FALSE(folded);
    EXPECT_EQ(folded.error().display(), std::string("run 3 differs from run 1 in its ") + c.what);
  }
}

}  // namespace
}  // namespace vantorquill::baseline
