#include "observe/dns_exchanges.h"

#include <algorithm>
#include <utility>

namespace vantorquill::observe {

void DnsExchanges::connected(const std::string& socket, model::NetworkEndpoint peer) {
  peers_.insert_or_assign(socket, std::move(peer));
}

void DnsExchanges::sent(const std::string& socket, const DnsMessage& query,
                        std::optional<model::NetworkEndpoint> server) {
  if (query.questions.empty()) return;
  if (waiting_.size() == WAITING_LIMIT) waiting_.pop_front();
  waiting_.push_back(
      {socket, query.id, query.questions, server ? std::move(server) : peer(socket)});
}

bool DnsExchanges::answers(const std::string& socket, const DnsMessage& answer,
                           std::optional<model::NetworkEndpoint> sender) {
  if (!sender) sender = peer(socket);
  const auto found = std::ranges::find_if(waiting_, [&](const Query& query) {
    // A sender the observer knows must be where the query went; a query sent where the
    // observer could not tell is answered by no known sender.
    return query.socket == socket && query.id == answer.id && query.questions == answer.questions &&
           (!sender || sender == query.server);
  });
  if (found == waiting_.end()) return false;
  waiting_.erase(found);
  return true;
}

std::optional<model::NetworkEndpoint> DnsExchanges::peer(const std::string& socket) const {
  const auto found = peers_.find(socket);
  if (found == peers_.end()) return std::nullopt;
  return found->second;
}

}  // namespace vantorquill::observe
