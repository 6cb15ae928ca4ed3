#pragma once

// What a check finds in an image list, and how a finding is printed.

#include <span>
#include <string>
#include <string_view>

#include "list/image_list.h"

namespace republish {

enum class Severity : unsigned char { Error, Warning, Note };

// The likely mistakes a check warns of.
enum class Warning : unsigned char {
  UnknownKey,
  TargetEmpty,
  TargetTrailingSlash,
  FromHasTag,
  FromHasDigest,
  EmptyName,
  EmptyTag,
  BadTag,
  BadName,
  DuplicateTag,
  NoPlatforms,
  BadPlatform,
  DuplicatePlatform,
  MissingDockerfileDir,
  RefusedPath,
  SecondDocument,
  DuplicateKey,
};

// The name a warning is printed with ("unknown-key").
std::string_view warningName(Warning warning);
// Every warning's name, in the order of Warning.
std::span<const std::string_view> warningNames();

struct Finding {
  Severity Level = Severity::Error;
  Mark At;                // none for a finding without a place
  std::string Text;       // the message; for errors the run's own text
  std::string_view Name;  // the warning's name ("unknown-key"); empty otherwise
};

// Whether a mark stands for a place.
inline bool hasPlace(const Mark& mark) { return mark.Line > 0; }

// "FILE:LINE:COLUMN: error: TEXT", "FILE:LINE:COLUMN: warning: TEXT [name]",
// "FILE: note: TEXT" where the finding has no place; no line feed, and its
// control characters written out (escapeControls).
std::string formatFinding(std::string_view file, const Finding& finding);

// Appends formatFinding's line to *out, without its own string.
void appendFinding(std::string* out, std::string_view file, const Finding& finding);

}  // namespace republish
