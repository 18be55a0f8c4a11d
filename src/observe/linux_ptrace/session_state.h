#pragma once
// Per-thread bookkeeping of a tracing session and the collector that builds the record.
// Shared by the session loop and the system-call decoder.
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "model/observation.h"
#include "model/warning_codes.h"
#include "observe/dns_exchanges.h"
#include "observe/linux_ptrace/fd_tables.h"
#include "observe/linux_ptrace/kernel_abi.h"
#include "observe/linux_ptrace/tracee_port.h"

namespace vantorquill::observe::linux_ptrace {

namespace warnings = model::warnings;

/// Where the run stands, for the alias warnings: the home directory and the run's starting
/// directory, symbolic links resolved; an empty one turns its check off.
struct RunPaths {
  std::string home;
  std::string start_directory;
};

namespace pending {
// One line a record: the table reads as the list of calls with state between their stops.
// clang-format off
// A descriptor pidfd_getfd fetched from outside the traced tree names its process (-1: unknown).
struct Open { bool cloexec; Tid outside_source = 0; };
struct FdIo { std::int32_t fd; model::FileOperation operation; };
struct Transfer { std::int32_t in_fd; std::int32_t out_fd; };
struct Close { std::int32_t fd; };
struct CloseRange { std::uint32_t first; std::uint32_t last; std::uint32_t flags; };
struct Dup { std::int32_t old_fd; bool cloexec; };
struct SetFd { std::int32_t fd; std::int32_t flags; };
struct Rename { std::string old_path; std::string new_path; };
struct Clone { std::uint64_t flags; bool child_reported = false; };
struct Unshare { std::uint64_t flags; };
struct Exec {};
// Where a receive on a resolver socket writes its sender, and the room there before the call.
struct Sender { std::uint64_t name = 0; std::uint32_t room = 0; };
// recvmsg, recvmmsg; answers: the socket asked a resolver, so its data is read at the exit too,
// as answers to `socket` (its kernel name) from each header's sender
struct Receive {
  std::uint64_t headers; bool many; bool cloexec; bool answers = false;
  std::string socket = {}; std::vector<Sender> senders = {};
};
struct OpenByHandle { std::uint64_t flags; };
struct ViewChange { const model::WarningCode* code; const char* call; };  // mount, chroot, setns, ...
struct RingSetup {};
// read, recvfrom or readv (vectors: its iovec count at buffer) on a socket that asked a resolver;
// recvfrom writes its sender's length at sender_length
struct DnsAnswer {
  std::uint64_t buffer; std::uint64_t vectors = 0; std::string socket = {};
  Sender sender = {}; std::uint64_t sender_length = 0;
};
struct Pipe { std::uint64_t fds; };  // pipe, pipe2: where the two descriptors are written
// clang-format on
}  // namespace pending

/// A selected system call between its entry and exit stop.
using PendingSyscall =
    std::variant<pending::Open, pending::FdIo, pending::Transfer, pending::Close,
                 pending::CloseRange, pending::Dup, pending::SetFd, pending::Rename, pending::Clone,
                 pending::Unshare, pending::Exec, pending::Receive, pending::OpenByHandle,
                 pending::ViewChange, pending::RingSetup, pending::DnsAnswer, pending::Pipe>;

struct TraceeState {
  std::optional<std::string> pending_exec_path;
  std::optional<PendingSyscall> pending;
  std::optional<std::int32_t> exit_event_status;
  TableId fd_table = 1;
  Tid tgid = 0;
  bool awaiting_initial_stop = false;
  bool retired_by_exec = false;
  bool resume_esrch = false;
  bool exit_group_seen = false;
  bool syscall_info_esrch = false;
  bool event_message_esrch = false;
  bool foreign_abi_warned = false;  // "syscall_abi_unsupported" was raised for this thread
  bool at_entry_stop = false;       // the thread's last stop was a call's entry stop
  /// Between the entry of a call that can create a thread or process (clone, clone3, fork,
  /// vfork, or any call through another ABI) and its creation event or exit.
  bool creating = false;

  /// The thread is dying or gone: a request failed with ESRCH, it announced its exit, or a
  /// sibling's exec ended it. Only its exit event and terminal status are still to come.
  bool dying() const {
    return resume_esrch || syscall_info_esrch || event_message_esrch || retired_by_exec ||
           exit_event_status.has_value();
  }
};

using TraceeMap = std::unordered_map<Tid, TraceeState>;

/// Drops descriptor table `table` when no thread in `tracees` uses it any more. Call it after a
/// thread leaves the map: a successful rename rewrites every table still held, so tables of
/// finished processes would make each rename slower as a build goes on.
inline void release_table_if_unused(FdTables& tables, const TraceeMap& tracees, TableId table) {
  for (const auto& [tid, state] : tracees) {
    if (state.fd_table == table) return;
  }
  tables.remove_table(table);
}

/// Owns the observation while it is built and assigns event sequence numbers.
class Collector {
 public:
  Collector(model::BackendMetadata backend, std::uint64_t budget) : budget_(budget) {
    observation_.backend = std::move(backend);
  }

  /// Appends an event with the next sequence number, or drops it once the budget is reached
  /// (the first drop raises "event_limit_exceeded").
  void event(Tid tid, model::RawEventKind kind) {
    if (observation_.events.size() < budget_) {
      observation_.events.push_back({++counter_, tid, std::move(kind)});
      return;
    }
    if (budget_exceeded_) return;
    budget_exceeded_ = true;
    warning(
        tid, warnings::EVENT_LIMIT_EXCEEDED,
        "observer event budget " + std::to_string(budget_) + " exceeded; evidence is truncated");
  }

  /// Appends a warning for `tid` (none: the session's) and marks the record incomplete.
  void warning(std::optional<Tid> tid, const model::WarningCode& code, std::string message) {
    observation_.complete = false;
    observation_.warnings.push_back({std::string(code.code), tid, std::move(message)});
  }

  /// True the first time `socket` sends to `endpoint` in this session: datagrams repeat their
  /// destination, and one connect attempt per socket and destination is enough.
  bool first_send(std::string socket, const model::NetworkEndpoint& endpoint) {
    return sends_.emplace(std::move(socket), endpoint).second;
  }

  /// True the first time system call `number` asks for its warning in this session: a call
  /// the observer does not model is named once, however often the target makes it.
  bool first_of_number(std::uint64_t number) { return warned_numbers_.insert(number).second; }

  /// What a run that records DNS keeps: the sockets connected to a resolver's port 53, by
  /// descriptor table and descriptor, and the kernel's names of those sockets ("socket:[N]"),
  /// which follow a socket into any table it reaches.
  struct DnsWatch {
    std::set<std::pair<TableId, std::int32_t>> resolvers;
    std::set<std::string> resolver_sockets;
    /// Descriptors found to hold no resolver socket since resolver_sockets last grew and since
    /// their number last changed: a copy made before its socket asked a resolver is found by
    /// its kernel name once, and every other descriptor is asked the kernel once.
    std::set<std::pair<TableId, std::int32_t>> checked;
    /// The sockets traced programs sent with SCM_RIGHTS: a socket that arrives in a message
    /// and is not here was sent from outside the traced tree.
    std::set<std::string> passed_sockets;
    /// The queries sent and not yet answered: only an answer to one of them names addresses.
    DnsExchanges exchanges;
    /// The copy `to` of table `from` (a child's, a private one after unshare or close_range,
    /// a new one at exec) holds the same resolver sockets.
    void copied(TableId from, TableId to) {
      std::vector<std::int32_t> fds;
      for (const auto& [table, fd] : resolvers)
        if (table == from) fds.push_back(fd);
      for (const std::int32_t fd : fds) resolvers.emplace(to, fd);
    }
    /// Number `fd` of `table` no longer names the socket it named (closed, renumbered, or
    /// connected elsewhere): it is neither watched nor known to hold no resolver socket.
    void drop(TableId table, std::int32_t fd) {
      resolvers.erase({table, fd});
      checked.erase({table, fd});
    }
    /// No thread uses `table` any more: its descriptors leave the sets, so that a long build
    /// does not keep one entry for every descriptor of every finished process.
    void forget(TableId table) {
      for (auto* keys : {&resolvers, &checked}) {
        constexpr std::int32_t LOWEST = std::numeric_limits<std::int32_t>::min();
        keys->erase(keys->lower_bound({table, LOWEST}), keys->lower_bound({table + 1, LOWEST}));
      }
    }
    /// close_range closed first..last (unsigned, inclusive) in `table`.
    void closed_range(TableId table, std::uint32_t first, std::uint32_t last) {
      const auto in_range = [&](const auto& key) {
        const auto number = static_cast<std::uint32_t>(key.second);
        return key.first == table && number >= first && number <= last;
      };
      std::erase_if(resolvers, in_range);
      std::erase_if(checked, in_range);
    }
  };
  /// Turns DNS recording on: the record becomes observation schema 3.
  void record_dns() {
    dns_.emplace();
    observation_.schema_version = model::OBSERVATION_SCHEMA_DNS;
  }
  /// The DNS state, nullptr unless the run records DNS: every DNS step starts with this test.
  DnsWatch* dns() { return dns_ ? &*dns_ : nullptr; }

  model::Observation& observation() { return observation_; }

 private:
  std::optional<DnsWatch> dns_;
  std::set<std::uint64_t> warned_numbers_;
  std::set<std::pair<std::string, model::NetworkEndpoint>> sends_;
  model::Observation observation_;
  std::uint64_t counter_ = 0;
  std::uint64_t budget_;
  bool budget_exceeded_ = false;
};

}  // namespace vantorquill::observe::linux_ptrace
