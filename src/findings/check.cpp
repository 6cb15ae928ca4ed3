// The check of a list: the decode's errors with their notes, the value
// warnings and the unknown keys, put together in the list's order.

#include "findings/check.h"

#include <algorithm>
#include <tuple>

#include "findings/did_you_mean.h"
#include "findings/syntax_notes.h"

namespace republish {

namespace {

bool inFileOrder(const Finding& a, const Finding& b) {
  return std::tie(a.At.Line, a.At.Column) < std::tie(b.At.Line, b.At.Column);
}

}  // namespace

std::vector<Finding> checkImageList(std::string_view source, const Config& config,
                                    const DecodeDetails& details, const Error& decodeError,
                                    const DirectoryProbe& probeDirectory) {
  std::vector<Finding> findings;
  if (decodeError.failed()) {
    addDecodeErrors(source, details, decodeError, &findings);
    return findings;
  }
  addUnknownKeys(details, &findings);
  addDuplicateKeys(details, &findings);
  addValueWarnings(config, details, probeDirectory, &findings);
  std::stable_sort(findings.begin(), findings.end(), inFileOrder);
  return findings;
}

}  // namespace republish
