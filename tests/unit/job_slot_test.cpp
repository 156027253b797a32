#include "flash/job_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

// Two jobs must never both hold the slot: many threads race to take it, and whoever holds it
// checks that nobody else does before releasing it. The ThreadSanitizer build runs this too.
TEST(JobSlot, OnlyOneOfManyRacingTakersHoldsIt) {
  tw::JobSlot slot;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> takes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!slot.tryTake()) continue;
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        EXPECT_TRUE(slot.busy());
        EXPECT_FALSE(slot.tryTake());
        holders.fetch_sub(1);
        takes.fetch_add(1);
        slot.release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(takes.load(), 0);
  EXPECT_FALSE(slot.busy());
  EXPECT_TRUE(slot.tryTake());
}
