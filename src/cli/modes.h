#pragma once

// The checker's modes, each from its words on the command line to its
// status: a check of a list (with its plan, its parts, or what the
// registries say), the judgement of build logs, a run of republish judged,
// and the lists written from a log. check_main parses the options and
// picks one.

#include <fcntl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "remote/remote_check.h"
#include "run/judged_run.h"

namespace republish {

// The list a check reads when no file is named.
constexpr char kDefaultList[] = "images.yaml";

// What --remote, --shard, --emit, --format and --output ask for.
struct RemoteAsk {
  bool Remote = false;
  RemoteOptions Options;
  long TimeoutSeconds = 30;
  long RetryBudgetSeconds = 120;
  bool Shard = false;
  std::size_t Part = 0;
  std::size_t Parts = 1;
  bool Emit = false;  // a list on standard output, the findings on standard error
  bool NewTags = false;
  bool Diff = false;  // the new tags as a diff on standard output, findings on standard error
  Format Form = Format::Text;
  std::string OutputFile;  // the document goes here instead, written atomically
  std::string Label;       // the metrics' run label, instead of the log's directory
  // --run --only-stale: where its run's log is, and the tags left out of it.
  bool OnlyStale = false;
  std::string RunDir;  // "stale/", "retry/", as the log's name is shown
  std::size_t TagsCurrent = 0;
  double AskedAt = 0;  // when the registries were asked, in seconds since the epoch
  // Where --run records its log for a retry (kLastRunName): the directory
  // whose lock the mode holds.
  int RecordDir = AT_FDCWD;
  // The locks its run is started under, taken before anything was asked.
  HeldLocks Locks;
};

// The usage, the option lines and what the modes do, for --help.
std::string helpText();

// Writes text to standard output whole, retrying short writes.
void writeStandardOutput(std::string_view text);

// A usage error: "republish-check: <message>" and the usage on standard
// error; returns 2.
int usageError(std::string_view message);

// Checks the list in file: its findings, or with plan its plan, or what ask
// asks of the registries or of its parts. Returns the check's status.
int checkList(const std::string& file, bool strict, bool plan, const RemoteAsk& ask);

// Judges the last run of one build log, as text.
int judgeLog(const std::string& file);

// Judges the last runs of several logs together, as text.
int judgeLogs(const std::vector<std::string>& files);

// Judges the logs as ask's format asks (JSON or Prometheus text).
int judgeLogsFor(const RemoteAsk& ask, const std::vector<std::string>& files);

// Runs republish in the working directory under the directory's lock and
// judges the lines that run added to its log.
int runAndJudgeHere(const RemoteAsk& ask);

// Asks the registries, writes the tags not known to be current to
// stale/images.yaml and runs and judges republish there.
int runOnlyStale(RemoteAsk ask);

// Writes the tags the last run of the working directory failed (its log
// here, in stale/ or retry/) to retry/images.yaml and runs and judges
// republish there.
int runRetry(RemoteAsk ask);

// Writes the records of the tags the log's last run failed, from listFile
// or the images.yaml beside the log, as a list of their own.
int emitFailedTags(const std::string& logFile, const std::string& listFile);

}  // namespace republish
