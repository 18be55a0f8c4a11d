#pragma once
// Test-only: the one fake of the trace interface, shared by the reader, decoder and session
// tests. It follows a script: every wait status, event message and system-call stop is handed
// out in order, so orders that are races on a real kernel (a child stopping before its
// creator's event, a thread killed between its stop and the next request) are plain unit
// tests. Memory exists only where it was placed; a word touching any other byte fails with
// EIO, as unmapped memory does. /proc links and small files are maps. Requests are recorded,
// so a test can prove what the code under test never touched. Anything unscripted fails with
// EIO, so a loop that asks for more than the script shows it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "observe/linux_ptrace/tracee_port.h"

namespace vantorquill::observe::linux_ptrace {

// Raw wait statuses as the kernel forms them.
constexpr int stop(int sig) { return sig << 8 | 0x7f; }
constexpr int event_stop(int event) { return event << 16 | SIGTRAP << 8 | 0x7f; }
constexpr int exit_status(int code) { return code << 8; }

class FakeKernel : public TraceControl {
 public:
  using Args6 = std::array<std::uint64_t, 6>;

  // What start and the first wait give; what set_options was given.
  Tid root = 100;
  int initial_status = stop(SIGSTOP);
  std::uint64_t options = 0;
  std::optional<CArgv> started;
  /// What wait_any returns once the script is used up (nullopt: a test failure).
  std::optional<ObserveError> end = ObserveError::os(ECHILD);
  /// The resume with this index (0: the root's first) fails with the mapped error number.
  std::map<std::size_t, int> fail_resume;
  /// Off: read_words always fails, so every read goes word by word.
  bool fast_path = true;
  int relayed = 0;                 // what relayed_signal reports
  std::size_t prefilter_size = 0;  // instructions handed to start
  int prefilter_failure = 0;       // what prefilter_error reports

  // Requests, in order.
  std::vector<std::pair<Tid, int>> resumed;  // resume and resume_to_filter (tid, signal)
  std::string resume_kinds;                  // per resume: 'S' PTRACE_SYSCALL, 'C' PTRACE_CONT
  std::vector<std::uint64_t> peeks;          // peek_word addresses
  std::vector<std::pair<std::uint64_t, std::size_t>> word_reads;    // read_words (address, n)
  std::vector<std::string> file_reads;                              // read_small_file paths
  std::vector<std::optional<std::chrono::milliseconds>> deadlines;  // set_wait_deadline
  std::vector<Tid> killed;                                          // kill_process

  // The script of waits.
  FakeKernel& wait(Tid tid, int status) {
    waits_.push_back({Wait{tid, status}, 0, 0});
    return *this;
  }
  /// A wait that fails with `error` (ETIMEDOUT: the armed deadline has passed).
  FakeKernel& wait_error(int error) {
    waits_.push_back({unexpected(ObserveError::os(error)), 0, 0});
    return *this;
  }
  /// From the next wait on, `tid` is dead: every request naming it fails with ESRCH and its
  /// /proc files are gone, as for a thread killed after the stop the next wait reports.
  FakeKernel& vanish(Tid tid) {
    waits_.push_back({Wait{}, tid, 0});
    return *this;
  }
  /// The next stop of `tid` the script reports is left at once for one of `event`, as by a
  /// thread killed right after that report, which stops again at its exit (EXIT).
  FakeKernel& leaves_for(Tid tid, int event) {
    waits_.push_back({Wait{tid, 0}, 0, event});
    return *this;
  }
  /// From the next wait on, `path` is no link any more, as for a descriptor the kernel closed
  /// without the observer seeing it.
  FakeKernel& drop_link(std::string path) {
    waits_.push_back({Wait{}, 0, 0, std::move(path)});
    return *this;
  }
  FakeKernel& event(Tid tid, int event, std::uint64_t message) {
    messages_[tid].push_back(message);
    return wait(tid, event_stop(event));
  }
  FakeKernel& entry(Tid tid, std::uint64_t nr, Args6 args = {}, std::uint32_t arch = ARCH_X86_64) {
    SyscallStop s;
    s.op = 1;
    s.arch = arch;
    s.nr = nr;
    s.args = args;
    infos_[tid].push_back(s);
    return wait(tid, stop(SIGTRAP | 0x80));
  }
  FakeKernel& exit(Tid tid, std::int64_t ret, std::uint32_t arch = ARCH_X86_64) {
    SyscallStop s;
    s.op = 2;
    s.arch = arch;
    s.ret = ret;
    infos_[tid].push_back(s);
    return wait(tid, stop(SIGTRAP | 0x80));
  }
  /// A seccomp stop of the prefilter, which carries the call as an entry does.
  FakeKernel& seccomp(Tid tid, std::uint64_t nr, Args6 args = {},
                      std::uint32_t arch = ARCH_X86_64) {
    SyscallStop s;
    s.op = 3;
    s.arch = arch;
    s.nr = nr;
    s.args = args;
    infos_[tid].push_back(s);
    return wait(tid, event_stop(7));  // PTRACE_EVENT_SECCOMP
  }
  /// A system-call stop whose PTRACE_GET_SYSCALL_INFO fails with `error`.
  FakeKernel& info_error(Tid tid, int error) {
    infos_[tid].push_back(unexpected(ObserveError::os(error)));
    return wait(tid, stop(SIGTRAP | 0x80));
  }
  std::size_t waits_left() const { return waits_.size(); }

  /// Maps `bytes` at `address`, replacing whatever was there.
  void place(std::uint64_t address, const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) memory_[address + i] = bytes[i];
  }
  /// Places `text` and its NUL, padded to whole words, as a reader fetches whole words.
  void place_string(std::uint64_t address, const std::string& text) {
    std::string bytes = text;
    bytes.resize((text.size() / 8 + 1) * 8, '\0');
    place(address, bytes);
  }
  void link(std::string path, std::string target) { links_[std::move(path)] = std::move(target); }
  void forget_link(const std::string& path) { links_.erase(path); }
  void file(std::string path, std::string content) { files_[std::move(path)] = std::move(content); }

  Result<std::uint64_t, ObserveError> peek_word(Tid tid, std::uint64_t address) override {
    peeks.push_back(address);
    if (vanished_.contains(tid)) return unexpected(ObserveError::os(ESRCH));
    std::uint64_t word = 0;
    if (!fill(address, 8, reinterpret_cast<char*>(&word))) return unexpected(ObserveError::os(EIO));
    return word;
  }
  bool read_words(Tid tid, std::uint64_t address, std::span<std::uint64_t> words) override {
    word_reads.emplace_back(address, words.size());
    if (!fast_path || vanished_.contains(tid)) return false;
    std::vector<char> bytes(words.size() * 8);
    if (!fill(address, bytes.size(), bytes.data())) return false;
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return true;
  }
  Result<std::string, ObserveError> read_link(const std::string& path) override {
    if (gone(path)) return unexpected(ObserveError::os(ENOENT));
    const auto found = links_.find(path);
    if (found == links_.end()) return unexpected(ObserveError::os(ENOENT));
    return found->second;
  }
  std::optional<std::string> read_small_file(const std::string& path) override {
    file_reads.push_back(path);
    const auto found = files_.find(path);
    if (found == files_.end() || gone(path)) return std::nullopt;
    return found->second;
  }

  Result<Tid, ObserveError> start(const CArgv& command,
                                  std::span<const BpfInstruction> prefilter) override {
    started = command;
    prefilter_size = prefilter.size();
    return root;
  }
  int prefilter_error() override { return prefilter_failure; }
  Result<int, ObserveError> wait_for(Tid tid) override {
    EXPECT_EQ(tid, root);
    return initial_status;
  }
  Result<void, ObserveError> set_options(Tid, std::uint64_t value) override {
    options = value;
    return {};
  }
  Result<Wait, ObserveError> wait_any() override {
    for (; !waits_.empty() && (waits_.front().vanishes != 0 || waits_.front().leaves_for != 0 ||
                               !waits_.front().drops_link.empty());
         waits_.pop_front()) {
      if (waits_.front().vanishes != 0) vanished_.insert(waits_.front().vanishes);
      links_.erase(waits_.front().drops_link);
      if (waits_.front().leaves_for != 0)
        leaving_[waits_.front().result->tid] = waits_.front().leaves_for;
    }
    if (waits_.empty()) {
      if (end) return unexpected(*end);
      ADD_FAILURE() << "the loop waited past the end of the script";
      return unexpected(ObserveError::os(EIO));
    }
    auto next = waits_.front().result;
    waits_.pop_front();
    if (next) {
      const auto leaving = leaving_.find(next->tid);
      const bool event = (next->raw_status & 0xff) == 0x7f;
      now_at_[next->tid] = leaving != leaving_.end() ? leaving->second
                           : event                   ? (next->raw_status >> 16) & 0xff
                                                     : 0;
      if (leaving != leaving_.end()) leaving_.erase(leaving);
    }
    return next;
  }
  Result<void, ObserveError> resume(Tid tid, int signal) override {
    resume_kinds += 'S';
    return restart(tid, signal);
  }
  Result<void, ObserveError> resume_to_filter(Tid tid, int signal) override {
    resume_kinds += 'C';
    return restart(tid, signal);
  }
  Result<void, ObserveError> restart(Tid tid, int signal) {
    resumed.emplace_back(tid, signal);
    if (const auto fail = fail_resume.find(resumed.size() - 1); fail != fail_resume.end())
      return unexpected(ObserveError::os(fail->second));
    if (vanished_.contains(tid)) return unexpected(ObserveError::os(ESRCH));
    return {};
  }
  Result<SyscallStop, ObserveError> syscall_stop(Tid tid) override {
    if (vanished_.contains(tid)) return unexpected(ObserveError::os(ESRCH));
    auto& queue = infos_[tid];
    if (queue.empty()) return unexpected(ObserveError::os(EIO));
    auto next = queue.front();
    queue.pop_front();
    return next;
  }
  Result<std::uint64_t, ObserveError> event_message(Tid tid) override {
    if (vanished_.contains(tid)) return unexpected(ObserveError::os(ESRCH));
    auto& queue = messages_[tid];
    if (queue.empty()) return unexpected(ObserveError::os(EIO));
    const std::uint64_t next = queue.front();
    queue.pop_front();
    return next;
  }
  Result<int, ObserveError> stop_event_now(Tid tid) override {
    if (vanished_.contains(tid)) return unexpected(ObserveError::os(ESRCH));
    return now_at_[tid];
  }
  int relayed_signal() override { return relayed; }
  Result<void, ObserveError> set_wait_deadline(
      std::optional<std::chrono::milliseconds> after) override {
    deadlines.push_back(after);
    return {};
  }
  Result<void, ObserveError> kill_process(Tid tid) override {
    killed.push_back(tid);
    return {};
  }

 private:
  struct ScriptedWait {
    Result<Wait, ObserveError> result;
    Tid vanishes;    // non-zero: not a wait, the thread dies here
    int leaves_for;  // non-zero: not a wait, result's thread leaves its next stop for this
    std::string drops_link = {};  // non-empty: not a wait, this link is gone from here on
  };

  bool fill(std::uint64_t address, std::size_t length, char* out) const {
    for (std::size_t i = 0; i < length; ++i) {
      const auto byte = memory_.find(address + i);
      if (byte == memory_.end()) return false;
      out[i] = byte->second;
    }
    return true;
  }
  /// True for /proc/{tid}/... of a vanished thread.
  bool gone(const std::string& path) const {
    for (const Tid tid : vanished_)
      if (path.starts_with("/proc/" + std::to_string(tid) + "/")) return true;
    return false;
  }

  std::deque<ScriptedWait> waits_;
  std::map<Tid, std::deque<std::uint64_t>> messages_;
  std::map<Tid, std::deque<Result<SyscallStop, ObserveError>>> infos_;
  std::set<Tid> vanished_;
  std::map<Tid, int> leaving_;  // the event stop a thread leaves its next reported stop for
  std::map<Tid, int> now_at_;   // the event of the stop each thread is in (0: no event stop)
  std::map<std::uint64_t, char> memory_;
  std::map<std::string, std::string> links_;
  std::map<std::string, std::string> files_;
};

/// The value, or "error: " followed by the displayed error.
inline std::string outcome(const Result<std::string, ObserveError>& result) {
  return result ? *result : "error: " + result.error().display();
}

}  // namespace vantorquill::observe::linux_ptrace
