#pragma once

#include <cstdint>

namespace republish {

// The proleptic Gregorian calendar, counted in days since 1970-01-01. Exact
// for years of magnitude below 10^15, which covers every day of an int64_t
// count of seconds.

constexpr int64_t kSecondsPerDay = 86400;

struct CivilDate {
  int64_t Year = 1970;
  unsigned Month = 1;  // 1 to 12
  unsigned Day = 1;    // 1 to 31
};

int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);
CivilDate civilFromDays(int64_t days);
bool isLeapYear(int64_t year);
// month is 1 to 12.
int daysInMonth(int64_t year, unsigned month);
// 0 for Sunday to 6 for Saturday.
unsigned weekday(int64_t days);
// Division rounding toward negative infinity; divisor > 0.
int64_t floorDiv(int64_t value, int64_t divisor);

}  // namespace republish
