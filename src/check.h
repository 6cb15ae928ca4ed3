#pragma once

// The findings of an image list: the decode's failure as errors, likely
// mistakes as warnings, and notes on the common causes of a syntax error.
// Worked out from the list's bytes and what the run's decoder made of them,
// so that nothing here can disagree with a run.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "image_list.h"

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

// Whether a directory exists at a path relative to the list's directory.
using DirectoryProbe = std::function<bool(const std::string& path)>;

// The findings for a list whose bytes `source` were decoded into `config`
// with `details`, `decodeError` being the decode's result. A failed decode
// gives its errors (one per type error, in the run's order, each followed by
// a note when a common cause shows) and nothing else; a decode that
// succeeded gives its warnings in file order.
std::vector<Finding> checkImageList(std::string_view source, const Config& config,
                                    const DecodeDetails& details, const Error& decodeError,
                                    const DirectoryProbe& isDirectory);

// "FILE:LINE:COLUMN: error: TEXT", "FILE:LINE:COLUMN: warning: TEXT [name]",
// "FILE: note: TEXT" where the finding has no place; no line feed, and its
// control characters written out (escapeControls).
std::string formatFinding(std::string_view file, const Finding& finding);

}  // namespace republish
