#include "finding.h"

#include <cstddef>
#include <iterator>
#include <string>

#include "file_ops.h"
#include "text.h"

namespace republish {

namespace {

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
static_assert(std::size(kWarningNames) == static_cast<std::size_t>(Warning::DuplicateKey) + 1);

}  // namespace

std::string_view warningName(Warning warning) {
  return kWarningNames[static_cast<std::size_t>(warning)];
}

std::span<const std::string_view> warningNames() { return kWarningNames; }

std::string formatFinding(std::string_view file, const Finding& finding) {
  std::string out(file);
  if (hasPlace(finding.At)) {
    out += concat({":", std::to_string(finding.At.Line), ":", std::to_string(finding.At.Column)});
  }
  switch (finding.Level) {
    case Severity::Error:
      out += ": error: ";
      break;
    case Severity::Warning:
      out += ": warning: ";
      break;
    case Severity::Note:
      out += ": note: ";
      break;
  }
  out += finding.Text;
  if (!finding.Name.empty()) out += concat({" [", finding.Name, "]"});
  // A finding is one line, shown as it is written.
  return escapeControls(out);
}

}  // namespace republish
