#pragma once

// The "track" key of an image, which the run skips: a rule for the tags the
// checker proposes to add (--new-tags). Read from the list's bytes at the
// place the decoder found the key's value, so that the rule is the one the
// decoder saw, through aliases and merges too.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "list/image_list.h"
#include "list/semver.h"

namespace republish {

// The longest "match" or "exclude" pattern a rule may have, in bytes: a
// tag is at most 128 characters, and a longer pattern only costs memory
// and time to compile.
constexpr std::size_t kMaxTrackPattern = 4096;

struct TrackRule {
  Mark At;  // the "track" key
  bool HasMatch = false;
  std::string Match;  // a regular expression over the whole tag
  Mark MatchAt;
  bool HasSemver = false;
  std::string Semver;  // a VersionRange
  Mark SemverAt;
  VersionRange Range;  // Semver, read
  bool HasExclude = false;
  std::string Exclude;  // a regular expression found anywhere in a tag
  Mark ExcludeAt;
  std::size_t Latest = 0;  // 0: no limit
  Mark LatestAt;
  std::vector<std::string> Platforms;  // of each new tag
  Mark PlatformsAt;
};

struct TrackProblem {
  Mark At;
  std::string Text;
};

// The rule of one image: what could be read of it and what is wrong with
// it. A "track" whose value is null has no rule (Present false).
struct ImageTrack {
  std::size_t Image = 0;  // its index in Config::Images
  bool Present = false;
  TrackRule Rule;
  std::vector<TrackProblem> Problems;
};

// The rules of the images whose marks have a "track" (ImageMarks::Track),
// in the images' order, read from source, which must be the bytes the
// decode of details succeeded on. Reads nothing when no image has one.
std::vector<ImageTrack> readTrackRules(std::string_view source, const ConfigMarks& marks);

}  // namespace republish
