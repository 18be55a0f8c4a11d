#include "observe/linux_ptrace/decoder.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "model/home_paths.h"
#include "observe/address_text.h"
#include "observe/dns_message.h"
#include "observe/linux_ptrace/syscall_table.h"
#include "observe/linux_ptrace/tracee_readers.h"
#include "support/overloaded.h"
#include "support/text.h"

namespace vantorquill::observe::linux_ptrace {

using model::FileOperation;

namespace {

constexpr std::size_t SOCKADDR_LIMIT = 128;
constexpr std::size_t OPEN_HOW_SIZE = 24;
constexpr std::uint64_t FLAGS_FIELD_SIZE = 8;
// struct msghdr: msg_name at 0, msg_namelen at 8, msg_control at 32, msg_controllen at 40;
// struct mmsghdr is a msghdr (msg_iov at 16, msg_iovlen at 24) and a length, 64 bytes apart in
// an array.
constexpr std::size_t MSGHDR_NAME_PART = 16;
constexpr std::size_t MSGHDR_CONTROL_PART = 48;
constexpr std::size_t MMSGHDR_SIZE = 64;
constexpr std::size_t MMSGHDR_LENGTH_AT = 56;  // msg_len, the bytes received into the header
constexpr std::uint64_t MMSG_LIMIT = 1024;     // UIO_MAXIOV, where the kernel stops too
constexpr std::size_t CONTROL_LIMIT = 4096;
constexpr const model::WarningCode* NAMESPACE_CHANGED = &warnings::MOUNT_NAMESPACE_CHANGED;
constexpr const model::WarningCode* VIEW_CHANGED = &warnings::FILE_SYSTEM_VIEW_CHANGED;
constexpr std::size_t CMSG_HEADER = 16;  // cmsg_len (8), cmsg_level (4), cmsg_type (4)
constexpr std::uint64_t PERF_EVENT_OPEN_NUMBER = 298;

// The kernel reads descriptor and directory arguments as int and command words as unsigned
// int: only the low 32 bits of the register count.
std::int32_t as_fd(std::uint64_t arg) { return static_cast<std::int32_t>(arg); }
// For example 0x100000001 becomes 1, as it does in the kernel; comparing the whole register would
// miss the command.
std::uint32_t as_u32(std::uint64_t arg) { return static_cast<std::uint32_t>(arg); }

void warn(EntryContext& ctx, const model::WarningCode& code, std::string message) {
  ctx.collector.warning(ctx.tid, code, std::move(message));
}

// Without a thread state there is nowhere to keep the call, so its exit will do nothing. An
// earlier record would be overwritten; handle_syscall_entry has cleared it before a handler runs.
void set_pending(EntryContext& ctx, PendingSyscall call) {
  if (ctx.state != nullptr) ctx.state->pending = std::move(call);
}

// The path argument at `pointer`, made absolute against `dirfd`.
Result<std::string, ObserveError> read_path(EntryContext& ctx, std::int32_t dirfd,
                                            std::uint64_t pointer) {
  auto text = read_c_string(ctx.tracee, ctx.tid, pointer);
  // The error is passed up untouched, since each caller reports it under its own warning code.
  if (!text) return text;
  return resolve_user_path(ctx.tracee, ctx.tid, dirfd, std::move(*text));
}

// The value `read` holds, or nothing after a warning with `code` that carries its error.
template <class T>
std::optional<T> or_warn(EntryContext& ctx, const model::WarningCode& code,
                         Result<T, ObserveError> read) {
  if (!read) {
    warn(ctx, code, read.error().display());
    return std::nullopt;
  }
  return std::move(*read);
}

// Holds just the parts of open_how that are recorded; the mode field is left out.
struct OpenHow {
  std::uint64_t flags;
  std::uint64_t resolve;
};

// Records the attempt and leaves Open pending; `how` is set for openat2 only.
void record_open_entry(EntryContext& ctx, std::int32_t dirfd, FileOperation operation,
                       std::uint64_t path_pointer, std::uint64_t flags,
                       std::optional<OpenHow> how) {
  auto path = or_warn(ctx, warnings::FILE_PATH_UNREADABLE, read_path(ctx, dirfd, path_pointer));
  if (!path) return;
  if (how) {
    ctx.collector.event(ctx.tid,
                        model::raw::FileOpenAt2{std::move(*path), how->flags, how->resolve});
  } else {
    ctx.collector.event(ctx.tid, model::raw::FilePathAccess{operation, std::move(*path), flags});
  }
  set_pending(ctx, pending::Open{(flags & OPEN_CLOEXEC) != 0});
}

void record_file_attempt(EntryContext& ctx, std::int32_t dirfd, std::uint64_t path_pointer,
                         std::optional<std::uint64_t> flags) {
  auto path = or_warn(ctx, warnings::FILE_PATH_UNREADABLE, read_path(ctx, dirfd, path_pointer));
  if (!path) return;
  ctx.collector.event(ctx.tid,
                      model::raw::FilePathAccess{FileOperation::Delete, std::move(*path), flags});
}

// The path waits for the exec event; a failed exec clears it at its exit, so a later exec the
// decoder does not see cannot be recorded under it.
void record_exec_path(EntryContext& ctx, std::int32_t dirfd, std::uint64_t path_pointer) {
  if (ctx.state != nullptr) ctx.state->pending_exec_path.reset();
  set_pending(ctx, pending::Exec{});
  auto path = or_warn(ctx, warnings::EXEC_PATH_UNREADABLE, read_path(ctx, dirfd, path_pointer));
  if (!path) return;
  if (ctx.state != nullptr) ctx.state->pending_exec_path = std::move(*path);
}

// Leaves the flags pending for the creation event; a child the tracer will never be told of
// is warned about at once.
void record_clone_entry(EntryContext& ctx, std::uint64_t flags) {
  if ((flags & CLONE_UNTRACED_FLAG) != 0)
    warn(ctx, warnings::UNTRACED_CLONE,
         "clone with CLONE_UNTRACED creates a child the observer cannot follow; its effects are "
         "not recorded");
  set_pending(ctx, pending::Clone{flags});
}

// An end of a link, symlink or rename: its absolute path and whether the kernel follows a
// symbolic link in its last piece.
struct AliasEnd {
  std::string path;
  bool follow_last;
};

// What `resolved` is in the home directory: a credential store (or, with `holders`, a
// directory that holds one), a shell start-up file, or nothing.
const char* sensitive_kind(std::string_view resolved, std::string_view home, bool holders) {
  if (home.empty() || !model::under(resolved, home)) return nullptr;
  const std::string_view relative = resolved.substr(home == "/" ? 0 : home.size());
  if (model::inside_credential_store(relative)) return "a credential store";
  if (std::ranges::find(model::SHELL_STARTUP_FILES, relative) !=
      std::end(model::SHELL_STARTUP_FILES))
    return "a shell start-up file";
  const auto holds = [&](std::string_view store) {
    return relative.empty() || model::under(store, relative);
  };
  if (holders && std::ranges::any_of(model::CREDENTIAL_STORES, holds))
    return "a directory holding a credential store";
  return nullptr;
}

// Raises "sensitive_file_alias" when an end of `call`, resolved as the kernel resolves it, is
// sensitive in the home directory and the record does not show it so: links are not recorded,
// and a rename (`recorded`) is, under the paths as given. `recorded` also counts directories
// that hold a store, since a rename moves the store with them.
void warn_sensitive_alias(EntryContext& ctx, std::string_view call, const AliasEnd& from,
                          const AliasEnd& to, bool recorded) {
  if (ctx.paths.home.empty()) return;
  for (const AliasEnd* end : {&from, &to}) {
    if (recorded) {
      const auto given = clean_path(ctx.tracee, end->path);
      if (given && sensitive_kind(*given, ctx.paths.home, true) != nullptr) continue;
    }
    // More than 40 links: the kernel refuses the call (ELOOP).
    const auto resolved = resolve_links(ctx.tracee, ctx.tid, end->path, end->follow_last);
    if (!resolved) continue;
    const char* kind = sensitive_kind(*resolved, ctx.paths.home, recorded);
    if (kind == nullptr) continue;
    warn(ctx, warnings::SENSITIVE_FILE_ALIAS,
         std::string(call) + " of " + from.path + " to " + to.path + ": " + *resolved + " is " +
             kind +
             " of the home directory; accesses through the other name are not recorded as "
             "accesses of it");
    return;
  }
}

void record_rename_entry(EntryContext& ctx, std::int32_t old_dirfd, std::uint64_t old_pointer,
                         std::int32_t new_dirfd, std::uint64_t new_pointer) {
  // Both paths are read even when the first fails; the warning then names the old path's error.
  auto old_path = read_path(ctx, old_dirfd, old_pointer);
  auto new_path = read_path(ctx, new_dirfd, new_pointer);
  if (!old_path || !new_path) {
    const ObserveError& error = !old_path ? old_path.error() : new_path.error();
    warn(ctx, warnings::RENAME_PATH_UNREADABLE, error.display());
    return;
  }
  ctx.collector.event(ctx.tid, model::raw::FileRename{*old_path, *new_path});
  warn_sensitive_alias(ctx, "rename", {*old_path, false}, {*new_path, false}, true);
  // The mirror holds the kernel's paths, so the rename is applied to cleaned ones.
  auto old_clean = clean_path(ctx.tracee, *old_path);
  auto new_clean = clean_path(ctx.tracee, *new_path);
  if (!old_clean || !new_clean) {
    warn(ctx, warnings::RENAME_PATH_UNRESOLVED,
         "rename path " + (!old_clean ? *old_path : *new_path) +
             " walks back out of too many symbolic links; descriptors under it keep their "
             "old path");
    return;
  }
  set_pending(ctx, pending::Rename{std::move(*old_clean), std::move(*new_clean)});
}

// A hard link names the same file twice; nothing is recorded, but a sensitive end warns.
void record_link_entry(EntryContext& ctx, std::string_view call, std::int32_t old_dirfd,
                       std::uint64_t old_pointer, std::int32_t new_dirfd, std::uint64_t new_pointer,
                       bool follow) {
  if (ctx.paths.home.empty()) return;
  auto old_path =
      or_warn(ctx, warnings::FILE_PATH_UNREADABLE, read_path(ctx, old_dirfd, old_pointer));
  if (!old_path) return;
  auto new_path =
      or_warn(ctx, warnings::FILE_PATH_UNREADABLE, read_path(ctx, new_dirfd, new_pointer));
  if (!new_path) return;
  warn_sensitive_alias(ctx, call, {std::move(*old_path), follow}, {std::move(*new_path), false},
                       false);
}

// The target of a symbolic link is read relative to the link's directory whenever it is used,
// and then followed to its end.
void record_symlink_entry(EntryContext& ctx, std::string_view call, std::uint64_t target_pointer,
                          std::int32_t dirfd, std::uint64_t link_pointer) {
  if (ctx.paths.home.empty()) return;
  auto target = or_warn(ctx, warnings::FILE_PATH_UNREADABLE,
                        read_c_string(ctx.tracee, ctx.tid, target_pointer));
  if (!target) return;
  auto link = or_warn(ctx, warnings::FILE_PATH_UNREADABLE, read_path(ctx, dirfd, link_pointer));
  if (!link) return;
  std::string reached = *target;
  if (!reached.starts_with('/')) {
    const auto directory = resolve_links(ctx.tracee, ctx.tid, *link, false);
    const std::string& base = directory ? *directory : *link;
    reached = base.substr(0, base.rfind('/') + 1) + reached;
  }
  warn_sensitive_alias(ctx, call, {std::move(reached), true}, {std::move(*link), false}, false);
}

// A Unix socket path under the run's starting directory that symbolic links lead out of it:
// the record would show a workspace path for another program's socket.
void warn_socket_link(EntryContext& ctx, const std::string& given) {
  const std::string& start = ctx.paths.start_directory;
  if (start.empty()) return;
  auto absolute = resolve_user_path(ctx.tracee, ctx.tid, AT_FDCWD_VALUE, given);
  if (!absolute) return;
  const auto lexical = clean_path(ctx.tracee, *absolute);
  if (!lexical || !model::under(*lexical, start)) return;
  const auto reached = resolve_links(ctx.tracee, ctx.tid, *absolute, true);
  if (reached && model::under(*reached, start)) return;
  warn(ctx, warnings::SOCKET_PATH_ALIAS,
       "connect to " + given + " reaches " + (reached ? *reached : "a socket") +
           " outside the run's directory through symbolic links; the record names the link, "
           "not the socket");
}

// Copies in host order, which is little-endian on the x86_64 this backend describes itself as.
// memcpy also allows any alignment. The caller must have checked that offset + 8 bytes are
// present.
std::uint64_t little_endian_u64(const std::string& bytes, std::size_t offset) {
  std::uint64_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

std::uint16_t byte_at(const std::string& bytes, std::size_t offset) {
  // Going through unsigned char keeps high bytes positive: 0xC0 gives 192, where a signed char
  // would widen to a huge 16-bit value.
  return static_cast<unsigned char>(bytes[offset]);
}

std::uint16_t big_endian_u16(const std::string& bytes, std::size_t offset) {
  // Ports and IPv6 groups are in network order: the bytes 0x1F 0x90 give 0x1F90, which is port
  // 8080.
  return static_cast<std::uint16_t>(byte_at(bytes, offset) << 8 | byte_at(bytes, offset + 1));
}

Result<model::NetworkEndpoint, ObserveError> decode_sockaddr(const std::string& bytes) {
  if (bytes.size() < 2) {
    return unexpected(ObserveError::protocol("sockaddr shorter than address-family field"));
  }
  const auto family = static_cast<std::uint16_t>(byte_at(bytes, 0) | byte_at(bytes, 1) << 8);
  switch (family) {
    case FAMILY_UNIX: {
      const std::string_view path = std::string_view(bytes).substr(2);
      const std::string_view named = path.substr(0, path.find('\0'));
      // An unnamed socket has no bytes, an abstract one starts with NUL: neither has a path.
      if (named.empty()) return model::raw::Unix{std::nullopt};
      return model::raw::Unix{support::lossy_utf8(named)};
    }
    case FAMILY_INET:
      if (bytes.size() < 8) {
        return unexpected(ObserveError::protocol("AF_INET sockaddr is truncated"));
      }
      return model::raw::Inet{ipv4_text(bytes, 4), big_endian_u16(bytes, 2)};
    case FAMILY_INET6:
      if (bytes.size() < 24) {
        return unexpected(ObserveError::protocol("AF_INET6 sockaddr is truncated"));
      }
      return model::raw::Inet6{ipv6_text(bytes, 8), big_endian_u16(bytes, 2)};
    default:
      return model::raw::Other{family};
  }
}

void emit_fd_access(Tid tid, FdTables& tables, TableId table, std::int32_t fd,
                    FileOperation operation, Collector& collector) {
  const std::string* path = tables.fd(table, fd);
  // A descriptor the mirror does not hold yields neither an event nor a warning.
  if (path == nullptr) return;
  collector.event(tid, model::raw::FileDescriptorAccess{operation, fd, *path});
}

// The kernel's path of descriptor `fd` that `call` just returned, or nothing after a warning.
std::optional<std::string> opened_fd_path(TraceeView& tracee, Tid tid, std::int32_t fd,
                                          const char* call, Collector& collector) {
  auto path = proc_fd_path(tracee, tid, fd);
  if (path) return std::move(*path);
  collector.warning(tid, warnings::OPENED_FD_PATH_UNREADABLE,
                    "successful " + std::string(call) + " returned fd " + std::to_string(fd) +
                        ", but its kernel fd path was unreadable: " + path.error().display());
  return std::nullopt;
}

std::uint32_t little_endian_u32(const std::string& bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// A send to the `length` bytes at `address` is a connect attempt to that destination, recorded
// once per socket (the kernel's inode, or the descriptor when its link is unreadable). Returns
// the destination, none for a connected socket or one that could not be read (warned).
std::optional<model::NetworkEndpoint> record_send_destination(EntryContext& ctx, std::int32_t fd,
                                                              std::uint64_t address,
                                                              std::uint64_t length) {
  if (address == 0) return std::nullopt;  // a connected socket: its connect was recorded
  const std::size_t bounded =
      static_cast<std::size_t>(std::min<std::uint64_t>(length, SOCKADDR_LIMIT));
  auto bytes = or_warn(ctx, warnings::SEND_TARGET_UNREADABLE,
                       read_memory(ctx.tracee, ctx.tid, address, bounded));
  if (!bytes) return std::nullopt;
  auto endpoint = or_warn(ctx, warnings::SEND_TARGET_UNREADABLE, decode_sockaddr(*bytes));
  if (!endpoint) return std::nullopt;
  auto socket = proc_fd_path(ctx.tracee, ctx.tid, fd);
  std::string identity =
      socket ? std::move(*socket) : "fd " + std::to_string(fd) + " of " + std::to_string(ctx.tid);
  if (ctx.collector.first_send(std::move(identity), *endpoint))
    ctx.collector.event(ctx.tid, model::raw::NetworkConnectAttempt{*endpoint});
  return endpoint;
}

// DNS, only when the run records it (ctx.collector.dns() set).
constexpr std::uint16_t DNS_PORT = 53;
constexpr std::uint16_t DNS_OVER_TLS_PORT = 853;
constexpr std::size_t DNS_READ_LIMIT = 4096;  // far above a query: a name is at most 255 bytes
constexpr std::size_t IOV_LIMIT = 64;
constexpr std::string_view RESOLVE_VARLINK = "/run/systemd/resolve/io.systemd.Resolve";

std::optional<std::uint16_t> inet_port(const model::NetworkEndpoint& endpoint) {
  if (const auto* inet = std::get_if<model::raw::Inet>(&endpoint)) return inet->port;
  if (const auto* inet6 = std::get_if<model::raw::Inet6>(&endpoint)) return inet6->port;
  return std::nullopt;
}

std::pair<TableId, std::int32_t> socket_key(const EntryContext& ctx, std::int32_t fd) {
  return {ctx.state != nullptr ? ctx.state->fd_table : 0, fd};
}

constexpr std::string_view SOCKET_NAME = "socket:[";

// The kernel name of the socket at `fd`, which its copies share; empty when it is unreadable or
// no socket, and then no query or answer of it is matched.
std::string socket_name(TraceeView& tracee, Tid tid, std::int32_t fd) {
  auto name = proc_fd_path(tracee, tid, fd);
  return name && name->starts_with(SOCKET_NAME) ? std::move(*name) : std::string();
}

// The kernel name of the resolver socket a receive reads answers on, taken at the entry: by
// the exit the descriptor may name another socket.
std::string answering_socket(EntryContext& ctx, std::uint64_t fd) {
  return socket_name(ctx.tracee, ctx.tid, as_fd(fd));
}

// Descriptor `fd` asks a resolver from now on. Its socket's kernel name is kept the first time,
// so that a copy of it which arrives in another table or under another number is known too.
void watch_resolver(EntryContext& ctx, std::int32_t fd) {
  Collector::DnsWatch& dns = *ctx.collector.dns();
  if (!dns.resolvers.insert(socket_key(ctx, fd)).second) return;
  auto name = proc_fd_path(ctx.tracee, ctx.tid, fd);
  if (name && name->starts_with(SOCKET_NAME)) {
    // Copies made before now (fork, dup, a message) name this socket too: ask again.
    if (dns.resolver_sockets.insert(std::move(*name)).second) dns.checked.clear();
    return;
  }
  warn(ctx, warnings::DNS_SOCKET_UNTRACKED,
       "descriptor " + std::to_string(fd) +
           " asks a resolver, but its socket's kernel name was unreadable (" +
           (name ? *name : name.error().display()) +
           "); a copy of it that reaches another descriptor table would not be known");
}

bool sends_to_resolver(EntryContext& ctx, std::int32_t fd,
                       const std::optional<model::NetworkEndpoint>& destination);

// A connect names which sockets lead to a resolver; one the observer cannot read is a warning.
void watch_resolver_connect(EntryContext& ctx, std::int32_t fd,
                            const model::NetworkEndpoint& endpoint) {
  Collector::DnsWatch* dns = ctx.collector.dns();
  if (dns == nullptr) return;
  const auto port = inet_port(endpoint);
  // What a resolver socket receives without naming the sender comes from its peer, which a
  // connect to another address replaces.
  if (port == DNS_PORT || sends_to_resolver(ctx, fd, std::nullopt)) {
    if (std::string name = socket_name(ctx.tracee, ctx.tid, fd); !name.empty())
      dns->exchanges.connected(name, endpoint);
  }
  dns->drop(socket_key(ctx, fd).first, fd);
  if (port == DNS_PORT) watch_resolver(ctx, fd);
  if (port == DNS_OVER_TLS_PORT)
    warn(ctx, warnings::DNS_RESOLVER_UNREADABLE,
         "connect to port 853 (DNS over TLS): the names it resolves are encrypted and not "
         "recorded");
  const auto* unix_socket = std::get_if<model::raw::Unix>(&endpoint);
  if (unix_socket != nullptr && unix_socket->path == RESOLVE_VARLINK)
    warn(ctx, warnings::DNS_RESOLVER_UNREADABLE,
         "connect to systemd-resolved's varlink socket (nss-resolve): the names it resolves "
         "there are not decoded");
}

// The bytes of `count` iovecs at `iov`, gathered up to `limit` (at most DNS_READ_LIMIT).
Result<std::string, ObserveError> gather_iovecs(TraceeView& tracee, Tid tid, std::uint64_t iov,
                                                std::uint64_t count,
                                                std::uint64_t limit = DNS_READ_LIMIT) {
  const std::size_t entries = static_cast<std::size_t>(std::min<std::uint64_t>(count, IOV_LIMIT));
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(limit, DNS_READ_LIMIT));
  std::string bytes;
  if (entries == 0) return bytes;
  auto vectors = read_memory(tracee, tid, iov, entries * 16);
  if (!vectors) return unexpected(vectors.error());
  for (std::size_t i = 0; i < entries && bytes.size() < wanted; ++i) {
    const std::uint64_t base = little_endian_u64(*vectors, i * 16);
    const std::uint64_t length =
        std::min<std::uint64_t>(little_endian_u64(*vectors, i * 16 + 8), wanted - bytes.size());
    if (length == 0) continue;
    auto part = read_memory(tracee, tid, base, static_cast<std::size_t>(length));
    if (!part) return unexpected(part.error());
    bytes += *part;
  }
  return bytes;
}

// Records the questions of a message the target sends on `fd` to a resolver (`destination`;
// none: the socket's peer), read as a datagram and as TCP frames (read_dns_messages). Each
// message then waits for its answer.
void record_dns_query(EntryContext& ctx, std::int32_t fd,
                      const std::optional<model::NetworkEndpoint>& destination,
                      Result<std::string, ObserveError> read) {
  if (!read) {
    warn(ctx, warnings::DNS_MESSAGE_UNREADABLE,
         "a message to a resolver was unreadable: " + read.error().display());
    return;
  }
  const std::string& bytes = *read;
  if (bytes.size() == 2) return;  // a TCP length sent on its own; the message follows
  const DnsReading reading = read_dns_messages(bytes);
  if (reading.messages.empty()) {
    warn(ctx, warnings::DNS_MESSAGE_UNREADABLE,
         "a message of " + std::to_string(bytes.size()) +
             " bytes to a resolver is not a DNS message the observer reads (" + reading.failure +
             "); the names it asks for are not recorded");
    return;
  }
  const std::string socket = socket_name(ctx.tracee, ctx.tid, fd);
  for (const DnsMessage& message : reading.messages) {
    for (const DnsQuestion& question : message.questions)
      ctx.collector.event(ctx.tid,
                          model::raw::DnsQuery{question.name, dns_type_name(question.type)});
    if (!socket.empty()) ctx.collector.dns()->exchanges.sent(socket, message, destination);
  }
}

// A send to `destination` (none: the socket's connected peer) that goes to a resolver. A
// descriptor not watched may still hold a resolver socket: a copy made (by fork, dup or a
// message) before the socket asked a resolver. Its kernel name tells, once per descriptor.
bool sends_to_resolver(EntryContext& ctx, std::int32_t fd,
                       const std::optional<model::NetworkEndpoint>& destination) {
  if (destination) return inet_port(*destination) == DNS_PORT;
  Collector::DnsWatch& dns = *ctx.collector.dns();
  const auto key = socket_key(ctx, fd);
  if (dns.resolvers.contains(key)) return true;
  if (dns.resolver_sockets.empty() || dns.checked.contains(key)) return false;
  const auto name = proc_fd_path(ctx.tracee, ctx.tid, fd);
  if (!name) return false;
  if (!dns.resolver_sockets.contains(*name)) {
    dns.checked.insert(key);
    return false;
  }
  dns.resolvers.insert(key);
  return true;
}

// The socket address of `length` bytes at `address` (at most SOCKADDR_LIMIT); none when there is
// none or it cannot be read: DNS matching then knows no address, and the call's own decoding
// warns where the address matters to the record.
std::optional<model::NetworkEndpoint> read_endpoint(TraceeView& tracee, Tid tid,
                                                    std::uint64_t address, std::uint64_t length) {
  if (address == 0 || length == 0) return std::nullopt;
  auto bytes =
      read_memory(tracee, tid, address,
                  static_cast<std::size_t>(std::min<std::uint64_t>(length, SOCKADDR_LIMIT)));
  if (!bytes) return std::nullopt;
  auto endpoint = decode_sockaddr(*bytes);
  if (!endpoint) return std::nullopt;
  return std::move(*endpoint);
}

// A message of `count` iovecs at `iov` sent on `fd` to `destination` (none: the socket's peer),
// when it goes to a resolver.
void record_dns_message(EntryContext& ctx, std::int32_t fd,
                        const std::optional<model::NetworkEndpoint>& destination, std::uint64_t iov,
                        std::uint64_t count) {
  if (!sends_to_resolver(ctx, fd, destination)) return;
  // As for sendto, the answer comes back to this socket, connected or not.
  if (destination) watch_resolver(ctx, fd);
  record_dns_query(ctx, fd, destination, gather_iovecs(ctx.tracee, ctx.tid, iov, count));
}

// The sender a receive wrote where `sender` says, `length` the length the kernel reported
// there; none when the call asked for none, or when the room was too small for the whole
// address, since the kernel then writes only its start and the rest is the target's.
std::optional<model::NetworkEndpoint> received_sender(TraceeView& tracee, Tid tid,
                                                      const pending::Sender& sender,
                                                      std::uint32_t length) {
  if (length > sender.room || length > SOCKADDR_LIMIT) return std::nullopt;
  return read_endpoint(tracee, tid, sender.name, length);
}

// The bytes a resolver answered, read as record_dns_query reads a query: each response that
// answers a query `socket` sent (DnsExchanges::answers; `sender`: where it came from, when the
// receive said) gives its first question with the addresses it supplied, which name the
// connects to them. Any other response names nothing and raises no warning: the target read
// it, but it hides no query (those are read as they are sent). An answer the observer cannot
// read only leaves connects unnamed, too.
void record_dns_answer(Tid tid, const Result<std::string, ObserveError>& bytes,
                       const std::string& socket,
                       const std::optional<model::NetworkEndpoint>& sender, Collector& collector) {
  if (!bytes || bytes->size() <= 2) return;  // a TCP length read on its own; the message follows
  for (DnsMessage& message : read_dns_messages(*bytes).messages) {
    if (!message.response || message.questions.empty()) continue;
    if (!collector.dns()->exchanges.answers(socket, message, sender)) continue;
    const DnsQuestion& question = message.questions.front();
    collector.event(tid, model::raw::DnsAnswer{question.name, dns_type_name(question.type),
                                               std::move(message.addresses)});
  }
}

// The answers of a recvmsg (one header, `ret` bytes) or recvmmsg (`ret` headers, each with its
// length) on a resolver socket.
void record_dns_received(TraceeView& tracee, Tid tid, const pending::Receive& receive,
                         std::int64_t ret, Collector& collector) {
  const std::uint64_t count =
      receive.many ? std::min<std::uint64_t>(static_cast<std::uint64_t>(ret), MMSG_LIMIT) : 1;
  for (std::uint64_t i = 0; i < count; ++i) {
    // A msghdr up to its iovec count, an mmsghdr up to its length.
    auto header = read_memory(tracee, tid, receive.headers + i * MMSGHDR_SIZE,
                              receive.many ? MMSGHDR_LENGTH_AT + 4 : 32);
    if (!header) return;
    const std::uint64_t length = receive.many ? little_endian_u32(*header, MMSGHDR_LENGTH_AT)
                                              : static_cast<std::uint64_t>(ret);
    const pending::Sender sender =
        i < receive.senders.size() ? receive.senders[i] : pending::Sender{};
    record_dns_answer(tid,
                      gather_iovecs(tracee, tid, little_endian_u64(*header, 16),
                                    little_endian_u64(*header, 24), length),
                      receive.socket,
                      received_sender(tracee, tid, sender, little_endian_u32(*header, 8)),
                      collector);
  }
}

// A receive of `count` headers at `headers` on a resolver socket: the socket, and where each
// header has the sender written and its room for it, read now, before the kernel overwrites it.
void expect_answers(EntryContext& ctx, pending::Receive& receive, std::uint64_t fd,
                    std::uint64_t count) {
  receive.answers = true;
  receive.socket = answering_socket(ctx, fd);
  count = std::min(count, MMSG_LIMIT);
  if (count == 0) return;
  auto headers =
      read_memory(ctx.tracee, ctx.tid, receive.headers,
                  static_cast<std::size_t>((count - 1) * MMSGHDR_SIZE + MSGHDR_NAME_PART));
  if (!headers) return;
  for (std::uint64_t i = 0; i < count; ++i)
    receive.senders.push_back({little_endian_u64(*headers, i * MMSGHDR_SIZE),
                               little_endian_u32(*headers, i * MMSGHDR_SIZE + 8)});
}

// Descriptor `fd` arrived in `table` as the kernel names it (`name`) without being opened by
// path: a copy of a resolver socket asks the resolver as the original does. A socket from
// outside the traced tree (`outside` says how it came; empty when from inside) may be connected
// to a resolver the observer never saw, so the record cannot vouch for the names it sends.
void watch_arrived_fd(Tid tid, TableId table, std::int32_t fd, const std::string& name,
                      const std::string& outside, Collector& collector) {
  Collector::DnsWatch& dns = *collector.dns();
  dns.drop(table, fd);
  if (dns.resolver_sockets.contains(name)) {
    dns.resolvers.emplace(table, fd);
  } else if (!outside.empty() && name.starts_with(SOCKET_NAME)) {
    collector.warning(tid, warnings::DNS_SOCKET_UNTRACKED,
                      "socket " + std::to_string(fd) + " arrived " + outside +
                          "; names it sends to a resolver would not be recorded");
  }
}

// A descriptor the mirror did not see created: entered as the kernel shows it when that is a
// path; a socket or pipe only clears whatever the mirror held under its number.
void mirror_arrived_fd(TraceeView& tracee, Tid tid, std::int32_t fd, bool cloexec, TableId table,
                       FdTables& tables, Collector& collector) {
  auto path = proc_fd_path(tracee, tid, fd);
  if (!path) {
    collector.warning(
        tid, warnings::RECEIVED_FD_PATH_UNREADABLE,
        "descriptor " + std::to_string(fd) +
            " arrived, but its kernel fd path was unreadable: " + path.error().display());
    return;
  }
  if (Collector::DnsWatch* dns = collector.dns(); dns != nullptr) {
    const bool sent_inside = dns->passed_sockets.contains(*path);
    watch_arrived_fd(tid, table, fd, *path,
                     sent_inside ? "" : "in a message no traced program sent", collector);
  }
  if (!path->starts_with('/')) {
    tables.remove_fd(table, fd);
    return;
  }
  tables.insert_fd(table, fd, FdEntry{std::move(*path), cloexec});
}

// The SCM_RIGHTS descriptors listed in the control data of the message header at `header`.
Result<std::vector<std::int32_t>, ObserveError> read_passed_fds(TraceeView& tracee, Tid tid,
                                                                std::uint64_t header) {
  std::vector<std::int32_t> fds;
  auto part = read_memory(tracee, tid, header, MSGHDR_CONTROL_PART);
  if (!part) return unexpected(part.error());
  const std::uint64_t control = little_endian_u64(*part, 32);
  const std::uint64_t control_length = little_endian_u64(*part, 40);
  if (control == 0 || control_length < CMSG_HEADER) return fds;
  if (control_length > CONTROL_LIMIT)
    return unexpected(ObserveError::protocol("control data longer than " +
                                             std::to_string(CONTROL_LIMIT) + " bytes"));
  auto bytes = read_memory(tracee, tid, control, static_cast<std::size_t>(control_length));
  if (!bytes) return unexpected(bytes.error());
  for (std::size_t at = 0; at + CMSG_HEADER <= bytes->size();) {
    const std::uint64_t length = little_endian_u64(*bytes, at);
    if (length < CMSG_HEADER || length > bytes->size() - at) break;
    const auto level = static_cast<std::int32_t>(little_endian_u32(*bytes, at + 8));
    const auto type = static_cast<std::int32_t>(little_endian_u32(*bytes, at + 12));
    if (level == SOL_SOCKET_LEVEL && type == SCM_RIGHTS_TYPE) {
      for (std::size_t fd_at = at + CMSG_HEADER; fd_at + 4 <= at + length; fd_at += 4)
        fds.push_back(static_cast<std::int32_t>(little_endian_u32(*bytes, fd_at)));
    }
    at += static_cast<std::size_t>((length + 7) & ~std::uint64_t{7});
  }
  return fds;
}

// The SCM_RIGHTS descriptors of the message header at `header` after a successful receive.
void mirror_received_fds(TraceeView& tracee, Tid tid, std::uint64_t header, bool cloexec,
                         TableId table, FdTables& tables, Collector& collector) {
  auto fds = read_passed_fds(tracee, tid, header);
  if (!fds) {
    collector.warning(
        tid, warnings::RECEIVED_FDS_UNREADABLE,
        "descriptors passed with the message may be unknown: " + fds.error().display());
    return;
  }
  for (const std::int32_t fd : *fds)
    mirror_arrived_fd(tracee, tid, fd, cloexec, table, tables, collector);
}

// The sockets a traced program sends with the message header at `header`, by their kernel
// names: the receiver tells them from sockets of outside the tree. An unreadable list is left
// to the receiver, whose unknown socket then makes the record incomplete.
void note_passed_sockets(EntryContext& ctx, std::uint64_t header) {
  auto fds = read_passed_fds(ctx.tracee, ctx.tid, header);
  if (!fds) return;
  for (const std::int32_t fd : *fds) {
    auto name = proc_fd_path(ctx.tracee, ctx.tid, fd);
    if (name && name->starts_with(SOCKET_NAME))
      ctx.collector.dns()->passed_sockets.insert(std::move(*name));
  }
}

// The target now resolves paths in another tree than the observer's (a namespace of its own,
// a mount or another root), which the observer's reading of paths does not follow.
void warn_view_change(Tid tid, const model::WarningCode* code, const char* call,
                      Collector& collector) {
  collector.warning(tid, *code,
                    std::string(call) +
                        " changed the file-system view of the target; recorded paths may name "
                        "other files than the ones it used");
}

}  // namespace

// Nothing is recorded yet, since only a call that moved bytes counts as a read, and that is known
// at the exit.
void enter_fd_read(EntryContext& ctx, const SyscallArgs& args) {
  set_pending(ctx, pending::FdIo{as_fd(args[0]), FileOperation::Read});
}

void enter_read(EntryContext& ctx, const SyscallArgs& args) {
  // A resolver socket is no mirrored file: its read records the answer instead of an access.
  if (ctx.collector.dns() != nullptr && sends_to_resolver(ctx, as_fd(args[0]), std::nullopt))
    return set_pending(ctx, pending::DnsAnswer{args[1], 0, answering_socket(ctx, args[0])});
  enter_fd_read(ctx, args);
}

void enter_readv(EntryContext& ctx, const SyscallArgs& args) {
  if (ctx.collector.dns() != nullptr && sends_to_resolver(ctx, as_fd(args[0]), std::nullopt))
    return set_pending(ctx, pending::DnsAnswer{args[1], args[2], answering_socket(ctx, args[0])});
  enter_fd_read(ctx, args);
}

void enter_recvfrom(EntryContext& ctx, const SyscallArgs& args) {
  if (ctx.collector.dns() == nullptr || !sends_to_resolver(ctx, as_fd(args[0]), std::nullopt))
    return;
  // The room for the sender is read now: the kernel overwrites it with the sender's length.
  pending::Sender sender{args[4]};
  if (sender.name != 0 && args[5] != 0) {
    if (auto room = read_memory(ctx.tracee, ctx.tid, args[5], 4))
      sender.room = little_endian_u32(*room, 0);
  }
  set_pending(ctx, pending::DnsAnswer{args[1], 0, answering_socket(ctx, args[0]), sender, args[5]});
}

void enter_fd_write(EntryContext& ctx, const SyscallArgs& args) {
  set_pending(ctx, pending::FdIo{as_fd(args[0]), FileOperation::Write});
}

void enter_write(EntryContext& ctx, const SyscallArgs& args) {
  enter_fd_write(ctx, args);
  if (ctx.collector.dns() == nullptr || !sends_to_resolver(ctx, as_fd(args[0]), std::nullopt))
    return;
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(args[2], DNS_READ_LIMIT));
  record_dns_query(ctx, as_fd(args[0]), std::nullopt,
                   read_memory(ctx.tracee, ctx.tid, args[1], length));
}

void enter_writev(EntryContext& ctx, const SyscallArgs& args) {
  enter_fd_write(ctx, args);
  if (ctx.collector.dns() == nullptr || !sends_to_resolver(ctx, as_fd(args[0]), std::nullopt))
    return;
  record_dns_query(ctx, as_fd(args[0]), std::nullopt,
                   gather_iovecs(ctx.tracee, ctx.tid, args[1], args[2]));
}

void enter_open(EntryContext& ctx, const SyscallArgs& args) {
  record_open_entry(ctx, AT_FDCWD_VALUE, FileOperation::Open, args[0], args[1], std::nullopt);
}

void enter_close(EntryContext& ctx, const SyscallArgs& args) {
  set_pending(ctx, pending::Close{as_fd(args[0])});
  // A number closed and reused names another socket; a failed close keeps it watched no worse.
  if (Collector::DnsWatch* dns = ctx.collector.dns())
    dns->drop(socket_key(ctx, as_fd(args[0])).first, as_fd(args[0]));
}

void enter_dup(EntryContext& ctx, const SyscallArgs& args) {
  set_pending(ctx, pending::Dup{as_fd(args[0]), false});
}

// The target number in args[1] is not stored, because a successful call returns it. Copies made by
// dup2 start without close-on-exec.
void enter_dup2(EntryContext& ctx, const SyscallArgs& args) {
  set_pending(ctx, pending::Dup{as_fd(args[0]), false});
}

void enter_sendfile(EntryContext& ctx, const SyscallArgs& args) {
  // sendfile takes the output descriptor first, unlike splice, tee and copy_file_range, so the
  // arguments are swapped here.
  set_pending(ctx, pending::Transfer{as_fd(args[1]), as_fd(args[0])});
}

void enter_connect(EntryContext& ctx, const SyscallArgs& args) {
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(args[2], SOCKADDR_LIMIT));
  auto bytes = or_warn(ctx, warnings::CONNECT_TARGET_UNREADABLE,
                       read_memory(ctx.tracee, ctx.tid, args[1], length));
  if (!bytes) return;
  auto endpoint = or_warn(ctx, warnings::CONNECT_TARGET_UNREADABLE, decode_sockaddr(*bytes));
  if (!endpoint) return;
  if (const auto* unix_socket = std::get_if<model::raw::Unix>(&*endpoint);
      unix_socket != nullptr && unix_socket->path)
    warn_socket_link(ctx, *unix_socket->path);
  watch_resolver_connect(ctx, as_fd(args[0]), *endpoint);
  ctx.collector.event(ctx.tid, model::raw::NetworkConnectAttempt{std::move(*endpoint)});
}

void enter_socket(EntryContext& ctx, const SyscallArgs& args) {
  const std::uint32_t family = as_u32(args[0]);
  const std::uint32_t type = as_u32(args[1]) & SOCKET_TYPE_MASK;
  const bool packet = family == FAMILY_PACKET || type == TYPE_PACKET;
  const bool raw = type == TYPE_RAW && (family == FAMILY_INET || family == FAMILY_INET6);
  if (!packet && !raw) return;
  warn(ctx, warnings::RAW_NETWORK_SOCKET,
       std::string(packet ? "a packet socket" : "a raw IP socket") +
           " writes whole frames or packets whose destinations are not recorded as connects");
}

void enter_seccomp(EntryContext& ctx, const SyscallArgs& args) {
  if (as_u32(args[0]) != SECCOMP_SET_FILTER_OP || (args[1] & SECCOMP_NEW_LISTENER) == 0) return;
  warn(ctx, warnings::SECCOMP_LISTENER,
       "seccomp installed a filter with a user-notification listener: whoever holds it can "
       "handle the target's system calls and rewrite their arguments after the observer read "
       "them");
}

void enter_perf_event_open(EntryContext& ctx, const SyscallArgs& args) {
  // A traced thread (0: the caller) is inside the tree; -1 is every process of a CPU.
  const std::int32_t pid = as_fd(args[1]);
  if (pid == 0 || (pid > 0 && ctx.tracees.contains(pid))) return;
  if (!ctx.collector.first_of_number(PERF_EVENT_OPEN_NUMBER)) return;
  warn(ctx, warnings::KERNEL_CODE_OR_TRACING,
       "perf_event_open watches processes outside the traced tree (pid " + std::to_string(pid) +
           "); what it reads there is not recorded");
}

void enter_link(EntryContext& ctx, const SyscallArgs& args) {
  record_link_entry(ctx, "link", AT_FDCWD_VALUE, args[0], AT_FDCWD_VALUE, args[1], false);
}

void enter_linkat(EntryContext& ctx, const SyscallArgs& args) {
  record_link_entry(ctx, "linkat", as_fd(args[0]), args[1], as_fd(args[2]), args[3],
                    (args[4] & LINK_FOLLOW) != 0);
}

void enter_symlink(EntryContext& ctx, const SyscallArgs& args) {
  record_symlink_entry(ctx, "symlink", args[0], AT_FDCWD_VALUE, args[1]);
}

void enter_symlinkat(EntryContext& ctx, const SyscallArgs& args) {
  record_symlink_entry(ctx, "symlinkat", args[0], as_fd(args[1]), args[2]);
}

void enter_clone(EntryContext& ctx, const SyscallArgs& args) { record_clone_entry(ctx, args[0]); }

// fork and vfork take no flags argument. Feeding in the equivalent clone flags lets all creations
// share one path at the exit.
void enter_fork(EntryContext& ctx, const SyscallArgs&) { record_clone_entry(ctx, FORK_FLAGS); }

void enter_vfork(EntryContext& ctx, const SyscallArgs&) { record_clone_entry(ctx, VFORK_FLAGS); }

void enter_execve(EntryContext& ctx, const SyscallArgs& args) {
  record_exec_path(ctx, AT_FDCWD_VALUE, args[0]);
}

// Only the commands that change the descriptor table matter. For the two duplicating ones args[2]
// is merely the lowest number allowed, so the real one is taken from the return value.
void enter_fcntl(EntryContext& ctx, const SyscallArgs& args) {
  const std::uint32_t command = as_u32(args[1]);
  if (command == FCNTL_DUPFD || command == FCNTL_DUPFD_CLOEXEC) {
    set_pending(ctx, pending::Dup{as_fd(args[0]), command == FCNTL_DUPFD_CLOEXEC});
  } else if (command == FCNTL_SETFD) {
    set_pending(ctx, pending::SetFd{as_fd(args[0]), static_cast<std::int32_t>(args[2])});
  }
}

void enter_rename(EntryContext& ctx, const SyscallArgs& args) {
  record_rename_entry(ctx, AT_FDCWD_VALUE, args[0], AT_FDCWD_VALUE, args[1]);
}

void enter_creat(EntryContext& ctx, const SyscallArgs& args) {
  record_open_entry(ctx, AT_FDCWD_VALUE, FileOperation::Create, args[0], CREAT_FLAGS, std::nullopt);
}

void enter_unlink(EntryContext& ctx, const SyscallArgs& args) {
  // unlink has no flags argument, and the empty value keeps that apart from an unlinkat whose
  // flags are 0.
  record_file_attempt(ctx, AT_FDCWD_VALUE, args[0], std::nullopt);
}

void enter_exit_group(EntryContext& ctx, const SyscallArgs&) {
  // Without a state the calling thread's own id has to stand in for the group.
  const Tid group = ctx.state != nullptr ? ctx.state->tgid : ctx.tid;
  for (auto& [tid, state] : ctx.tracees) {
    // All threads of the group are marked, not just the caller, because the call ends every one of
    // them. It does not return, so nothing is left pending.
    if (state.tgid == group) state.exit_group_seen = true;
  }
}

void enter_openat(EntryContext& ctx, const SyscallArgs& args) {
  record_open_entry(ctx, as_fd(args[0]), FileOperation::Open, args[1], args[2], std::nullopt);
}

void enter_unlinkat(EntryContext& ctx, const SyscallArgs& args) {
  // The flags are recorded because AT_REMOVEDIR makes the call remove a directory instead of a
  // file.
  record_file_attempt(ctx, as_fd(args[0]), args[1], args[2]);
}

void enter_renameat(EntryContext& ctx, const SyscallArgs& args) {
  record_rename_entry(ctx, as_fd(args[0]), args[1], as_fd(args[2]), args[3]);
}

void enter_dup3(EntryContext& ctx, const SyscallArgs& args) {
  set_pending(ctx, pending::Dup{as_fd(args[0]), (args[2] & OPEN_CLOEXEC) != 0});
}

void enter_execveat(EntryContext& ctx, const SyscallArgs& args) {
  record_exec_path(ctx, as_fd(args[0]), args[1]);
}

void enter_copy_file_range(EntryContext& ctx, const SyscallArgs& args) {
  // Arguments 1 and 3 are offset pointers, so the descriptors are at 0 and 2.
  set_pending(ctx, pending::Transfer{as_fd(args[0]), as_fd(args[2])});
}

void enter_clone3(EntryContext& ctx, const SyscallArgs& args) {
  if (args[1] < FLAGS_FIELD_SIZE) {
    warn(ctx, warnings::CLONE3_FLAGS_UNREADABLE,
         ObserveError::protocol("clone_args is shorter than the flags field").display());
    return;
  }
  auto bytes = or_warn(ctx, warnings::CLONE3_FLAGS_UNREADABLE,
                       read_memory(ctx.tracee, ctx.tid, args[0], FLAGS_FIELD_SIZE));
  if (!bytes) return;
  record_clone_entry(ctx, little_endian_u64(*bytes, 0));
}

void enter_close_range(EntryContext& ctx, const SyscallArgs& args) {
  // The bounds stay unsigned: a last of ~0U, the usual way to say "all above", must remain
  // 4294967295 and not turn into -1 as as_fd would make it.
  set_pending(ctx, pending::CloseRange{as_u32(args[0]), as_u32(args[1]), as_u32(args[2])});
}

void enter_openat2(EntryContext& ctx, const SyscallArgs& args) {
  if (args[3] < FLAGS_FIELD_SIZE) {
    warn(ctx, warnings::OPENAT2_HOW_UNREADABLE,
         ObserveError::protocol("open_how is shorter than the flags field").display());
    return;
  }
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(args[3], OPEN_HOW_SIZE));
  auto bytes = or_warn(ctx, warnings::OPENAT2_HOW_UNREADABLE,
                       read_memory(ctx.tracee, ctx.tid, args[2], length));
  if (!bytes) return;
  const OpenHow how{little_endian_u64(*bytes, 0),
                    length == OPEN_HOW_SIZE ? little_endian_u64(*bytes, 16) : 0};
  record_open_entry(ctx, as_fd(args[0]), FileOperation::Open, args[1], how.flags, how);
}

void enter_unshare(EntryContext& ctx, const SyscallArgs& args) {
  set_pending(ctx, pending::Unshare{args[0]});
}

void enter_ioctl(EntryContext& ctx, const SyscallArgs& args) {
  // These two requests do what fcntl F_SETFD does, so they share its pending record, with 1 to set
  // close-on-exec and 0 to clear it.
  const std::uint32_t command = as_u32(args[1]);
  if (command == IOCTL_FIOCLEX || command == IOCTL_FIONCLEX)
    set_pending(ctx, pending::SetFd{as_fd(args[0]), command == IOCTL_FIOCLEX ? 1 : 0});
}

void enter_sendto(EntryContext& ctx, const SyscallArgs& args) {
  const auto destination = record_send_destination(ctx, as_fd(args[0]), args[4], as_u32(args[5]));
  if (ctx.collector.dns() == nullptr) return;
  if (!sends_to_resolver(ctx, as_fd(args[0]), destination)) return;
  // The answer comes back to this socket, connected or not.
  watch_resolver(ctx, as_fd(args[0]));
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(args[2], DNS_READ_LIMIT));
  record_dns_query(ctx, as_fd(args[0]), destination,
                   read_memory(ctx.tracee, ctx.tid, args[1], length));
}

void enter_sendmsg(EntryContext& ctx, const SyscallArgs& args) {
  auto header = or_warn(ctx, warnings::SEND_TARGET_UNREADABLE,
                        read_memory(ctx.tracee, ctx.tid, args[1], MSGHDR_NAME_PART));
  if (!header) return;
  const auto destination = record_send_destination(
      ctx, as_fd(args[0]), little_endian_u64(*header, 0), little_endian_u32(*header, 8));
  if (ctx.collector.dns() == nullptr) return;
  // msg_iov and msg_iovlen follow the part read above.
  if (auto vectors = read_memory(ctx.tracee, ctx.tid, args[1] + MSGHDR_NAME_PART, 16))
    record_dns_message(ctx, as_fd(args[0]), destination, little_endian_u64(*vectors, 0),
                       little_endian_u64(*vectors, 8));
  note_passed_sockets(ctx, args[1]);
}

void enter_sendmmsg(EntryContext& ctx, const SyscallArgs& args) {
  const std::uint64_t count = std::min<std::uint64_t>(as_u32(args[2]), MMSG_LIMIT);
  if (count == 0) return;
  auto headers = or_warn(
      ctx, warnings::SEND_TARGET_UNREADABLE,
      read_memory(ctx.tracee, ctx.tid, args[1], static_cast<std::size_t>(count) * MMSGHDR_SIZE));
  if (!headers) return;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * MMSGHDR_SIZE;
    const auto destination = record_send_destination(
        ctx, as_fd(args[0]), little_endian_u64(*headers, at), little_endian_u32(*headers, at + 8));
    if (ctx.collector.dns() != nullptr) {
      record_dns_message(ctx, as_fd(args[0]), destination, little_endian_u64(*headers, at + 16),
                         little_endian_u64(*headers, at + 24));
      note_passed_sockets(ctx, args[1] + at);
    }
  }
}

// A receive on a resolver socket also reads the answers at the exit.
bool receives_answers(EntryContext& ctx, std::int32_t fd) {
  return ctx.collector.dns() != nullptr && sends_to_resolver(ctx, fd, std::nullopt);
}

void enter_recvmsg(EntryContext& ctx, const SyscallArgs& args) {
  pending::Receive receive{args[1], false, (args[2] & MSG_CMSG_CLOEXEC_FLAG) != 0};
  if (receives_answers(ctx, as_fd(args[0]))) expect_answers(ctx, receive, args[0], 1);
  set_pending(ctx, std::move(receive));
}

void enter_recvmmsg(EntryContext& ctx, const SyscallArgs& args) {
  pending::Receive receive{args[1], true, (args[3] & MSG_CMSG_CLOEXEC_FLAG) != 0};
  if (receives_answers(ctx, as_fd(args[0]))) expect_answers(ctx, receive, args[0], as_u32(args[2]));
  set_pending(ctx, std::move(receive));
}

void enter_splice(EntryContext& ctx, const SyscallArgs& args) {
  set_pending(ctx, pending::Transfer{as_fd(args[0]), as_fd(args[2])});
}

void enter_tee(EntryContext& ctx, const SyscallArgs& args) {
  // tee has no offset arguments, so its descriptors are at 0 and 1 where splice has them at 0 and
  // 2.
  set_pending(ctx, pending::Transfer{as_fd(args[0]), as_fd(args[1])});
}

void enter_open_by_handle_at(EntryContext& ctx, const SyscallArgs& args) {
  // A handle carries no path, so there is nothing to record until the kernel can be asked for one
  // at the exit.
  set_pending(ctx, pending::OpenByHandle{args[2]});
}

void enter_pivot_root(EntryContext& ctx, const SyscallArgs&) {
  // The change is reported only if the call succeeds; this and the handlers below just name the
  // warning code and the call for that moment.
  set_pending(ctx, pending::ViewChange{VIEW_CHANGED, "pivot_root"});
}

void enter_chroot(EntryContext& ctx, const SyscallArgs&) {
  set_pending(ctx, pending::ViewChange{VIEW_CHANGED, "chroot"});
}

void enter_mount(EntryContext& ctx, const SyscallArgs&) {
  set_pending(ctx, pending::ViewChange{VIEW_CHANGED, "mount"});
}

void enter_umount2(EntryContext& ctx, const SyscallArgs&) {
  set_pending(ctx, pending::ViewChange{VIEW_CHANGED, "umount2"});
}

void enter_move_mount(EntryContext& ctx, const SyscallArgs&) {
  set_pending(ctx, pending::ViewChange{VIEW_CHANGED, "move_mount"});
}

void enter_setns(EntryContext& ctx, const SyscallArgs& args) {
  // Type 0 joins whatever namespace the descriptor names, a mount namespace included.
  const std::uint64_t type = as_u32(args[1]);
  // A type that names only other namespaces, such as network, leaves path lookup as it was and is
  // ignored.
  if (type == 0 || (type & CLONE_NEWNS_FLAG) != 0)
    set_pending(ctx, pending::ViewChange{NAMESPACE_CHANGED, "setns"});
}

void enter_pipe(EntryContext& ctx, const SyscallArgs& args) {
  set_pending(ctx, pending::Pipe{args[0]});
}

void enter_io_uring_setup(EntryContext& ctx, const SyscallArgs&) {
  set_pending(ctx, pending::RingSetup{});
}

void enter_pidfd_getfd(EntryContext& ctx, const SyscallArgs& args) {
  // The kernel always sets close-on-exec on the copy.
  pending::Open fetch{true};
  if (ctx.collector.dns() != nullptr) {
    const std::optional<Tid> source = pidfd_process(ctx.tracee, ctx.tid, as_fd(args[0]));
    const auto in_tree = [&](const auto& entry) {
      return entry.first == *source || entry.second.tgid == *source;
    };
    if (!source || *source <= 0 || !std::ranges::any_of(ctx.tracees, in_tree))
      fetch.outside_source = source && *source > 0 ? *source : -1;
  }
  set_pending(ctx, fetch);
}

void handle_syscall_entry(TraceeView& tracee, Tid tid, TraceeState* state, std::uint64_t nr,
                          const std::array<std::uint64_t, 6>& args, TraceeMap& tracees,
                          Collector& collector, const RunPaths& paths) {
  // Runs for every entry, selected or not: any entry means the previous exit was missed.
  if (state != nullptr && state->pending) {
    collector.warning(tid, warnings::SYSCALL_PAIRING_LOST,
                      "new syscall entry arrived before the previous selected syscall exit was "
                      "paired");
    state->pending.reset();
  }
  const SyscallRule* rule = find_rule(nr);
  if (rule != nullptr && rule->kind == SyscallClass::Inert) return;
  if (rule == nullptr) {
    if (collector.first_of_number(nr))
      collector.warning(tid, warnings::SYSCALL_UNMODELLED,
                        "system call " + std::to_string(nr) +
                            " is not known to this observer (a newer kernel's call); what it "
                            "did is not recorded");
    return;
  }
  if (rule->kind == SyscallClass::FailClosed) {
    if (collector.first_of_number(nr))
      collector.warning(tid, *rule->warning->code,
                        std::string(rule->name) + " " + std::string(rule->warning->consequence));
    return;
  }
  if (rule->on_entry == nullptr) return;
  EntryContext ctx{tracee, tid, state, tracees, collector, paths};
  rule->on_entry(ctx, args);
}

void watch_resolvers_after_exec(TraceeView& tracee, Tid tid, TableId before, TableId after,
                                Collector& collector) {
  Collector::DnsWatch* dns = collector.dns();
  if (dns == nullptr) return;
  dns->checked.clear();  // the exec closed numbers that later calls may reuse unseen
  std::vector<std::int32_t> closed, kept;
  for (const auto& [table, fd] : dns->resolvers) {
    if (table != before) continue;
    // Close-on-exec ones are gone; a name that cannot be read keeps the socket watched.
    const auto name = proc_fd_path(tracee, tid, fd);
    const bool open =
        name ? dns->resolver_sockets.contains(*name) : name.error().os_error() != ENOENT;
    (open ? kept : closed).push_back(fd);
  }
  if (after == before) {
    for (const std::int32_t fd : closed) dns->resolvers.erase({before, fd});
  } else {
    for (const std::int32_t fd : kept) dns->resolvers.emplace(after, fd);
  }
}

void handle_syscall_exit(TraceeView& tracee, Tid tid, TraceeState* thread, std::int64_t ret,
                         TraceeMap& tracees, FdTables& tables, Collector& collector) {
  if (thread == nullptr || !thread->pending) return;
  TraceeState& state = *thread;
  // Reads and writes are most of the selected calls: they skip the move and the visit.
  if (const auto* io = std::get_if<pending::FdIo>(&*state.pending)) {
    const pending::FdIo call = *io;
    state.pending.reset();
    if (ret > 0) emit_fd_access(tid, tables, state.fd_table, call.fd, call.operation, collector);
    return;
  }
  PendingSyscall call = std::move(*state.pending);
  state.pending.reset();
  const TableId table = state.fd_table;

  std::visit(
      support::Overloaded{
          [&](const pending::Open& open) {
            if (ret < 0) return;
            const auto fd = static_cast<std::int32_t>(ret);
            auto path = opened_fd_path(tracee, tid, fd, "open", collector);
            if (!path) return;
            if (collector.dns() != nullptr) {
              // A new number: whatever socket it named before is gone from it.
              const Tid source = open.outside_source;
              watch_arrived_fd(tid, table, fd, *path,
                               source == 0 ? ""
                               : source == -1
                                   ? "by pidfd_getfd from an unknown process"
                                   : "by pidfd_getfd from process " + std::to_string(source) +
                                         ", outside the traced tree",
                               collector);
            }
            tables.insert_fd(table, fd, FdEntry{std::move(*path), open.cloexec});
          },
          [](const pending::FdIo&) {},  // taken before the visit
          [&](const pending::Transfer& transfer) {
            if (ret <= 0) return;
            emit_fd_access(tid, tables, table, transfer.in_fd, FileOperation::Read, collector);
            emit_fd_access(tid, tables, table, transfer.out_fd, FileOperation::Write, collector);
          },
          [&](const pending::Close& close) {
            // Linux releases the descriptor before it flushes the file, so a close that
            // reports EINTR or EIO has still closed it; only EBADF means nothing was open.
            if (ret != -EBADF) tables.remove_fd(table, close.fd);
          },
          [&](const pending::CloseRange& range) {
            if (ret != 0) return;
            TableId target = table;
            // The kernel gives the caller a private table first; sharers keep the old one.
            Collector::DnsWatch* dns = collector.dns();
            if ((range.flags & RANGE_UNSHARE) != 0) {
              target = tables.copy_table(table);
              state.fd_table = target;
              if (dns != nullptr) dns->copied(table, target);
              release_table_if_unused(tables, tracees, table);
            }
            // With CLOEXEC the descriptors stay open, so later I/O through them still counts.
            if ((range.flags & RANGE_CLOEXEC) != 0) {
              tables.mark_cloexec_range(target, range.first, range.last);
            } else {
              tables.close_range(target, range.first, range.last);
              if (dns != nullptr) dns->closed_range(target, range.first, range.last);
            }
          },
          [&](const pending::Dup& dup) {
            // dup2 and dup3 return their new_fd; duplicate ignores new_fd == old_fd.
            if (ret >= 0) {
              tables.duplicate(table, dup.old_fd, static_cast<std::int32_t>(ret), dup.cloexec);
              // A copy of a resolver socket asks the same resolver; any other copy replaces
              // whatever the new number named.
              if (Collector::DnsWatch* dns = collector.dns(); dns != nullptr) {
                const std::pair<TableId, std::int32_t> copy{table, static_cast<std::int32_t>(ret)};
                if (dns->resolvers.contains({table, dup.old_fd}))
                  dns->resolvers.insert(copy);
                else if (dup.old_fd != copy.second)
                  dns->resolvers.erase(copy);
                if (dup.old_fd != copy.second) dns->checked.erase(copy);
              }
            }
          },
          [&](const pending::SetFd& set) {
            if (ret == 0) tables.set_cloexec(table, set.fd, (set.flags & 1) != 0);
          },
          [&](const pending::Rename& rename) {
            if (ret == 0) tables.rename_paths(rename.old_path, rename.new_path);
          },
          [&](const pending::Clone& clone) {
            if (ret <= 0) return;
            // The kernel reports the creation event before the creator's exit stop.
            if (!clone.child_reported && (clone.flags & CLONE_UNTRACED_FLAG) == 0)
              collector.warning(tid, warnings::UNTRACED_CHILD,
                                "process creation returned child " + std::to_string(ret) +
                                    ", but no creation event reported it; its effects are not "
                                    "recorded");
            if ((clone.flags & CLONE_NEWNS_FLAG) != 0)
              warn_view_change(tid, NAMESPACE_CHANGED, "clone", collector);
          },
          [&](const pending::Exec&) {
            if (ret < 0) state.pending_exec_path.reset();
          },
          [&](const pending::Receive& receive) {
            if (ret < 0) return;
            // recvmmsg returns the number of messages, recvmsg a byte count for its one header.
            const std::uint64_t count =
                receive.many ? std::min<std::uint64_t>(static_cast<std::uint64_t>(ret), MMSG_LIMIT)
                             : 1;
            for (std::uint64_t i = 0; i < count; ++i) {
              mirror_received_fds(tracee, tid, receive.headers + i * MMSGHDR_SIZE, receive.cloexec,
                                  table, tables, collector);
            }
            if (receive.answers && ret > 0)
              record_dns_received(tracee, tid, receive, ret, collector);
          },
          [&](const pending::ViewChange& change) {
            if (ret == 0) warn_view_change(tid, change.code, change.call, collector);
          },
          [&](const pending::DnsAnswer& answer) {
            if (ret <= 0) return;
            const auto length = static_cast<std::uint64_t>(ret);
            std::optional<model::NetworkEndpoint> sender;
            if (answer.sender.name != 0) {
              if (auto written = read_memory(tracee, tid, answer.sender_length, 4))
                sender =
                    received_sender(tracee, tid, answer.sender, little_endian_u32(*written, 0));
            }
            record_dns_answer(
                tid,
                answer.vectors != 0
                    ? gather_iovecs(tracee, tid, answer.buffer, answer.vectors, length)
                    : read_memory(tracee, tid, answer.buffer,
                                  static_cast<std::size_t>(
                                      std::min<std::uint64_t>(length, DNS_READ_LIMIT))),
                answer.socket, sender, collector);
          },
          [&](const pending::Pipe& pipe) {
            if (ret != 0) return;
            // A pipe has no path: its numbers only stop naming what the mirror held under them
            // (an entry a sibling's close in flight has not yet removed).
            auto fds = read_pipe_fds(tracee, tid, pipe.fds);
            if (!fds) return;
            for (const std::int32_t fd : *fds) tables.remove_fd(table, fd);
          },
          [&](const pending::RingSetup&) {
            if (ret < 0) return;
            collector.warning(tid, warnings::IO_URING_UNSUPPORTED,
                              "io_uring_setup created a ring; operations submitted through it "
                              "(opens, reads, writes, connects, unlinks) are not observed");
          },
          [&](const pending::OpenByHandle& open) {
            if (ret < 0) return;
            const auto fd = static_cast<std::int32_t>(ret);
            // There is no path argument: the open is recorded under the kernel's path.
            auto path = opened_fd_path(tracee, tid, fd, "open_by_handle_at", collector);
            if (!path) return;
            collector.event(tid,
                            model::raw::FilePathAccess{FileOperation::Open, *path, open.flags});
            tables.insert_fd(table, fd,
                             FdEntry{std::move(*path), (open.flags & OPEN_CLOEXEC) != 0});
          },
          [&](const pending::Unshare& unshare) {
            if (ret != 0) return;
            // As after a fork, the caller continues on a private copy; sharers keep the old one.
            if ((unshare.flags & CLONE_FILES_FLAG) != 0) {
              state.fd_table = tables.copy_table(table);
              if (Collector::DnsWatch* dns = collector.dns()) dns->copied(table, state.fd_table);
              release_table_if_unused(tables, tracees, table);
            }
            if ((unshare.flags & CLONE_NEWNS_FLAG) != 0)
              warn_view_change(tid, NAMESPACE_CHANGED, "unshare", collector);
          },
      },
      call);
}

bool settle_at_entry(TraceeView& tracee, Tid tid, TraceeState& state, FdTables& tables,
                     support::FunctionRef<ExitContext()> context) {
  if (!state.pending) return false;
  const PendingSyscall& call = *state.pending;
  const TableId table = state.fd_table;
  std::optional<ExitContext> known;
  const auto now = [&]() -> const ExitContext& {
    if (!known) known = context();
    return *known;
  };
  const auto unmirrored = [&](std::int32_t fd) {
    return tables.fd(table, fd) == nullptr && now().private_table;
  };
  bool settled = false;
  if (const auto* io = std::get_if<pending::FdIo>(&call)) {
    settled = unmirrored(io->fd);
  } else if (const auto* transfer = std::get_if<pending::Transfer>(&call)) {
    settled = unmirrored(transfer->in_fd) && unmirrored(transfer->out_fd);
  } else if (const auto* set = std::get_if<pending::SetFd>(&call)) {
    settled = unmirrored(set->fd);
  } else if (const auto* close = std::get_if<pending::Close>(&call)) {
    if (unmirrored(close->fd)) {
      settled = true;
    } else if (now().private_table) {
      // Stopped, on a table no other thread uses, the thread closes exactly what is open now.
      const auto link =
          tracee.read_link("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(close->fd));
      if (link) tables.remove_fd(table, close->fd);
      settled = link || link.error() == ObserveError::os(ENOENT);
    }
  } else if (std::holds_alternative<pending::Exec>(call)) {
    settled = now().single_thread;
  }
  if (settled) state.pending.reset();
  return settled;
}

}  // namespace vantorquill::observe::linux_ptrace
