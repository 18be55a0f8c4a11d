#pragma once
// The DNS queries resolver sockets sent and have not had answered. A target reads whatever
// reaches its socket, so what it reads names addresses only when it answers one of them: a
// datagram it sent itself, an answer with another id or question, or one from an address the
// query did not go to names nothing. Pure bookkeeping: sockets are known by their kernel names
// ("socket:[N]"), which every copy of a socket shares.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/observation.h"
#include "observe/dns_message.h"

namespace vantorquill::observe {

class DnsExchanges {
 public:
  /// The most queries kept waiting; beyond it the oldest is forgotten and its answer names
  /// nothing, so a target that never reads its answers costs bounded memory.
  static constexpr std::size_t WAITING_LIMIT = 4096;

  /// `socket` was connected to `peer`: what it receives without naming the sender comes from
  /// there (the kernel drops a datagram from anywhere else).
  void connected(const std::string& socket, model::NetworkEndpoint peer);

  /// `socket` sent `query` to `server` (none: to its peer, or nowhere the observer knows).
  void sent(const std::string& socket, const DnsMessage& query,
            std::optional<model::NetworkEndpoint> server);

  /// True when `answer`, received on `socket` from `sender` (none: the receive did not say; the
  /// socket's peer then, when it has one), answers a query of that socket still waiting: the
  /// same id and questions and, where the sender is known, from the address the query went to.
  /// That query is answered then, once.
  [[nodiscard]] bool answers(const std::string& socket, const DnsMessage& answer,
                             std::optional<model::NetworkEndpoint> sender);

 private:
  struct Query {
    std::string socket;
    std::uint16_t id;
    std::vector<DnsQuestion> questions;
    std::optional<model::NetworkEndpoint> server;
  };
  std::optional<model::NetworkEndpoint> peer(const std::string& socket) const;

  std::deque<Query> waiting_;
  std::map<std::string, model::NetworkEndpoint> peers_;
};

}  // namespace vantorquill::observe
