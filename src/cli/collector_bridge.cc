#include "cli/collector_bridge.h"

#include "cli/files.h"
#include "support/files.h"

#include <signal.h>
#include <simdjson.h>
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

#include "model/json_writer.h"

namespace vantorquill::cli {
namespace {

using model::JsonWriter;
using support::os_error_text;
namespace dom = simdjson::dom;

constexpr std::string_view BACKEND_ID = "linux-libbpf-metadata-experimental-v1";
constexpr std::string_view COMPLETENESS_STATES[] = {"incomplete_loss", "incomplete_limit",
                                                    "incomplete_capability"};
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
  const std::string stem =
      "vantorquill-ebpf-" + std::to_string(host.pid) + "-" + decimal(nanos) + "-";
  for (unsigned attempt = 0; attempt < REPORT_DIRECTORY_ATTEMPTS; ++attempt) {
    OsString directory = join_path(host.temp_dir, stem + std::to_string(attempt));
    // Private to the invoking user whatever the umask, so no other local user can swap the
    // report between the collector's write and our read. mkdir never follows a final symlink:
    // any existing entry of that name, dangling link included, is a collision.
    if (::mkdir(directory.c_str(), 0700) == 0) return ReportDirectory(std::move(directory));
    const int error = errno;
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
  std::vector<const OsString*> words = {&collector, &report_flag, &report_path, &separator,
                                        &program};
  for (const OsString& arg : args) words.push_back(&arg);

  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const OsString* word : words) {
    // The C argv would silently end at the NUL and run a different command.
    if (word->find('\0') != OsString::npos)
      return unexpected(std::string("command contains an interior NUL byte"));
    argv.push_back(const_cast<char*>(word->c_str()));
  }
  argv.push_back(nullptr);

  pid_t child = 0;
  // Standard streams, environment and working directory are inherited; a name without a
  // slash is looked up on PATH.
  if (const int error =
          ::posix_spawnp(&child, collector.c_str(), nullptr, nullptr, argv.data(), environ);
      error != 0)
    return unexpected(os_error_text(error));
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(os_error_text(errno));
  }
  return status;
}

using Member = std::pair<std::string_view, dom::element>;

// Copies out of the simdjson result: iterating a temporary result's value would dangle.
// Callers have checked the element's type.
dom::array as_array(dom::element value) {
  dom::array array;
  [[maybe_unused]] const auto error = value.get_array().get(array);
  assert(error == simdjson::SUCCESS);
  return array;
}

dom::object as_object(dom::element value) {
  dom::object object;
  [[maybe_unused]] const auto error = value.get_object().get(object);
  assert(error == simdjson::SUCCESS);
  return object;
}

/// The members of `object` sorted by the bytes of their keys (std::string_view compares as
/// unsigned bytes); stable, so equal keys keep their document order.
std::vector<Member> sorted_members(dom::object object) {
  std::vector<Member> members;
  members.reserve(object.size());
  for (dom::key_value_pair member : object) members.emplace_back(member.key, member.value);
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  return members;
}

/// The first key that occurs twice in one object, depth first. The validated value and the
/// printed value must be the same one, and a later reader must not pick another.
std::optional<std::string_view> duplicate_key(dom::element value) {
  if (value.type() == dom::element_type::ARRAY) {
    for (dom::element item : as_array(value))
      if (auto key = duplicate_key(item)) return key;
  } else if (value.type() == dom::element_type::OBJECT) {
    const std::vector<Member> members = sorted_members(as_object(value));
    auto twice =
        std::adjacent_find(members.begin(), members.end(),
                           [](const Member& a, const Member& b) { return a.first == b.first; });
    if (twice != members.end()) return twice->first;
    for (const Member& member : members)
      if (auto key = duplicate_key(member.second)) return key;
  }
  return std::nullopt;
}

/// True only for the JSON integer 1: 1.0 is a double and "1" a string.
bool is_integer_one(dom::element value) {
  switch (value.type()) {
    case dom::element_type::INT64:
      return value.get_int64().value_unsafe() == 1;
    case dom::element_type::UINT64:
      return value.get_uint64().value_unsafe() == 1;
    default:
      return false;
  }
}

/// The checks of an experimental report, in order; the first failure decides.
[[nodiscard]] Result<void, std::string> validate_report(dom::element root) {
  dom::object top;
  dom::element version;
  if (root.get(top) != simdjson::SUCCESS ||
      top.at_key("protocol_version").get(version) != simdjson::SUCCESS || !is_integer_one(version))
    return unexpected(std::string("experimental libbpf report has unsupported protocol_version"));

  std::string_view id;
  if (root.at_pointer("/backend/id").get(id) != simdjson::SUCCESS)
    return unexpected(std::string("experimental libbpf report is missing backend.id"));
  if (id != BACKEND_ID)
    return unexpected("experimental libbpf backend identity mismatch: " + std::string(id));

  bool complete = true;
  if (top.at_key("observation_complete").get(complete) != simdjson::SUCCESS || complete)
    return unexpected(std::string(
        "experimental libbpf report attempted to claim complete/PASS-eligible observation "
        "before the parity gate"));

  std::string_view completeness;
  if (top.at_key("completeness").get(completeness) != simdjson::SUCCESS)
    return unexpected(std::string("experimental libbpf report is missing completeness"));
  if (std::ranges::find(COMPLETENESS_STATES, completeness) == std::end(COMPLETENESS_STATES))
    return unexpected("experimental libbpf report has unauthorized completeness state: " +
                      std::string(completeness));

  dom::array capabilities, unsupported;
  if (root.at_pointer("/backend/capabilities").get(capabilities) != simdjson::SUCCESS ||
      root.at_pointer("/backend/unsupported_capabilities").get(unsupported) != simdjson::SUCCESS)
    return unexpected(std::string(
        "experimental libbpf report is missing explicit supported/unsupported capability sets"));
  return {};
}

/// The shortest text that reads back as the same double and still reads as a fractional
/// number: std::to_chars' shortest form ("0.5", "1e+300"), with ".0" added when that form has
/// neither a point nor an exponent ("1" becomes "1.0", "-0" becomes "-0.0").
std::string fractional_text(double value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string text(buffer, end);
  if (text.find_first_of(".e") == std::string::npos) text.append(".0");
  return text;
}

void write_sorted(JsonWriter& out, dom::element value) {
  switch (value.type()) {
    case dom::element_type::ARRAY:
      out.begin_array();
      for (dom::element item : as_array(value)) write_sorted(out, item);
      out.end_array();
      return;
    case dom::element_type::OBJECT:
      out.begin_object();
      for (const Member& member : sorted_members(as_object(value))) {
        out.key(member.first);
        write_sorted(out, member.second);
      }
      out.end_object();
      return;
    case dom::element_type::INT64:
      out.int_(value.get_int64().value_unsafe());
      return;
    case dom::element_type::UINT64:
      out.uint(value.get_uint64().value_unsafe());
      return;
    case dom::element_type::DOUBLE:
      out.raw_value(fractional_text(value.get_double().value_unsafe()));
      return;
    case dom::element_type::STRING:
      out.string(value.get_string().value_unsafe());
      return;
    case dom::element_type::BOOL:
      out.boolean(value.get_bool().value_unsafe());
      return;
    case dom::element_type::NULL_VALUE:
      out.null();
      return;
  }
}

std::string invalid_json(std::string_view report_path, std::string_view error) {
  return "experimental libbpf collector report " + std::string(report_path) +
         " is invalid JSON: " + std::string(error);
}

}  // namespace

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(number);
    const auto* known = std::ranges::find(SIGNAL_NAMES, number, &SignalName::number);
    if (known != std::end(SIGNAL_NAMES)) text.append(" (").append(known->name).append(")");
    return text;
  }
  return "wait status: " + std::to_string(status);  // stops are not waited for
}

Result<std::string, std::string> render_collector_report(std::string_view report_path,
                                                         std::string_view bytes) {
  const simdjson::padded_string padded(bytes);
  dom::parser parser;
  dom::element root;
  if (const auto error = parser.parse(padded).get(root); error != simdjson::SUCCESS)
    return unexpected(invalid_json(report_path, simdjson::error_message(error)));
  if (const auto key = duplicate_key(root))
    return unexpected(invalid_json(report_path, "duplicate key `" + std::string(*key) + "`"));
  if (auto valid = validate_report(root); !valid) return unexpected(std::move(valid.error()));

  std::string text;
  JsonWriter out(text, JsonWriter::Layout::Pretty);
  write_sorted(out, root);
  text.push_back('\n');
  return text;
}

ReportHost current_report_host() {
  ReportHost host;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0)
    host.nanos = unexpected(std::string("system clock is set before the Unix epoch"));
  else
    host.nanos = static_cast<ReportNanos>(now.tv_sec) * 1'000'000'000u +
                 static_cast<ReportNanos>(now.tv_nsec);
  host.pid = static_cast<std::uint64_t>(::getpid());
  const char* temp = std::getenv("TMPDIR");
  host.temp_dir = temp != nullptr && *temp != '\0' ? temp : "/tmp";
  return host;
}

CommandResult run_collector_bridge(const OsString& collector, const OsString& program,
                                   const std::vector<OsString>& args) {
  return run_collector_bridge(current_report_host(), collector, program, args);
}

CommandResult run_collector_bridge(const ReportHost& host, const OsString& collector,
                                   const OsString& program, const std::vector<OsString>& args) {
  if (!host.nanos)
    return unexpected("cannot derive temporary report identity: " + host.nanos.error());
  auto directory = create_report_directory(host, *host.nanos);
  if (!directory) return unexpected(std::move(directory.error()));
  const OsString report_path = join_path(directory->path(), "report.json");
  const std::string collector_text = path_string(collector);

  auto status = run_collector(collector, report_path, program, args);
  if (!status)
    return unexpected("cannot launch experimental libbpf collector " + collector_text + ": " +
                      status.error() + std::string(NO_FALLBACK));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return unexpected("experimental libbpf collector " + collector_text + " failed with status " +
                      wait_status_text(*status) + std::string(NO_FALLBACK));

  auto bytes = support::read_file(report_path);
  if (!bytes)
    return unexpected("experimental libbpf collector completed but report " +
                      path_string(report_path) + " is unavailable: " + bytes.error());
  auto rendered = render_collector_report(path_string(report_path), *bytes);
  if (!rendered) return unexpected(std::move(rendered.error()));
  if (auto written = write_all(STDOUT_FILENO, *rendered); !written)
    return unexpected("cannot serialize experimental libbpf report: " + written.error());
  return {};
}

}  // namespace vantorquill::cli
