#pragma once

#include <cstdint>

namespace republish {

// One clock reading: the wall clock (seconds and nanoseconds since the Unix
// epoch) and, taken at the same moment, the monotonic clock.
struct Instant {
  int64_t UnixSeconds = 0;
  int32_t Nanoseconds = 0;  // 0 to 999999999
  int64_t MonotonicNs = 0;
};

// Reads both clocks.
Instant now();

// to - from by their monotonic readings, in nanoseconds, clamped to the range
// of int64_t.
int64_t elapsedBetween(const Instant& from, const Instant& to);

}  // namespace republish
