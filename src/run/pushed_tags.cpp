/*
 * Matches build lines to listed tags by comparing whole text. The fields each listed tag's line
 * would carry are written out first as keys of a map, then the same stretch of each log line is
 * looked up there. The result holds one entry per line, in the order of the lines, with either a
 * place in the list or a Problem.
 */
#include "run/pushed_tags.h"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "list/tag_step.h"
#include "log/build_log.h"

namespace republish {

namespace {

// Tags whose fields come out identical share one entry, their places in list order.
struct Listed {
  std::vector<std::pair<std::size_t, std::size_t>> Places;
  std::size_t Next = 0;  // the place the next line with these fields names
};

}  // namespace

std::vector<PushedTag> findPushedTags(const Config& config, const std::vector<PushedLine>& lines) {
  // Each tag's line, from its " | Image: " field to its " | Duration: ".
  std::unordered_map<std::string, Listed> fields;
  for (std::size_t i = 0; i < config.Images.size(); ++i) {
    const Image& image = config.Images[i];
    for (std::size_t j = 0; j < image.Tags.size(); ++j) {
      const Tag& tag = image.Tags[j];
      std::string text = concat({kImageField, image.Name, kTagField, tag.Tag, kPlatformsField,
                                 joinPlatforms(tag.Platforms), kPushedField});
      appendTargetReference(&text, config.Target, image.Name, tag.Tag);
      text += kDurationField;
      fields[text].Places.emplace_back(i, j);
    }
  }
  std::vector<PushedTag> pushed;
  pushed.reserve(lines.size());
  for (const PushedLine& line : lines) {
    PushedTag found;
    found.Line = line.Line;
    const std::string_view text = line.Text;
    const std::size_t stamp = timestampAt(text);
    // Searched from the end, so the last duration field ends the key.
    const std::size_t duration = text.rfind(kDurationField);
    if (text.empty()) {
      found.Problem = "its build line is too long to be read";
    } else if (stamp == 0 || duration == std::string_view::npos || duration < stamp) {
      found.Problem = "its build line cannot be read";
    } else {
      // The key stops right after the duration field's label, as the keys built above do, because
      // the time itself is not in the list.
      const auto hit =
          fields.find(std::string(text.substr(stamp, duration + kDurationField.size() - stamp)));
      if (hit == fields.end()) {
        found.Problem = "the list names no tag with its name, tag, platforms and target";
      } else {
        Listed& listed = hit->second;
        const auto [i, j] = listed.Places[listed.Next];
        // Wraps around: with two places, three lines name the first, the second and the first
        // again. An entry gets a place as it is made, so the divisor is not zero.
        listed.Next = (listed.Next + 1) % listed.Places.size();
        found.InList = true;
        found.Image = i;
        found.Tag = j;
      }
    }
    pushed.push_back(std::move(found));
  }
  return pushed;
}

}  // namespace republish
