#pragma once

// Versions and version ranges for the tags a `track` rule selects: the
// order of Semantic Versioning 2.0.0 over tags that read as versions, and a
// small range grammar over it.

#include <string>
#include <string_view>
#include <vector>

namespace republish {

// MAJOR.MINOR.PATCH with an optional pre-release; build metadata is read
// and, as the order says, ignored.
struct Version {
  unsigned long long Major = 0;
  unsigned long long Minor = 0;
  unsigned long long Patch = 0;
  // The dot-separated identifiers after "-"; empty for a release.
  std::vector<std::string> Pre;
};

// Reads a tag as a version: an optional leading "v", then a whole
// MAJOR.MINOR.PATCH[-PRE][+BUILD] with numbers without leading zeros and
// identifiers of [0-9A-Za-z-] (numeric ones without leading zeros). False
// for anything else ("1.27", "latest", "01.2.3").
bool parseVersion(std::string_view text, Version* version);

// <0, 0 or >0 as a orders before, with or after b: numbers compared as
// numbers, a pre-release below its release, pre-release identifiers one by
// one (numeric ones as numbers and below alphanumeric ones, those in ASCII
// order), and a longer run of equal identifiers above a shorter one.
int compareVersions(const Version& a, const Version& b);

// A range: comparator sets joined by "||" ("or"), each a list of
// comparators separated by spaces ("and"). A comparator is an operator
// (">=", ">", "<=", "<", "=", "^", "~" or none, which is "=") and a
// version that may leave out its minor and patch numbers and may start
// with "v". A left-out number counts as 0, except that "=1.2" and "1.2"
// mean 1.2.x; "^1.2.3" is >=1.2.3 below 2.0.0-0 (^0.2.3 below 0.3.0-0,
// ^0.0.3 below 0.0.4-0); "~1.2.3" is >=1.2.3 below 1.3.0-0 ("~1" below
// 2.0.0-0).
class VersionRange {
 public:
  // Reads text into *range; on failure returns false and *problem says
  // why ("\">=\" needs a version", "\"1.x\" is not a version").
  static bool parse(std::string_view text, VersionRange* range, std::string* problem);
  bool contains(const Version& version) const;

 private:
  enum class Op : unsigned char { Less, LessEqual, Greater, GreaterEqual, Equal };
  struct Comparator {
    Op Kind = Op::Equal;
    Version Bound;
  };
  std::vector<std::vector<Comparator>> sets_;
};

}  // namespace republish
