#include "log/build_log.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "list/tag_step.h"
#include "zone/zone.h"

namespace republish {

namespace {

constexpr uint64_t kNanosecondsPerMicrosecond = 1000;
constexpr uint64_t kNanosecondsPerMillisecond = 1000 * kNanosecondsPerMicrosecond;
constexpr uint64_t kNanosecondsPerSecond = 1000 * kNanosecondsPerMillisecond;

// A line of bounded size formed in place, without allocating: the lines
// made only of timestamps, counts and durations, and the line that stands
// for one that could not be formed for lack of memory.
class FixedLine {
 public:
  void append(std::string_view text) {
    const std::size_t take = std::min(text.size(), sizeof data_ - size_);
    std::memcpy(data_ + size_, text.data(), take);
    size_ += take;
  }
  // NOLINTNEXTLINE(readability-identifier-naming): std::string's name, so the helpers take both
  void push_back(char c) { append(std::string_view(&c, 1)); }
  std::string_view view() const { return {data_, size_}; }

 private:
  // The completion block at its longest (every value at its widest) takes
  // under 200 bytes.
  char data_[256];
  std::size_t size_ = 0;
};

// The helpers below append to a std::string or a FixedLine.

template <typename Out, typename Integer>
void appendDecimal(Out* out, Integer value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out->append(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

// value in exactly width digits, zero-padded; value < 10^width.
template <typename Out>
void appendPadded(Out* out, uint64_t value, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out->append(std::string_view(digits, static_cast<std::size_t>(width)));
}

// "." and the fraction as width digits with trailing zeros dropped; nothing
// for a zero fraction.
template <typename Out>
void appendFraction(Out* out, uint64_t fraction, int width) {
  if (fraction == 0) {
    return;
  }
  while (fraction % 10 == 0) {
    fraction /= 10;
    --width;
  }
  out->push_back('.');
  appendPadded(out, fraction, width);
}

template <typename Out>
void appendYear(Out* out, int64_t year) {
  if (year >= 0) {
    if (year > 9999) {
      appendDecimal(out, year);
    } else {
      appendPadded(out, static_cast<uint64_t>(year), 4);
    }
    return;
  }
  // Years before 0 only come from absurd instants; written as -YYYY.
  out->push_back('-');
  const uint64_t magnitude = static_cast<uint64_t>(-(year + 1)) + 1;
  if (magnitude > 9999) {
    appendDecimal(out, magnitude);
  } else {
    appendPadded(out, magnitude, 4);
  }
}

template <typename Out>
void appendTimestamp(Out* out, const Instant& instant, const Zone& zone) {
  // UnixSeconds already drops the fraction of the second.
  const LocalTime local = localTimeAt(zone, instant.UnixSeconds);
  appendYear(out, local.Date.Year);
  out->push_back('-');
  appendPadded(out, local.Date.Month, 2);
  out->push_back('-');
  appendPadded(out, local.Date.Day, 2);
  out->push_back('T');
  appendPadded(out, static_cast<uint64_t>(local.Hour), 2);
  out->push_back(':');
  appendPadded(out, static_cast<uint64_t>(local.Minute), 2);
  out->push_back(':');
  appendPadded(out, static_cast<uint64_t>(local.Second), 2);
  if (local.UtcOffset == 0) {
    out->push_back('Z');
    return;
  }
  // Seconds of the offset are dropped, toward zero, so an offset under a
  // minute either way reads +00:00.
  const int32_t minutes = local.UtcOffset / 60;
  out->push_back(minutes < 0 ? '-' : '+');
  const uint64_t magnitude = static_cast<uint64_t>(minutes < 0 ? -minutes : minutes);
  appendPadded(out, magnitude / 60, 2);
  out->push_back(':');
  appendPadded(out, magnitude % 60, 2);
}

template <typename Out>
void appendDuration(Out* out, int64_t nanoseconds) {
  if (nanoseconds == 0) {
    out->append("0s");
    return;
  }
  uint64_t magnitude = static_cast<uint64_t>(nanoseconds);
  if (nanoseconds < 0) {
    out->push_back('-');
    // Unsigned negation, defined also for the most negative value.
    magnitude = 0 - magnitude;
  }
  if (magnitude < kNanosecondsPerMicrosecond) {
    appendDecimal(out, magnitude);
    out->append("ns");
  } else if (magnitude < kNanosecondsPerMillisecond) {
    appendDecimal(out, magnitude / kNanosecondsPerMicrosecond);
    appendFraction(out, magnitude % kNanosecondsPerMicrosecond, 3);
    out->append("\xC2\xB5s");
  } else if (magnitude < kNanosecondsPerSecond) {
    appendDecimal(out, magnitude / kNanosecondsPerMillisecond);
    appendFraction(out, magnitude % kNanosecondsPerMillisecond, 6);
    out->append("ms");
  } else {
    const uint64_t seconds = magnitude / kNanosecondsPerSecond;
    if (seconds >= 3600) {
      appendDecimal(out, seconds / 3600);
      out->push_back('h');
    }
    if (seconds >= 60) {
      appendDecimal(out, seconds / 60 % 60);
      out->push_back('m');
    }
    appendDecimal(out, seconds % 60);
    appendFraction(out, magnitude % kNanosecondsPerSecond, 9);
    out->push_back('s');
  }
}

// "build_YYYYMMDD.log" for a local date.
std::string logNameOf(const CivilDate& date) {
  std::string name = "build_";
  appendYear(&name, date.Year);
  appendPadded(&name, date.Month, 2);
  appendPadded(&name, date.Day, 2);
  name.append(".log");
  return name;
}

// Forms a line with format and writes it. The texts of a line come from the
// image list and can be large, so running out of memory is expected here: the
// line is then replaced by one that needs no memory, and the run goes on.
template <typename Format>
void writeFormatted(BuildLog& log, Format format) {
  try {
    std::string line;
    format(&line);
    log.writeLine(line);
    return;
  } catch (const std::bad_alloc&) {
    // The line's memory is given back before its stand-in is written.
  }
  logLostLine(log);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the digits at the start of text.
std::size_t digitsAt(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && isDigit(text[n])) ++n;
  return n;
}

}  // namespace

void BuildLog::writeLine(std::string_view line) {
  static constexpr char kLineFeed = '\n';
  const std::size_t lead = owesLineFeed_ ? 1 : 0;
  const std::size_t total = lead + line.size();
  std::size_t done = 0;
  while (done < total) {
    iovec pieces[2];
    int count = 0;
    if (done < lead) {
      pieces[count++] = {const_cast<char*>(&kLineFeed), 1};
    }
    const std::size_t skip = done > lead ? done - lead : 0;
    pieces[count++] = {const_cast<char*>(line.data()) + skip, line.size() - skip};
    const ssize_t written = ::writev(file_.get(), pieces, count);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  // Nothing written leaves the file as it was; a part of the line leaves it
  // torn, to be ended before the next line.
  if (done > 0) {
    owesLineFeed_ = done > lead && done < total;
  }
}

std::size_t timestampAt(std::string_view text) {
  // The log's judge reads the stamp of every line: the shape is checked
  // byte by byte where it lies.
  const char* const p = text.data();
  const std::size_t size = text.size();
  std::size_t i = size > 0 && p[0] == '-' ? 1 : 0;
  const std::size_t yearAt = i;
  while (i < size && isDigit(p[i])) ++i;
  if (i - yearAt < 4) return 0;
  // -MM-DDThh:mm:ss, then Z or an offset.
  constexpr std::size_t kShapeSize = std::string_view("-00-00T00:00:00").size();
  if (size - i <= kShapeSize) return 0;
  const char* const s = p + i;
  if (s[0] != '-' || !isDigit(s[1]) || !isDigit(s[2]) || s[3] != '-' || !isDigit(s[4]) ||
      !isDigit(s[5]) || s[6] != 'T' || !isDigit(s[7]) || !isDigit(s[8]) || s[9] != ':' ||
      !isDigit(s[10]) || !isDigit(s[11]) || s[12] != ':' || !isDigit(s[13]) || !isDigit(s[14])) {
    return 0;
  }
  i += kShapeSize;
  if (p[i] == 'Z') return i + 1;
  if ((p[i] == '+' || p[i] == '-') && size - i >= 6 && isDigit(p[i + 1]) && isDigit(p[i + 2]) &&
      p[i + 3] == ':' && isDigit(p[i + 4]) && isDigit(p[i + 5])) {
    return i + 6;
  }
  return 0;
}

bool isTimestamp(std::string_view text) {
  return !text.empty() && timestampAt(text) == text.size();
}

bool isDuration(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  int stage = 0;  // 0: nothing yet, 1: after h, 2: after m
  while (!text.empty()) {
    std::size_t n = digitsAt(text);
    if (n == 0) return false;
    text.remove_prefix(n);
    bool fraction = false;
    if (!text.empty() && text[0] == '.') {
      n = digitsAt(text.substr(1));
      if (n == 0) return false;
      text.remove_prefix(n + 1);
      fraction = true;
    }
    if (text.starts_with("ns") || text.starts_with("ms") || text.starts_with("\xC2\xB5s")) {
      text.remove_prefix(text[0] == 'n' || text[0] == 'm' ? 2 : 3);
      return text.empty() && stage == 0;
    }
    if (text.starts_with("s")) return text.size() == 1;
    if (fraction) return false;
    if (text.starts_with("h") && stage == 0) {
      stage = 1;
    } else if (text.starts_with("m") && stage < 2) {
      stage = 2;
    } else {
      return false;
    }
    text.remove_prefix(1);
    // Hours and minutes are always followed by the seconds.
    if (text.empty()) return false;
  }
  return false;
}

bool isCount(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  return !text.empty() && digitsAt(text) == text.size();
}

std::string formatTimestamp(const Instant& instant, const Zone& zone) {
  std::string text;
  appendTimestamp(&text, instant, zone);
  return text;
}

std::string formatDuration(int64_t nanoseconds) {
  std::string text;
  appendDuration(&text, nanoseconds);
  return text;
}

std::string buildLogName(const Instant& runStart, const Zone& zone) {
  return logNameOf(localTimeAt(zone, runStart.UnixSeconds).Date);
}

std::string nextDayLogName(const Instant& instant, const Zone& zone) {
  const CivilDate today = localTimeAt(zone, instant.UnixSeconds).Date;
  return logNameOf(civilFromDays(daysFromCivil(today.Year, today.Month, today.Day) + 1));
}

Error openBuildLog(const Instant& runStart, BuildLog* log) {
  const Zone& zone = localZone();
  const std::string name = buildLogName(runStart, zone);
  Fd file;
  Error err = openForAppend(name, &file);
  if (err.failed()) {
    return err;
  }
  const bool torn = endsMidLine(name, file);
  *log = BuildLog(std::move(file), zone, torn);
  return Error();
}

void logStartTime(BuildLog& log, const Instant& startTime) {
  FixedLine line;
  line.append(kStartLinePrefix);
  appendTimestamp(&line, startTime, log.zone());
  line.push_back('\n');
  log.writeLine(line.view());
}

void logBuildInfo(BuildLog& log, const Instant& startTime, std::string_view imageName,
                  std::string_view tag, std::string_view platforms, std::string_view target,
                  int64_t duration) {
  writeFormatted(log, [&](std::string* line) {
    line->reserve(128 + 2 * imageName.size() + 2 * tag.size() + platforms.size() + target.size());
    appendTimestamp(line, startTime, log.zone());
    line->append(kImageField);
    line->append(imageName);
    line->append(kTagField);
    line->append(tag);
    line->append(kPlatformsField);
    line->append(platforms);
    line->append(kPushedField);
    appendTargetReference(line, target, imageName, tag);
    line->append(kDurationField);
    appendDuration(line, duration);
    line->push_back('\n');
  });
}

void logErrorInfo(BuildLog& log, const Instant& startTime, std::string_view errorMessage) {
  writeFormatted(log, [&](std::string* line) {
    line->reserve(32 + errorMessage.size());
    appendTimestamp(line, startTime, log.zone());
    line->append(kFieldSeparator);
    line->append(errorMessage);
    line->push_back('\n');
  });
}

void logCompletion(BuildLog& log, int64_t elapsedTime, long totalImages, long totalTags) {
  const Instant completedAt = now();
  FixedLine block;
  block.append(kCompletedLinePrefix);
  appendTimestamp(&block, completedAt, log.zone());
  block.push_back('\n');
  block.append(kImagesLinePrefix);
  appendDecimal(&block, totalImages);
  block.push_back('\n');
  block.append(kTagsLinePrefix);
  appendDecimal(&block, totalTags);
  block.push_back('\n');
  block.append(kTimeLinePrefix);
  appendDuration(&block, elapsedTime);
  block.push_back('\n');
  log.writeLine(block.view());
}

void logLostLine(BuildLog& log) {
  FixedLine line;
  appendTimestamp(&line, now(), log.zone());
  line.append(kFieldSeparator);
  line.append(kLostLineMessage);
  line.push_back('\n');
  log.writeLine(line.view());
}

}  // namespace republish
