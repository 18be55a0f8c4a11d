/*
 * Checks how DNS answers are matched to waiting queries, driving DnsExchanges only through
 * connected, sent and answers. A match returns true and also removes the query, so the order of
 * calls within a test is part of what it checks.
 */
#include "observe/dns_exchanges.h"

#include <gtest/gtest.h>

namespace vantorquill::observe {
namespace {

using model::NetworkEndpoint;

const NetworkEndpoint RESOLVER = model::raw::Inet{"127.0.0.53", 53};
const NetworkEndpoint OTHER = model::raw::Inet{"127.0.0.1", 40000};
const std::string SOCKET = "socket:[10]";

// Builds queries and answers alike: matching compares the id and the questions, so the other
// fields can stay fixed.
DnsMessage message(std::uint16_t id, std::string name, std::uint16_t type = 1) {
  return {id, true, false, {{std::move(name), type}}, {}};
}

TEST(DnsExchanges, AnAnswerCountsOnlyForAWaitingQueryOfItsSocketFromWhereTheQueryWent) {
  struct Case {
    const char* name;
    std::string socket;
    DnsMessage answer;
    // Empty stands for a receive that named no sender; as no peer is recorded here either, the
    // address check is skipped.
    std::optional<NetworkEndpoint> sender;
    bool answers;
  };
  const Case cases[] = {
      {"the same socket, id, question and sender", SOCKET, message(7, "example.com"), RESOLVER,
       true},
      {"sender not said: the query's id and question", SOCKET, message(7, "example.com"), {}, true},
      {"another id", SOCKET, message(8, "example.com"), RESOLVER, false},
      {"another name", SOCKET, message(7, "evil.example"), RESOLVER, false},
      {"another type", SOCKET, message(7, "example.com", 28), RESOLVER, false},
      {"another sender", SOCKET, message(7, "example.com"), OTHER, false},
      {"another socket", "socket:[11]", message(7, "example.com"), RESOLVER, false},
      {"no socket name", "", message(7, "example.com"), RESOLVER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row, because a row that matches erases the query the later rows need.
    DnsExchanges exchanges;
    exchanges.sent(SOCKET, message(7, "example.com"), RESOLVER);
    EXPECT_EQ(exchanges.answers(c.socket, c.answer, c.sender), c.answers);
  }
}

TEST(DnsExchanges, AQueryIsAnsweredOnceAndItsRepeatOnceMore) {
  DnsExchanges exchanges;
  exchanges.sent(SOCKET, message(7, "example.com"), RESOLVER);
  EXPECT_TRUE(exchanges.answers(SOCKET, message(7, "example.com"), RESOLVER));
  EXPECT_FALSE(exchanges.answers(SOCKET, message(7, "example.com"), RESOLVER));
  // A resolver asking again after a time-out sends the same message: each gets one answer.
  exchanges.sent(SOCKET, message(7, "example.com"), RESOLVER);
  // Identical queries are held as separate entries and a match erases one of them, so two sends
  // allow two answers and the third fails.
  exchanges.sent(SOCKET, message(7, "example.com"), RESOLVER);
  EXPECT_TRUE(exchanges.answers(SOCKET, message(7, "example.com"), RESOLVER));
  EXPECT_TRUE(exchanges.answers(SOCKET, message(7, "example.com"), RESOLVER));
  EXPECT_FALSE(exchanges.answers(SOCKET, message(7, "example.com"), RESOLVER));
}

TEST(DnsExchanges, AConnectedSocketHearsFromItsPeerOnly) {
  DnsExchanges exchanges;
  exchanges.connected(SOCKET, RESOLVER);
  exchanges.sent(SOCKET, message(1, "a.example"), std::nullopt);  // send on the connected socket
  exchanges.sent(SOCKET, message(2, "b.example"), std::nullopt);
  EXPECT_TRUE(exchanges.answers(SOCKET, message(1, "a.example"), std::nullopt));
  // Connected elsewhere, its reads without a sender come from there, not from the resolver.
  exchanges.connected(SOCKET, OTHER);
  // The query kept the peer it had when sent, RESOLVER, while the missing sender is now filled in
  // as OTHER. A failed match leaves the query waiting, so the next line can still succeed.
  EXPECT_FALSE(exchanges.answers(SOCKET, message(2, "b.example"), std::nullopt));
  EXPECT_TRUE(exchanges.answers(SOCKET, message(2, "b.example"), RESOLVER));  // queued before

  // A query sent where the observer could not tell is answered by no sender it knows.
  exchanges.sent("socket:[12]", message(3, "c.example"), std::nullopt);
  // This socket was never connected, so its query is stored without a server, which no named
  // sender equals.
  EXPECT_FALSE(exchanges.answers("socket:[12]", message(3, "c.example"), RESOLVER));
}

TEST(DnsExchanges, TheOldestWaitingQueryIsForgottenAtTheLimit) {
  DnsExchanges exchanges;
  // The bound is inclusive: ids 0 to 4096 make 4097 sends, one over the limit, so the last send
  // drops id 0 alone.
  for (std::size_t i = 0; i <= DnsExchanges::WAITING_LIMIT; ++i)
    exchanges.sent(SOCKET, message(static_cast<std::uint16_t>(i), "example.com"), RESOLVER);
  EXPECT_FALSE(exchanges.answers(SOCKET, message(0, "example.com"), RESOLVER));
  EXPECT_TRUE(exchanges.answers(SOCKET, message(1, "example.com"), RESOLVER));
  EXPECT_TRUE(exchanges.answers(
      SOCKET, message(static_cast<std::uint16_t>(DnsExchanges::WAITING_LIMIT), "example.com"),
      RESOLVER));
}

}  // namespace
}  // namespace vantorquill::observe
