/*
 * Has an external collector run the target command and turns the JSON report it leaves behind into
 * sorted, pretty-printed text. observe_with_collector creates a private directory, spawns the
 * collector, requires exit status 0, reads the report and passes its bytes to
 * render_collector_report. That function parses them into a Json tree, rejects duplicate keys,
 * validates the fields and prints the same tree. The order matters: validation looks members up by
 * key and relies on keys being unique. A failure at any step ends the run with a collector error,
 * and the directory's owner object removes the directory on return.
 */
#include "observe/collector_bridge.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "model/json_reader.h"
#include "model/json_writer.h"
#include "support/files.h"
#include "support/overloaded.h"
#include "support/text.h"

namespace vantorquill::observe {
namespace {

using model::JsonWriter;
using support::join_path;
using support::os_error_text;
using support::OsString;
using Failed = unexpected<std::string>;

// For messages only: replaced bytes would make the text name a different file, so system calls get
// the raw OsString.
std::string path_string(std::string_view raw) { return support::lossy_utf8(raw); }

constexpr std::string_view BACKEND_ID = "linux-libbpf-metadata-experimental-v1";
// The completeness values a report may carry. A value outside this list, "complete" included, is
// refused by validate_report.
constexpr std::string_view COMPLETENESS_STATES[] = {"incomplete_loss", "incomplete_limit",
                                                    "incomplete_capability"};
// Attempts are numbered from 0, so the last suffix tried is 15.
constexpr unsigned REPORT_DIRECTORY_ATTEMPTS = 16;
constexpr std::string_view NO_FALLBACK = "; no ptrace fallback was attempted";

struct SignalName {
  int number;
  std::string_view name;
};

/// The standard Linux signals; real-time signals have no name of their own.
constexpr SignalName SIGNAL_NAMES[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"}, {SIGSTKFLT, "SIGSTKFLT"},
    {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},
    {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"},
    {SIGIO, "SIGIO"},     {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
};

// std::to_string has no 128-bit overload, so the digits are taken from the low end and then
// reversed: 1234 collects "4321" first. The do loop runs once even for zero, which gives "0" and
// not an empty string.
std::string decimal(ReportNanos value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

/// The report directory, removed with everything in it when this goes out of scope.
class ReportDirectory {
 public:
  explicit ReportDirectory(OsString path) : path_(std::move(path)) {}
  // The source must end up empty, since an empty path is what tells its destructor to do nothing.
  // Otherwise the moved-from object would delete the directory that the new owner still uses.
  ReportDirectory(ReportDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ReportDirectory(const ReportDirectory&) = delete;
  ReportDirectory& operator=(const ReportDirectory&) = delete;
  ReportDirectory& operator=(ReportDirectory&&) = delete;
  ~ReportDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;  // a directory that cannot be removed must not hide the result
    std::filesystem::remove_all(std::filesystem::path(path_), ignored);
  }

  const OsString& path() const { return path_; }

 private:
  OsString path_;
};

[[nodiscard]] Result<ReportDirectory, std::string> create_report_directory(const ReportHost& host,
                                                                           ReportNanos nanos) {
  // The process id and clock value make a clash unlikely but not impossible, so a final attempt
  // number is appended in the loop. With pid 42, nanos 1234 and attempt 0 the name is
  // "vantorquill-ebpf-42-1234-0".
  const std::string stem =
      "vantorquill-ebpf-" + std::to_string(host.pid) + "-" + decimal(nanos) + "-";
  for (unsigned attempt = 0; attempt < REPORT_DIRECTORY_ATTEMPTS; ++attempt) {
    OsString directory = join_path(host.temp_dir, stem + std::to_string(attempt));
    // Private to the invoking user whatever the umask, so no other local user can swap the
    // report between the collector's write and our read. mkdir never follows a final symlink:
    // any existing entry of that name, dangling link included, is a collision.
    if (::mkdir(directory.c_str(), 0700) == 0) return ReportDirectory(std::move(directory));
    // Saved at once, because building the message below may itself change errno.
    const int error = errno;
    // Only a taken name is worth another attempt. Other errors, such as a missing parent or no
    // write permission, would be the same for the next suffix.
    if (error == EEXIST) continue;
    return unexpected("cannot create experimental libbpf report directory " +
                      path_string(directory) + ": " + os_error_text(error));
  }
  return unexpected(std::string("cannot allocate a unique experimental libbpf report directory"));
}

/// Starts the collector and waits for it: its wait status, or the error text of why it could not
/// run (an argument with a NUL byte, a failed spawn or wait).
[[nodiscard]] Result<int, std::string> run_collector(const OsString& collector,
                                                     const OsString& report_path,
                                                     const OsString& program,
                                                     const std::vector<OsString>& args) {
  const OsString report_flag = "--report", separator = "--";
  // The words are pointers to strings owned by the caller or by this function, and argv points
  // into those same strings. They must stay alive and unchanged until the spawn returns.
  std::vector<const OsString*> words = {&collector, &report_flag, &report_path, &separator,
                                        &program};
  for (const OsString& arg : args) words.push_back(&arg);

  std::vector<char*> argv;
  // One slot more than the words, for the null pointer that ends a C argument vector.
  argv.reserve(words.size() + 1);
  for (const OsString* word : words) {
    // The C argv would silently end at the NUL and run a different command.
    if (word->find('\0') != OsString::npos)
      return unexpected(std::string("command contains an interior NUL byte"));
    // The spawn interface takes char* for historical C reasons but does not write to the strings,
    // so dropping const here is sound.
    argv.push_back(const_cast<char*>(word->c_str()));
  }
  argv.push_back(nullptr);

  // posix_spawnp returns its error number and does not report through errno, unlike waitpid
  // further down. That is why the two failure texts are built from different sources.
  pid_t child = 0;
  // Standard streams, environment and working directory are inherited; a name without a
  // slash is looked up on PATH.
  if (const int error =
          ::posix_spawnp(&child, collector.c_str(), nullptr, nullptr, argv.data(), environ);
      error != 0)
    return unexpected(os_error_text(error));
  int status = 0;
  // A signal handled by this process can interrupt the wait. Giving up then would leave the child
  // unreaped and let the report directory be removed while the collector still runs.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(os_error_text(errno));
  }
  return status;
}

/// A JSON value read whole: the report's shape is the collector's, checked once it is read.
struct Json {
  // Declared ahead because the type is recursive: a Json may hold Members, and a Member holds a
  // Json. std::vector accepts the incomplete element type until Member is defined below.
  struct Member;
  using Members = std::vector<Member>;
  // Integers and doubles are separate alternatives so that 1 and 1.0 stay distinguishable, which
  // both the version check and the printed form depend on. Objects are vectors, not maps, so that
  // duplicate keys survive parsing and can be reported.
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
               std::vector<Json>, Members>
      value;
};
struct Json::Member {
  std::string key;
  Json value;
};

// Builds the tree by recursion: the kind picks the accessor, and arrays and objects call this
// function for their elements. An error at any depth is handed back unchanged through the
// callbacks, and the partly built value is dropped.
model::json::R<Json> read_json(model::json::Value& v) {
  using Kind = model::json::Value::Kind;
  auto kind = v.kind();
  if (!kind) return unexpected(std::move(kind.error()));
  Json json;
  switch (*kind) {
    case Kind::Null: {
      auto null = v.is_null();
      if (!null) return unexpected(std::move(null.error()));
      json.value = nullptr;
      return json;
    }
    case Kind::Boolean: {
      auto value = v.boolean();
      if (!value) return unexpected(std::move(value.error()));
      json.value = *value;
      return json;
    }
    case Kind::Number: {
      auto number = v.number();
      if (!number) return unexpected(std::move(number.error()));
      // The reader has already chosen the numeric type; the visit stores it in the alternative of
      // the same type without converting.
      std::visit([&](auto value) { json.value = value; }, *number);
      return json;
    }
    case Kind::String: {
      auto text = v.string();
      if (!text) return unexpected(std::move(text.error()));
      json.value = std::move(*text);
      return json;
    }
    case Kind::Array: {
      std::vector<Json> items;
      auto done = v.array([&](model::json::Value& item) -> model::json::R<void> {
        auto read = read_json(item);
        if (!read) return unexpected(std::move(read.error()));
        items.push_back(std::move(*read));
        return {};
      });
      if (!done) return unexpected(std::move(done.error()));
      json.value = std::move(items);
      return json;
    }
    case Kind::Object:
      // Objects are handled after the switch, as the one kind that does not return from inside it.
      break;
  }
  Json::Members members;
  auto done =
      v.members([&](std::string_view key, model::json::Value& value) -> model::json::R<void> {
        auto read = read_json(value);
        if (!read) return unexpected(std::move(read.error()));
        // The key arrives as a view, so it is copied into a string that the tree owns.
        members.push_back({std::string(key), std::move(*read)});
        return {};
      });
  if (!done) return unexpected(std::move(done.error()));
  json.value = std::move(members);
  return json;
}

/// The members of an object sorted by the bytes of their keys (std::string compares as
/// unsigned bytes); stable, so equal keys keep their document order.
std::vector<const Json::Member*> sorted_members(const Json::Members& members) {
  // The result points into `members`, which must outlive it and must not be resized meanwhile.
  std::vector<const Json::Member*> sorted;
  sorted.reserve(members.size());
  for (const Json::Member& member : members) sorted.push_back(&member);
  std::ranges::stable_sort(sorted, {}, &Json::Member::key);
  return sorted;
}

/// The first key that occurs twice in one object, depth first. The validated value and the
/// printed value must be the same one, and a later reader must not pick another.
std::optional<std::string> duplicate_key(const Json& json) {
  // Scalars have no keys and fall through to the empty result; arrays are searched element by
  // element.
  if (const auto* items = std::get_if<std::vector<Json>>(&json.value)) {
    for (const Json& item : *items)
      if (auto key = duplicate_key(item)) return key;
  } else if (const auto* members = std::get_if<Json::Members>(&json.value)) {
    // Sorting puts equal keys side by side, so comparing neighbours is enough. An object's own
    // keys are checked before its members are entered, and those are entered in sorted order:
    // {"b":{"k":1,"k":2},"a":1,"a":2} reports "a", not "k".
    const std::vector<const Json::Member*> sorted = sorted_members(*members);
    auto twice = std::ranges::adjacent_find(
        sorted, [](const auto* a, const auto* b) { return a->key == b->key; });
    if (twice != sorted.end()) return (*twice)->key;
    for (const Json::Member* member : sorted)
      if (auto key = duplicate_key(member->value)) return key;
  }
  return std::nullopt;
}

/// The member `key` of an object (keys are known to be unique), or none.
const Json* member(const Json* json, std::string_view key) {
  const auto* members = json ? std::get_if<Json::Members>(&json->value) : nullptr;
  if (members == nullptr) return nullptr;
  const auto found = std::ranges::find(*members, key, &Json::Member::key);
  return found == members->end() ? nullptr : &found->value;
}

template <class T>
const T* as(const Json* json) {
  return json ? std::get_if<T>(&json->value) : nullptr;
}

/// True only for the JSON integer 1: 1.0 is a double and "1" a string.
bool is_integer_one(const Json* json) {
  // Which integer type holds a small positive number is the reader's choice, so both are accepted.
  const auto* signed_value = as<std::int64_t>(json);
  const auto* unsigned_value = as<std::uint64_t>(json);
  return (signed_value && *signed_value == 1) || (unsigned_value && *unsigned_value == 1);
}

/// The checks of an experimental report, in order; the first failure decides.
[[nodiscard]] Result<void, std::string> validate_report(const Json& root) {
  // A root that is not an object has no members, so a document such as [1] ends here as an
  // unsupported version.
  if (!is_integer_one(member(&root, "protocol_version")))
    return Failed("experimental libbpf report has unsupported protocol_version");

  const Json* backend = member(&root, "backend");
  const std::string* id = as<std::string>(member(backend, "id"));
  if (id == nullptr) return Failed("experimental libbpf report is missing backend.id");
  if (*id != BACKEND_ID) return Failed("experimental libbpf backend identity mismatch: " + *id);

  // Only a literal false passes. An absent flag or the string "false" is treated like a claim of
  // completeness, so a report cannot get by through leaving the statement out.
  const bool* complete = as<bool>(member(&root, "observation_complete"));
  if (complete == nullptr || *complete)
    return Failed(
        "experimental libbpf report attempted to claim complete/PASS-eligible observation "
        "before the parity gate");

  const std::string* completeness = as<std::string>(member(&root, "completeness"));
  if (completeness == nullptr) return Failed("experimental libbpf report is missing completeness");
  if (std::ranges::find(COMPLETENESS_STATES, *completeness) == std::end(COMPLETENESS_STATES))
    return Failed("experimental libbpf report has unauthorized completeness state: " +
                  *completeness);

  // Both lists must be arrays, but they may be empty and their elements are not examined.
  if (!as<std::vector<Json>>(member(backend, "capabilities")) ||
      !as<std::vector<Json>>(member(backend, "unsupported_capabilities")))
    return Failed(
        "experimental libbpf report is missing explicit supported/unsupported capability sets");
  return {};
}

/// The shortest text that reads back as the same double and still reads as a fractional
/// number: std::to_chars' shortest form ("0.5", "1e+300"), with ".0" added when that form has
/// neither a point nor an exponent ("1" becomes "1.0", "-0" becomes "-0.0").
std::string fractional_text(double value) {
  // The longest shortest form of a double has 24 characters, as in "-2.2250738585072014e-308", so
  // to_chars cannot run out of room and its error code needs no check.
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string text(buffer, end);
  // 1E2 comes out of to_chars as "100" and becomes "100.0"; without the suffix a reader would take
  // it for an integer.
  if (text.find_first_of(".e") == std::string::npos) text.append(".0");
  return text;
}

// Recurses through the tree with one branch per alternative. Object members are written in key
// order, while array elements keep their order because it carries meaning.
void write_sorted(JsonWriter& out, const Json& json) {
  std::visit(support::Overloaded{
                 [&](std::nullptr_t) { out.null(); },
                 [&](bool value) { out.boolean(value); },
                 [&](std::int64_t value) { out.int_(value); },
                 [&](std::uint64_t value) { out.uint(value); },
                 [&](double value) { out.raw_value(fractional_text(value)); },
                 [&](const std::string& value) { out.string(value); },
                 [&](const std::vector<Json>& items) {
                   out.begin_array();
                   for (const Json& item : items) write_sorted(out, item);
                   out.end_array();
                 },
                 [&](const Json::Members& members) {
                   out.begin_object();
                   for (const Json::Member* member : sorted_members(members)) {
                     out.key(member->key);
                     write_sorted(out, member->value);
                   }
                   out.end_object();
                 },
             },
             json.value);
}

std::string invalid_json(std::string_view report_path, std::string_view error) {
  return "experimental libbpf collector report " + std::string(report_path) +
         " is invalid JSON: " + std::string(error);
}

}  // namespace

std::string wait_status_text(int status) {
  // The macros unpack the status word: 768 is 3 << 8 and gives "exit status: 3", while 139 is
  // signal 11 with the core-dump bit 0x80 and gives "signal: 11 (SIGSEGV)".
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(number);
    // A number that is not in the table, such as a real-time signal, leaves the search at the end
    // and is printed without a name.
    const auto* known = std::ranges::find(SIGNAL_NAMES, number, &SignalName::number);
    if (known != std::end(SIGNAL_NAMES)) text.append(" (").append(known->name).append(")");
    return text;
  }
  return "wait status: " + std::to_string(status);  // stops are not waited for
}

Result<std::string, ObserveError> render_collector_report(std::string_view report_path,
                                                          std::string_view bytes) {
  // Set by the callback and read only after read_document has succeeded. A filled root alone
  // proves nothing, since text after the first document still makes the read fail.
  std::optional<Json> root;
  auto read = model::json::read_document(bytes, [&](model::json::Value& value) {
    return read_json(value).map([&](Json json) { root = std::move(json); });
  });
  if (!read)
    return unexpected(ObserveError::collector(invalid_json(report_path, read.error().message)));
  // Must come before validate_report, whose lookups take the first match: with two
  // observation_complete members it would check one, while a later reader might use the other.
  if (const auto key = duplicate_key(*root))
    return unexpected(
        ObserveError::collector(invalid_json(report_path, "duplicate key `" + *key + "`")));
  if (auto valid = validate_report(*root); !valid)
    return unexpected(ObserveError::collector(std::move(valid.error())));

  std::string text;
  // The writer appends to `text`, so the final line feed can be added to the same string
  // afterwards.
  JsonWriter out(text, JsonWriter::Layout::Pretty);
  write_sorted(out, *root);
  text.push_back('\n');
  return text;
}

ReportHost current_report_host() {
  ReportHost host;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Tested before the conversion, because a negative second count cast to the unsigned type would
  // wrap to an enormous identity.
  if (now.tv_sec < 0)
    host.nanos = unexpected(std::string("system clock is set before the Unix epoch"));
  else
    host.nanos = static_cast<ReportNanos>(now.tv_sec) * 1'000'000'000u +
                 static_cast<ReportNanos>(now.tv_nsec);
  host.pid = static_cast<std::uint64_t>(::getpid());
  const char* temp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; taken literally it would not name a directory.
  host.temp_dir = temp != nullptr && *temp != '\0' ? temp : "/tmp";
  return host;
}

Result<std::string, ObserveError> observe_with_collector(const OsString& collector,
                                                         const CommandSpec& command) {
  return observe_with_collector(current_report_host(), collector, command);
}

Result<std::string, ObserveError> observe_with_collector(const ReportHost& host,
                                                         const OsString& collector,
                                                         const CommandSpec& command) {
  const auto fail = [](std::string text) {
    return unexpected(ObserveError::collector(std::move(text)));
  };
  // The identity is checked first, so a clock failure ends the run with no directory made and no
  // collector started.
  if (!host.nanos) return fail("cannot derive temporary report identity: " + host.nanos.error());
  // This object owns the directory until the function returns. The report must be read, and the
  // result built as a separate string, before that point.
  auto directory = create_report_directory(host, *host.nanos);
  if (!directory) return fail(std::move(directory.error()));
  const OsString report_path = join_path(directory->path(), "report.json");
  const std::string collector_text = path_string(collector);

  // A failed launch and a collector that ran but failed are reported differently. Both messages
  // end by saying that no ptrace run took its place.
  auto status = run_collector(collector, report_path, command.program, command.args);
  if (!status)
    return fail("cannot launch experimental libbpf collector " + collector_text + ": " +
                status.error() + std::string(NO_FALLBACK));
  // The exit code may be read only once WIFEXITED holds. After a non-zero exit or a signal the
  // report file is not opened, even if it exists and is valid.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return fail("experimental libbpf collector " + collector_text + " failed with status " +
                wait_status_text(*status) + std::string(NO_FALLBACK));

  // Exit status 0 does not prove that a report was written, so a missing or unreadable file has
  // its own message.
  auto bytes = support::read_file(report_path);
  if (!bytes)
    return fail("experimental libbpf collector completed but report " + path_string(report_path) +
                " is unavailable: " + bytes.error());
  return render_collector_report(path_string(report_path), *bytes);
}

}  // namespace vantorquill::observe
