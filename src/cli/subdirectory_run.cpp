// The judged runs beneath the working directory, from the command line's
// record to a status: the tags of the list not known to be current run in
// stale/, those the last run failed in retry/, each under the working
// directory's lock and its own. Built into each checker program, as the
// bound on the list's size is the program's.

#include "cli/subdirectory_run.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/file_ops.h"
#include "base/text.h"
#include "cli/list_file.h"
#include "cli/log_job.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/run_job.h"
#include "cli/verdict_format.h"
#include "findings/finding.h"
#include "list/emit.h"
#include "list/image_decoder.h"
#include "list/image_list.h"
#include "list/tag_step.h"
#include "log/build_log.h"
#include "log/judge.h"
#include "remote/read_back.h"
#include "remote/remote_ask.h"
#include "remote/remote_check.h"
#include "run/failed_tags.h"
#include "run/last_run.h"
#include "run/pushed_tags.h"
#include "run/run_lock.h"
#include "zone/zone.h"

namespace republish {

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
  void recordNothing() const { record(LastRun{}); }

  // Records run as this directory's last.
  void record(const LastRun& run) const {
    writeFileAtomicallyAt(here_.get(), ".", kLastRunName, formatLastRun(run));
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
  // --verify: the pushed tags are read back, as log --verify reads them.
  report.KeepPushed = line.Verify;
  bool noRun = false;
  const LogSink ignore = [](std::string_view) {};
  const LogSink keep = [&lines](std::string_view piece) { lines.append(piece); };
  err = judgeLogFile(last.Log, ignore, keep, &report, &noRun, true);
  if (err.failed() && (noRun || report.StartedAt.empty())) {
    return sub.refuse(concat({"the last run's log: ", err.Message, "; nothing to retry"}));
  }
  const bool good = !err.failed() && runSucceeded(report);
  if (good && (!line.Verify || report.Pushed.empty())) {
    say(concat({"the last run, in ", last.Log, ", was good; nothing to retry\n"}));
    return 0;
  }
  // A run that failed with no tag to show for it is not made good by a run
  // of nothing; nor is one whose pushes cannot be proven.
  const auto nothingToRetry = [&line, &last, good](const std::string& why) {
    const std::string said = concat({"the last run, in ", last.Log,
                                     good ? ", was good but not proven" : ", was not good",
                                     ", and nothing of it can be retried: ", why});
    Output(STDERR_FILENO).add(concat({"republish-check: ", said, "\n"}));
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
  // --verify: the pushed tags that a build can mend are run again too; those
  // whose proof could not be told are said, never built blind, and keep the
  // status 1.
  ReadBack back;
  UnprovenTags unproven;
  std::size_t mendable = 0;
  std::size_t notKnown = 0;
  if (line.Verify) {
    back = readBack(&config, "", report.Pushed, line.Registries, nullptr);
    unproven = unprovenTags(config, report.Pushed, back);
    std::string said;
    for (const Finding& finding : back.Findings) {
      if (finding.Level == Severity::Error && finding.At.Line == 0) {
        said += concat({formatFinding(last.Log, finding), "\n"});
      }
    }
    for (std::size_t i = 0; i < unproven.Mendable.size(); ++i) {
      for (std::size_t j = 0; j < unproven.Mendable[i].size(); ++j) {
        if (unproven.Mendable[i][j] != nullptr && !found.Failed[i][j]) ++mendable;
      }
    }
    for (const UnprovenTags::NotKnown& unknown : unproven.Unknown) {
      const PushedTag& at = unknown.Place;
      if (at.InList && found.Failed[at.Image][at.Tag]) continue;
      ++notKnown;
      const VerifiedTag& tag = *unknown.Read;
      said +=
          concat({"republish-check: ", last.Log, ":", std::to_string(tag.Line), ": ",
                  tag.Target.empty() ? std::string("the pushed tag") : escapeControls(tag.Target),
                  ": ", escapeControls(proofText(tag.Proof)), "; not run again\n"});
    }
    Output(STDERR_FILENO).add(said);
  }
  if (failed == 0 && mendable == 0) {
    if (notKnown > 0) {
      return nothingToRetry(
          concat({std::to_string(notKnown),
                  " pushed tags of it cannot be proven, and none is built blind"}));
    }
    if (good) {
      say(concat({"the last run, in ", last.Log, ", was good, and the ",
                  std::to_string(back.Tags.size()),
                  " tags it pushed are proven; nothing to retry\n"}));
      return 0;
    }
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
  const auto retried = [&found, &unproven](std::size_t i, std::size_t j) {
    return static_cast<bool>(found.Failed[i][j]) ||
           (!unproven.Mendable.empty() && unproven.Mendable[i][j] != nullptr);
  };
  Config retry;
  ConfigMarks retryMarks;
  selectTags(config, details.Marks, retried, &retry, &retryMarks);
  if (const int refusedRun = sub.makeDirectories(retry); refusedRun != 0) return refusedRun;
  if (const int refusedRun = sub.writeList(emitList(retry)); refusedRun != 0) return refusedRun;
  std::string running;
  for (std::size_t i = 0; i < config.Images.size(); ++i) {
    for (std::size_t j = 0; j < config.Images[i].Tags.size(); ++j) {
      if (!retried(i, j)) continue;
      running += concat(
          {"  ",
           targetReference(config.Target, config.Images[i].Name, config.Images[i].Tags[j].Tag),
           ": ",
           found.Failed[i][j] ? concat({"failed in ", last.Log})
                              : escapeControls(proofText(unproven.Mendable[i][j]->Proof)),
           "\n"});
    }
  }
  say(concat({std::to_string(failed), " tags failed in ", last.Log,
              mendable == 0 ? std::string()
                            : concat({" and ", std::to_string(mendable), " pushed are not proven"}),
              "; running them again in ", place.Dir, "\n", running}));
  if (notKnown == 0) return sub.run();
  // What could not be proven stays to be asked again: the record keeps the
  // last run's log, so that the next retry reads its pushes back once more
  // rather than take this run's verdict for the whole.
  const int status = sub.run();
  sub.record(last);
  Output(STDERR_FILENO)
      .add(concat({"republish-check: ", std::to_string(notKnown), " pushed tags of ", last.Log,
                   " cannot be proven and were not run again; ", kLastRunName,
                   " still names it\n"}));
  return withVerify(status, 1);
}

}  // namespace republish
