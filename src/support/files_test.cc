/*
 * Runs read_file against real directory entries in a fresh temporary directory: regular files, a
 * link, a FIFO, a directory, a device and an oversized file. One table compares content and error
 * texts alike, and a second test checks the capacity left behind the content.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vantorquill::support {
namespace {

namespace fs = std::filesystem;

// The prefixes keep a file's content from passing for an error text, or the reverse.
std::string outcome(const Result<std::string, std::string>& read) {
  return read ? "ok: " + *read : "error: " + read.error();
}

// A failed assertion here returns from this helper only; the calling test is marked failed but
// continues.
void put_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Inputs that would block or never end are refused after the open, before the first read.
TEST(ReadFile, OnlyRegularFilesWithinTheLimit) {
  // mkdtemp overwrites the X characters in place, so the string must be mutable and the path is
  // taken from it afterwards.
  std::string pattern = (fs::temp_directory_path() / "vq-files-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  put_file(dir / "policy.json", "{}\n");
  // The relative target resolves from the link's own directory, not from the working directory of
  // the test.
  ASSERT_EQ(::symlink("policy.json", (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  // Sparse: one byte over the limit costs no disk and is refused by its size alone.
  put_file(dir / "huge", "");
  ASSERT_EQ(::truncate((dir / "huge").c_str(), static_cast<off_t>(INPUT_FILE_LIMIT) + 1), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"regular file", dir / "policy.json", "ok: {}\n"},
      {"symbolic link to a regular file", dir / "link", "ok: {}\n"},
      {"missing", dir / "absent", "error: No such file or directory (os error 2)"},
      {"FIFO without writer", dir / "fifo", "error: a FIFO, not a regular file"},
      {"directory", dir / "sub", "error: a directory, not a regular file"},
      {"endless device", "/dev/zero", "error: a character device, not a regular file"},
      {"over the limit", dir / "huge", "error: larger than 1 GiB, the limit for an input file"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run and the cleanup below be reached after
  // a mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read_file(c.path)), c.want);
  }
  fs::remove_all(dir);
}

TEST(ReadFile, LeavesRoomForTheJsonReadersPadding) {
  std::string pattern = (fs::temp_directory_path() / "vq-files-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path file = fs::path(pattern) / "lock.json";
  put_file(file, "{\"a\":1}");
  const auto bytes = read_file(file);
  ASSERT_TRUE(bytes);
  // The content is 7 bytes, so the capacity must be at least 71.
  EXPECT_GE(bytes->capacity() - bytes->size(), READ_SPARE_CAPACITY);
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace vantorquill::support
