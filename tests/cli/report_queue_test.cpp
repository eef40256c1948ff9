// The list of touch-state reports between qztool monitor's reading thread and its output.
#include "report_queue.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

TEST(ReportQueue, StaysBoundedWhenNothingIsTakenAndKeepsTheLatestState) {
  qztool::ReportQueue q(4);
  EXPECT_TRUE(q.push(0x8A));   // wakes the taker
  EXPECT_FALSE(q.push(0x0A));  // already woken
  EXPECT_FALSE(q.push(0x8A));
  EXPECT_EQ(q.take(), (std::deque<uint8_t>{0x8A, 0x0A, 0x8A}));  // below the bound: all, in order
  // A taker that does not keep up: a flood leaves at most the bound, the newest last.
  for (int i = 0; i < 100000; ++i) q.push(i % 2 ? 0x0A : 0x8A);
  q.push(0x8A);
  const std::deque<uint8_t> flood = q.take();
  ASSERT_EQ(flood.size(), 4u);
  EXPECT_EQ(flood.back(), 0x8A);
  EXPECT_TRUE(q.take().empty());
  EXPECT_TRUE(q.push(0x0A));  // taken: the next report wakes again
}

}  // namespace
