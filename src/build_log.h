#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "clock.h"
#include "error.h"
#include "file_ops.h"

namespace republish {

struct Zone;

// "build_YYYYMMDD.log", from the local date of runStart.
std::string buildLogName(const Instant& runStart);

// Opens the day's build log in the working directory for appending (created
// with mode 0644 when missing). Fails with the open error.
Error openBuildLog(const Instant& runStart, Fd* logFile);

// Each call formats its whole line and hands it to logFile in one write;
// write failures are ignored. Durations are in nanoseconds.
void logStartTime(int logFile, const Instant& startTime);
void logBuildInfo(int logFile, const Instant& startTime, std::string_view imageName,
                  std::string_view tag, std::string_view platforms, std::string_view target,
                  int64_t duration);
void logErrorInfo(int logFile, const Instant& startTime, std::string_view errorMessage);
// Reads the clock once for its first line, then writes the four lines of the
// completion block, each with a write of its own.
void logCompletion(int logFile, int64_t elapsedTime, long totalImages, long totalTags);

// Text forms used in the lines, under the local zone.
std::string formatTimestamp(const Instant& instant);
std::string formatDuration(int64_t nanoseconds);

// The same under a given zone; the calls above use localZone(). The log
// calls read no clock and write as those above do.
std::string formatTimestamp(const Instant& instant, const Zone& zone);
// The local date as YYYYMMDD.
std::string formatDate(const Instant& instant, const Zone& zone);
std::string buildLogName(const Instant& runStart, const Zone& zone);
void logStartTime(int logFile, const Instant& startTime, const Zone& zone);
void logBuildInfo(int logFile, const Instant& startTime, std::string_view imageName,
                  std::string_view tag, std::string_view platforms, std::string_view target,
                  int64_t duration, const Zone& zone);
void logErrorInfo(int logFile, const Instant& startTime, std::string_view errorMessage,
                  const Zone& zone);
void logCompletion(int logFile, const Instant& completedAt, int64_t elapsedTime, long totalImages,
                   long totalTags, const Zone& zone);

}  // namespace republish
