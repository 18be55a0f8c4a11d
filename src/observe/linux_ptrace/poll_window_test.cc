#include "observe/linux_ptrace/poll_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vantorquill::observe::linux_ptrace {
namespace {

constexpr std::int64_t MAX = PollWindow::MAX_NS;

std::vector<std::int64_t> windows_after(const std::vector<std::int64_t>& waits, int cpus = 2) {
  PollWindow poll(cpus);
  std::vector<std::int64_t> windows;
  for (const std::int64_t waited : waits) {
    poll.blocked(waited);
    windows.push_back(poll.window_ns());
  }
  return windows;
}

TEST(PollWindow, StartsClosedGrowsWhileStopsComeSoonAndShrinksToZeroWhileTheyDoNot) {
  EXPECT_EQ(PollWindow(2).window_ns(), 0);
  // Stops a few microseconds apart open the window, doubling up to the largest one.
  EXPECT_EQ(windows_after({3'000, 3'000, 3'000, 3'000, 3'000, 3'000, MAX}),
            (std::vector<std::int64_t>{2'000, 4'000, 8'000, 16'000, 32'000, MAX, MAX}));
  // A quiet tracee halves it, and a window below the smallest one closes.
  EXPECT_EQ(windows_after({MAX, MAX, MAX, MAX + 1, MAX + 1, 1'000'000}),
            (std::vector<std::int64_t>{2'000, 4'000, 8'000, 4'000, 2'000, 0}));
  EXPECT_EQ(windows_after({5'000'000, 5'000'000}), (std::vector<std::int64_t>{0, 0}));
}

TEST(PollWindow, NeverOpensOnOneCpu) {
  EXPECT_EQ(windows_after({3'000, 3'000, 3'000}, 1), (std::vector<std::int64_t>{0, 0, 0}));
}

}  // namespace
}  // namespace vantorquill::observe::linux_ptrace
