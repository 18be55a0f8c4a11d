#pragma once
// Small readers that look into a stopped tracee: memory, strings, paths and descriptor links.
// All keep no state and report failures as ObserveError.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "observe/linux_ptrace/kernel_abi.h"
#include "observe/linux_ptrace/tracee_port.h"

namespace vantorquill::observe::linux_ptrace {

inline constexpr std::size_t STRING_LIMIT = 4096;
inline constexpr int SYMLINK_EXPANSION_LIMIT = 40;  // the kernel's MAXSYMLINKS

/// Exactly `length` bytes at `address`, read as whole words counted from the address (one
/// read_words request, redone with peek_word on failure). Protocol "null memory pointer" for
/// address 0 (even for length 0); Os of the first word that cannot be read. Callers bound
/// `length`.
[[nodiscard]] Result<std::string, ObserveError> read_memory(TraceeView& tracee, Tid tid,
                                                            std::uint64_t address,
                                                            std::size_t length);
/// The two descriptors pipe(2) and pipe2(2) wrote at `address` (read end first), as read_memory
/// reads them.
[[nodiscard]] Result<std::array<std::int32_t, 2>, ObserveError> read_pipe_fds(
    TraceeView& tracee, Tid tid, std::uint64_t address);
/// The NUL-terminated string at `address` as lossy UTF-8 text; at most 4095 bytes, Protocol
/// "string exceeded metadata limit of 4096 bytes" beyond; Protocol "null string pointer".
/// Reads ahead only within the pages of the word it needs and never past the limit; results
/// and errors are those of reading word by word.
[[nodiscard]] Result<std::string, ObserveError> read_c_string(TraceeView& tracee, Tid tid,
                                                              std::uint64_t address);
/// `path` made absolute against the working directory (AT_FDCWD) or the directory descriptor;
/// an empty path with a descriptor is the descriptor's own path. No normalization.
[[nodiscard]] Result<std::string, ObserveError> resolve_user_path(TraceeView& tracee, Tid tid,
                                                                  std::int32_t dirfd,
                                                                  std::string path);
/// An absolute `path` cleaned as the kernel walks it: empty and "." pieces dropped, ".." taking
/// away the piece before it, and where that piece is a symbolic link (read_link succeeds), its
/// target put in its place first. nullopt after more than 40 such links; a relative path is
/// returned as it is. Symbolic links that no ".." walks back out of are kept.
[[nodiscard]] std::optional<std::string> clean_path(TraceeView& tracee, std::string_view path);
/// An absolute `path` as the kernel reaches it for thread `tid`: every symbolic link of the
/// directory part (and of the last piece too with `follow_last`) replaced by its target, ".."
/// taken from the real directory, /proc/self and /proc/thread-self read as the thread's own.
/// nullopt after more than 40 links; a relative path is returned as it is. Pieces that do not
/// exist are kept as written.
[[nodiscard]] std::optional<std::string> resolve_links(TraceeView& tracee, Tid tid,
                                                       std::string_view path, bool follow_last);
/// What descriptor `fd` of `tid` refers to, with the tracee's own /proc/{pid} rewritten to
/// /proc/self and /proc/thread-self. /proc/{tid}/status is read only for targets under /proc/.
[[nodiscard]] Result<std::string, ObserveError> proc_fd_path(TraceeView& tracee, Tid tid,
                                                             std::int32_t fd);
/// readlink of a /proc link as lossy text.
[[nodiscard]] Result<std::string, ObserveError> read_proc_link(TraceeView& tracee,
                                                               std::string path);
/// The ids /proc/{tid}/status names.
struct ProcessIds {
  Tid tgid;  // the thread group (process) of the thread
  Tid ppid;  // the parent process, after any reparenting; 0 when outside the pid namespace
};
/// The Tgid and PPid lines of /proc/{tid}/status; nullopt when the file is gone (the thread
/// has been reaped) or either line does not parse.
[[nodiscard]] std::optional<ProcessIds> read_process_ids(TraceeView& tracee, Tid tid);
/// The process a pidfd `pidfd` of `tid` refers to (the Pid line of its fdinfo); nullopt when
/// unreadable, -1 once that process has ended, 0 when it is outside the pid namespace.
[[nodiscard]] std::optional<Tid> pidfd_process(TraceeView& tracee, Tid tid, std::int32_t pidfd);
/// PTRACE_SYSCALL without a signal.
[[nodiscard]] Result<void, ObserveError> resume_syscall(TraceControl& control, Tid tid);

}  // namespace vantorquill::observe::linux_ptrace
