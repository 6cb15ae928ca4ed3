#include "base/clock.h"

#include <time.h>

#include <limits>

namespace republish {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

int64_t saturatingNanoseconds(const timespec& ts) {
  const int64_t seconds = ts.tv_sec;
  if (seconds > std::numeric_limits<int64_t>::max() / kNanosecondsPerSecond - 1) {
    return std::numeric_limits<int64_t>::max();
  }
  if (seconds < std::numeric_limits<int64_t>::min() / kNanosecondsPerSecond + 1) {
    return std::numeric_limits<int64_t>::min();
  }
  return seconds * kNanosecondsPerSecond + ts.tv_nsec;
}

}  // namespace

Instant now() {
  timespec wall{};
  timespec mono{};
  // Neither clock can fail with a valid clock id and address.
  ::clock_gettime(CLOCK_REALTIME, &wall);
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  Instant instant;
  instant.UnixSeconds = wall.tv_sec;
  instant.Nanoseconds = static_cast<int32_t>(wall.tv_nsec);
  instant.MonotonicNs = saturatingNanoseconds(mono);
  return instant;
}

int64_t elapsedBetween(const Instant& from, const Instant& to) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(to.MonotonicNs, from.MonotonicNs, &difference)) {
    // Only operands of opposite signs overflow: the sign of to decides.
    return to.MonotonicNs < from.MonotonicNs ? std::numeric_limits<int64_t>::min()
                                             : std::numeric_limits<int64_t>::max();
  }
  return difference;
}

}  // namespace republish
