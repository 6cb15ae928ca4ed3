#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace republish {

// One local time type of a zone file: its offset from UTC in seconds (east
// positive) and whether it is daylight-saving time.
struct ZoneType {
  int32_t UtcOffset = 0;
  bool IsDst = false;
};

// The day of a change in a zone rule: Jn (Julian, 1 to 365, February 29
// never counted), n (zero-based, 0 to 365, February 29 counted in leap years)
// or Mm.w.d (day d of week w of month m, week 5 being the last).
struct ZoneRuleDate {
  enum class Kind { kJulian, kZeroBased, kMonthWeekDay };
  Kind Form = Kind::kZeroBased;
  int Day = 0;    // Jn, n, or the weekday 0 (Sunday) to 6 of Mm.w.d
  int Month = 0;  // Mm.w.d only, 1 to 12
  int Week = 0;   // Mm.w.d only, 1 to 5
  // Local time of day of the change, in seconds; may be negative or beyond
  // one day.
  int32_t Time = 2 * 3600;
};

// The rule a zone file's footer gives for instants after its last
// transition: a standard offset and optionally a daylight-saving offset with
// the days on which daylight-saving time starts and ends.
struct ZoneRule {
  int32_t StdOffset = 0;  // east positive
  bool HasDst = false;
  int32_t DstOffset = 0;
  ZoneRuleDate DstStart;  // in standard local time
  ZoneRuleDate DstEnd;    // in daylight-saving local time
};

// A time zone as read from a zone file, or UTC. A value type; it owns all its
// data.
struct Zone {
  std::string Source;                   // the file it came from, "" for UTC
  std::vector<int64_t> Transitions;     // ascending, in Unix seconds
  std::vector<uint8_t> TransitionType;  // index into Types for each transition
  std::vector<ZoneType> Types;          // never empty
  uint8_t InitialType = 0;              // the type in force before the first transition
  bool HasRule = false;                 // the footer's rule, when it has one
  ZoneRule Rule;
};

// The zone that is UTC at every instant.
Zone utcZone();

// Reads a zone from the bytes of a TZif file (versions 1 to 4). Malformed
// data is refused with an error naming what is wrong; zone is then unchanged.
Error parseZone(std::string_view data, Zone* zone);

// Parses a footer rule such as "CET-1CEST,M3.5.0,M10.5.0/3". Refuses
// anything else with an error; rule is then unchanged.
Error parseZoneRule(std::string_view text, ZoneRule* rule);

// Reads and parses the zone file at path. Fails with "open <path>: ...",
// "read <path>: ..." or "<path>: <what is malformed>".
Error loadZoneFile(const std::string& path, Zone* zone);

// The offset from UTC in seconds (east positive) in force at unixSeconds.
int32_t utcOffsetAt(const Zone& zone, int64_t unixSeconds);

// The directories searched, in order, for a relative zone name.
const std::vector<std::string>& zoneSearchDirs();

// The zone named by a value of TZ (nullptr when unset): unset is the file
// /etc/localtime, "" and ":" are UTC, one leading ":" is dropped, "UTC" is UTC
// without reading a file, "/..." is that file, anything else a file name
// looked up under searchDirs in order, the first that loads winning. UTC when
// nothing loads.
Zone chooseZone(const char* tz, const std::vector<std::string>& searchDirs);
Zone chooseZone(const char* tz);

// Calendar arithmetic on the proleptic Gregorian calendar, in days since
// 1970-01-01, exact for years of magnitude below 10^15 (which covers every
// day of an int64_t count of seconds).
constexpr int64_t kSecondsPerDay = 86400;

struct CivilDate {
  int64_t Year = 1970;
  unsigned Month = 1;  // 1 to 12
  unsigned Day = 1;    // 1 to 31
};

int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);
CivilDate civilFromDays(int64_t days);
bool isLeapYear(int64_t year);
int daysInMonth(int64_t year, unsigned month);
// 0 for Sunday to 6 for Saturday.
unsigned weekday(int64_t days);
// Division rounding toward negative infinity; divisor > 0.
int64_t floorDiv(int64_t value, int64_t divisor);

// An instant's local date and time of day under a zone, with the offset used.
struct LocalTime {
  CivilDate Date;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int32_t UtcOffset = 0;
};

// Defined for every int64_t instant.
LocalTime localTimeAt(const Zone& zone, int64_t unixSeconds);

// The process's local zone, chosen from TZ at the first call and kept for
// the rest of the process.
const Zone& localZone();

}  // namespace republish
