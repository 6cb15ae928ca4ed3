#pragma once

// The checker's jobs, each from the command line's record to its status: a
// check of a list (with its plan, its parts, or what the registries say),
// the judgement of build logs, a run of republish judged, and the lists
// written from a log. check_main parses the command line and picks one by
// its verb.

#include <fcntl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "remote/read_back.h"
#include "run/judged_run.h"

namespace republish {

// The list a check reads when no file is named.
constexpr char kDefaultList[] = "images.yaml";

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

// Writes text to standard output whole, retrying short writes.
void writeStandardOutput(std::string_view text);

// A usage error: "republish-check: <message>" and the usage of line's verb,
// or the whole usage, on standard error; returns 2.
int usageError(const CommandLine& line, std::string_view message);

// Checks the list in file: its findings, or with plan its plan, or what
// line asks of the registries or of its parts. Returns the check's status.
int checkList(const CommandLine& line, const std::string& file);

// Judges the last run of one build log, as text; with line's --verify,
// reads back what that run pushed.
int judgeLog(const std::string& file, const CommandLine& line);

// Judges the last runs of several logs together, as text.
int judgeLogs(const std::vector<std::string>& files, const CommandLine& line);

// Judges the logs as line's format asks (JSON or Prometheus text).
int judgeLogsFor(const CommandLine& line, const std::vector<std::string>& files);

// Runs republish in the working directory under the directory's lock and
// judges the lines that run added to its log.
int runAndJudgeHere(const CommandLine& line, const RunPlace& place = {});

// Asks the registries, writes the tags not known to be current to
// stale/images.yaml and runs and judges republish there.
int runOnlyStale(CommandLine line);

// Writes the tags the last run of the working directory failed (its log
// here, in stale/ or retry/) to retry/images.yaml and runs and judges
// republish there.
int runRetry(CommandLine line);

// Writes the records of the tags the log's last run failed, from listFile
// or the images.yaml beside the log, as a list of their own.
int emitFailedTags(const std::string& logFile, const std::string& listFile);

}  // namespace republish
