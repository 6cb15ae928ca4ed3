#pragma once

// The tags a list's "track" rules propose: the findings of the rules (their
// shape, patterns and ranges), the selection from a source's tags, and the
// list patched with them as a unified diff. Patterns are RE2's, whose
// matching time is linear in the tag, so no pattern can stall a check.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "findings/finding.h"
#include "list/image_list.h"
#include "list/track.h"

namespace republish {

// Errors ("bad-track") for every problem of the rules and every pattern
// RE2 refuses, in the rules' order; a rule that several images share
// (through an alias or a merge) once.
std::vector<Finding> trackFindings(const std::vector<ImageTrack>& tracks);

// The tags of `available` that rule selects and `image` does not list:
// those `match` matches whole, in which `exclude` finds no match, that read
// as versions inside `semver`; of those, with `latest`, the N highest
// versions. Versions first, lowest first, then the other tags in text
// order. The rule must have no problems.
std::vector<std::string> selectNewTags(const TrackRule& rule,
                                       const std::vector<std::string>& available,
                                       const Image& image);

// The new tags of one image.
struct NewTags {
  std::size_t Image = 0;
  std::vector<std::string> Tags;
  std::vector<std::string> Platforms;
};

// A unified diff of the list at `path` (headers a/PATH and b/PATH) that
// adds each image's new tags after its last tag entry, in that entry's
// indentation, quoting and line ending, every tag quoted; every other byte
// stays. Empty when nothing is added. An image whose tags are not a block
// list of its own, entered "- " line by line, gets a note in *skipped
// ("nginx: ...") and no change.
std::string newTagsDiff(std::string_view path, std::string_view source, const Config& config,
                        const ConfigMarks& marks, const std::vector<NewTags>& added,
                        std::vector<Finding>* skipped);

// "nginx: 3 new tags: 1.27.1, 1.27.2, 1.27.3", or "nginx: no new tags".
std::string newTagsText(std::string_view name, const std::vector<std::string>& tags);

}  // namespace republish
