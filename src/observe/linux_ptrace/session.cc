#include "observe/linux_ptrace/session.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "observe/linux_ptrace/decoder.h"
#include "observe/linux_ptrace/fd_race.h"
#include "observe/linux_ptrace/prefilter.h"
#include "observe/linux_ptrace/session_state.h"
#include "observe/linux_ptrace/tracee_readers.h"

namespace vantorquill::observe::linux_ptrace {
namespace {

using model::SpawnMechanism;

constexpr int SYSCALL_STOP_SIGNAL = SIGTRAP | 0x80;

constexpr std::uint64_t EXIT_SIGNAL_MASK = 0xff;

constexpr const char* CAPABILITY_NAMES[] = {
    "descendant_tracking",      "exec_path",
    "path_syscall_attempts",    "trace_time_dirfd_resolution",
    "openat2_metadata",         "fd_read_write_attribution",
    "fd_dup_close_lifecycle",   "clone_files_fd_sharing",
    "close_on_exec_tracking",   "connect_destination",
    "fail_closed_event_budget",
};

model::BackendMetadata backend_metadata(std::uint64_t budget) {
  model::BackendMetadata backend;
  backend.name = "linux-ptrace-metadata-v2";
  backend.platform = "linux";
  backend.architecture = "x86_64";
  backend.capabilities.assign(std::begin(CAPABILITY_NAMES), std::end(CAPABILITY_NAMES));
  backend.limitations = {
      "selected syscall metadata only; memory-mapped I/O and io_uring data access are not "
      "attributed",
      "file open/create/delete/rename records are syscall attempts; fd read/write records "
      "require successful positive-byte I/O",
      "kernel fd paths are runtime object evidence, not causal source-code provenance",
      "ptrace can perturb scheduling and trace-aware programs can behave differently",
      "hostname intent is not inferred from connect(2)",
      "Linux x86_64 only",
      "observation event budget is " + std::to_string(budget) +
          "; overflow marks evidence incomplete",
      "observation sessions are serialized within one host process to avoid cross-reaping "
      "ptrace children",
  };
  return backend;
}

/// What the decoder read at an entry that the overlap analysis needs: clone3 keeps its flags in
/// memory, and openat2 its open flags.
DecodedCall decoded_call(const TraceeState& state) {
  DecodedCall decoded;
  if (!state.pending) return decoded;
  if (const auto* clone = std::get_if<pending::Clone>(&*state.pending))
    decoded.clone_flags = clone->flags;
  else if (const auto* open = std::get_if<pending::Open>(&*state.pending))
    decoded.result_cloexec = open->cloexec;
  else if (const auto* dup = std::get_if<pending::Dup>(&*state.pending))
    decoded.result_cloexec = dup->cloexec;
  return decoded;
}

/// A raw wait status as the messages show it: lower-case hexadecimal with "0x".
std::string hex_status(int status) {
  char digits[8];
  const auto end =
      std::to_chars(std::begin(digits), std::end(digits), static_cast<std::uint32_t>(status), 16);
  return "0x" + std::string(digits, end.ptr);
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

/// "1 s", "0.25 s": a duration in seconds, without trailing zeros.
std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

bool exited(int status) { return (status & 0x7f) == 0; }
bool killed(int status) { return (status & 0x7f) != 0 && (status & 0x7f) != 0x7f; }
bool stopped(int status) { return (status & 0xff) == 0x7f; }
int stop_signal(int status) { return (status >> 8) & 0xff; }
int stop_event(int status) { return (status >> 16) & 0xff; }

constexpr std::uint8_t OP_ENTRY = 1;
constexpr std::uint8_t OP_EXIT = 2;
constexpr std::uint8_t OP_SECCOMP = 3;

/// An i386 (int $0x80) or x32 call: its numbers and arguments are not x86_64's. The number of
/// an exit stop is its return value, so the x32 bit is looked at on entry only.
bool foreign_abi(const SyscallStop& stop) {
  if (stop.op != OP_ENTRY && stop.op != OP_EXIT && stop.op != OP_SECCOMP) return false;
  return stop.arch != ARCH_X86_64 || (stop.op != OP_EXIT && (stop.nr & X32_SYSCALL_BIT) != 0);
}

/// "signal={signal} event={event} status={status:#x}", the tail of the stop messages.
std::string stop_details(int status) {
  return "signal=" + std::to_string(stop_signal(status)) +
         " event=" + std::to_string(stop_event(status)) + " status=" + hex_status(status);
}

ObserveError protocol(std::string text) { return ObserveError::protocol(std::move(text)); }

bool is_esrch(const ObserveError& error) { return error == ObserveError::os(ESRCH); }

/// The creation event the kernel reports for a clone with `flags` (the decoder's flags: fork
/// and vfork as the clone they are; clone3 without its exit signal, which counts as none).
SpawnMechanism mechanism_of(std::uint64_t flags) {
  if ((flags & CLONE_VFORK_FLAG) != 0) return SpawnMechanism::Vfork;
  if ((flags & CLONE_THREAD_FLAG) == 0 && (flags & EXIT_SIGNAL_MASK) == SIGCHLD)
    return SpawnMechanism::Fork;
  return SpawnMechanism::Clone;
}

using Step = Result<void, ObserveError>;

/// One tracing session: the tracee map, the pre-registration map, the descriptor mirrors and
/// the record under construction. Single-threaded; lives for one `observe` call.
class Session {
 public:
  Session(TraceControl& control, Tid root, const ObserveOptions& options)
      : control_(control),
        root_(root),
        linger_(options.linger),
        paths_{options.home, options.start_directory},
        prefilter_(options.prefilter),
        collector_(backend_metadata(options.event_budget), options.event_budget) {
    if (options.certify_threads) races_.emplace(tables_);
    if (options.record_dns) collector_.record_dns();
    TraceeState state;
    state.tgid = root;
    tracees_.emplace(root, std::move(state));
  }

  [[nodiscard]] Result<model::Observation, ObserveError> run() {
    while (!tracees_.empty() || !preregistered_.empty()) {
      auto waited = control_.wait_any();
      if (!waited) {
        if (waited.error() == ObserveError::os(ECHILD)) {
          if (auto end = end_at_echild(); !end) return unexpected(end.error());
          break;
        }
        if (waited.error() == ObserveError::os(ETIMEDOUT) && linger_ && !lingered_) {
          if (auto ended = end_lingering(); !ended) return unexpected(ended.error());
          continue;
        }
        return unexpected(waited.error());
      }
      if (auto step = on_wait(waited->tid, waited->raw_status); !step)
        return unexpected(step.error());
      if (auto adopted = adopt_orphans(); !adopted) return unexpected(adopted.error());
    }
    // The tree has exited; a run the observer was asked to stop yields no record.
    if (const int signal = control_.relayed_signal(); signal != 0)
      return unexpected(ObserveError::interrupted(signal));
    collector_.observation().outcome = outcome_;
    return std::move(collector_.observation());
  }

 private:
  Step on_wait(Tid tid, int status) {
    if (exited(status) || killed(status)) return on_terminal(tid, status);
    if (!stopped(status)) return {};  // "continued" and the like: nothing to resume
    const auto found = tracees_.find(tid);
    if (found == tracees_.end()) return on_untracked_stop(tid, status);
    TraceeState& state = found->second;
    const int signal = stop_signal(status);
    const int event = stop_event(status);
    if (state.retired_by_exec) {
      if (signal == SIGTRAP && event == EVENT_EXIT) return on_exit_event(tid, state);
      // A stop reported just before a sibling's exec killed it: nothing is left to decode.
      return resume(tid, 0);
    }
    if (signal == SYSCALL_STOP_SIGNAL) return on_syscall_stop(tid, state);
    if (signal == SIGTRAP && event != 0) {
      switch (event) {
        case EVENT_SECCOMP:
          return on_syscall_stop(tid, state);
        case EVENT_FORK:
          return on_new_child(tid, state, event, SpawnMechanism::Fork);
        case EVENT_VFORK:
          return on_new_child(tid, state, event, SpawnMechanism::Vfork);
        case EVENT_CLONE:
          return on_new_child(tid, state, event, SpawnMechanism::Clone);
        case EVENT_EXEC:
          return on_exec(found);
        case EVENT_EXIT:
          return on_exit_event(tid, state);
        default:
          return resume(tid, 0);
      }
    }
    // A signal-delivery stop. A new child's first stop is its automatic SIGSTOP.
    if (state.awaiting_initial_stop) {
      state.awaiting_initial_stop = false;
      return resume(tid, 0);
    }
    // Every other stop here is a signal the target really got: the observer's own traps all come
    // as system-call or event stops, so a SIGTRAP (a breakpoint, a kill) is delivered like any
    // other signal, and a program that dies of it natively dies of it here.
    return resume(tid, signal);
  }

  Step on_terminal(Tid tid, int status) {
    const auto found = tracees_.find(tid);
    if (found == tracees_.end()) {
      // A child that ended before its creator's event never ran: it stops before its first
      // instruction. Without even a first stop it can only be the child of a creator that
      // died inside its call, or one killed at the end of the linger time.
      if (preregistered_.erase(tid) != 0 || !lost_creations_.empty() || lingered_) return {};
      return unexpected(protocol("M9_UNTRACKED_TERMINAL_WAIT tid=" + std::to_string(tid) +
                                 " status=" + hex_status(status)));
    }
    if (tid == root_) {
      if (prefilter_)
        if (const int error = control_.prefilter_error(); error != 0)
          return unexpected(
              protocol("the seccomp prefilter could not be installed in the target: " +
                       support::os_error_text(error)));
      set_outcome(status);
      if (linger_) {
        if (auto armed = control_.set_wait_deadline(*linger_); !armed)
          return unexpected(armed.error());
      }
    }
    lose_creation(tid, found->second);
    const Tid group = found->second.tgid;
    forget(found);
    // A group leader's end is reported only once every other thread of its group has been
    // reaped: a thread of the group still held took the leader's id in an exec and died as
    // the leader, so no status of its own is to come.
    if (tid == group) {
      for (auto it = tracees_.begin(); it != tracees_.end();)
        it = it->second.tgid == group ? forget(it) : std::next(it);
    }
    return {};
  }

  /// Drops the thread at `at` and, when no other thread uses it, its descriptor table; returns
  /// the next entry.
  TraceeMap::iterator forget(TraceeMap::iterator at) {
    if (races_) races_->thread_gone(at->first, collector_);
    const TableId table = at->second.fd_table;
    const auto next = tracees_.erase(at);
    release_table_if_unused(tables_, tracees_, table);
    if (Collector::DnsWatch* dns = collector_.dns(); dns != nullptr && !tables_.table(table))
      dns->forget(table);
    return next;
  }

  Step on_untracked_stop(Tid tid, int status) {
    // A thread killed before it was registered still stops at its exit; it is taken on as a
    // dying thread so that it can finish.
    if (stop_signal(status) == SIGTRAP && stop_event(status) == EVENT_EXIT) {
      preregistered_.erase(tid);
      TraceeState state;
      const auto ids = read_process_ids(control_, tid);
      state.tgid = ids ? ids->tgid : tid;
      state.fd_table = tables_.copy_table(0);
      return on_exit_event(tid, tracees_.insert_or_assign(tid, std::move(state)).first->second);
    }
    const bool plain_sigstop = stop_signal(status) == SIGSTOP && stop_event(status) == 0;
    const bool buffered = preregistered_.contains(tid);
    if (plain_sigstop && buffered)
      return unexpected(protocol("M9_DUPLICATE_PREREGISTRATION_STOP tid=" + std::to_string(tid)));
    // The first stop of a new child is a signal-delivery stop, but not always its automatic
    // SIGSTOP: a SIGCONT sent to the group discards that one and is reported in its place.
    const bool signal_delivery =
        stop_event(status) == 0 && stop_signal(status) != SYSCALL_STOP_SIGNAL;
    if (buffered || !signal_delivery)
      return unexpected(protocol("M9_UNEXPECTED_STOP_BEFORE_REGISTRATION tid=" +
                                 std::to_string(tid) + " " + stop_details(status)));
    // A new child's initial stop may be reported before its creator's event; it stays stopped
    // until that event registers it.
    preregistered_.emplace(tid, status);
    return {};
  }

  /// `creator` is the tracked state of `parent`; it stays valid while the child is added.
  Step on_new_child(Tid parent, TraceeState& creator, int event, SpawnMechanism mechanism) {
    auto message = event_message_at(parent, event);
    if (!message) {
      if (!is_esrch(message.error())) return unexpected(message.error());
      // Killed at its event: the child it made is adopted once it stops.
      creator.event_message_esrch = true;
      lose_creation(parent, creator);
      return {};
    }
    const Tid child = static_cast<Tid>(*message);
    creator.creating = false;

    std::optional<std::uint64_t> flags;
    if (creator.pending) {
      if (auto* clone = std::get_if<pending::Clone>(&*creator.pending)) {
        flags = clone->flags;
        clone->child_reported = true;
        // The exit of a reported creation changes the record only with a new mount namespace.
        if (prefilter_ && !own_filter_seen_ && !races_ && (*flags & CLONE_NEWNS_FLAG) == 0)
          creator.pending.reset();
      }
    }
    if (!flags && mechanism == SpawnMechanism::Clone)
      collector_.warning(parent, warnings::CLONE_FLAGS_UNAVAILABLE,
                         "PTRACE child-creation event requires clone/clone3 origin flags, but "
                         "no causally paired clone syscall was retained; fd sharing and "
                         "thread-group semantics are incomplete");

    const auto [entry, created] = tracees_.try_emplace(child);
    if (created) {
      TraceeState& state = entry->second;
      state.tgid = flags && (*flags & CLONE_THREAD_FLAG) ? creator.tgid : child;
      const bool shares = flags && (*flags & CLONE_FILES_FLAG);
      state.fd_table = shares ? creator.fd_table : tables_.copy_table(creator.fd_table);
      state.awaiting_initial_stop = true;
      if (races_ && !shares) races_->copied(parent, state.fd_table);
      if (Collector::DnsWatch* dns = collector_.dns(); dns != nullptr && !shares)
        dns->copied(creator.fd_table, state.fd_table);
    }
    if (const auto buffered = preregistered_.find(child); buffered != preregistered_.end()) {
      // Swallowed as the initial stop, whatever signal it carries, as for a registered child.
      preregistered_.erase(buffered);
      entry->second.awaiting_initial_stop = false;
      if (auto resumed = resume(child, 0); !resumed) return unexpected(resumed.error());
    }
    collector_.event(parent, model::raw::ProcessSpawn{child, mechanism});
    return resume(parent, 0);
  }

  /// `at` is the tracked entry under the id the thread has after the exec.
  Step on_exec(TraceeMap::iterator at) {
    const Tid tid = at->first;
    auto message = event_message_at(tid, EVENT_EXEC);
    if (!message && !is_esrch(message.error())) return unexpected(message.error());
    // Killed at its exec event, the program was still executed: the caller is the thread of
    // the group with an exec in flight.
    const Tid former = message ? static_cast<Tid>(*message) : exec_caller(at);

    TraceeState state;
    std::optional<TableId> displaced_table;
    if (former == tid) {
      state = std::move(at->second);
      tracees_.erase(at);
    } else {
      // A non-leader thread executed and took over the leader's id; the leader, under `at`,
      // is displaced.
      const auto found = tracees_.find(former);
      if (found == tracees_.end())
        return unexpected(protocol("PTRACE_EVENT_EXEC remapped tid " + std::to_string(former) +
                                   " -> " + std::to_string(tid) +
                                   ", but former tid was not tracked"));
      state = std::move(found->second);
      tracees_.erase(found);
      if (at->second.tgid != state.tgid)
        return unexpected(protocol(
            "PTRACE_EVENT_EXEC identity conflict former_tid=" + std::to_string(former) +
            " new_tid=" + std::to_string(tid) + " former_tgid=" + std::to_string(state.tgid) +
            " displaced_tgid=" + std::to_string(at->second.tgid)));
      displaced_table = at->second.fd_table;
      lose_creation(tid, at->second);
      tracees_.erase(at);
      if (races_) {
        races_->thread_gone(tid, collector_);
        races_->rename_thread(former, tid);
      }
    }

    for (auto& [other_tid, other] : tracees_) {
      if (other.tgid != state.tgid) continue;
      other.retired_by_exec = true;
      lose_creation(other_tid, other);
      other.pending_exec_path.reset();
      other.pending.reset();
      // The exec killed the thread inside whatever call it was in.
      if (races_) races_->thread_gone(other_tid, collector_);
    }

    const bool shared = std::ranges::any_of(
        tracees_, [&](const auto& entry) { return entry.second.fd_table == state.fd_table; });
    std::optional<std::string> path = std::exchange(state.pending_exec_path, std::nullopt);
    // Only the descriptor table, the pending system call and the ABI warning (once per
    // thread) carry over into the new program.
    TraceeState executed;
    executed.pending = std::move(state.pending);
    executed.foreign_abi_warned = state.foreign_abi_warned;
    executed.fd_table = tables_.exec_table(state.fd_table, shared);
    watch_resolvers_after_exec(control_, tid, state.fd_table, executed.fd_table, collector_);
    executed.tgid = tid;
    if (races_) races_->executed(tid, state.fd_table, executed.fd_table, collector_);
    tracees_.insert_or_assign(tid, std::move(executed));
    if (displaced_table) release_table_if_unused(tables_, tracees_, *displaced_table);

    if (path)
      collector_.event(tid, model::raw::ProcessExec{std::move(*path)});
    else
      collector_.warning(tid, warnings::EXEC_WITHOUT_PATH,
                         "PTRACE_EVENT_EXEC was observed without a readable pending exec pathname");
    return resume(tid, 0);
  }

  /// The message of the `event` stop `tid` was reported in. ESRCH too when the thread has left
  /// that stop since, killed: the message would be that of the stop it is in now, its exit.
  Result<std::uint64_t, ObserveError> event_message_at(Tid tid, int event) {
    auto message = control_.event_message(tid);
    if (!message) return message;
    // Asked after the message: a thread that has left a stop unresumed never comes back to it.
    auto now = control_.stop_event_now(tid);
    if (!now) return unexpected(now.error());
    if (*now != event) return unexpected(ObserveError::os(ESRCH));
    return message;
  }

  /// The thread with an exec in flight in the group of `at`: the thread itself when it has
  /// one, else the one sibling that has, else the thread itself.
  Tid exec_caller(TraceeMap::iterator at) const {
    const auto executing = [](const TraceeState& state) {
      return state.pending_exec_path ||
             (state.pending && std::holds_alternative<pending::Exec>(*state.pending));
    };
    if (executing(at->second)) return at->first;
    std::optional<Tid> caller;
    for (const auto& [tid, state] : tracees_) {
      if (state.tgid != at->second.tgid || !executing(state)) continue;
      if (caller) return at->first;
      caller = tid;
    }
    return caller.value_or(at->first);
  }

  Step on_exit_event(Tid tid, TraceeState& state) {
    lose_creation(tid, state);
    auto message = control_.event_message(tid);
    if (!message) {
      if (!is_esrch(message.error())) return unexpected(message.error());
      state.event_message_esrch = true;  // killed again at its exit event; its status follows
      return {};
    }
    state.exit_event_status = static_cast<std::int32_t>(*message);
    return resume(tid, 0);
  }

  Step on_syscall_stop(Tid tid, TraceeState& state) {
    auto info = control_.syscall_stop(tid);
    if (!info) {
      if (!is_esrch(info.error())) return unexpected(info.error());
      // Killed since the stop was reported (a signal, a group exit, a sibling's exec): it is
      // not resumed, and the call it was in never returns to it.
      state.syscall_info_esrch = true;
      lose_creation(tid, state);
      return {};
    }
    // With the prefilter a traced call also makes a seccomp stop; after the call's entry stop it
    // is the same call again.
    if (info->op == OP_SECCOMP && std::exchange(state.at_entry_stop, false)) return resume(tid, 0);
    state.at_entry_stop = info->op == OP_ENTRY;
    // An exec settled at its entry leaves its path for the exec event; reaching another call,
    // the exec failed. (After an exit stop nothing is left here.)
    if (prefilter_ && info->op != OP_EXIT) state.pending_exec_path.reset();
    if (foreign_abi(*info)) {
      // Not decoded, so any call through another ABI may be one that creates a child.
      state.creating = info->op != OP_EXIT;
      if (!state.foreign_abi_warned) {
        state.foreign_abi_warned = true;
        collector_.warning(tid, warnings::SYSCALL_ABI_UNSUPPORTED,
                           "system call through an ABI other than x86_64 (audit arch " +
                               hex_status(static_cast<int>(info->arch)) +
                               (info->arch == ARCH_X86_64 ? ", x32 number" : "") +
                               ") was not decoded; its effects are not recorded");
      }
      return resume(tid, 0);
    }
    if (info->op == OP_ENTRY || info->op == OP_SECCOMP) {
      // A target filter could answer a call before the observer's: from the first thread that
      // installs one, every thread stops at every call as without the prefilter.
      if (prefilter_ && installs_own_filter(info->nr, info->args)) own_filter_seen_ = true;
      const TableId table = state.fd_table;
      handle_syscall_entry(control_, tid, &state, info->nr, info->args, tracees_, collector_,
                           paths_);
      state.creating = state.pending && std::holds_alternative<pending::Clone>(*state.pending);
      if (races_) races_->enter(tid, table, info->nr, info->args, decoded_call(state), collector_);
      // Under the prefilter the exit stop is asked for only where it can change the record.
      if (info->op == OP_SECCOMP && state.pending && !own_filter_seen_ && !races_)
        settle_at_entry(control_, tid, state, tables_, [&] { return exit_context(tid, state); });
    } else if (info->op == OP_EXIT) {
      state.creating = false;
      // A close whose number another thread was handed meanwhile has nothing left to drop.
      if (races_) {
        // A pipe's numbers were handed out free: closes of them still in flight are done.
        if (state.pending && info->ret == 0)
          if (const auto* pipe = std::get_if<pending::Pipe>(&*state.pending))
            if (const auto fds = read_pipe_fds(control_, tid, pipe->fds))
              for (const std::int32_t fd : *fds) races_->handed_out(tid, fd);
        if (races_->exit(tid, info->ret, collector_)) state.pending.reset();
      }
      const TableId table = state.fd_table;
      handle_syscall_exit(control_, tid, &state, info->ret, tracees_, tables_, collector_);
      if (races_ && state.fd_table != table) races_->moved(table, state.fd_table);
    }
    return resume(tid, 0);
  }

  /// Who else shares what the exit of a call of `tid` may depend on.
  ExitContext exit_context(Tid tid, const TraceeState& state) const {
    ExitContext context{true, true};
    for (const auto& [other_tid, other] : tracees_) {
      if (other_tid == tid) continue;
      if (other.fd_table == state.fd_table) context.private_table = false;
      if (other.tgid == state.tgid) context.single_thread = false;
    }
    return context;
  }

  /// Whether `tid` must stop at the entry and exit of its next calls: always without the
  /// prefilter, and with it while a decoded call waits for its result, a call that may create a
  /// child has not ended, or the overlap analysis waits for the end of a call; or once a target
  /// filter may answer before the observer's.
  /// Otherwise the thread runs on to its next seccomp stop.
  bool stops_at_calls(Tid tid) const {
    if (!prefilter_ || own_filter_seen_) return true;
    const auto found = tracees_.find(tid);
    return found != tracees_.end() &&
           (found->second.pending || found->second.creating || (races_ && races_->in_call(tid)));
  }

  /// PTRACE_SYSCALL or PTRACE_CONT as stops_at_calls says.
  Result<void, ObserveError> restart(Tid tid, int signal) {
    return stops_at_calls(tid) ? control_.resume(tid, signal)
                               : control_.resume_to_filter(tid, signal);
  }

  /// resume_after_observed_stop: a thread that died under us (ESRCH) will still report its
  /// final status, so it is only marked.
  Step resume(Tid tid, int signal) {
    auto resumed = restart(tid, signal);
    if (resumed) return {};
    if (resumed.error() != ObserveError::os(ESRCH)) return unexpected(resumed.error());
    const auto found = tracees_.find(tid);
    if (found == tracees_.end())
      return unexpected(protocol("M9_RESTART_ESRCH_FOR_UNTRACKED_TID tid=" + std::to_string(tid)));
    found->second.resume_esrch = true;
    lose_creation(tid, found->second);
    return {};
  }

  /// A creator that died inside its creating call: the child, if the kernel made one, is
  /// reported by no event and is adopted from its first stop (adopt_orphans).
  struct LostCreation {
    Tid creator;
    Tid tgid;
    std::optional<std::uint64_t> flags;  // the call's, when it was decoded
    TableId table;                       // a copy of the creator's table as it died
  };

  /// Moves the creating call of `tid`, if it is in one, to the lost creations.
  void lose_creation(Tid tid, TraceeState& state) {
    if (!std::exchange(state.creating, false)) return;
    std::optional<std::uint64_t> flags;
    if (state.pending)
      if (const auto* clone = std::get_if<pending::Clone>(&*state.pending)) flags = clone->flags;
    const TableId copy = tables_.copy_table(state.fd_table);
    // The kernel copied the table, if at all, before the creator died: the copy takes what the
    // creating call's window left uncertain.
    if (races_ && !(flags && (*flags & CLONE_FILES_FLAG) != 0)) races_->copied(tid, copy);
    if (Collector::DnsWatch* dns = collector_.dns()) dns->copied(state.fd_table, copy);
    lost_creations_.push_back({tid, state.tgid, flags, copy});
  }

  /// Takes the lost creation that made `child`: one that makes that kind of child (a thread
  /// or a process), the latest from `group` if any, otherwise the latest.
  std::optional<LostCreation> take_lost_creation(Tid group, bool thread) {
    auto best = lost_creations_.end();
    for (auto it = lost_creations_.begin(); it != lost_creations_.end(); ++it) {
      if (it->flags && ((*it->flags & CLONE_THREAD_FLAG) != 0) != thread) continue;
      if (best == lost_creations_.end() || it->tgid == group || best->tgid != group) best = it;
    }
    if (best == lost_creations_.end()) return std::nullopt;
    LostCreation taken = *best;
    lost_creations_.erase(best);
    return taken;
  }

  /// Buffered children wait for their creators' events while some thread is inside a call that
  /// creates one. Once none is, every such creator has reported, died or exec'd, so the
  /// children still buffered are orphans: each is adopted, so that no stopped child is ever
  /// left behind and no wait blocks on children nothing will resume.
  Step adopt_orphans() {
    if (preregistered_.empty()) return {};
    for (const auto& [tid, state] : tracees_)
      if (state.creating) return {};
    std::vector<Tid> orphans;
    for (const auto& [tid, status] : preregistered_) orphans.push_back(tid);
    std::ranges::sort(orphans);
    preregistered_.clear();
    for (const Tid orphan : orphans)
      if (auto adopted = adopt(orphan); !adopted) return adopted;
    return {};
  }

  /// Registers `child` under the thread group /proc names, with the creator that died in its
  /// call as its parent (or else its parent process, when traced), records its spawn and
  /// resumes it.
  Step adopt(Tid child) {
    const std::optional<ProcessIds> ids = read_process_ids(control_, child);
    const Tid tgid = ids ? ids->tgid : child;
    const bool thread = tgid != child;
    const Tid group = thread ? tgid : ids ? ids->ppid : 0;
    TraceeState state;
    state.tgid = tgid;
    std::optional<Tid> parent;
    SpawnMechanism mechanism = thread ? SpawnMechanism::Clone : SpawnMechanism::Fork;
    if (auto creator = take_lost_creation(group, thread)) {
      parent = creator->creator;
      if (creator->flags) mechanism = mechanism_of(*creator->flags);
      state.fd_table = creator->table;
    } else {
      const auto kin = tracees_.find(group);
      if (kin != tracees_.end()) parent = group;
      const TableId source = kin != tracees_.end() ? kin->second.fd_table : 0;
      state.fd_table = tables_.copy_table(source);
      if (Collector::DnsWatch* dns = collector_.dns()) dns->copied(source, state.fd_table);
    }
    tracees_.insert_or_assign(child, std::move(state));
    if (parent) collector_.event(*parent, model::raw::ProcessSpawn{child, mechanism});
    // Made while the linger kill went out, it would outlive everything that was killed.
    if (lingered_) {
      if (auto killed = control_.kill_process(child); !killed) return unexpected(killed.error());
    }
    return resume(child, 0);
  }

  void set_outcome(int status) {
    if (exited(status))
      outcome_.exit_code = (status >> 8) & 0xff;
    else if (killed(status))
      outcome_.signal = status & 0x7f;
  }

  /// The linger time after the root's exit has passed: every process still traced is named in
  /// a warning and killed, and the loop goes on until their ends are reaped. Killing rather
  /// than detaching: a detached process would act on outside the record, and the observer's
  /// exit would kill it anyway (PTRACE_O_EXITKILL).
  Step end_lingering() {
    lingered_ = true;
    if (auto disarmed = control_.set_wait_deadline(std::nullopt); !disarmed)
      return unexpected(disarmed.error());
    // Processes whose threads are all dying are killed too but not named: they did not outlive
    // the root, they are only still being reaped.
    std::set<Tid> processes, dying;
    for (const auto& [tid, state] : tracees_)
      (state.dying() ? dying : processes).insert(state.tgid);
    for (const auto& [tid, status] : preregistered_) processes.insert(tid);
    for (const Tid process : processes) dying.erase(process);
    std::string list;
    for (const Tid process : processes) {
      std::string name =
          control_.read_small_file("/proc/" + std::to_string(process) + "/comm").value_or("?");
      while (!name.empty() && name.back() == '\n') name.pop_back();
      list += (list.empty() ? "" : ", ") + std::to_string(process) + " (" +
              support::lossy_utf8(std::move(name)) + ")";
    }
    if (!processes.empty())
      collector_.warning(std::nullopt, warnings::LINGER_EXPIRED,
                         "processes still running " + seconds_text(*linger_) +
                             " after the target exited were killed: " + list);
    processes.merge(dying);
    for (const Tid process : processes) {
      if (auto killed = control_.kill_process(process); !killed) return unexpected(killed.error());
    }
    return {};
  }

  /// waitpid reported ECHILD: nothing is left to wait for, so every remaining thread must have
  /// announced a terminal exit; otherwise activity may have escaped.
  Step end_at_echild() {
    if (!preregistered_.empty()) {
      std::vector<Tid> tids;
      for (const auto& [tid, status] : preregistered_) tids.push_back(tid);
      std::ranges::sort(tids);
      std::string list;
      for (Tid tid : tids) list += (list.empty() ? "" : ", ") + std::to_string(tid);
      return unexpected(protocol("M9_PREREGISTRATION_STOPS_AT_ECHILD pending_tids=[" + list + "]"));
    }
    std::vector<std::pair<Tid, const TraceeState*>> remaining;
    for (const auto& [tid, state] : tracees_) remaining.emplace_back(tid, &state);
    std::ranges::sort(remaining, {}, &std::pair<Tid, const TraceeState*>::first);
    std::string stale;
    for (const auto& [tid, state] : remaining) {
      if (state->exit_event_status) continue;
      stale += std::string(stale.empty() ? "" : ", ") + "(" + std::to_string(tid) + ", " +
               std::to_string(state->tgid) + ", " + bool_text(state->retired_by_exec) + ", " +
               bool_text(state->resume_esrch) + ", " + bool_text(state->exit_group_seen) + ", " +
               bool_text(state->syscall_info_esrch) + ")";
    }
    if (!stale.empty())
      return unexpected(
          protocol("M9_STALE_TRACEES_WITHOUT_EXIT_EVIDENCE_AT_ECHILD tracked=[" + stale + "]"));
    for (const auto& [tid, state] : remaining) {
      const int status = *state->exit_event_status;
      if (!exited(status) && !killed(status))
        return unexpected(protocol("M9_EXIT_EVENT_STATUS_NONTERMINAL_AT_ECHILD tid=" +
                                   std::to_string(tid) + " status=" + hex_status(status)));
      if (tid == root_) set_outcome(status);
    }
    tracees_.clear();
    return {};
  }

  TraceControl& control_;
  Tid root_;
  std::optional<std::chrono::milliseconds> linger_;
  RunPaths paths_;
  bool lingered_ = false;
  bool prefilter_;
  bool own_filter_seen_ = false;
  TraceeMap tracees_;
  std::unordered_map<Tid, int> preregistered_;
  std::vector<LostCreation> lost_creations_;
  FdTables tables_;
  Collector collector_;
  std::optional<FdRaceAnalysis> races_;  // with certify_threads only
  model::CommandOutcome outcome_;
};

}  // namespace

Result<model::Observation, ObserveError> observe(TraceControl& control, const CommandSpec& command,
                                                 const ObserveOptions& options) {
  auto argv = c_argv(command);
  if (!argv) return unexpected(argv.error());
  const std::vector<BpfInstruction> prefilter = options.prefilter
                                                    ? prefilter_program(prefilter_allowed_calls())
                                                    : std::vector<BpfInstruction>{};
  auto root = control.start(*argv, prefilter);
  if (!root) return unexpected(root.error());
  return trace_parent(control, *root, options);
}

Result<model::Observation, ObserveError> trace_parent(TraceControl& control, Tid root,
                                                      const ObserveOptions& options) {
  auto status = control.wait_for(root);
  if (!status) return unexpected(status.error());
  if (!stopped(*status))
    return unexpected(protocol("tracee did not enter the expected initial stop"));
  const std::uint64_t trace_options =
      options.prefilter ? TRACE_OPTIONS | TRACE_SECCOMP_OPTION : TRACE_OPTIONS;
  if (auto set = control.set_options(root, trace_options); !set) return unexpected(set.error());
  Session session(control, root, options);
  // The initial SIGSTOP is discarded by resuming without a signal. The child installs its
  // prefilter after this stop, unseen: nothing it does stops before its first traced call.
  auto resumed = options.prefilter ? control.resume_to_filter(root, 0) : control.resume(root, 0);
  if (!resumed) return unexpected(resumed.error());
  return session.run();
}

}  // namespace vantorquill::observe::linux_ptrace
