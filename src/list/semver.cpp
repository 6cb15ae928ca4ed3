#include "list/semver.h"

#include <algorithm>
#include <cstddef>

#include "base/text.h"

namespace republish {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isIdentifierChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool allDigits(std::string_view text) { return std::all_of(text.begin(), text.end(), isDigit); }

// A number without leading zeros that fits in 64 bits.
bool parseNumber(std::string_view text, unsigned long long* number) {
  if (text.empty() || !allDigits(text) || (text.size() > 1 && text[0] == '0')) return false;
  if (text.size() > 19) return false;
  *number = 0;
  for (const char c : text) *number = *number * 10 + static_cast<unsigned long long>(c - '0');
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones
// without leading zeros when `numericRule`.
bool parseIdentifiers(std::string_view text, bool numericRule, std::vector<std::string>* out) {
  out->clear();
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), isIdentifierChar)) return false;
    if (numericRule && allDigits(part) && part.size() > 1 && part[0] == '0') return false;
    out->emplace_back(part);
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// A version that may leave out minor and patch; *parts says how many of
// the three numbers were given.
bool parsePartial(std::string_view text, Version* version, int* parts) {
  if (text.starts_with('v')) text.remove_prefix(1);
  *version = Version();
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::vector<std::string> build;
    if (!parseIdentifiers(text.substr(plus + 1), false, &build)) return false;
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!parseIdentifiers(text.substr(dash + 1), true, &version->Pre)) return false;
    text = text.substr(0, dash);
  }
  unsigned long long* numbers[] = {&version->Major, &version->Minor, &version->Patch};
  *parts = 0;
  while (*parts < 3) {
    const std::size_t dot = text.find('.');
    if (!parseNumber(text.substr(0, dot), numbers[*parts])) return false;
    ++*parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
    if (*parts == 3) return false;
  }
  // A pre-release belongs to a whole version only.
  return version->Pre.empty() || *parts == 3;
}

int compareNumbers(unsigned long long a, unsigned long long b) { return a < b ? -1 : (a > b); }

int compareIdentifiers(const std::string& a, const std::string& b) {
  const bool numericA = allDigits(a);
  const bool numericB = allDigits(b);
  if (numericA && numericB) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a.compare(b) > 0);
  }
  if (numericA != numericB) return numericA ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a.compare(b) > 0);
}

// The version after the given parts' last number: 1.2 -> 1.3.0, 1 -> 2.0.0,
// as the lowest version of that (its "-0" pre-release).
Version nextAfter(const Version& version, int parts) {
  Version next;
  next.Major = version.Major;
  if (parts <= 1) {
    next.Major = version.Major + 1;
  } else if (parts == 2) {
    next.Minor = version.Minor + 1;
  } else {
    next.Minor = version.Minor;
    next.Patch = version.Patch + 1;
  }
  next.Pre = {"0"};
  return next;
}

}  // namespace

bool parseVersion(std::string_view text, Version* version) {
  int parts = 0;
  return parsePartial(text, version, &parts) && parts == 3;
}

int compareVersions(const Version& a, const Version& b) {
  if (int c = compareNumbers(a.Major, b.Major); c != 0) return c;
  if (int c = compareNumbers(a.Minor, b.Minor); c != 0) return c;
  if (int c = compareNumbers(a.Patch, b.Patch); c != 0) return c;
  if (a.Pre.empty() != b.Pre.empty()) return a.Pre.empty() ? 1 : -1;
  const std::size_t common = std::min(a.Pre.size(), b.Pre.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (int c = compareIdentifiers(a.Pre[i], b.Pre[i]); c != 0) return c;
  }
  return compareNumbers(a.Pre.size(), b.Pre.size());
}

bool VersionRange::parse(std::string_view text, VersionRange* range, std::string* problem) {
  range->sets_.clear();
  std::vector<Comparator>* set = &range->sets_.emplace_back();
  std::size_t i = 0;
  const auto skipSpaces = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  while (true) {
    skipSpaces();
    if (i >= text.size() || text.substr(i).starts_with("||")) {
      if (set->empty()) {
        *problem = range->sets_.size() == 1 && i >= text.size()
                       ? "the range is empty"
                       : "\"||\" needs a comparator on each side";
        return false;
      }
      if (i >= text.size()) return true;
      i += 2;
      set = &range->sets_.emplace_back();
      continue;
    }
    std::string_view op;
    for (std::string_view candidate : {">=", "<=", ">", "<", "=", "^", "~"}) {
      if (text.substr(i).starts_with(candidate)) {
        op = candidate;
        break;
      }
    }
    i += op.size();
    skipSpaces();
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' &&
           !text.substr(i).starts_with("||")) {
      ++i;
    }
    const std::string_view word = text.substr(start, i - start);
    if (word.empty()) {
      *problem = concat({"\"", op, "\" needs a version"});
      return false;
    }
    Version bound;
    int parts = 0;
    if (!parsePartial(word, &bound, &parts)) {
      *problem = concat({"\"", word, "\" is not a version"});
      return false;
    }
    if (op == ">=") {
      set->push_back({Op::GreaterEqual, bound});
    } else if (op == ">") {
      set->push_back({Op::Greater, bound});
    } else if (op == "<=") {
      set->push_back({Op::LessEqual, bound});
    } else if (op == "<") {
      set->push_back({Op::Less, bound});
    } else if ((op == "=" || op.empty()) && parts == 3) {
      set->push_back({Op::Equal, bound});
    } else if (op == "=" || op.empty() || op == "~") {
      // A partial version, or a tilde: the patch (with a tilde on a whole
      // version, also the minor given) may vary.
      set->push_back({Op::GreaterEqual, bound});
      set->push_back({Op::Less, nextAfter(bound, op == "~" ? std::min(parts, 2) : parts)});
    } else {
      // A caret: what follows the first non-zero number given may vary.
      int fixed = 1;
      if (bound.Major == 0 && parts >= 2) fixed = (bound.Minor == 0 && parts == 3) ? 3 : 2;
      set->push_back({Op::GreaterEqual, bound});
      set->push_back({Op::Less, nextAfter(bound, fixed)});
    }
  }
}

bool VersionRange::contains(const Version& version) const {
  for (const std::vector<Comparator>& set : sets_) {
    const bool all = std::all_of(set.begin(), set.end(), [&version](const Comparator& c) {
      const int order = compareVersions(version, c.Bound);
      switch (c.Kind) {
        case Op::Less:
          return order < 0;
        case Op::LessEqual:
          return order <= 0;
        case Op::Greater:
          return order > 0;
        case Op::GreaterEqual:
          return order >= 0;
        case Op::Equal:
          return order == 0;
      }
      return false;
    });
    if (all) return true;
  }
  return false;
}

}  // namespace republish
