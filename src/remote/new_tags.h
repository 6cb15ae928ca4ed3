#pragma once

// The tags a list's "track" rules propose: the findings of the rules (their
// shape, patterns and ranges), the selection from a source's tags, and the
// list patched with them as a unified diff. Patterns are RE2's, whose
// matching time is linear in the tag, so no pattern can stall a check.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "findings/finding.h"
#include "list/image_list.h"
#include "list/track.h"

namespace re2 {
class RE2;
}

namespace republish {

// The patterns of the rules, each text compiled once however many images
// share it.
class TrackPatterns {
 public:
  TrackPatterns();
  ~TrackPatterns();
  TrackPatterns(const TrackPatterns&) = delete;
  TrackPatterns& operator=(const TrackPatterns&) = delete;

  const re2::RE2& compiled(const std::string& pattern);
  // A rule that can select: present, without problems, its patterns RE2's.
  bool usable(const ImageTrack& track);

 private:
  std::map<std::string, std::unique_ptr<re2::RE2>, std::less<>> compiled_;
};

// Errors ("bad-track") for every problem of the rules and every pattern
// RE2 refuses, in the rules' order; a rule that several images share
// (through an alias or a merge) once.
std::vector<Finding> trackFindings(const std::vector<ImageTrack>& tracks,
                                   TrackPatterns* patterns = nullptr);

// The tags of `available` that rule selects and `image` does not list:
// those `match` matches whole, in which `exclude` finds no match, that read
// as versions inside `semver`; of those, with `latest`, the N highest
// versions. Versions first, lowest first, then the other tags in text
// order, each once. Only valid tags are selected; *invalid (when given)
// counts the others, each once. A rule with a pattern RE2 refuses selects
// nothing.
std::vector<std::string> selectNewTags(const TrackRule& rule,
                                       const std::vector<std::string>& available,
                                       const Image& image, TrackPatterns* patterns = nullptr,
                                       std::size_t* invalid = nullptr);

// "nginx: 2 tags of the source are not valid tags (...) and left out".
std::string invalidTagsText(std::string_view name, std::size_t count);

// The new tags of one image.
struct NewTags {
  std::size_t Image = 0;
  std::vector<std::string> Tags;
  std::vector<std::string> Platforms;
};

// A unified diff of the list at `path` (headers a/PATH and b/PATH) that
// adds each image's new tags after its last tag entry, in that entry's
// indentation and line ending, every tag double-quoted; every other byte
// stays. Empty when nothing is added. An image whose tags are not a block
// list of its own, entered "- " line by line, gets a note in *skipped
// ("nginx: ...") and no change. The diff is proven before it is given:
// applied to source by applyNewTagsDiff and decoded, it must give the old
// records plus exactly the new tags, in place, the list otherwise read
// the same; an image whose part does not is left out with a note.
std::string newTagsDiff(std::string_view path, std::string_view source, const Config& config,
                        const DecodeDetails& details, const std::vector<NewTags>& added,
                        std::vector<Finding>* skipped);

// Applies a diff of the form newTagsDiff writes to source, as patch -p1
// would: false when it is not exactly that form (the two headers of path,
// then hunks whose lines their headers count, in order, every context and
// removed line the list's own).
bool applyNewTagsDiff(std::string_view source, std::string_view path, std::string_view diff,
                      std::string* out);

// "nginx: 3 new tags: 1.27.1, 1.27.2, 1.27.3", or "nginx: no new tags";
// past 32 tags, "... and 8 more".
std::string newTagsText(std::string_view name, const std::vector<std::string>& tags);

}  // namespace republish
