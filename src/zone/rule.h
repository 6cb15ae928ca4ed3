#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace republish {

// The day of a change in a zone rule: Jn (Julian, 1 to 365, February 29
// never counted), n (zero-based, 0 to 365, February 29 counted in leap years)
// or Mm.w.d (day d of week w of month m, week 5 being the last).
struct ZoneRuleDate {
  enum class Kind { Julian, ZeroBased, MonthWeekDay };
  Kind Form = Kind::ZeroBased;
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

// Parses a footer rule such as "CET-1CEST,M3.5.0,M10.5.0/3". Refuses
// anything else with an error; rule is then unchanged.
Error parseZoneRule(std::string_view text, ZoneRule* rule);

// The offset from UTC in seconds (east positive) that the rule gives at
// unixSeconds. Defined for every int64_t instant.
int32_t ruleOffsetAt(const ZoneRule& rule, int64_t unixSeconds);

}  // namespace republish
