// A finding's text: FILE:LINE:COLUMN: SEVERITY: TEXT [NAME], its control
// characters written out so that it stays one line.

#include "findings/finding.h"

#include <charconv>
#include <cstddef>
#include <iterator>
#include <string>

#include "base/file_ops.h"
#include "base/text.h"

namespace republish {

namespace {

// Indexed by the value of Warning, so the order must match the enum's: "unknown-key" at 0,
// "duplicate-key" at 16.
constexpr std::string_view kWarningNames[] = {
    "unknown-key",
    "target-empty",
    "target-trailing-slash",
    "from-has-tag",
    "from-has-digest",
    "empty-name",
    "empty-tag",
    "bad-tag",
    "bad-name",
    "duplicate-tag",
    "no-platforms",
    "bad-platform",
    "duplicate-platform",
    "missing-dockerfile-dir",
    "refused-path",
    "second-document",
    "duplicate-key",
};
// Compares the counts only, so two swapped names still compile; an enumerator added after
// DuplicateKey must replace it here.
static_assert(std::size(kWarningNames) == static_cast<std::size_t>(Warning::DuplicateKey) + 1);

}  // namespace

// The view is of a string literal, so a Finding can keep it for as long as it likes.
std::string_view warningName(Warning warning) {
  return kWarningNames[static_cast<std::size_t>(warning)];
}

std::span<const std::string_view> warningNames() { return kWarningNames; }

void appendFinding(std::string* out, std::string_view file, const Finding& finding) {
  // A finding is one line, shown as it is written.
  appendEscaped(out, file);
  if (hasPlace(finding.At)) {
    // Room for the 20 digits of the largest 64-bit value; to_chars writes no terminating NUL, so
    // the append stops at the pointer it returns.
    char number[24];
    for (const std::size_t value : {finding.At.Line, finding.At.Column}) {
      out->push_back(':');
      out->append(number, std::to_chars(number, number + sizeof number, value).ptr);
    }
  }
  switch (finding.Level) {
    case Severity::Error:
      out->append(": error: ");
      break;
    case Severity::Warning:
      out->append(": warning: ");
      break;
    case Severity::Note:
      out->append(": note: ");
      break;
  }
  appendEscaped(out, finding.Text);
  // Decided by the name and not the level, since an error for a refused path carries one too.
  if (!finding.Name.empty()) {
    out->append(" [");
    appendEscaped(out, finding.Name);
    out->push_back(']');
  }
}

std::string formatFinding(std::string_view file, const Finding& finding) {
  std::string out;
  appendFinding(&out, file, finding);
  return out;
}

}  // namespace republish
