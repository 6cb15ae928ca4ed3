#pragma once

// Warnings on the keys the run skips, each with the key the list most
// likely meant.

#include <vector>

#include "findings/finding.h"
#include "list/image_list.h"

namespace republish {

// Adds an unknown-key warning for each key of details.UnknownKeys, once per
// place, with "did you mean" for a key of the same record within two edits
// or in another case, else for a key of another record in another case.
void addUnknownKeys(const DecodeDetails& details, std::vector<Finding>* findings);

// A duplicate-key warning for each known key given again in one mapping,
// naming the line of the first.
void addDuplicateKeys(const DecodeDetails& details, std::vector<Finding>* findings);

}  // namespace republish
