#include "base/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <limits>

namespace republish {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ElapsedBetweenTest, DifferenceOfMonotonicReadingsClamped) {
  const struct {
    int64_t From;
    int64_t To;
    int64_t Want;
  } kCases[] = {
      {0, 0, 0},
      {100, 1600000100, 1600000000},
      {1600000100, 100, -1600000000},
      {-5, 5, 10},
      {kMin, kMax, kMax},
      {kMax, kMin, kMin},
      {-1, kMax, kMax},
      {0, kMax, kMax},
      {1, kMin, kMin},
      {0, kMin, kMin},
      {-1, kMin, kMin + 1},
      {kMin, -1, kMax},
      {kMax, 0, -kMax},
      {kMax, -1, kMin},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.From << " to " << c.To);
    // The wall-clock fields play no part.
    Instant from{1000, 5, c.From};
    Instant to{0, 0, c.To};
    EXPECT_EQ(c.Want, elapsedBetween(from, to));
  }
}

TEST(NowTest, ReadsBothClocks) {
  timespec wallBefore{};
  timespec monoBefore{};
  clock_gettime(CLOCK_REALTIME, &wallBefore);
  clock_gettime(CLOCK_MONOTONIC, &monoBefore);
  const Instant first = now();
  const Instant second = now();
  timespec monoAfter{};
  clock_gettime(CLOCK_MONOTONIC, &monoAfter);
  EXPECT_GE(first.Nanoseconds, 0);
  EXPECT_LE(first.Nanoseconds, 999999999);
  EXPECT_GE(first.UnixSeconds, wallBefore.tv_sec);
  EXPECT_GE(first.MonotonicNs, int64_t{monoBefore.tv_sec} * 1000000000 + monoBefore.tv_nsec);
  EXPECT_LE(second.MonotonicNs, int64_t{monoAfter.tv_sec} * 1000000000 + monoAfter.tv_nsec);
  EXPECT_GE(elapsedBetween(first, second), 0);
}

}  // namespace
}  // namespace republish
