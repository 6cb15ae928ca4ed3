// The keys the run skips and the key each most likely meant: one of its
// own level within two edits or in another case, else one of another level.

#include "findings/did_you_mean.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "base/text.h"
#include "list/image_schema.h"

namespace republish {

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The optimal string alignment distance (insertions, deletions,
// substitutions and swaps of neighbours each count one), or 3 when the
// lengths alone put it above two.
std::size_t editDistance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // So a key of any length costs no more than a short one.
  if (n > m + 2 || m > n + 2) return 3;
  std::vector<std::size_t> d((n + 1) * (m + 1));
  auto at = [m, &d](std::size_t i, std::size_t j) -> std::size_t& { return d[i * (m + 1) + j]; };
  for (std::size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t best = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        best = std::min(best, at(i - 2, j - 2) + 1);
      }
      at(i, j) = best;
    }
  }
  return at(n, m);
}

std::string_view placeOf(std::string_view record) {
  if (record == "Config") return "the top level";
  if (record == "Image") return "an image";
  return "a tag";
}

// The suggestion for an unknown key: a key of the same record that differs
// only in case or by at most two edits (the nearest, the earliest of equals),
// else a key of another record that differs at most in case.
std::string suggestion(const UnknownKey& unknown) {
  const std::string key = lowered(unknown.Key);
  const SchemaRow* best = nullptr;
  std::size_t bestDistance = 3;
  for (const SchemaRow& row : imageListSchema()) {
    if (recordName(row.Record) != unknown.Record) continue;
    const std::size_t distance = key == row.Key ? 0 : editDistance(key, row.Key);
    if (distance < bestDistance && distance < row.Key.size()) {
      best = &row;
      bestDistance = distance;
    }
  }
  if (best != nullptr) return concat({"; did you mean \"", best->Key, "\"?"});
  for (const SchemaRow& row : imageListSchema()) {
    if (key == row.Key) {
      return concat({"; did you mean \"", row.Key, "\" in ", placeOf(recordName(row.Record)), "?"});
    }
  }
  return {};
}

}  // namespace

void addUnknownKeys(const DecodeDetails& details, std::vector<Finding>* findings) {
  std::set<std::tuple<std::string_view, std::string, std::size_t, std::size_t>> seen;
  for (const UnknownKey& unknown : details.UnknownKeys) {
    // A key reached again through an alias stands at the same place.
    if (!seen.emplace(unknown.Record, unknown.Key, unknown.At.Line, unknown.At.Column).second) {
      continue;
    }
    findings->push_back({Severity::Warning, unknown.At,
                         concat({"unknown key \"", unknown.Key, "\" in ", placeOf(unknown.Record),
                                 " is ignored by the run", suggestion(unknown)}),
                         warningName(Warning::UnknownKey)});
  }
}

// The run decodes the later value of a key given twice and drops the
// earlier one without a word.
void addDuplicateKeys(const DecodeDetails& details, std::vector<Finding>* findings) {
  std::set<std::tuple<std::size_t, std::size_t>> seen;
  for (const DuplicateKey& duplicate : details.DuplicateKeys) {
    // A key reached again through an alias stands at the same place.
    if (!seen.emplace(duplicate.At.Line, duplicate.At.Column).second) continue;
    findings->push_back(
        {Severity::Warning, duplicate.At,
         concat({"key \"", duplicate.Key, "\" is given again in ", placeOf(duplicate.Record),
                 " (first on line ", std::to_string(duplicate.First.Line),
                 "), and the run takes this value and drops the first"}),
         warningName(Warning::DuplicateKey)});
  }
}

}  // namespace republish
