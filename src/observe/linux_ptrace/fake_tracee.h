#pragma once
// Test-only: a scripted tracee. Memory exists only where it was placed; a word touching any
// other byte fails with EIO, as unmapped memory does. /proc links and status files are a map.
// Every request is counted, so a test can prove what a reader never touched.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "observe/linux_ptrace/tracee_port.h"

namespace vantorquill::observe::linux_ptrace {

class FakeTracee : public TraceControl {
 public:
  /// Maps `bytes` at `address`, replacing whatever was there.
  void place(std::uint64_t address, const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) memory_[address + i] = bytes[i];
  }
  /// Places `text` followed by a NUL.
  void place_string(std::uint64_t address, const std::string& text) {
    place(address, text + std::string(1, '\0'));
  }
  void link(std::string path, std::string target) { links_[std::move(path)] = std::move(target); }
  void file(std::string path, std::string content) { files_[std::move(path)] = std::move(content); }
  void forget_link(const std::string& path) { links_.erase(path); }

  /// Off: read_words always fails, so every read goes word by word.
  bool fast_path = true;

  std::vector<std::uint64_t> peeks;                               // peek_word addresses
  std::vector<std::pair<std::uint64_t, std::size_t>> word_reads;  // read_words (address, n)
  std::vector<std::string> file_reads;                            // read_small_file paths
  std::vector<std::pair<Tid, int>> resumes;                       // resume (tid, signal)

  Result<std::uint64_t, ObserveError> peek_word(Tid, std::uint64_t address) override {
    peeks.push_back(address);
    std::uint64_t word = 0;
    if (!fill(address, 8, reinterpret_cast<char*>(&word))) {
      return unexpected(ObserveError::os(EIO));
    }
    return word;
  }

  bool read_words(Tid, std::uint64_t address, std::span<std::uint64_t> words) override {
    word_reads.emplace_back(address, words.size());
    if (!fast_path) return false;
    std::vector<char> bytes(words.size() * 8);
    if (!fill(address, bytes.size(), bytes.data())) return false;
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return true;
  }

  Result<std::string, ObserveError> read_link(const std::string& path) override {
    auto it = links_.find(path);
    if (it == links_.end()) return unexpected(ObserveError::os(ENOENT));
    return it->second;
  }

  std::optional<std::string> read_small_file(const std::string& path) override {
    file_reads.push_back(path);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }

  Result<Tid, ObserveError> start(const CArgv&) override {
    return unexpected(ObserveError::os(ENOSYS));
  }
  Result<int, ObserveError> wait_for(Tid) override { return unexpected(ObserveError::os(ENOSYS)); }
  Result<void, ObserveError> set_options(Tid, std::uint64_t) override { return {}; }
  Result<Wait, ObserveError> wait_any() override { return unexpected(ObserveError::os(ECHILD)); }
  Result<void, ObserveError> resume(Tid tid, int signal) override {
    resumes.emplace_back(tid, signal);
    if (resume_error != 0) return unexpected(ObserveError::os(resume_error));
    return {};
  }
  Result<SyscallStop, ObserveError> syscall_stop(Tid) override {
    return unexpected(ObserveError::os(ENOSYS));
  }
  Result<std::uint64_t, ObserveError> event_message(Tid) override {
    return unexpected(ObserveError::os(ENOSYS));
  }
  int relayed_signal() override { return 0; }
  Result<void, ObserveError> set_wait_deadline(std::optional<std::chrono::milliseconds>) override {
    return unexpected(ObserveError::os(ENOSYS));
  }
  Result<void, ObserveError> kill_process(Tid) override {
    return unexpected(ObserveError::os(ENOSYS));
  }

  /// When non-zero, resume fails with this error number.
  int resume_error = 0;

 private:
  bool fill(std::uint64_t address, std::size_t length, char* out) const {
    for (std::size_t i = 0; i < length; ++i) {
      auto it = memory_.find(address + i);
      if (it == memory_.end()) return false;
      out[i] = it->second;
    }
    return true;
  }

  std::map<std::uint64_t, char> memory_;
  std::map<std::string, std::string> links_;
  std::map<std::string, std::string> files_;
};

/// The value, or "error: " followed by the displayed error.
inline std::string outcome(const Result<std::string, ObserveError>& result) {
  return result ? *result : "error: " + result.error().display();
}

}  // namespace vantorquill::observe::linux_ptrace
