#pragma once
// Test helpers for the self-service commands: a scratch directory that is the current
// directory for the test's lifetime, standard output captured into a string, and small
// file-system readers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace vantorquill::cli::self_service::test_support {

/// A fresh directory under TMPDIR (or /tmp), made the current directory; the previous current
/// directory is restored and the tree removed on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vq-selfservice-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // getcwd reports the resolved path, so the tests compare against the resolved form.
    char* resolved = ::realpath(pattern.c_str(), nullptr);
    if (resolved == nullptr) std::abort();
    path_ = resolved;
    std::free(resolved);
    previous_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (previous_ < 0 || ::chdir(path_.c_str()) != 0) std::abort();
  }
  ~ScratchDir() {
    if (::fchdir(previous_) != 0) std::abort();
    ::close(previous_);
    remove_tree(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  static void remove_tree(const std::string& path) {
    namespace fs = std::filesystem;
    // Restores write permission first, so a directory a test made read-only goes too.
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  std::string path_;
  int previous_ = -1;
};

/// Runs `body` with standard output redirected into a temporary file; returns what it printed.
inline std::string capture_stdout(const std::function<void()>& body) {
  std::fflush(stdout);
  std::FILE* sink = std::tmpfile();
  if (sink == nullptr) std::abort();
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(sink), STDOUT_FILENO);
  body();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::rewind(sink);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, sink)) > 0;) out.append(buffer, n);
  std::fclose(sink);
  return out;
}

/// The whole content of `path`, or "<missing>" when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void put_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

/// True when `path` names an entry of any type, a dangling symbolic link included.
inline bool entry_exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace vantorquill::cli::self_service::test_support
