#include "observe/linux_ptrace/tracee_readers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text.h"

namespace vantorquill::observe::linux_ptrace {
namespace {

static_assert(std::endian::native == std::endian::little,
              "tracee words are copied to bytes in memory order");

constexpr std::uint64_t WORD = 8;
constexpr std::uint64_t PAGE = 4096;
constexpr std::size_t STRING_WORDS = STRING_LIMIT / WORD;  // words that can hold the limit
constexpr std::size_t FIRST_STRING_CHUNK = 32;             // most paths fit in 256 bytes

// Paths are nearly always ASCII: checked a word at a time, and then kept without a copy.
bool is_ascii(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + WORD <= bytes.size(); i += WORD) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, WORD);
    if ((word & 0x8080808080808080u) != 0) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  }
  return true;
}

std::string lossy_text(std::string bytes) {
  if (is_ascii(bytes)) return bytes;
  return support::lossy_utf8(bytes);
}

// Words from `at` up to the end of the page holding the word's last byte: a read ahead that
// touches only pages the word at `at` touches itself. 0 when the range would wrap.
std::size_t words_to_page_end(std::uint64_t at) {
  if (at > std::numeric_limits<std::uint64_t>::max() - (WORD - 1)) return 0;
  const std::uint64_t last_of_page = (at + WORD - 1) | (PAGE - 1);
  return static_cast<std::size_t>((last_of_page - at + 1) / WORD);
}

// A signed 32-bit decimal: optional "+" or "-", then digits only, no overflow.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The number on the line "{key}:" of a /proc/{tid}/status text.
std::optional<Tid> status_number(std::string_view status, std::string_view key) {
  std::string_view rest = status;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
    if (auto value = parse_i32(trim(line.substr(key.size() + 1)))) return *value;
  }
  return std::nullopt;
}

std::optional<std::string> read_status(TraceeView& tracee, Tid tid) {
  return tracee.read_small_file("/proc/" + std::to_string(tid) + "/status");
}

// The Tgid line of /proc/{tid}/status; the thread id itself when nothing parses.
Tid thread_group_id(TraceeView& tracee, Tid tid) {
  const std::optional<std::string> status = read_status(tracee, tid);
  if (!status) return tid;
  return status_number(*status, "Tgid").value_or(tid);
}

// /proc/{tid or tgid}/... becomes /proc/self/... or /proc/thread-self/...; other targets stay.
std::string rewrite_own_proc(std::string target, Tid tid, Tid tgid) {
  constexpr std::string_view PROC = "/proc/";
  const std::string_view view = target;
  const std::size_t number_end = view.find('/', PROC.size());
  if (number_end == std::string_view::npos) return target;
  const auto number = parse_i32(view.substr(PROC.size(), number_end - PROC.size()));
  if (!number || (*number != tid && *number != tgid)) return target;
  const std::string_view remainder = view.substr(number_end + 1);
  constexpr std::string_view TASK = "task/";
  if (remainder.starts_with(TASK)) {
    const std::size_t task_end = remainder.find('/', TASK.size());
    if (task_end != std::string_view::npos) {
      const auto task = parse_i32(remainder.substr(TASK.size(), task_end - TASK.size()));
      if (task && *task == tid) {
        return std::string("/proc/thread-self/").append(remainder.substr(task_end + 1));
      }
    }
  }
  return std::string("/proc/self/").append(remainder);
}

}  // namespace

Result<std::string, ObserveError> read_memory(TraceeView& tracee, Tid tid, std::uint64_t address,
                                              std::size_t length) {
  if (address == 0) return unexpected(ObserveError::protocol("null memory pointer"));
  std::string bytes(length, '\0');
  if (length == 0) return bytes;
  const std::size_t words = (length + WORD - 1) / WORD;

  // One request for all words when it succeeds; a failure is redone word by word below so the
  // error is the one of the first unreadable word.
  const bool wraps = address - 1 > std::numeric_limits<std::uint64_t>::max() - words * WORD;
  if (!wraps) {
    std::array<std::uint64_t, 16> small;
    std::vector<std::uint64_t> large;
    std::span<std::uint64_t> buffer(small.data(), std::min(words, small.size()));
    if (words > small.size()) {
      large.resize(words);
      buffer = large;
    }
    if (tracee.read_words(tid, address, buffer)) {
      std::memcpy(bytes.data(), buffer.data(), length);
      return bytes;
    }
  }
  for (std::size_t i = 0; i < words; ++i) {
    auto word = tracee.peek_word(tid, address + i * WORD);
    if (!word) return unexpected(word.error());
    const std::size_t take = std::min<std::size_t>(WORD, length - i * WORD);
    std::memcpy(bytes.data() + i * WORD, &*word, take);
  }
  return bytes;
}

Result<std::array<std::int32_t, 2>, ObserveError> read_pipe_fds(TraceeView& tracee, Tid tid,
                                                                std::uint64_t address) {
  auto bytes = read_memory(tracee, tid, address, 8);
  if (!bytes) return unexpected(bytes.error());
  std::array<std::int32_t, 2> fds;
  std::memcpy(fds.data(), bytes->data(), sizeof fds);
  return fds;
}

Result<std::string, ObserveError> read_c_string(TraceeView& tracee, Tid tid,
                                                std::uint64_t address) {
  if (address == 0) return unexpected(ObserveError::protocol("null string pointer"));
  std::array<std::uint64_t, STRING_WORDS> chunk;
  std::string bytes;
  std::size_t words_read = 0;
  std::size_t chunk_cap = FIRST_STRING_CHUNK;
  bool fast = true;
  for (std::uint64_t at = address;;) {
    std::size_t count = 0;
    if (fast) {
      // Never more words than the limit can consume: a string that reaches 4096 bytes fails
      // right after its 4096th byte, so no word past it is requested.
      count = std::min({words_to_page_end(at), chunk_cap, STRING_WORDS - words_read});
      fast = count > 0 && tracee.read_words(tid, at, std::span(chunk.data(), count));
    }
    if (!fast) {
      auto word = tracee.peek_word(tid, at);
      if (!word) return unexpected(word.error());
      chunk[0] = *word;
      count = 1;
    }
    const std::size_t available = count * WORD;
    const char* data = reinterpret_cast<const char*>(chunk.data());
    const char* nul = static_cast<const char*>(std::memchr(data, '\0', available));
    const std::size_t kept = nul == nullptr ? available : static_cast<std::size_t>(nul - data);
    // The limit fires when the 4096th byte is kept, before any NUL after it is seen.
    if (bytes.size() + kept >= STRING_LIMIT) {
      return unexpected(ObserveError::protocol("string exceeded metadata limit of " +
                                               std::to_string(STRING_LIMIT) + " bytes"));
    }
    bytes.append(data, kept);
    if (nul != nullptr) return lossy_text(std::move(bytes));
    words_read += count;
    at += available;
    // Longer strings get longer requests, without copying a whole page for a short tail.
    chunk_cap = std::min(chunk_cap * 2, STRING_WORDS);
  }
}

Result<std::string, ObserveError> read_proc_link(TraceeView& tracee, std::string path) {
  auto target = tracee.read_link(path);
  if (!target) return unexpected(target.error());
  return lossy_text(std::move(*target));
}

Result<std::string, ObserveError> proc_fd_path(TraceeView& tracee, Tid tid, std::int32_t fd) {
  std::string link = "/proc/";
  link += std::to_string(tid);
  link += "/fd/";
  link += std::to_string(fd);
  auto target = read_proc_link(tracee, std::move(link));
  if (!target) return target;
  // The thread-group id only matters for targets under /proc/, so the status file is read
  // only for them; every result is the same as when it is always read.
  if (!target->starts_with("/proc/")) return target;
  const Tid tgid = thread_group_id(tracee, tid);
  return rewrite_own_proc(std::move(*target), tid, tgid);
}

Result<std::string, ObserveError> resolve_user_path(TraceeView& tracee, Tid tid, std::int32_t dirfd,
                                                    std::string path) {
  if (!path.empty() && path.front() == '/') return path;
  if (path.empty() && dirfd != AT_FDCWD_VALUE) return proc_fd_path(tracee, tid, dirfd);
  auto base = dirfd == AT_FDCWD_VALUE
                  ? read_proc_link(tracee, "/proc/" + std::to_string(tid) + "/cwd")
                  : proc_fd_path(tracee, tid, dirfd);
  if (!base) return base;
  std::string joined = std::move(*base);
  if (joined != "/") {
    while (!joined.empty() && joined.back() == '/') joined.pop_back();
  } else {
    joined.clear();
  }
  joined.reserve(joined.size() + 1 + path.size());
  joined += '/';
  joined += path;
  return joined;
}

namespace {

/// The state of a walk along an absolute path, piece by piece, as the kernel walks it:
/// `kept` the pieces of the directory reached so far, `ahead` the pieces still to walk, the next
/// one last (a link's target is pushed in front of what followed the link).
struct PathWalk {
  std::vector<std::string> kept;
  std::vector<std::string> ahead;

  explicit PathWalk(std::string_view path) { push(path); }

  /// Puts the pieces of `text` before everything still ahead; empty pieces ("//") are skipped.
  void push(std::string_view text) {
    const std::size_t first = ahead.size();
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find('/', start);
      if (end == std::string_view::npos) end = text.size();
      if (end > start) ahead.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    std::reverse(ahead.begin() + static_cast<std::ptrdiff_t>(first), ahead.end());
  }

  /// The next piece, taken off `ahead`.
  std::string next() {
    std::string piece = std::move(ahead.back());
    ahead.pop_back();
    return piece;
  }

  /// The directory reached so far as a path: "/" when nothing is kept.
  std::string reached() const {
    std::string text;
    for (const std::string& piece : kept) text += '/' + piece;
    return text.empty() ? std::string("/") : text;
  }
};

}  // namespace

std::optional<std::string> clean_path(TraceeView& tracee, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  PathWalk walk(path);
  for (int expansions = 0; !walk.ahead.empty();) {
    std::string piece = walk.next();
    if (piece == ".") continue;
    if (piece != "..") {
      walk.kept.push_back(std::move(piece));
      continue;
    }
    if (walk.kept.empty()) continue;  // "/.." is "/"
    // The kernel takes ".." from the directory the last piece leads to: where that piece is a
    // symbolic link, its target stands in for it first.
    auto target = tracee.read_link(walk.reached());
    walk.kept.pop_back();
    if (!target) continue;
    if (++expansions > SYMLINK_EXPANSION_LIMIT) return std::nullopt;
    walk.ahead.push_back("..");
    if (target->starts_with('/')) walk.kept.clear();
    walk.push(*target);
  }
  return walk.reached();
}

std::optional<ProcessIds> read_process_ids(TraceeView& tracee, Tid tid) {
  const std::optional<std::string> status = read_status(tracee, tid);
  if (!status) return std::nullopt;
  const auto tgid = status_number(*status, "Tgid");
  const auto ppid = status_number(*status, "PPid");
  if (!tgid || !ppid) return std::nullopt;
  return ProcessIds{*tgid, *ppid};
}

std::optional<Tid> pidfd_process(TraceeView& tracee, Tid tid, std::int32_t pidfd) {
  const std::optional<std::string> info =
      tracee.read_small_file("/proc/" + std::to_string(tid) + "/fdinfo/" + std::to_string(pidfd));
  if (!info) return std::nullopt;
  return status_number(*info, "Pid");
}

std::optional<std::string> resolve_links(TraceeView& tracee, Tid tid, std::string_view path,
                                         bool follow_last) {
  if (path.empty() || path.front() != '/') return std::string(path);
  PathWalk walk(path);  // walk.kept holds real directories only
  for (int expansions = 0; !walk.ahead.empty();) {
    std::string piece = walk.next();
    if (piece == ".") continue;
    if (piece == "..") {
      if (!walk.kept.empty()) walk.kept.pop_back();
      continue;
    }
    // The observer's own /proc/self is not the thread's.
    if (walk.kept.size() == 1 && walk.kept[0] == "proc" &&
        (piece == "self" || piece == "thread-self"))
      piece = std::to_string(tid);
    walk.kept.push_back(std::move(piece));
    if (walk.ahead.empty() && !follow_last) break;
    auto target = tracee.read_link(walk.reached());
    if (!target) continue;  // not a link, or nothing there: the piece stays as written
    if (++expansions > SYMLINK_EXPANSION_LIMIT) return std::nullopt;
    walk.kept.pop_back();
    if (target->starts_with('/')) walk.kept.clear();
    walk.push(*target);
  }
  return walk.reached();
}

Result<void, ObserveError> resume_syscall(TraceControl& control, Tid tid) {
  return control.resume(tid, 0);
}

}  // namespace vantorquill::observe::linux_ptrace
