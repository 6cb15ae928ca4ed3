// A judged run of republish in the working directory, from the command
// line's record to a status: the run's output passed through, its judgement
// as text or as a document, its read-back, and the record of where its log
// is for a retry.

#include "cli/run_job.h"

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/file_ops.h"
#include "base/text.h"
#include "cli/list_file.h"
#include "cli/log_job.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/verdict_format.h"
#include "list/image_decoder.h"
#include "list/image_list.h"
#include "log/build_log.h"
#include "log/judge.h"
#include "remote/read_back.h"
#include "run/judged_run.h"
#include "run/last_run.h"
#include "zone/zone.h"

namespace republish {

namespace {

// run --verify: each source's digest before the run (a HEAD each), so
// that its read-back can tell a source moved since from a wrong push. A
// list that cannot be decoded, or a registry that cannot be asked, leaves
// the read-back to tell it by what the source's repository holds.
void takeSourcesAtStart(const CommandLine& line, RunPlace* place) {
  if (!line.Verify || place->HaveSourcesAtStart) return;
  FileBytes bytes;
  bool refused = false;
  Config config;
  DecodeDetails details;
  if (readList(kDefaultList, &bytes, &refused).failed() ||
      decodeImageList(bytes.view(), &config, &details).failed()) {
    return;
  }
  place->SourcesAtStart = readSourceDigests(config, line.Registries);
  place->HaveSourcesAtStart = true;
}

// Records where the run's log is for a retry (kLastRunName, in the
// directory of the lock the mode holds); a run that opened no log leaves
// the record as it was. Without the record a retry says it has none.
void recordLastRun(const RunPlace& place, const RunJudgement& judged) {
  if (judged.LogPath.empty()) return;
  const LastRun run{true, place.Dir + judged.LogPath};
  const std::string text = formatLastRun(run);
  LastRun back;
  if (!parseLastRun(text, &back)) return;
  writeFileAtomicallyAt(place.RecordDir, ".", kLastRunName, text);
}

// A judged run as a document: the run's output passes through as it does
// without one, the messages for standard error still go there.
int runAndJudgeFor(const CommandLine& line, const RunPlace& place, const std::string& program) {
  LogVerdict verdict;
  ErrorLineCollector collector(&verdict);
  RunJudgement judged;
  // With the document in a file, standard output (the journal, for the
  // service) still gets the judgement as text.
  Output judgement(STDOUT_FILENO);
  const bool asText = !line.OutputFile.empty();
  judged.ErrorLines = [&collector, &judgement, asText](std::string_view piece) {
    collector.feed(piece);
    if (asText) judgement.add(piece);
  };
  judged.KeepPushed = line.Verify;
  const LogSink report = [&judgement, asText](std::string_view piece) {
    if (asText) judgement.add(piece);
  };
  const LogSink complain = [&verdict, &judgement](std::string_view piece) {
    judgement.flush();
    Output errOut(STDERR_FILENO);
    errOut.add(piece);
    std::string_view text = piece;
    if (text.starts_with("republish-check: ")) text.remove_prefix(17);
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (verdict.Problem.empty()) verdict.Problem = text;
  };
  verdict.Status = runAndJudge(program, report, complain, &judged, place.Locks);
  judgement.flush();
  recordLastRun(place, judged);
  verdict.File =
      place.Dir + (judged.LogPath.empty() ? buildLogName(now(), localZone()) : judged.LogPath);
  verdict.OnlyStale = line.OnlyStale;
  verdict.TagsCurrent = place.TagsCurrent;
  verdict.Judged = judged.Judged;
  verdict.Report = judged.Report;
  verdict.Ended = judged.Ended;
  if (line.Verify && verdict.Judged && verdict.Status != 2) {
    verdict.Status = withVerify(
        verdict.Status, verifyInto(line, place.HaveSourcesAtStart ? &place.SourcesAtStart : nullptr,
                                   kDefaultList, &verdict));
    if (asText) Output(STDOUT_FILENO).add(verifyText(verdict));
  }
  const std::vector<LogVerdict> verdicts = {verdict};
  return deliverLogs(line, "run", verdicts, verdict.Status);
}

}  // namespace

int runAndJudgeHere(const CommandLine& line, const RunPlace& given) {
  if (!prepareForRun()) return 2;
  RunPlace place = given;
  std::string program;
  const Error err = findRunProgram(&program);
  if (err.failed()) {
    Output errOut(STDERR_FILENO);
    errOut.add(concat({"republish-check: ", err.Message, "\n"}));
    if (line.Form != Format::Text) {
      LogVerdict verdict;
      verdict.File = place.Dir + buildLogName(now(), localZone());
      verdict.Status = 2;
      verdict.Problem = err.Message;
      verdict.OnlyStale = line.OnlyStale;
      verdict.TagsCurrent = place.TagsCurrent;
      const std::vector<LogVerdict> verdicts = {verdict};
      return deliverLogs(line, "run", verdicts, 2);
    }
    return 2;
  }
  takeSourcesAtStart(line, &place);
  if (line.Form != Format::Text) return runAndJudgeFor(line, place, program);
  Output out(STDOUT_FILENO);
  const LogSink write = [&out](std::string_view piece) { out.add(piece); };
  const LogSink complain = [&out](std::string_view piece) {
    out.flush();
    Output errOut(STDERR_FILENO);
    errOut.add(piece);
  };
  RunJudgement judged;
  judged.KeepPushed = line.Verify;
  const int status = runAndJudge(program, write, complain, &judged, place.Locks);
  recordLastRun(place, judged);
  if (!line.Verify || status == 2 || !judged.Judged) return status;
  LogVerdict verdict;
  verdict.File = place.Dir + judged.LogPath;
  verdict.Report = std::move(judged.Report);
  const int verified = verifyInto(line, place.HaveSourcesAtStart ? &place.SourcesAtStart : nullptr,
                                  kDefaultList, &verdict);
  out.add(verifyText(verdict));
  return withVerify(status, verified);
}

}  // namespace republish
