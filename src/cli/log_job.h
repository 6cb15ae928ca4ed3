#pragma once

// The judgement of build logs, as text or as a document, with the read-back
// of what their runs pushed, and the tags a log's last run failed, written
// as a list of their own.

#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/verdict_format.h"
#include "remote/read_back.h"

namespace republish {

// --verify: reads back into *verdict the targets its judged run's lines
// say were pushed, the run's list being listFile. Returns 1 when one is not
// proven or a registry could not be asked, else 0.
int verifyInto(const CommandLine& line, const SourceDigests* atStart, const std::string& listFile,
               LogVerdict* verdict);

// The read-back as text: a line a tag at its place in the log, then the
// count and what it cost.
std::string verifyText(const LogVerdict& verdict);

// The status of a judged run and its read-back together: a run not judged
// stays 2.
int withVerify(int judged, int verified);

// Judges the last run of one build log, as text; with line's --verify,
// reads back what that run pushed.
int judgeLog(const std::string& file, const CommandLine& line);

// Judges the last runs of several logs together, as text.
int judgeLogs(const std::vector<std::string>& files, const CommandLine& line);

// Judges the logs as line's format asks (JSON or Prometheus text).
int judgeLogsFor(const CommandLine& line, const std::vector<std::string>& files);

// Writes the records of the tags the log's last run failed, from listFile
// or the images.yaml beside the log, as a list of their own.
int emitFailedTags(const std::string& logFile, const std::string& listFile);

}  // namespace republish
