// The checker's jobs, from the command line's record to a status: the
// check of a list with its plan, its parts and the registries' answers, the
// judgement of logs, the judged runs (here, of the stale tags in stale/ and
// of the failed ones in retry/), and the failed tags as a list; with the
// buffered writes and the delivery of documents they share.

#include "cli/modes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/file_ops.h"
#include "base/text.h"
#include "cli/help.h"
#include "cli/options.h"
#include "cli/shell_text.h"
#include "cli/verdict_format.h"
#include "findings/check.h"
#include "findings/syntax_notes.h"
#include "list/emit.h"
#include "list/image_decoder.h"
#include "list/image_list.h"
#include "list/tag_step.h"
#include "list/track.h"
#include "log/build_log.h"
#include "log/judge.h"
#include "remote/new_tags.h"
#include "remote/read_back.h"
#include "remote/remote_ask.h"
#include "run/failed_tags.h"
#include "run/judged_run.h"
#include "run/last_run.h"
#include "run/run_lock.h"
#include "zone/zone.h"

namespace republish {
namespace {

constexpr std::size_t kFlushSize = std::size_t{64} * 1024;

// Everything written to a descriptor, in large writes; write errors end
// nothing, as the status is what callers act on.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  ~Output() { flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void add(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kFlushSize) flush();
  }
  // Text that `write` appends to the buffer itself, with no string between.
  template <typename Write>
  void addBy(Write write) {
    write(&buffer_);
    if (buffer_.size() >= kFlushSize) flush();
  }
  void flush() {
    std::string_view rest = buffer_;
    while (!rest.empty()) {
      const ssize_t written = ::write(fd_, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    buffer_.clear();
  }

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace

int usageError(const CommandLine& line, std::string_view message) {
  Output err(STDERR_FILENO);
  err.add(concat({"republish-check: ", message, "\n", usageText(line)}));
  return 2;
}

namespace {

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The list's directory, which the run would work in: the Dockerfiles'
// directories are looked up beneath it as the run's writes open them there.
Fd openListDirectory(const std::string& dir) {
  Fd fd;
  if (holdsNul(dir)) return fd;
  fd = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return fd;
}

int directoryErrorBeneath(const Fd& listDir, const std::string& path) {
  if (!listDir.valid()) return EBADF;
  Fd fd;
  return openBeneath(listDir.get(), path, O_PATH | O_DIRECTORY, 0, &fd);
}

// A document for a machine: to standard output, or to the --output file.
// Returns status, or 2 when the file cannot be written.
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

// Whether path names an open descriptor of this process: /dev/fd/N or
// /proc/self/fd/N, as a shell's process substitution gives.
bool isDescriptorPath(std::string_view path) {
  for (std::string_view dir : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
    if (!path.starts_with(dir)) continue;
    const std::string_view number = path.substr(dir.size());
    return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

// Reads the list: a regular file, standard input for "-", or a pipe given
// as "-" or /dev/fd/N. Anything else (a FIFO, which would wait for a writer;
// a device such as /dev/zero, which never ends) is refused unread, with
// *refused set. So is a list larger than the run reads, whose read fails
// with "file too large".
Error readList(const std::string& file, FileBytes* source, bool* refused) {
  *refused = false;
  const auto bounded = [&file, refused](Error err) {
    *refused = err.Message == pathError("read", file, EFBIG).Message;
    return err;
  };
  struct stat info;
  const auto isPipe = [&info] { return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode); };
  if (file == "-") {
    if (::fstat(STDIN_FILENO, &info) == 0 && !S_ISREG(info.st_mode) && !isPipe()) {
      *refused = true;
      return Error("-: standard input is neither a regular file nor a pipe");
    }
    return bounded(readDescriptor(STDIN_FILENO, "-", kMaxImageListBytes, source));
  }
  if (::stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) &&
      !(isPipe() && isDescriptorPath(file))) {
    *refused = true;
    return Error(concat({file, ": not a regular file (a pipe is read as - or /dev/fd/N)"}));
  }
  return bounded(readWholeFile(file, kMaxImageListBytes, source));
}

// The directory of path, absolute, its links resolved as far as it exists.
std::string absoluteDirectoryOf(const std::string& path) {
  std::error_code err;
  const std::filesystem::path absolute = std::filesystem::absolute(parentOf(path), err);
  if (err) return parentOf(path);
  const std::filesystem::path real = std::filesystem::weakly_canonical(absolute, err);
  return (err ? absolute : real).string();
}

// Judged logs as the format asks, command being "log" or "run". Each log's
// metrics are labelled by --label, else by its directory, which stays from
// day to day; logs given from one directory each by its own path instead,
// so that no two logs share a series.
int deliverLogs(const CommandLine& line, std::string_view command, std::vector<LogVerdict> verdicts,
                int status) {
  std::vector<std::string> dirs;
  dirs.reserve(verdicts.size());
  for (const LogVerdict& verdict : verdicts) dirs.push_back(absoluteDirectoryOf(verdict.File));
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    const std::string& file = verdicts[i].File;
    if (!line.Label.empty()) {
      verdicts[i].Run = line.Label;
    } else if (std::count(dirs.begin(), dirs.end(), dirs[i]) > 1) {
      verdicts[i].Run = joinPath(dirs[i], file.substr(file.rfind('/') + 1));
    } else {
      verdicts[i].Run = dirs[i];
    }
  }
  return deliver(
      line,
      line.Form == Format::Json ? logJson(command, verdicts, status) : logMetrics(verdicts, status),
      status);
}

// --verify: reads back into *verdict the targets its judged run's lines
// say were pushed, the run's list being listFile. Returns 1 when one is not
// proven or a registry could not be asked, else 0.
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

// The read-back as text: a line a tag at its place in the log, then the
// count and what it cost.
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

// The status of a judged run and its read-back together: a run not judged
// stays 2.
int withVerify(int judged, int verified) { return judged == 2 ? 2 : std::max(judged, verified); }

// The list a log's run read: --list, else the images.yaml beside it.
std::string listOfLog(const CommandLine& line, const std::string& logFile) {
  return line.ListFile.empty() ? joinPath(parentOf(logFile), kDefaultList) : line.ListFile;
}

// --new-tags: the tags each track rule selects from its source's, as notes
// or as a diff of the list.
template <typename Print, typename Finish>
int addNewTags(const std::string& file, std::string_view source, const Config& config,
               const DecodeDetails& details, const std::vector<ImageTrack>& tracks,
               TrackPatterns* patterns, const CommandLine& line, const Print& print,
               const Finish& finish, bool* added, CheckVerdict* verdict) {
  // A rule with an error selects nothing, and its source is not asked.
  std::vector<bool> unusable(tracks.size());
  for (std::size_t k = 0; k < tracks.size(); ++k) unusable[k] = !patterns->usable(tracks[k]);
  const RemoteReport report =
      askRegistries(config, details, line.Registries, false, &tracks, std::move(unusable));
  for (const Finding& finding : report.Findings) print(finding);
  std::vector<NewTags> all;
  verdict->NewTags = true;
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    if (!report.Listed[k]) continue;
    const ImageTrack& track = tracks[k];
    const Image& image = config.Images[track.Image];
    std::size_t invalid = 0;
    NewTags found{track.Image,
                  selectNewTags(track.Rule, report.SourceTags[k], image, patterns, &invalid),
                  track.Rule.Platforms};
    *added = *added || !found.Tags.empty();
    print({Severity::Note, track.Rule.At, newTagsText(image.Name, found.Tags), "new-tags"});
    if (invalid > 0) {
      print({Severity::Note, track.Rule.At, invalidTagsText(image.Name, invalid), "new-tags"});
    }
    verdict->Added.emplace_back(image.Name, found.Tags);
    all.push_back(std::move(found));
  }
  if (line.Diff) {
    std::vector<Finding> skipped;
    const std::string diff = newTagsDiff(file, source, config, details, all, &skipped);
    for (const Finding& finding : skipped) print(finding);
    Output out(STDOUT_FILENO);
    out.add(diff);
  }
  return finish();
}

}  // namespace

int checkList(const CommandLine& line, const std::string& file) {
  const bool plan = line.Plan;
  const bool strict = line.Strict;
  Output out(STDOUT_FILENO);
  Output errOut(STDERR_FILENO);
  const bool json = line.Form == Format::Json;
  CheckVerdict verdict;
  verdict.Command = plan ? "plan" : line.Stale ? "stale" : line.Remote ? "remote" : "check";
  verdict.File = file;
  verdict.Remote = line.Remote;
  verdict.Stale = line.Stale;
  // In a plan every finding is a comment, so that the whole output stays a
  // script a shell can run.
  Output& notes = line.Emit || line.Diff ? errOut : out;
  bool errors = false;
  bool warnings = false;
  const auto print = [&](const Finding& finding) {
    errors = errors || finding.Level == Severity::Error;
    warnings = warnings || finding.Level == Severity::Warning;
    if (json) {
      verdict.Findings.push_back(finding);
      return;
    }
    if (plan) {
      notes.add(concat({"# ", commentText(formatFinding(file, finding)), "\n"}));
      return;
    }
    notes.addBy([&file, &finding](std::string* buffer) {
      appendFinding(buffer, file, finding);
      buffer->push_back('\n');
    });
  };
  bool added = false;
  const auto finish = [&]() {
    verdict.Status = errors || (strict && (warnings || added)) ? 1 : 0;
    if (!json) return verdict.Status;
    out.flush();
    return deliver(line, checkJson(verdict), verdict.Status);
  };
  FileBytes bytes;
  bool refused = false;
  Error err = readList(file, &bytes, &refused);
  if (refused) {
    out.flush();
    errOut.add(concat({"republish-check: ", err.Message, "\n"}));
    return 2;
  }
  if (err.failed()) {
    print({Severity::Error, {}, err.Message, {}});
    return finish();
  }
  const std::string_view source = bytes.view();
  // The records, their places and the findings stay until the process
  // ends, whose exit frees them at once instead of piece by piece.
  static Config& config = *new Config;
  static DecodeDetails& details = *new DecodeDetails;
  err = decodeImageList(source, &config, &details);
  if (err.failed()) {
    // Printed as they come: a list can fail with an error for every image.
    forEachDecodeError(source, details, err, print);
    return finish();
  }
  const Fd listDir = openListDirectory(parentOf(file));
  verdict.ListDir = listDir.get();
  static std::vector<Finding>& findings = *new std::vector<Finding>(checkImageList(
      source, config, details, err,
      [&listDir](const std::string& path) { return directoryErrorBeneath(listDir, path); }));
  // The track rules, which only the checker reads; their errors in file
  // order among the rest.
  static const std::vector<ImageTrack>& tracks =
      *new std::vector<ImageTrack>(readTrackRules(source, details.Marks));
  // Each pattern compiled once, for the findings and the selection both.
  static TrackPatterns& patterns = *new TrackPatterns;
  if (!tracks.empty()) {
    for (Finding& finding : trackFindings(tracks, &patterns)) {
      findings.push_back(std::move(finding));
    }
    std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
      return a.At.Line != b.At.Line ? a.At.Line < b.At.Line : a.At.Column < b.At.Column;
    });
  }
  for (const Finding& finding : findings) print(finding);
  if (line.NewTags) {
    return addNewTags(file, source, config, details, tracks, &patterns, line, print, finish, &added,
                      &verdict);
  }
  // A shard is checked, planned and asked about on its own.
  static Config& part = *new Config;
  static DecodeDetails& partDetails = *new DecodeDetails;
  const Config* work = &config;
  const DecodeDetails* workDetails = &details;
  if (line.Shard) {
    selectShard(config, details.Marks, line.Part, line.Parts, &part, &partDetails.Marks);
    work = &part;
    workDetails = &partDetails;
  }
  std::vector<std::vector<std::string>> marks;
  std::string gets;
  if (line.Remote) {
    RemoteReport report = askRegistries(*work, *workDetails, line.Registries, line.Stale);
    for (const Finding& finding : report.Findings) print(finding);
    for (std::size_t i = 0; i < report.Targets.size(); ++i) {
      marks.emplace_back();
      for (std::size_t j = 0; j < report.Targets[i].size(); ++j) {
        const TagFreshness& freshness = report.Targets[i][j];
        marks.back().push_back(freshnessText(freshness));
        if (plan || json) continue;
        const Image& image = work->Images[i];
        print({Severity::Note, workDetails->Marks.ImageItems[i].TagItems[j].Record,
               concat({targetReference(work->Target, image.Name, image.Tags[j].Tag), " is ",
                       marks.back().back()}),
               freshness.State == Freshness::Current ? "current" : "stale"});
      }
    }
    verdict.Targets = std::move(report.Targets);
    verdict.ManifestGets = report.ManifestGets;
    gets = manifestGetsText(report.ManifestGets);
  }
  verdict.Tags = work;
  if (plan) verdict.Plan = work;
  if (json) return finish();
  if (plan) out.add(planText(*work, listDir.get(), marks));
  if (line.Emit && line.Stale) {
    // A tag that could not be judged is emitted with the stale ones: a run
    // of it costs a build, leaving it out could leave a target behind.
    Config stale;
    ConfigMarks staleMarks;
    selectTags(
        *work, workDetails->Marks,
        [&verdict](std::size_t i, std::size_t j) {
          return verdict.Targets[i][j].State != Freshness::Current;
        },
        &stale, &staleMarks);
    out.add(emitList(stale));
  } else if (line.Emit) {
    out.add(emitList(*work));
  }
  // Registries count pulls by these, so they come last.
  if (!gets.empty()) notes.add(concat({plan ? "# " : "", gets, "\n"}));
  return finish();
}

namespace {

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

namespace {

constexpr char kStaleDir[] = "stale";
constexpr char kRetryDir[] = "retry";

// Seconds since the epoch, now.
double nowSeconds() {
  const Instant at = now();
  return static_cast<double>(at.UnixSeconds) + static_cast<double>(at.Nanoseconds) / 1e9;
}

// Takes the lock of the directory dir (shown as name), as a run there would
// take it.
Error takeLockIn(const Fd& dir, const char* name, RunLock* lock, bool* busy) {
  const Fd here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!here.valid()) return pathError("open", ".", errno);
  if (::fchdir(dir.get()) != 0) return pathError("chdir", name, errno);
  Error err = lock->take(kRunLockName, busy);
  if (::fchdir(here.get()) != 0 && !err.failed()) err = pathError("chdir", ".", errno);
  return err;
}

// The directories of the list's Dockerfile paths that are directories here
// (no link in the way), made in the directory dirFd (shown as name) too when
// missing there, so that a tag whose name or tag holds "/" is built there as
// it is here. One that is missing here stays missing there, for the run to
// fail as it would here.
Error makeDockerfileDirectories(const Config& config, const Fd& dirFd, const char* name) {
  std::unordered_set<std::string> seen;
  for (const Image& image : config.Images) {
    for (const Tag& tag : image.Tags) {
      const TagStep step = dockerfileStep(image, tag);
      if (step.Refusal.failed()) continue;
      const std::string& path = step.DockerfilePath;
      for (std::size_t slash = path.find('/'); slash != std::string::npos;
           slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (!seen.insert(dir).second) continue;
        Fd here;
        if (openBeneath(AT_FDCWD, dir, O_PATH | O_DIRECTORY, 0, &here) != 0) break;
        struct stat info;
        if (::fstat(here.get(), &info) != 0) return pathError("stat", dir, errno);
        Fd parent;
        std::string_view last;
        if (const int err = openParentBeneath(dirFd.get(), dir, &parent, &last); err != 0) {
          return pathError("mkdir", concat({name, "/", dir}), err);
        }
        if (::mkdirat(parent.get(), std::string(last).c_str(), info.st_mode & 07777) != 0 &&
            errno != EEXIST) {
          return pathError("mkdir", concat({name, "/", dir}), errno);
        }
      }
    }
  }
  return Error();
}

// A run in a directory of its own beneath this one (stale/, retry/): the
// lock of this directory, held to the end of that run, and the refusals
// before it, said on standard error and, as a document, in the form asked.
class SubdirectoryRun {
 public:
  SubdirectoryRun(CommandLine* line, RunPlace* place, const char* dir)
      : line_(line), place_(place), dir_(dir) {
    place_->Dir = concat({dir, "/"});
  }

  int refuse(const std::string& message) const {
    {
      Output errOut(STDERR_FILENO);
      errOut.add(concat({"republish-check: ", message, "\n"}));
    }
    if (line_->Form == Format::Text) return 2;
    LogVerdict verdict;
    verdict.File = place_->Dir + buildLogName(now(), localZone());
    verdict.Status = 2;
    verdict.Problem = message;
    verdict.OnlyStale = line_->OnlyStale;
    const std::vector<LogVerdict> verdicts = {verdict};
    return deliverLogs(*line_, "run", verdicts, 2);
  }

  // Takes this directory's lock; then the record of the last run and the
  // metrics' label are this directory's, whatever the run's. Returns 0, or
  // the status of a refusal.
  int start() {
    bool busy = false;
    const Error err = lock_.take(kRunLockName, &busy);
    if (busy) {
      return refuse(concat({"another run holds ", kRunLockName,
                            " in this directory; nothing was asked, written or run"}));
    }
    if (err.failed()) return refuse(err.Message);
    // The run there inherits this lock too, so that after this process is
    // killed no --run starts here while that run goes on.
    place_->Locks.AlsoFd = lock_.fd();
    // A run going on in the directory (one whose checker was killed, or a
    // --run started there) refuses this before anything is asked or
    // written. A directory that is missing has no run; it is made, and its
    // lock taken, before the list is written there.
    struct stat info;
    if (::lstat(dir_, &info) == 0) {
      if (const int refused = openDirectory(); refused != 0) return refused;
    }
    here_ = Fd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::array<char, 4096> path;
    if (!here_.valid() || ::getcwd(path.data(), path.size()) == nullptr) {
      return refuse(pathError("getcwd", ".", errno).Message);
    }
    // An --output named from here stays here.
    if (!line_->OutputFile.empty() && line_->OutputFile.front() != '/') {
      line_->OutputFile = concat({path.data(), "/", line_->OutputFile});
    }
    if (line_->Label.empty()) line_->Label = path.data();
    place_->RecordDir = here_.get();
    return 0;
  }

  // Opens the directory, made when missing, and takes its lock, which the
  // run there is started under. Returns 0, or the status of a refusal.
  int openDirectory() {
    if (dirFd_.valid()) return 0;
    Error err = openOwnDirectory(dir_, &dirFd_);
    if (err.failed()) return refuse(err.Message);
    bool busy = false;
    err = takeLockIn(dirFd_, dir_, &dirLock_, &busy);
    if (busy) {
      return refuse(concat({"another run holds ", kRunLockName, " in ", dir_,
                            "; nothing was asked, written or run"}));
    }
    if (err.failed()) return refuse(err.Message);
    place_->Locks.Here = &dirLock_;
    return 0;
  }

  // The Dockerfile directories that the list's tags need, as they are here
  // (makeDockerfileDirectories). Returns 0, or the status of a refusal.
  int makeDirectories(const Config& config) {
    if (const int refused = openDirectory(); refused != 0) return refused;
    const Error err = makeDockerfileDirectories(config, dirFd_, dir_);
    return err.failed() ? refuse(err.Message) : 0;
  }

  // Replaces the directory's images.yaml with list.
  int writeList(const std::string& list) {
    if (const int refused = openDirectory(); refused != 0) return refused;
    const Error err = writeFileAtomicallyAt(dirFd_.get(), dir_, kDefaultList, list);
    return err.failed() ? refuse(err.Message) : 0;
  }

  // Runs republish in the directory, as --run runs it here.
  int run() const {
    if (::fchdir(dirFd_.get()) != 0) return refuse(pathError("chdir", dir_, errno).Message);
    return runAndJudgeHere(*line_, *place_);
  }

  // A run that decided nothing leaves no list of an earlier night's for a
  // run by hand there to build: its images.yaml is removed, when it has
  // one (a link or anything else named like the directory is left alone).
  void forgetList() const {
    const Fd dir(::open(dir_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.valid()) ::unlinkat(dir.get(), kDefaultList, 0);
  }

  // The record of a run of nothing.
  void recordNothing() const {
    writeFileAtomicallyAt(here_.get(), ".", kLastRunName, formatLastRun(LastRun{}));
  }

 private:
  CommandLine* line_;
  RunPlace* place_;
  const char* dir_;
  RunLock lock_;
  Fd here_;
  Fd dirFd_;
  RunLock dirLock_;
};

}  // namespace

// --run --only-stale: the tags of ./images.yaml whose targets are not known
// to be current (stale, or not judged because a registry could not be
// asked) become stale/images.yaml, and republish runs there as --run runs
// it here. A list that cannot be decoded goes there as it is, so that the
// run logs why, as it would here. With every target current the list holds
// no tag and nothing runs.
int runOnlyStale(CommandLine line) {
  RunPlace place;
  place.AskedAt = nowSeconds();
  // The working directory's lock, held to the end of the run in stale/
  // (which takes stale/'s own): two of these never write stale/images.yaml
  // under each other's run, nor beside a --run here.
  SubdirectoryRun sub(&line, &place, kStaleDir);
  if (const int refused = sub.start(); refused != 0) return refused;
  // Opened without waiting, and refused unless a regular file: a FIFO would
  // otherwise hold the locks while it waits for a writer.
  std::string bytes;
  Error err = readRegularFile(kDefaultList, kMaxImageListBytes, &bytes);
  if (err.failed()) {
    sub.forgetList();
    return sub.refuse(err.Message);
  }
  Config config;
  DecodeDetails details;
  std::string list;
  std::size_t total = 0;
  std::string running;  // each tag run, and why
  bool nothingToRun = false;
  if (decodeImageList(bytes, &config, &details).failed()) {
    list.assign(bytes);
  } else {
    const RemoteReport report = askRegistries(config, details, line.Registries, true);
    // What the read-back holds the sources to: as this check found them.
    place.SourcesAtStart = report.SourceDigests;
    place.HaveSourcesAtStart = true;
    {
      Output errOut(STDERR_FILENO);
      for (const Finding& finding : report.Findings) {
        errOut.add(concat({formatFinding(kDefaultList, finding), "\n"}));
      }
    }
    for (std::size_t i = 0; i < report.Targets.size(); ++i) {
      for (std::size_t j = 0; j < report.Targets[i].size(); ++j) {
        const TagFreshness& tag = report.Targets[i][j];
        ++total;
        if (tag.State == Freshness::Current) {
          ++place.TagsCurrent;
          continue;
        }
        running += concat(
            {"  ",
             targetReference(config.Target, config.Images[i].Name, config.Images[i].Tags[j].Tag),
             ": ", escapeControls(freshnessText(tag)), "\n"});
      }
    }
    Config stale;
    ConfigMarks staleMarks;
    selectTags(
        config, details.Marks,
        [&report](std::size_t i, std::size_t j) {
          return report.Targets[i][j].State != Freshness::Current;
        },
        &stale, &staleMarks);
    list = emitList(stale);
    nothingToRun = place.TagsCurrent == total;
    if (const int refused = sub.makeDirectories(stale); refused != 0) return refused;
  }
  // What this run decided, even when it is to run nothing: a run by hand in
  // stale/ never builds what an earlier night found stale.
  if (const int refused = sub.writeList(list); refused != 0) return refused;
  if (nothingToRun) {
    sub.recordNothing();
    const std::string said =
        concat({"all ", std::to_string(total), " tags are current; nothing to run\n"});
    if (line.Form == Format::Text || !line.OutputFile.empty()) {
      Output(STDOUT_FILENO).add(said);
      if (line.Form == Format::Text) return 0;
    } else {
      Output(STDERR_FILENO).add(said);
    }
    LogVerdict verdict;
    verdict.File = place.Dir + buildLogName(now(), localZone());
    verdict.OnlyStale = true;
    verdict.TagsCurrent = total;
    verdict.AskedAt = place.AskedAt;
    const std::vector<LogVerdict> verdicts = {verdict};
    return deliverLogs(line, "run", verdicts, 0);
  }
  if (total > 0) {
    Output(line.Form == Format::Text || !line.OutputFile.empty() ? STDOUT_FILENO : STDERR_FILENO)
        .add(concat({std::to_string(total - place.TagsCurrent), " of ", std::to_string(total),
                     " tags are not current; running them in ", place.Dir, "\n", running}));
  }
  return sub.run();
}

// --run --retry: the tags that the last run of this directory failed (its
// log here, in stale/ or in retry/, as the record says) become
// retry/images.yaml, and republish runs there as --run runs it here.
int runRetry(CommandLine line) {
  RunPlace place;
  SubdirectoryRun sub(&line, &place, kRetryDir);
  if (const int refused = sub.start(); refused != 0) return refused;
  const auto say = [&line](const std::string& text) {
    Output(line.Form == Format::Text || !line.OutputFile.empty() ? STDOUT_FILENO : STDERR_FILENO)
        .add(text);
  };
  FileBytes bytes;
  Error err = readWholeFile(kLastRunName, 4096, &bytes);
  LastRun last;
  if (err.failed() || !parseLastRun(bytes.view(), &last)) {
    return sub.refuse(concat({"no run of this directory is recorded in ", kLastRunName,
                              err.failed() ? concat({" (", err.Message, ")"}) : " (not a record)",
                              "; nothing to retry"}));
  }
  if (!last.Ran) {
    say("the last run ran nothing, every tag being current; nothing to retry\n");
    return 0;
  }
  std::string lines;
  LogReport report;
  bool noRun = false;
  const LogSink ignore = [](std::string_view) {};
  const LogSink keep = [&lines](std::string_view piece) { lines.append(piece); };
  err = judgeLogFile(last.Log, ignore, keep, &report, &noRun, true);
  if (err.failed() && (noRun || report.StartedAt.empty())) {
    return sub.refuse(concat({"the last run's log: ", err.Message, "; nothing to retry"}));
  }
  if (!err.failed() && runSucceeded(report)) {
    say(concat({"the last run, in ", last.Log, ", was good; nothing to retry\n"}));
    return 0;
  }
  // A run that failed with no tag to show for it is not made good by a run
  // of nothing.
  const auto nothingToRetry = [&line, &last](const std::string& why) {
    Output(STDERR_FILENO)
        .add(concat({"republish-check: the last run, in ", last.Log,
                     ", was not good, and nothing of it can be retried: ", why, "\n"}));
    if (line.Form == Format::Text) return 1;
    LogVerdict verdict;
    verdict.File = last.Log;
    verdict.Status = 1;
    verdict.Problem = concat({"nothing of the last run can be retried: ", why});
    const std::vector<LogVerdict> verdicts = {verdict};
    return deliverLogs(line, "run", verdicts, 1);
  };
  if (findFailedTags(Config{}, lines).ListFailed) {
    return nothingToRetry("it could not read or decode its list");
  }
  const std::string list = joinPath(parentOf(last.Log), kDefaultList);
  bool refused = false;
  err = readList(list, &bytes, &refused);
  Config config;
  DecodeDetails details;
  if (!err.failed()) err = decodeImageList(bytes.view(), &config, &details);
  if (err.failed()) return nothingToRetry(concat({list, ": ", err.Message}));
  const FailedTags found = findFailedTags(config, lines);
  std::size_t failed = 0;
  for (const std::vector<bool>& tags : found.Failed) {
    failed += static_cast<std::size_t>(std::count(tags.begin(), tags.end(), true));
  }
  if (failed == 0) {
    return nothingToRetry(concat({"no tag of ", list, " failed in it (",
                                  report.Summary.CompletionBlocks > report.EarlierRuns
                                      ? "its errors name no tag of the list"
                                      : "it did not complete: run it again",
                                  ")"}));
  }
  for (const std::string& message : found.NotInList) {
    Output(STDERR_FILENO)
        .add(concat(
            {"republish-check: not in ", list, ", left out: ", escapeControls(message), "\n"}));
  }
  for (const std::string& message : found.MoreThanOne) {
    Output(STDERR_FILENO)
        .add(concat({"republish-check: names more than one tag of ", list,
                     ", each kept: ", escapeControls(message), "\n"}));
  }
  Config retry;
  ConfigMarks retryMarks;
  selectTags(
      config, details.Marks,
      [&found](std::size_t i, std::size_t j) { return static_cast<bool>(found.Failed[i][j]); },
      &retry, &retryMarks);
  if (const int refusedRun = sub.makeDirectories(retry); refusedRun != 0) return refusedRun;
  if (const int refusedRun = sub.writeList(emitList(retry)); refusedRun != 0) return refusedRun;
  std::string running;
  for (std::size_t i = 0; i < retry.Images.size(); ++i) {
    for (const struct Tag& tag : retry.Images[i].Tags) {
      running += concat({"  ", targetReference(retry.Target, retry.Images[i].Name, tag.Tag),
                         ": failed in ", last.Log, "\n"});
    }
  }
  say(concat({std::to_string(failed), " tags failed in ", last.Log, "; running them again in ",
              place.Dir, "\n", running}));
  return sub.run();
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

void writeStandardOutput(std::string_view text) {
  Output out(STDOUT_FILENO);
  out.add(text);
}

}  // namespace republish
