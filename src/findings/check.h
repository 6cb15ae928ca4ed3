#pragma once

// The findings of an image list: the decode's failure as errors, likely
// mistakes as warnings, and notes on the common causes of a syntax error.
// Worked out from the list's bytes, what the run's decoder made of them and,
// for the Dockerfiles' directories, a probe of the file system, so that
// nothing here can disagree with a run.

#include <string_view>
#include <vector>

#include "base/error.h"
#include "findings/finding.h"
#include "findings/value_warnings.h"
#include "list/image_list.h"

namespace republish {

// The findings for a list whose bytes `source` were decoded into `config`
// with `details`, `decodeError` being the decode's result. A failed decode
// gives its errors (one per type error, in the run's order, each followed by
// a note when a common cause shows) and nothing else; a decode that
// succeeded gives its warnings in file order.
std::vector<Finding> checkImageList(std::string_view source, const Config& config,
                                    const DecodeDetails& details, const Error& decodeError,
                                    const DirectoryProbe& probeDirectory);

}  // namespace republish
