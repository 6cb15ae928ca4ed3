// The judgement of build logs, from the command line's record to a status:
// one log or several as text, the logs as a document, the read-back of what
// a judged run pushed, and the tags a log's last run failed as a list.

#include "cli/log_job.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_ops.h"
#include "base/text.h"
#include "cli/list_file.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/verdict_format.h"
#include "list/emit.h"
#include "list/image_decoder.h"
#include "list/image_list.h"
#include "log/judge.h"
#include "remote/read_back.h"
#include "remote/remote_check.h"
#include "run/failed_tags.h"

namespace republish {

int verifyInto(const CommandLine& line, const SourceDigests* atStart, const std::string& listFile,
               LogVerdict* verdict) {
  verdict->Verify = true;
  FileBytes bytes;
  bool refused = false;
  Config config;
  DecodeDetails details;
  std::string problem;
  if (Error err = readList(listFile, &bytes, &refused); err.failed()) {
    problem = concat({"the run's list cannot be read: ", err.Message});
  } else if (Error decoded = decodeImageList(bytes.view(), &config, &details); decoded.failed()) {
    problem = concat({"the run's list cannot be decoded: ", listFile, ": ", decoded.Message});
  }
  ReadBack back = readBack(problem.empty() ? &config : nullptr, problem, verdict->Report.Pushed,
                           line.Registries, atStart);
  verdict->Verified = std::move(back.Tags);
  verdict->VerifyFindings = std::move(back.Findings);
  verdict->ManifestGets = std::move(back.ManifestGets);
  bool failed =
      std::any_of(verdict->VerifyFindings.begin(), verdict->VerifyFindings.end(),
                  [](const Finding& finding) { return finding.Level == Severity::Error; });
  for (const VerifiedTag& tag : verdict->Verified) {
    if (tag.Proof.State != Proof::Proven) {
      failed = true;
      continue;
    }
    const std::string digest = digestText(tag.Proof);
    verdict->VerifyFindings.push_back(
        {Severity::Note,
         {static_cast<std::size_t>(tag.Line), 1},
         concat({tag.Target, ": proven", digest.empty() ? std::string() : "; " + digest}),
         "verified"});
  }
  std::stable_sort(verdict->VerifyFindings.begin(), verdict->VerifyFindings.end(),
                   [](const Finding& a, const Finding& b) { return a.At.Line < b.At.Line; });
  return failed ? 1 : 0;
}

std::string verifyText(const LogVerdict& verdict) {
  std::string out;
  for (const Finding& finding : verdict.VerifyFindings) {
    appendFinding(&out, verdict.File, finding);
    out += '\n';
  }
  out += concat({"Tags verified: ", std::to_string(tagsVerified(verdict)), " of ",
                 std::to_string(verdict.Verified.size()), " pushed\n"});
  out += concat({"Read back: ", manifestGetsText(verdict.ManifestGets), "\n"});
  return out;
}

int withVerify(int judged, int verified) { return judged == 2 ? 2 : std::max(judged, verified); }

namespace {

// The list a log's run read: --list, else the images.yaml beside it.
std::string listOfLog(const CommandLine& line, const std::string& logFile) {
  return line.ListFile.empty() ? joinPath(parentOf(logFile), kDefaultList) : line.ListFile;
}

// Judges a log into *verdict, its error lines kept and counted.
void judgeLogInto(const std::string& file, LogVerdict* verdict, bool keepPushed) {
  verdict->File = file;
  verdict->Report.KeepPushed = keepPushed;
  ErrorLineCollector collector(verdict);
  const LogSink lines = [&collector](std::string_view piece) { collector.feed(piece); };
  const LogSink ignore = [](std::string_view) {};
  bool noRun = false;
  const Error err = judgeLogFile(file, ignore, lines, &verdict->Report, &noRun);
  verdict->Judged = !verdict->Report.StartedAt.empty();
  if (err.failed()) {
    verdict->Problem = err.Message;
    verdict->Status = noRun || !verdict->Judged ? 2 : 1;
    return;
  }
  verdict->Status = runSucceeded(verdict->Report) ? 0 : 1;
}

}  // namespace

// The logs' verdicts as a document; the status is the worst of theirs.
int judgeLogsFor(const CommandLine& line, const std::vector<std::string>& files) {
  std::vector<LogVerdict> verdicts(files.size());
  int worst = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    judgeLogInto(files[i], &verdicts[i], line.Verify);
    if (line.Verify && verdicts[i].Judged && verdicts[i].Status != 2) {
      verdicts[i].Status = withVerify(
          verdicts[i].Status, verifyInto(line, nullptr, listOfLog(line, files[i]), &verdicts[i]));
    }
    worst = std::max(worst, verdicts[i].Status);
  }
  return deliverLogs(line, "log", verdicts, worst);
}

int judgeLog(const std::string& file, const CommandLine& line) {
  Output out(STDOUT_FILENO);
  LogReport report;
  report.KeepPushed = line.Verify;
  bool noRun = false;
  const LogSink write = [&out](std::string_view piece) { out.add(piece); };
  const Error err = judgeLogFile(file, write, write, &report, &noRun);
  if (err.failed()) {
    out.flush();
    Output errOut(STDERR_FILENO);
    errOut.add(concat({"republish-check: ", err.Message, "\n"}));
    // A log that breaks off being read is judged as not known to be good.
    return noRun || report.StartedAt.empty() ? 2 : 1;
  }
  out.add(formatRunSummary(report));
  const int status = runSucceeded(report) ? 0 : 1;
  if (!line.Verify) return status;
  out.flush();
  LogVerdict verdict;
  verdict.File = file;
  verdict.Report = std::move(report);
  const int verified = verifyInto(line, nullptr, listOfLog(line, file), &verdict);
  out.add(verifyText(verdict));
  return withVerify(status, verified);
}

// The tags the log's last run failed, as a list: 0 when it is written, 1
// when the run or this could not read or decode the list (nothing is
// written), 2 when the log is missing or holds no run.
int emitFailedTags(const std::string& logFile, const std::string& listFile) {
  Output errOut(STDERR_FILENO);
  std::string lines;
  LogReport report;
  bool noRun = false;
  const LogSink ignore = [](std::string_view) {};
  const LogSink keep = [&lines](std::string_view piece) { lines.append(piece); };
  // The lines that follow an error line come too: a name, tag or platform
  // that holds a line break spans them.
  Error err = judgeLogFile(logFile, ignore, keep, &report, &noRun, true);
  if (err.failed()) {
    errOut.add(concat({"republish-check: ", err.Message, "\n"}));
    return noRun || report.StartedAt.empty() ? 2 : 1;
  }
  const std::string list = listFile.empty() ? joinPath(parentOf(logFile), kDefaultList) : listFile;
  FileBytes bytes;
  bool refused = false;
  err = readList(list, &bytes, &refused);
  if (err.failed()) {
    errOut.add(concat({"republish-check: ", err.Message, "\n"}));
    return 1;
  }
  Config config;
  DecodeDetails details;
  err = decodeImageList(bytes.view(), &config, &details);
  if (err.failed()) {
    errOut.add(concat({"republish-check: ", list, ": ", err.Message, "\n"}));
    return 1;
  }
  const FailedTags found = findFailedTags(config, lines);
  if (found.ListFailed) {
    errOut.add("republish-check: the run could not read or decode its list: no tags to retry\n");
    return 1;
  }
  for (const std::string& message : found.NotInList) {
    errOut.add(
        concat({"republish-check: not in ", list, ", left out: ", escapeControls(message), "\n"}));
  }
  for (const std::string& message : found.MoreThanOne) {
    errOut.add(concat({"republish-check: names more than one tag of ", list,
                       ", each kept: ", escapeControls(message), "\n"}));
  }
  Config failed;
  ConfigMarks failedMarks;
  selectTags(
      config, details.Marks,
      [&found](std::size_t i, std::size_t j) { return static_cast<bool>(found.Failed[i][j]); },
      &failed, &failedMarks);
  Output out(STDOUT_FILENO);
  out.add(emitList(failed));
  return 0;
}

// Several logs, each judged as one is, under a line naming it: 0 when every
// one is good, else 2 when one is missing or holds no run, else 1.
int judgeLogs(const std::vector<std::string>& files, const CommandLine& line) {
  int worst = 0;
  for (const std::string& file : files) {
    {
      Output out(STDOUT_FILENO);
      out.add(concat({"Log: ", file, "\n"}));
    }
    worst = std::max(worst, judgeLog(file, line));
  }
  return worst;
}

}  // namespace republish
