// The tags a logged run failed, matched to the list's records by the error
// lines' names, tags and platforms.

#include "run/failed_tags.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/error.h"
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
  // the message holds after them: the run's own texts, formed as it forms
  // them.
  std::unordered_map<std::string, std::vector<Place>> starts;
  found.Failed.resize(config.Images.size());
  const Error none;
  for (std::size_t i = 0; i < config.Images.size(); ++i) {
    const Image& image = config.Images[i];
    found.Failed[i].assign(image.Tags.size(), false);
    for (std::size_t j = 0; j < image.Tags.size(); ++j) {
      const std::string& tag = image.Tags[j].Tag;
      starts[errorTextForGenerate(image.Name, tag, none)].emplace_back(i, j);
      std::string build = errorTextForBuild(image.Name, tag, "", none);
      build.resize(build.size() - 2);  // up to " for platforms "
      starts[build].emplace_back(i, j);
      starts[concat({kDeletePrefix, dockerfilePath(image.Name, tag), ": "})].emplace_back(i, j);
      // As a run wrote them before it refused line breaks: raw, over lines.
      if (holdsLineBreak(image.Name) || holdsLineBreak(tag)) {
        const std::string named = concat({image.Name, ":", tag});
        starts[concat({kGenerateErrorPrefix, named, ": "})].emplace_back(i, j);
        starts[concat({kBuildErrorPrefix, named, kPlatformsPart})].emplace_back(i, j);
      }
    }
  }
  // The lines of one message: a stamped line and the lines after it that
  // are not.
  const auto nextMessage = [&errorLines]() {
    std::size_t end = 0;
    for (;;) {
      end = errorLines.find('\n', end);
      if (end == std::string_view::npos) {
        end = errorLines.size();
        break;
      }
      const std::string_view next = errorLines.substr(end + 1);
      const std::size_t stamp = timestampAt(next);
      if (next.empty() || (stamp > 0 && next.substr(stamp).starts_with(kFieldSeparator))) break;
      ++end;
    }
    const std::string_view lines = errorLines.substr(0, end);
    errorLines = end >= errorLines.size() ? std::string_view() : errorLines.substr(end + 1);
    return lines;
  };
  while (!errorLines.empty()) {
    const std::string_view line = nextMessage();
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
    std::vector<Place> named;
    for (std::size_t at = message.find(separator); at != std::string_view::npos;
         at = message.find(separator, at + 1)) {
      const auto hit = starts.find(std::string(message.substr(0, at + separator.size())));
      if (hit == starts.end()) continue;
      for (const Place& place : hit->second) {
        found.Failed[place.first][place.second] = true;
        if (std::find(named.begin(), named.end(), place) == named.end()) named.push_back(place);
      }
    }
    if (named.empty()) found.NotInList.emplace_back(message);
    if (named.size() > 1) found.MoreThanOne.emplace_back(message);
  }
  return found;
}

}  // namespace republish
