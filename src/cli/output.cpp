// The checker's output: usage errors, and the documents for machines
// delivered to standard output or to the --output file.

#include "cli/output.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_ops.h"
#include "base/text.h"
#include "cli/help.h"
#include "cli/list_file.h"
#include "cli/options.h"
#include "cli/verdict_format.h"

namespace republish {

int usageError(const CommandLine& line, std::string_view message) {
  Output err(STDERR_FILENO);
  err.add(concat({"republish-check: ", message, "\n", usageText(line)}));
  return 2;
}

// Returns status unchanged when the document goes to standard output, even if that write fails,
// because Output reports no errors; only a failed file write turns it into 2.
int deliver(const CommandLine& line, const std::string& document, int status) {
  if (line.OutputFile.empty()) {
    Output out(STDOUT_FILENO);
    out.add(document);
    return status;
  }
  const Error err = writeFileAtomically(line.OutputFile, document);
  if (!err.failed()) return status;
  Output errOut(STDERR_FILENO);
  errOut.add(concat({"republish-check: ", err.Message, "\n"}));
  return 2;
}

namespace {

// The directory of path, absolute, its links resolved as far as it exists.
std::string absoluteDirectoryOf(const std::string& path) {
  std::error_code err;
  const std::filesystem::path absolute = std::filesystem::absolute(parentOf(path), err);
  // Neither failure is fatal: without an absolute path the parent is used as given, and without
  // resolved links the absolute one.
  if (err) return parentOf(path);
  const std::filesystem::path real = std::filesystem::weakly_canonical(absolute, err);
  return (err ? absolute : real).string();
}

}  // namespace

int deliverLogs(const CommandLine& line, std::string_view command, std::vector<LogVerdict> verdicts,
                int status) {
  // Every directory is resolved before any Run is set, since the count below needs them all. Logs
  // /w/a/1.log and /w/a/2.log share /w/a, so each keeps its full path, while a lone /w/b/3.log
  // gets /w/b.
  std::vector<std::string> dirs;
  dirs.reserve(verdicts.size());
  for (const LogVerdict& verdict : verdicts) dirs.push_back(absoluteDirectoryOf(verdict.File));
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    const std::string& file = verdicts[i].File;
    if (!line.Label.empty()) {
      verdicts[i].Run = line.Label;
    } else if (std::count(dirs.begin(), dirs.end(), dirs[i]) > 1) {
      // With no slash in file, rfind gives npos, and npos + 1 wraps to 0, so the whole name is
      // taken.
      verdicts[i].Run = joinPath(dirs[i], file.substr(file.rfind('/') + 1));
    } else {
      verdicts[i].Run = dirs[i];
    }
  }
  // Any Form but Json yields metrics, so a caller wanting text must branch off earlier, as
  // runAndJudgeHere does.
  return deliver(
      line,
      line.Form == Format::Json ? logJson(command, verdicts, status) : logMetrics(verdicts, status),
      status);
}

void writeStandardOutput(std::string_view text) {
  // Text below kFlushSize stays buffered until out's destructor writes it on return.
  Output out(STDOUT_FILENO);
  out.add(text);
}

}  // namespace republish
