/*
 * Writes the record of a run as one line of text and reads it back. Reading takes a path only as
 * one of three fixed directory prefixes plus a day log's name, and a refused text leaves *run
 * untouched.
 */
#include "run/last_run.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.h"

namespace republish {

namespace {

// "build_" eight digits ".log".
bool isDayLogName(std::string_view name) {
  constexpr std::string_view kPrefix = "build_";
  constexpr std::string_view kSuffix = ".log";
  if (name.size() != kPrefix.size() + 8 + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  for (const char c : name.substr(kPrefix.size(), 8)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string formatLastRun(const LastRun& run) {
  return run.Ran ? concat({"log ", run.Log, "\n"}) : std::string("none\n");
}

bool parseLastRun(std::string_view text, LastRun* run) {
  if (text == "none\n") {
    *run = {};
    return true;
  }
  constexpr std::string_view kLog = "log ";
  if (!text.starts_with(kLog) || !text.ends_with('\n')) return false;
  // A text that passes both checks has at least five characters, so this length cannot wrap below
  // zero.
  const std::string_view path = text.substr(kLog.size(), text.size() - kLog.size() - 1);
  constexpr std::array<std::string_view, 3> kDirs = {"", "stale/", "retry/"};
  for (const std::string_view dir : kDirs) {
    // The empty prefix fits every path; "stale/build_20270104.log" fails there on its length and
    // matches in the next round.
    if (path.starts_with(dir) && isDayLogName(path.substr(dir.size()))) {
      run->Ran = true;
      run->Log.assign(path);
      return true;
    }
  }
  return false;
}

}  // namespace republish
