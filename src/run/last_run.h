#pragma once

// What the last --run of a working directory decided, kept beside its lock
// so that a retry finds that run's log wherever it was written: in the
// directory itself, in stale/ (--only-stale) or in retry/ (--retry); or
// that it ran nothing, every target being current.

#include <string>
#include <string_view>

namespace republish {

inline constexpr char kLastRunName[] = ".republish-last-run";

struct LastRun {
  bool Ran = false;
  // With Ran: the run's log, relative to the working directory:
  // "build_YYYYMMDD.log", "stale/build_YYYYMMDD.log" or
  // "retry/build_YYYYMMDD.log".
  std::string Log;

  bool operator==(const LastRun&) const = default;
};

// "log <path>\n", or "none\n" for a run of nothing.
std::string formatLastRun(const LastRun& run);

// The record back; false for anything that is not one whole record, with a
// log in one of the three places and of a day's name. The path is so
// taken from a fixed set of forms, never from the file as it stands.
bool parseLastRun(std::string_view text, LastRun* run);

}  // namespace republish
