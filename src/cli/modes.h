#pragma once

// The checker's jobs, each from the command line's record to its status: a
// check of a list (with its plan, its parts, or what the registries say),
// the judgement of build logs, a run of republish judged, and the lists
// written from a log. check_main parses the command line and does the job
// its verb names here.

#include "cli/options.h"

namespace republish {

// Does the job line's verb names, with the files it names or their
// defaults (the list, today's log), and returns its status.
int doJob(const CommandLine& line);

}  // namespace republish
