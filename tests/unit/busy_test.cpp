#include "base/busy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

// Two jobs must never both hold the flag: many threads race to take it, and whoever holds it
// checks that nobody else does before clearing it. The ThreadSanitizer build runs this too.
TEST(BusyFlag, OnlyOneOfManyRacingTakersHoldsIt) {
  tw::BusyFlag flag;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> takes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!flag.tryTake()) continue;
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        EXPECT_TRUE(flag.get());
        EXPECT_FALSE(flag.tryTake());
        holders.fetch_sub(1);
        takes.fetch_add(1);
        flag.clear();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(takes.load(), 0);
  EXPECT_FALSE(flag.get());
  EXPECT_TRUE(flag.tryTake());
}
