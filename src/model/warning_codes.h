/*
 * Pairs each warning's string code with its advice in a table built wholly at compile time. The
 * entries are named constants, and a sorted array of pointers to them serves the binary search by
 * code. Compile-time checks guard the array's order and uniqueness, but not its completeness: a
 * new constant that is not also added to the array still compiles, and looking up its code then
 * gives nullptr. The constants are inline, so the array's pointers name the same objects in every
 * translation unit.
 */
#pragma once
// Every warning code an observation can carry, with what explain advises for it: the observer
// raises codes from this table only, and explain reads their advice here.
#include <algorithm>
#include <iterator>
#include <string_view>

namespace vantorquill::model {

/// A warning code and the advice for a reader of the record: why it happens and what to do.
struct WarningCode {
  // The key for sorting, uniqueness and lookup. Respelling one can move its place in the array,
  // and a record that holds the old spelling no longer finds its advice.
  std::string_view code;
  // Need not be unique. The long texts are adjacent literals joined by the compiler, so each piece
  // has to carry its own space at the seam.
  std::string_view advice;
};

namespace warnings {

// Shared by the codes for arguments that could not be fetched from the target's memory, so the
// wording stays general and leaves the kind of argument to the code. Codes whose failure has
// another cause carry their own text even when their name ends in "unreadable".
inline constexpr std::string_view UNREADABLE_ADVICE =
    "the observer could not read an argument of such a call (the code names its kind: a path, "
    "an address, a structure) from the target's memory: a bad pointer, or memory the target "
    "unmapped at once; a correct program does not do that: find the call (strace -f shows it) "
    "and fix or drop it";

// clone3 takes its flags in a structure in the target's memory, so reading them can fail on a bad
// pointer; clone takes them in a register. This code sorts before the next one because '3' comes
// before '_' in byte order.
inline constexpr WarningCode CLONE3_FLAGS_UNREADABLE{"clone3_flags_unreadable", UNREADABLE_ADVICE};
inline constexpr WarningCode CLONE_FLAGS_UNAVAILABLE{
    "clone_flags_unavailable",
    "the observer could not tell how a new task shares the creator's descriptors; rerun, and "
    "report it with the message if it stays"};
inline constexpr WarningCode CONNECT_TARGET_UNREADABLE{"connect_target_unreadable",
                                                       UNREADABLE_ADVICE};
// Not the shared advice: the trouble here is content that does not parse as DNS, not a bad
// pointer.
inline constexpr WarningCode DNS_MESSAGE_UNREADABLE{
    "dns_message_unreadable",
    "the target sent a resolver (port 53) a message the observer could not read as DNS, so the "
    "names it asked for are not recorded; a correct resolver library does not do that: find "
    "the program that sends it (the message gives the size and reason)"};
// Differs from dns_message_unreadable in the transport: there a message to port 53 fails to parse,
// here the whole exchange uses a channel the observer does not decode.
inline constexpr WarningCode DNS_RESOLVER_UNREADABLE{
    "dns_resolver_unreadable",
    "the target asked a resolver the observer does not read (DNS over TLS on port 853, or "
    "systemd-resolved's varlink socket), so the names it resolved are not recorded; point the "
    "program at a plain resolver on port 53 when it runs under --record-dns"};
inline constexpr WarningCode DNS_SOCKET_UNTRACKED{
    "dns_socket_untracked",
    "under --record-dns a socket reached the target that the observer cannot tell apart from "
    "one connected to a resolver (passed over a Unix socket by a program outside the traced "
    "tree, fetched with pidfd_getfd from one, or a resolver socket whose kernel name was "
    "unreadable), so names sent through it would not be recorded; start the program that "
    "hands out the socket inside the observed command"};
// The text points to the limitations for the number, so a changed budget needs no edit here.
inline constexpr WarningCode EVENT_LIMIT_EXCEEDED{
    "event_limit_exceeded",
    "the target did more than the observer's event budget allows (the limitations list the "
    "budget); observe smaller steps: split the command so that each run stays under it"};
inline constexpr WarningCode EXEC_PATH_UNREADABLE{"exec_path_unreadable", UNREADABLE_ADVICE};
// Separate from exec_path_unreadable: there a path argument exists but cannot be fetched, here the
// call names the program by a descriptor and there may be no path to fetch.
inline constexpr WarningCode EXEC_WITHOUT_PATH{
    "exec_without_path",
    "a program was executed without a path the observer knows (for example fexecve or "
    "execveat of a descriptor); run programs by their path"};
inline constexpr WarningCode FILE_PATH_UNREADABLE{"file_path_unreadable", UNREADABLE_ADVICE};
// Covers calls that alter the root or the mounts; entering a new mount namespace has its own code,
// mount_namespace_changed.
inline constexpr WarningCode FILE_SYSTEM_VIEW_CHANGED{
    "file_system_view_changed",
    "the target changed what paths mean (chroot, pivot_root, mount, umount2, move_mount or "
    "the mount calls open_tree, fsmount, fspick and mount_setattr; the message names the "
    "call), so recorded paths may name other files; keep mounts and chroots out of the "
    "observed command"};
// Ring operations are queued in memory shared with the kernel and need no system call of their
// own, so watching system calls does not show them.
inline constexpr WarningCode IO_URING_UNSUPPORTED{
    "io_uring_unsupported",
    "the target created an io_uring ring; opens, reads, writes and connects submitted through "
    "it are not observed: run the command with io_uring disabled in the program (most "
    "runtimes have a switch) or observe a step that does not use it"};
inline constexpr WarningCode KERNEL_CODE_OR_TRACING{
    "kernel_code_or_tracing",
    "the target loaded code into the kernel (bpf, a module, kexec), reached hardware "
    "directly, or watched files or processes outside the traced tree (fanotify, "
    "perf_event_open of another process); effects made that way are not recorded: keep such "
    "tools out of the observed command"};
inline constexpr WarningCode KERNEL_FILE_ACCESS{
    "kernel_file_access",
    "the target made the kernel read or write a file by path on its behalf (acct, swapon, "
    "quotactl or uselib; the message names the call), which is not recorded; keep system "
    "administration out of the observed command"};
// Concerns the kernel interface only. The operations sit in control blocks handed to io_submit, so
// no separate read or write call appears for them.
inline constexpr WarningCode LEGACY_AIO_UNSUPPORTED{
    "legacy_aio_unsupported",
    "the target used Linux asynchronous I/O (io_setup, io_submit), whose reads and writes are "
    "not observed; switch the program to ordinary I/O (most databases and libraries have a "
    "setting) or observe a step that does not use it"};
// The record of such a run may be cut short, since the killed processes could have gone on to do
// more.
inline constexpr WarningCode LINGER_EXPIRED{
    "linger_expired",
    "processes still ran after the target exited and were killed once the --linger time was "
    "up; make the command wait for what it starts, or give --linger more seconds"};
// Each mount namespace has its own mount table, so the same path text can name different files in
// two tasks.
inline constexpr WarningCode MOUNT_NAMESPACE_CHANGED{
    "mount_namespace_changed",
    "the target changed its file-system view (a new mount namespace: unshare -m, a container "
    "or sandbox started inside the command), so recorded paths may name other files; run the "
    "command without creating mount namespaces"};
// openat2 passes its flags and resolve bits in a structure in memory, unlike openat, whose flags
// are in a register, so they can fail to be read even when the path is fine.
inline constexpr WarningCode OPENAT2_HOW_UNREADABLE{"openat2_how_unreadable", UNREADABLE_ADVICE};
// The path comes from /proc and not from the call's arguments, so the shared advice about bad
// pointers would mislead here.
inline constexpr WarningCode OPENED_FD_PATH_UNREADABLE{
    "opened_fd_path_unreadable",
    "the observer could not read the path of a descriptor the target opened, from /proc; the "
    "descriptor was closed at once or /proc is restricted: check that /proc is mounted and "
    "readable (vantorquill doctor)"};
inline constexpr WarningCode PROCESS_CONTROL_BY_TARGET{
    "process_control_by_target",
    "a task of the target used ptrace, process_vm_readv or process_vm_writev (the message "
    "names the call) to control or reach into another process, whose effects are then not "
    "recorded; debuggers and tracers do this: keep them out of the observed command"};
inline constexpr WarningCode RAW_NETWORK_SOCKET{
    "raw_network_socket",
    "the target opened a packet or raw IP socket, whose packets go wherever they say without "
    "a recorded connect (tcpdump, raw-socket ping, user-space network stacks); keep such "
    "tools out of the observed command, or use ordinary sockets"};
// The descriptor is known and only its path is missing; received_fds_unreadable is the earlier
// failure, where even the descriptor numbers are unknown. It sorts first because '_' comes before
// 's'.
inline constexpr WarningCode RECEIVED_FD_PATH_UNREADABLE{
    "received_fd_path_unreadable",
    "a descriptor arrived over a socket and its path could not be read from /proc; check that "
    "/proc is readable, or avoid passing descriptors between processes"};
inline constexpr WarningCode RECEIVED_FDS_UNREADABLE{
    "received_fds_unreadable",
    "the descriptors a message carried could not be read from the target's memory; fix the "
    "call that sent them"};
inline constexpr WarningCode RENAME_PATH_UNREADABLE{"rename_path_unreadable", UNREADABLE_ADVICE};
// The rename's path text was read, unlike in rename_path_unreadable; following its links is what
// failed. Later accesses through the affected descriptors therefore appear under the old name.
inline constexpr WarningCode RENAME_PATH_UNRESOLVED{
    "rename_path_unresolved",
    "a renamed path leads through too many symbolic links for the observer to follow, so open "
    "descriptors below it keep their old path; shorten the chain of links"};
inline constexpr WarningCode SECCOMP_LISTENER{
    "seccomp_listener",
    "the target installed a seccomp filter with a user-notification listener, so another "
    "process could handle its system calls and change their arguments after the observer read "
    "them (sandboxes and container runtimes do this); keep them out of the observed command"};
// A datagram can name its destination in the send call itself, with no connect before it, so this
// needs a code beside connect_target_unreadable.
inline constexpr WarningCode SEND_TARGET_UNREADABLE{"send_target_unreadable", UNREADABLE_ADVICE};
inline constexpr WarningCode SENSITIVE_FILE_ALIAS{
    "sensitive_file_alias",
    "the target gave a file of a credential store or a shell start-up file of the home "
    "directory another name (a hard or symbolic link, or a rename through a symbolic link), "
    "so reads and writes through that name would not show what they reach; find the link (the "
    "message names both ends) and take it out of the command"};
// Reports a possibility, not a proven clash: if one thread closes descriptor 5 and another open
// reuses the number, a third thread's read of 5 reaches a different file.
inline constexpr WarningCode SHARED_FD_TABLE_AMBIGUITY{
    "shared_fd_table_ambiguity",
    "the target ran threads (or clone(CLONE_FILES) tasks) that share a descriptor table, so "
    "one task's descriptor may have been changed by another; run observe, learn and check "
    "with --certify-threads to have the observer check every pair of their descriptor calls "
    "instead"};
// The stronger result: the pairwise check did run and found overlapping calls, so repeating it
// with the same option is no remedy; the target has to change.
inline constexpr WarningCode SHARED_FD_TABLE_RACE{
    "shared_fd_table_race",
    "even with --certify-threads, two tasks sharing a descriptor table had calls on the same "
    "descriptor in flight at once, one of them changing it, so the file each call reached is "
    "not certain; make the target's threads stop racing on descriptors (or run it with one "
    "thread) and learn again"};
inline constexpr WarningCode SOCKET_PATH_ALIAS{
    "socket_path_alias",
    "the target connected to a Unix socket through a symbolic link in the run's directory "
    "that leads to a socket outside it (a daemon's, say), and the record names the link; "
    "connect to the socket by its own path"};
// Call numbers differ between ABIs: 5 is open for 32-bit x86 but fstat for x86_64, so decoding by
// the wrong table would record a false effect.
inline constexpr WarningCode SYSCALL_ABI_UNSUPPORTED{
    "syscall_abi_unsupported",
    "the target made system calls through another ABI (32-bit int $0x80 or x32), which are "
    "not decoded; build and run the target for x86_64 only"};
inline constexpr WarningCode SYSCALL_PAIRING_LOST{
    "syscall_pairing_lost",
    "the observer lost a system call between its entry and exit (a task killed or replaced in "
    "the middle of a call); rerun, and report it with the message if it stays"};
// Here the ABI is the expected one and only the number is unknown, unlike syscall_abi_unsupported.
inline constexpr WarningCode SYSCALL_UNMODELLED{
    "syscall_unmodelled",
    "the target made a system call this version does not know (the message names its number; "
    "a newer kernel's call), so what it did is not recorded; update vantorquill, or report "
    "the number with uname -a"};
// The creator did not ask for this, whereas untraced_clone covers a task whose creator passed a
// flag that keeps tracers off.
inline constexpr WarningCode UNTRACED_CHILD{
    "untraced_child",
    "a task was created without the kernel reporting it to the observer, so its effects are "
    "missing; report it with the message and uname -a"};
inline constexpr WarningCode UNTRACED_CLONE{
    "untraced_clone",
    "the target created a task in a way the observer does not follow (CLONE_UNTRACED), so its "
    "effects are missing; avoid that flag in the command"};
inline constexpr WarningCode USERFAULTFD_CREATED{
    "userfaultfd_created",
    "the target serves its own page faults (userfaultfd), so it could show the observer other "
    "memory than the kernel used; run the command without it"};

}  // namespace warnings

/// Every code, sorted.
inline constexpr const WarningCode* WARNING_CODES[] = {
    &warnings::CLONE3_FLAGS_UNREADABLE,
    &warnings::CLONE_FLAGS_UNAVAILABLE,
    &warnings::CONNECT_TARGET_UNREADABLE,
    &warnings::DNS_MESSAGE_UNREADABLE,
    &warnings::DNS_RESOLVER_UNREADABLE,
    &warnings::DNS_SOCKET_UNTRACKED,
    &warnings::EVENT_LIMIT_EXCEEDED,
    &warnings::EXEC_PATH_UNREADABLE,
    &warnings::EXEC_WITHOUT_PATH,
    &warnings::FILE_PATH_UNREADABLE,
    &warnings::FILE_SYSTEM_VIEW_CHANGED,
    &warnings::IO_URING_UNSUPPORTED,
    &warnings::KERNEL_CODE_OR_TRACING,
    &warnings::KERNEL_FILE_ACCESS,
    &warnings::LEGACY_AIO_UNSUPPORTED,
    &warnings::LINGER_EXPIRED,
    &warnings::MOUNT_NAMESPACE_CHANGED,
    &warnings::OPENAT2_HOW_UNREADABLE,
    &warnings::OPENED_FD_PATH_UNREADABLE,
    &warnings::PROCESS_CONTROL_BY_TARGET,
    &warnings::RAW_NETWORK_SOCKET,
    &warnings::RECEIVED_FD_PATH_UNREADABLE,
    &warnings::RECEIVED_FDS_UNREADABLE,
    &warnings::RENAME_PATH_UNREADABLE,
    &warnings::RENAME_PATH_UNRESOLVED,
    &warnings::SECCOMP_LISTENER,
    &warnings::SEND_TARGET_UNREADABLE,
    &warnings::SENSITIVE_FILE_ALIAS,
    &warnings::SHARED_FD_TABLE_AMBIGUITY,
    &warnings::SHARED_FD_TABLE_RACE,
    &warnings::SOCKET_PATH_ALIAS,
    &warnings::SYSCALL_ABI_UNSUPPORTED,
    &warnings::SYSCALL_PAIRING_LOST,
    &warnings::SYSCALL_UNMODELLED,
    &warnings::UNTRACED_CHILD,
    &warnings::UNTRACED_CLONE,
    &warnings::USERFAULTFD_CREATED,
};
// Binary search needs this order. The comparison is bytewise on the code, reached through the
// pointers by the projection. Equal neighbours would pass, hence the second check.
static_assert(std::ranges::is_sorted(WARNING_CODES, {}, &WarningCode::code));
// Looking at neighbours is enough because the order just checked puts equal codes side by side.
static_assert(std::ranges::adjacent_find(WARNING_CODES, {}, &WarningCode::code) ==
                  std::end(WARNING_CODES),
              "each code has one entry");

/// The entry of `code`, or nullptr for a code this version does not know (a record written by
/// another version or another backend).
constexpr const WarningCode* find_warning_code(std::string_view code) {
  // Gives the first entry whose code is not less than the one asked for, which is not necessarily
  // a match.
  const auto it = std::ranges::lower_bound(WARNING_CODES, code, {}, &WarningCode::code);
  // The end test has to come first, since a code beyond the last entry, such as "zzz", leaves
  // nothing to dereference. The comparison then rejects near misses: "clone" lands on
  // clone3_flags_unreadable and gives nullptr, as does an empty code.
  return it != std::end(WARNING_CODES) && (*it)->code == code ? *it : nullptr;
}

}  // namespace vantorquill::model
