// Feeds arbitrary bytes to the reader of the last run's record. What it
// accepts must be the record it writes back, byte for byte, and name a log
// in the working directory, stale/ or retry/, never a path out of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "run/last_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  republish::LastRun run;
  if (!republish::parseLastRun(text, &run)) return 0;
  if (republish::formatLastRun(run) != text) std::abort();
  if (run.Ran && (run.Log.find("..") != std::string_view::npos || run.Log.starts_with('/') ||
                  run.Log.find('\0') != std::string_view::npos)) {
    std::abort();
  }
  return 0;
}
