#include "zone/civil.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace republish {
namespace {

TEST(CivilTest, DaysAndDatesRoundTrip) {
  const struct {
    int64_t Year;
    unsigned Month;
    unsigned Day;
    int64_t Days;
    unsigned Weekday;
  } kCases[] = {
      {1970, 1, 1, 0, 4},       {1969, 12, 31, -1, 3},     {2000, 2, 29, 11016, 2},
      {2000, 3, 1, 11017, 3},   {1900, 3, 1, -25508, 4},   {2100, 2, 28, 47540, 0},
      {2100, 3, 1, 47541, 1},   {1, 1, 1, -719162, 1},     {0, 2, 29, -719469, 2},
      {-1, 12, 31, -719529, 5}, {10000, 1, 1, 2932897, 6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Days);
    EXPECT_EQ(c.Days, daysFromCivil(c.Year, c.Month, c.Day));
    CivilDate date = civilFromDays(c.Days);
    EXPECT_EQ(c.Year, date.Year);
    EXPECT_EQ(c.Month, date.Month);
    EXPECT_EQ(c.Day, date.Day);
    EXPECT_EQ(c.Weekday, weekday(c.Days));
  }
  // Every day of four centuries, both ways.
  constexpr int64_t kDaysIn400Years = 146097;
  for (int64_t days = -2 * kDaysIn400Years; days < 2 * kDaysIn400Years; ++days) {
    CivilDate date = civilFromDays(days);
    ASSERT_EQ(days, daysFromCivil(date.Year, date.Month, date.Day));
    ASSERT_LE(date.Day, static_cast<unsigned>(daysInMonth(date.Year, date.Month)));
  }
}

}  // namespace
}  // namespace republish
