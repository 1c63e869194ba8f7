// The HTTP connection slots: deadlines that arriving bytes cannot move, and room made by
// closing the connection that has waited longest for a header, never one being answered.
#include "exporter/connection_table.h"

#include <gtest/gtest.h>

namespace tessary::exporter {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<ConnectionTable::Id>;

const ConnectionTable::Clock::time_point t0{};
const ConnectionLimits small{.total = 4, .perAddress = 2, .firstHeader = 10s, .nextHeader = 30s, .answer = 60s};

TEST(ConnectionTable, EachPhaseHasADeadlineFromItsStart) {
  ConnectionTable table(small);
  EXPECT_EQ(table.opened(1, "a", t0), Ids{});
  EXPECT_EQ(table.opened(2, "b", t0), Ids{});
  EXPECT_EQ(table.opened(3, "c", t0), Ids{});
  EXPECT_EQ(table.nextDeadline(), t0 + 10s);
  // 2 sends its header at 5 s and is answered until 20 s; 3 is being answered from 9 s.
  table.requestReceived(2, t0 + 5s);
  table.requestReceived(3, t0 + 9s);
  EXPECT_EQ(table.expired(t0 + 10s - 1ns), Ids{});
  EXPECT_EQ(table.expired(t0 + 10s), Ids{1}) << "no header within 10 s of connecting, however much was sent";
  EXPECT_EQ(table.expired(t0 + 10s), Ids{}) << "told once";
  EXPECT_EQ(table.held(), 2u);
  table.answered(2, t0 + 20s);
  EXPECT_EQ(table.nextDeadline(), t0 + 50s);
  EXPECT_EQ(table.expired(t0 + 50s), Ids{2}) << "kept alive: the next header within 30 s of the answer";
  EXPECT_EQ(table.expired(t0 + 69s), Ids{3}) << "an answer within 60 s of the header";
  EXPECT_EQ(table.nextDeadline(), std::nullopt);
  EXPECT_EQ(table.held(), 0u);
}

TEST(ConnectionTable, AnAddressAtItsLimitMakesRoomFromItsOwnLongestWaiting) {
  ConnectionTable table(small);
  EXPECT_EQ(table.opened(1, "a", t0), Ids{});
  EXPECT_EQ(table.opened(2, "a", t0 + 1s), Ids{});
  EXPECT_EQ(table.opened(3, "b", t0 + 2s), Ids{});
  EXPECT_EQ(table.opened(4, "a", t0 + 3s), Ids{1}) << "a's oldest, not b's";
  table.requestReceived(2, t0 + 4s);
  EXPECT_EQ(table.opened(5, "a", t0 + 5s), Ids{4}) << "2 is being answered: 4 is a's longest waiting";
  table.requestReceived(5, t0 + 6s);
  EXPECT_EQ(table.opened(6, "a", t0 + 7s), Ids{6}) << "all of a's are answered: the newcomer goes";
  // Kept alive after its answer, a connection waits again and can make room.
  table.answered(2, t0 + 8s);
  EXPECT_EQ(table.opened(7, "a", t0 + 9s), Ids{2});
  EXPECT_EQ(table.held(), 3u);
}

TEST(ConnectionTable, AFullTableMakesRoomFromTheLongestWaitingOfAnyAddress) {
  ConnectionTable table(small);
  for (int id = 1; id <= 4; ++id) {
    EXPECT_EQ(table.opened(id, std::to_string(id), t0 + std::chrono::seconds(id)), Ids{});
  }
  table.requestReceived(1, t0 + 5s);
  EXPECT_EQ(table.opened(5, "5", t0 + 6s), Ids{2}) << "1 is being answered";
  for (int id : {3, 4, 5}) table.requestReceived(id, t0 + 7s);
  EXPECT_EQ(table.opened(6, "6", t0 + 8s), Ids{6}) << "every slot is being answered";
  EXPECT_EQ(table.held(), 4u);
  // Equal waits: the older connection goes first.
  ConnectionTable same(small);
  for (int id : {9, 3, 7, 5}) EXPECT_EQ(same.opened(id, std::to_string(id), t0), Ids{});
  EXPECT_EQ(same.opened(1, "1", t0), Ids{9});
}

TEST(ConnectionTable, ClosingFreesTheSlotOnceAndASocketNumberCanComeBack) {
  ConnectionTable table(small);
  EXPECT_EQ(table.opened(1, "a", t0), Ids{});
  EXPECT_EQ(table.opened(2, "a", t0), Ids{});
  EXPECT_EQ(table.opened(3, "a", t0), Ids{1});
  table.closed(1);  // told to close, then closed: counted off once
  table.closed(2);
  table.closed(2);
  EXPECT_EQ(table.held(), 1u);
  EXPECT_EQ(table.opened(2, "a", t0 + 1s), Ids{});
  EXPECT_EQ(table.opened(4, "a", t0 + 2s), Ids{3});
  // A socket number reused without the close seen replaces the entry it had.
  EXPECT_EQ(table.opened(4, "b", t0 + 3s), Ids{});
  EXPECT_EQ(table.held(), 2u);
  EXPECT_EQ(table.opened(5, "a", t0 + 4s), Ids{}) << "a holds only 2 now";
}

TEST(ConnectionTable, TricklersFromOneAddressLeaveOthersAndEvenThatAddressAScrape) {
  // Forty connections from one address that never finish a header hold at most that
  // address's share; a scraper from elsewhere, or from the same address, gets a slot and,
  // once its header is in, keeps it.
  ConnectionTable table({.total = 32, .perAddress = 8});
  std::size_t closedForRoom = 0;
  for (int id = 1; id <= 40; ++id)
    closedForRoom += table.opened(id, "127.0.0.1", t0 + std::chrono::milliseconds(id)).size();
  EXPECT_EQ(closedForRoom, 32u);
  EXPECT_EQ(table.held(), 8u);
  EXPECT_EQ(table.opened(100, "127.0.0.2", t0 + 1s), Ids{});
  EXPECT_EQ(table.opened(101, "127.0.0.1", t0 + 1s), Ids{33}) << "the attacker's oldest held one";
  table.requestReceived(101, t0 + 1s);
  for (int id = 200; id < 240; ++id) {
    const Ids closed = table.opened(id, "127.0.0.1", t0 + 2s);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_NE(closed[0], 101);
  }
}

}  // namespace
}  // namespace tessary::exporter
