#include "list/reference_grammar.h"

#include <algorithm>
#include <cstddef>

namespace republish {

namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One path component of a repository name: lower-case letters and digits,
// separated by ".", "_", "__" or any number of "-".
bool isNameComponent(std::string_view part) {
  std::size_t i = 0;
  const std::size_t n = part.size();
  for (;;) {
    const std::size_t start = i;
    while (i < n && isLowerAlnum(part[i])) ++i;
    if (i == start) return false;
    if (i == n) return true;
    if (part[i] == '.') {
      ++i;
    } else if (part[i] == '_') {
      ++i;
      if (i < n && part[i] == '_') ++i;
    } else if (part[i] == '-') {
      while (i < n && part[i] == '-') ++i;
    } else {
      return false;
    }
  }
}

bool isTagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

bool isPlatformPart(std::string_view part) {
  if (part.empty()) return false;
  return std::all_of(part.begin(), part.end(),
                     [](char c) { return isLowerAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

}  // namespace

bool isRepositoryPath(std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    if (!isNameComponent(name.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool isValidTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 128 || tag[0] == '.' || tag[0] == '-') return false;
  return std::all_of(tag.begin(), tag.end(), isTagChar);
}

bool isPlatform(std::string_view platform) {
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = platform.find('/', start);
    if (!isPlatformPart(platform.substr(start, slash - start))) return false;
    ++parts;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts == 2 || parts == 3;
}

}  // namespace republish
