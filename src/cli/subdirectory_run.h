#pragma once

// The judged runs in a directory of their own beneath the working one: of
// the tags not known to be current, in stale/, and of those the last run
// failed, in retry/.

#include "cli/options.h"

namespace republish {

// Asks the registries, writes the tags not known to be current to
// stale/images.yaml and runs and judges republish there.
int runOnlyStale(CommandLine line);

// Writes the tags the last run of the working directory failed (its log
// here, in stale/ or retry/) to retry/images.yaml and runs and judges
// republish there.
int runRetry(CommandLine line);

}  // namespace republish
