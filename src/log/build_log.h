#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/file_ops.h"

namespace republish {

struct Zone;

// The fixed texts of the log's lines, which the log's readers look for too.
// A build or error line is its timestamp and then fields, each starting
// with the separator.
constexpr std::string_view kFieldSeparator = " | ";
constexpr std::string_view kStartLinePrefix = "Process started at: ";
constexpr std::string_view kCompletedLinePrefix = "Build completed at: ";
constexpr std::string_view kImagesLinePrefix = "Total images built: ";
constexpr std::string_view kTagsLinePrefix = "Total tags processed: ";
constexpr std::string_view kTimeLinePrefix = "Total execution time: ";
constexpr std::string_view kImageField = " | Image: ";
constexpr std::string_view kTagField = " | Tag: ";
constexpr std::string_view kPlatformsField = " | Platforms: ";
constexpr std::string_view kPushedField = " | Pushed to: ";
constexpr std::string_view kDurationField = " | Duration: ";
static_assert(kImageField.starts_with(kFieldSeparator) && kTagField.starts_with(kFieldSeparator) &&
              kPlatformsField.starts_with(kFieldSeparator) &&
              kPushedField.starts_with(kFieldSeparator) &&
              kDurationField.starts_with(kFieldSeparator));
// The message of the error line that stands for a line that could not be
// formed for lack of memory.
constexpr std::string_view kLostLineMessage =
    "Error: a log line could not be formed: cannot allocate memory";

// The build log of one run: the open file and the zone its timestamps are
// written in. Closed when destroyed. Move-only.
class BuildLog {
 public:
  BuildLog() = default;
  // endsMidLine: the file's last line was left without its line feed, so
  // the first line written here starts with one.
  BuildLog(Fd file, const Zone& zone, bool endsMidLine = false)
      : file_(std::move(file)), zone_(&zone), owesLineFeed_(endsMidLine) {}
  // The zone must outlive the log.
  BuildLog(Fd file, const Zone&& zone, bool endsMidLine = false) = delete;

  const Zone& zone() const { return *zone_; }

  // Hands line (its line feed included) to the file in one write. A write
  // that stops short is followed by writes of the rest until the line is
  // out or a write fails; failures are ignored. A line cut off that way is
  // ended by a line feed at the start of the next one, in the same write.
  void writeLine(std::string_view line);

 private:
  Fd file_;
  const Zone* zone_ = nullptr;
  bool owesLineFeed_ = false;
};

// "build_YYYYMMDD.log", from the date of runStart in zone.
std::string buildLogName(const Instant& runStart, const Zone& zone);
// The name of the build log of the local day after the one of instant.
std::string nextDayLogName(const Instant& instant, const Zone& zone);

// Opens the day's build log (named in the local zone) in the working
// directory for appending, created with mode 0644 when missing. Fails with
// the open error.
Error openBuildLog(const Instant& runStart, BuildLog* log);

// Each call formats its whole line and writes it with log.writeLine. A line
// that cannot be formed for lack of memory is replaced by the lost line
// below. Durations are in nanoseconds.
void logStartTime(BuildLog& log, const Instant& startTime);
void logBuildInfo(BuildLog& log, const Instant& startTime, std::string_view imageName,
                  std::string_view tag, std::string_view platforms, std::string_view target,
                  int64_t duration);
void logErrorInfo(BuildLog& log, const Instant& startTime, std::string_view errorMessage);
// Reads the clock once for its first line, then writes the four lines of the
// completion block in one write, so that no line of another run comes
// between them.
void logCompletion(BuildLog& log, int64_t elapsedTime, long totalImages, long totalTags);
// "<now> | Error: a log line could not be formed: cannot allocate memory",
// for a line that could not be formed for lack of memory; formed without
// allocating, so it is written when nothing else can be. The start line and
// the completion block are formed the same way.
void logLostLine(BuildLog& log);

// Text forms used in the lines.
std::string formatTimestamp(const Instant& instant, const Zone& zone);
std::string formatDuration(int64_t nanoseconds);

// The readers of those forms, for the log's judge: each accepts every text
// the writer above makes. The length of the timestamp at the start of text
// (YYYY-MM-DDThh:mm:ss followed by Z or +hh:mm / -hh:mm), or 0.
std::size_t timestampAt(std::string_view text);
bool isTimestamp(std::string_view text);
// A duration's text: 0s, or components of a number, an optional fraction
// and a unit, hours then minutes then one of s, ms, µs, ns, the fraction on
// the last one only; a leading "-" for a negative one.
bool isDuration(std::string_view text);
// A count of the completion block, in decimal, maybe negative.
bool isCount(std::string_view text);

}  // namespace republish
