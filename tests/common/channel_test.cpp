/*
 * Checks that a channel keeps its order and that each end learns when the other is gone, through
 * the error a send or receive returns.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Channel, DeliversInOrderAndReportsDisconnects) {
  auto [tx, rx] = common::channel<int>();
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), common::RecvError::Empty);
  {
    auto copy = tx;
    // The copy is now the only sender, so the channel stays open until the block ends.
    tx = {};
    ASSERT_TRUE(copy.send(3));
  }
  // Queued values are still delivered after every sender is gone.
  EXPECT_EQ(rx.recv().value(), 3);
  EXPECT_EQ(rx.recv().error(), common::RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceReceiverIsGoneAndBoundedRefusesWhenFull) {
  auto [tx, rx] = common::channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(tx.send(3).error(), common::SendError::Full);
  { auto dropped = std::move(rx); }
  // Nobody took the two queued values, yet the error is Disconnected, not Full.
  EXPECT_EQ(tx.send(4).error(), common::SendError::Disconnected);
}

TEST(Channel, RecvWakesAcrossThreadsAndTimesOut) {
  auto [tx, rx] = common::channel<int>();
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10)).error(), common::RecvError::Timeout);
  // The thread's closure owns the only sender, so its end is what disconnects the final recv.
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  });
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv().value(), i);
  producer.join();
  EXPECT_EQ(rx.recv().error(), common::RecvError::Disconnected);
}

}  // namespace
