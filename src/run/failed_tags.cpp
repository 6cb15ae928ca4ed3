// The tags a logged run failed, matched to the list's records by the error
// lines' names, tags and platforms.

#include "run/failed_tags.h"

#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "list/tag_step.h"
#include "log/build_log.h"

namespace republish {

namespace {

constexpr std::string_view kDeletePrefix = "Error deleting Dockerfile ";
constexpr std::string_view kPlatformsPart = " for platforms ";

using Place = std::pair<std::size_t, std::size_t>;

}  // namespace

FailedTags findFailedTags(const Config& config, std::string_view errorLines) {
  FailedTags found;
  // Each tag's messages start with one of these texts, up to a separator
  // the message holds after them.
  std::unordered_map<std::string, std::vector<Place>> starts;
  found.Failed.resize(config.Images.size());
  for (std::size_t i = 0; i < config.Images.size(); ++i) {
    const Image& image = config.Images[i];
    found.Failed[i].assign(image.Tags.size(), false);
    for (std::size_t j = 0; j < image.Tags.size(); ++j) {
      const std::string& tag = image.Tags[j].Tag;
      const std::string named = concat({image.Name, ":", tag});
      starts[concat({kGenerateErrorPrefix, named, ": "})].emplace_back(i, j);
      starts[concat({kBuildErrorPrefix, named, kPlatformsPart})].emplace_back(i, j);
      starts[concat({kDeletePrefix, dockerfilePath(image.Name, tag), ": "})].emplace_back(i, j);
    }
  }
  while (!errorLines.empty()) {
    const std::size_t end = errorLines.find('\n');
    const std::string_view line = errorLines.substr(0, end);
    errorLines = end == std::string_view::npos ? std::string_view() : errorLines.substr(end + 1);
    const std::size_t stamp = timestampAt(line);
    if (stamp == 0 || !line.substr(stamp).starts_with(kFieldSeparator)) continue;
    const std::string_view message = line.substr(stamp + kFieldSeparator.size());
    if (message.starts_with(kReadListErrorPrefix) || message.starts_with(kParseListErrorPrefix)) {
      found.ListFailed = true;
      continue;
    }
    std::string_view separator;
    if (message.starts_with(kGenerateErrorPrefix) || message.starts_with(kDeletePrefix)) {
      separator = ": ";
    } else if (message.starts_with(kBuildErrorPrefix)) {
      separator = kPlatformsPart;
    } else {
      continue;
    }
    // Every place the separator stands could end the tag's part.
    bool named = false;
    for (std::size_t at = message.find(separator); at != std::string_view::npos;
         at = message.find(separator, at + 1)) {
      const auto hit = starts.find(std::string(message.substr(0, at + separator.size())));
      if (hit == starts.end()) continue;
      for (const auto& [i, j] : hit->second) found.Failed[i][j] = true;
      named = true;
    }
    if (!named) found.NotInList.emplace_back(message);
  }
  return found;
}

}  // namespace republish
