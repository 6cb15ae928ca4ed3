#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zone/civil.h"
#include "zone/rule.h"

namespace republish {

// One local time type of a zone file: its offset from UTC in seconds (east
// positive) and whether it is daylight-saving time.
struct ZoneType {
  int32_t UtcOffset = 0;
  bool IsDst = false;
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
