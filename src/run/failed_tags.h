#pragma once

// The tags a run failed, found in the list: for --log --emit-failed, which
// writes them as a list of their own to run again.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "list/image_list.h"

namespace republish {

struct FailedTags {
  // [image][tag] in the list's shape: whether an error line of the run
  // names the tag.
  std::vector<std::vector<bool>> Failed;
  // The messages of the tag error lines that name no tag of the list.
  std::vector<std::string> NotInList;
  // The messages of the lines that name more than one tag of the list (the
  // same name and tag listed twice, or "a:b" with "c" and "a" with "b:c"),
  // each of which is kept.
  std::vector<std::string> MoreThanOne;
  // A line says the run could not read or decode its list.
  bool ListFailed = false;
};

// Reads a run's error lines (each "<timestamp> | <message>", the text that
// follows the line of a multi-line message as further lines) against the
// list: a generate, build or delete error names a tag when its message is
// exactly the one the run writes for that tag (its name, tag and, for a
// delete, the tag's Dockerfile), so no text is taken apart. A message is
// its line with the further lines that follow it, so a name, tag or
// platform that spans lines is matched whole.
FailedTags findFailedTags(const Config& config, std::string_view errorLines);

}  // namespace republish
