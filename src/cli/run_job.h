#pragma once

// A run of republish judged: where it is and what was found before it
// started, and the run in the working directory under its lock.

#include <fcntl.h>

#include <cstddef>
#include <string>

#include "cli/options.h"
#include "remote/read_back.h"
#include "run/judged_run.h"

namespace republish {

// Where a judged run is, when it is not the working directory (for
// run --only-stale stale/, for run --retry retry/), and what that run
// found before it started: not what the command line asked, but what the
// job worked out.
struct RunPlace {
  std::string Dir;              // "stale/", "retry/", as the log's name is shown
  std::size_t TagsCurrent = 0;  // the tags left out of stale/ as current
  double AskedAt = 0;           // when the registries were asked, in seconds since the epoch
  // Where run records its log for a retry (kLastRunName): the directory
  // whose lock the job holds.
  int RecordDir = AT_FDCWD;
  // The locks its run is started under, taken before anything was asked.
  HeldLocks Locks;
  // run --verify: the sources' digests as the run started.
  bool HaveSourcesAtStart = false;
  SourceDigests SourcesAtStart;
};

// Runs republish in the working directory under the directory's lock and
// judges the lines that run added to its log.
int runAndJudgeHere(const CommandLine& line, const RunPlace& place = {});

}  // namespace republish
