// The checker's jobs by the command line's verb: each is a module of its
// own (check_job, log_job, run_job, subdirectory_run), and this picks one.

#include "cli/modes.h"

#include <string>
#include <vector>

#include "base/clock.h"
#include "cli/check_job.h"
#include "cli/help.h"
#include "cli/list_file.h"
#include "cli/log_job.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/run_job.h"
#include "cli/subdirectory_run.h"
#include "log/build_log.h"
#include "zone/zone.h"

namespace republish {

// Hands the parsed line to the job that line.Job names and passes that job's status on. Which
// options and files may go together was settled by the parser, so it is not checked again;
// validate lets no line hold both OnlyStale and Retry.
int doJob(const CommandLine& line) {
  const std::vector<std::string>& files = line.Files;
  // A lambda, so that the clock and the zone are read only when a log job was given no file.
  const auto todaysLog = [] { return buildLogName(now(), localZone()); };
  switch (line.Job) {
    case Verb::Run:
      if (line.OnlyStale) return runOnlyStale(line);
      if (line.Retry) return runRetry(line);
      return runAndJudgeHere(line);
    case Verb::Failed:
      return emitFailedTags(files.empty() ? todaysLog() : files[0], line.ListFile);
    case Verb::Log:
      // A document holds all logs' verdicts, so they go in one call.
      if (line.Form != Format::Text) {
        return judgeLogsFor(line, files.empty() ? std::vector<std::string>{todaysLog()} : files);
      }
      if (files.size() > 1) return judgeLogs(files, line);
      return judgeLog(files.empty() ? todaysLog() : files[0], line);
    case Verb::Check:
    case Verb::Plan:
    case Verb::Remote:
    case Verb::Stale:
    case Verb::NewTags:
    case Verb::Shard:
      return checkList(line, files.empty() ? kDefaultList : files[0]);
    case Verb::Help:
      break;
  }
  writeStandardOutput(helpText(line));
  return 0;
}

}  // namespace republish
