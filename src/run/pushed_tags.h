#pragma once

// The tags a run's build lines say were pushed, found in the list: for
// --verify, which reads each of their targets back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "list/image_list.h"
#include "log/judge.h"

namespace republish {

struct PushedTag {
  std::uint64_t Line = 0;  // the build line's number in the log
  bool InList = false;     // Image and Tag name the list's tag
  std::size_t Image = 0;
  std::size_t Tag = 0;
  std::string Problem;  // when not in the list: why

  bool operator==(const PushedTag&) const = default;
};

// Each build line against the list: a line names a tag when its fields,
// up to its duration, are exactly the ones the run writes for the tag (its
// name, tag, platforms and target), so no text is taken apart. A tag
// listed twice is named by its lines in turn.
std::vector<PushedTag> findPushedTags(const Config& config, const std::vector<PushedLine>& lines);

}  // namespace republish
