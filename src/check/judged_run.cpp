#include "check/judged_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "base/text.h"
#include "log/build_log.h"
#include "zone/zone.h"

namespace republish {

namespace {

constexpr char kRunProgram[] = "republish";
constexpr std::string_view kOpenFailure = "Error opening log file: ";
// How often the relay looks whether the run has ended while its standard
// error stays quiet and open (a process it left behind may hold it).
constexpr int kEndCheckMs = 200;
// What is relayed after the run has ended, at most.
constexpr std::size_t kDrainLimit = std::size_t{1} << 20;

// The directory of the running executable, or "" when it cannot be told.
std::string ownDirectory() {
  std::array<char, 4096> buffer;
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return "";
  const std::string path(buffer.data(), static_cast<std::size_t>(length));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool hasEnded(pid_t child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == child;
}

// Moves fd to a descriptor above the standard streams, close on exec.
Fd aboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return Fd(fd);
  Fd low(fd);
  return Fd(::fcntl(low.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

}  // namespace

Error findRunProgram(std::string* path) {
  const std::string own = ownDirectory();
  // A ":" would split the directory as a search path does.
  if (!own.empty() && own.find(':') == std::string::npos &&
      !findProgramIn(kRunProgram, own.c_str(), path).failed()) {
    return Error();
  }
  return findProgram(kRunProgram, path);
}

LogMark markLog(const std::string& path) {
  LogMark mark;
  mark.Path = path;
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    mark.Existed = true;
    mark.Device = info.st_dev;
    mark.Inode = info.st_ino;
    mark.Size = static_cast<std::uint64_t>(info.st_size);
  }
  return mark;
}

std::uint64_t linesSince(const LogMark& mark) {
  if (!mark.Existed) return 0;
  struct stat info;
  if (::stat(mark.Path.c_str(), &info) != 0) return 0;
  const bool same = info.st_dev == mark.Device && info.st_ino == mark.Inode &&
                    static_cast<std::uint64_t>(info.st_size) >= mark.Size;
  return same ? mark.Size : 0;
}

Error ErrorRelay::open() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error("pipe: " + errnoDescription(errno));
  read_ = aboveStandardStreams(ends[0]);
  write_ = aboveStandardStreams(ends[1]);
  if (!read_.valid() || !write_.valid()) return Error("pipe: " + errnoDescription(errno));
  return Error();
}

void ErrorRelay::pass(std::string_view piece) {
  if (!lineDone_) {
    const std::size_t end = piece.find('\n');
    const std::string_view line = piece.substr(0, end);
    firstLine_.append(line.substr(0, kKeptLine - std::min(kKeptLine, firstLine_.size())));
    lineDone_ = end != std::string_view::npos;
  }
  while (forwarding_ && !piece.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, piece.data(), piece.size());
    if (written < 0 && errno == EINTR) continue;
    // Standard error is gone: the run's stream is still read, so that it
    // never blocks.
    if (written <= 0) forwarding_ = false;
    if (written > 0) piece.remove_prefix(static_cast<std::size_t>(written));
  }
}

void ErrorRelay::relay(pid_t child) {
  // Only the child's copies keep the pipe open now.
  write_.close();
  std::vector<char> buffer(std::size_t{64} * 1024);
  pollfd readable{read_.get(), POLLIN, 0};
  bool ended = false;
  for (;;) {
    const int ready = ::poll(&readable, 1, kEndCheckMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (hasEnded(child)) {
        ended = true;
        break;
      }
      continue;
    }
    const ssize_t got = ::read(read_.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer has closed its end
    pass(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  if (ended) {
    // What the run wrote is all in the pipe; a process it left behind may
    // go on writing, and is not waited for.
    ::fcntl(read_.get(), F_SETFL, O_NONBLOCK);
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
      const ssize_t got = ::read(read_.get(), buffer.data(), buffer.size());
      if (got <= 0) break;
      pass(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      drained += static_cast<std::size_t>(got);
    }
  }
  read_.close();
}

int runAndJudge(const std::string& program, const LogSink& out, const LogSink& errors,
                RunJudgement* judged) {
  const Zone& zone = localZone();
  ErrorRelay relay;
  Error err = relay.open();
  if (err.failed()) {
    errors(concat({"republish-check: ", err.Message, "\n"}));
    return 2;
  }
  // Standard error going away must not end the checker while the run goes
  // on; the run itself starts with SIGPIPE as the checker was started.
  const IgnoredSignal noBrokenPipe(SIGPIPE);

  // The run takes its own clock reading just after this one. Its log is
  // named for that reading's day: today's, or tomorrow's when midnight
  // falls in between.
  const Instant before = now();
  const std::array<LogMark, 2> marks = {markLog(buildLogName(before, zone)),
                                        markLog(nextDayLogName(before, zone))};
  ChildSetup setup;
  setup.KeepInput = true;
  setup.ErrorFd = relay.childFd();
  bool started = false;
  setup.WhileRunning = [&relay, &started](pid_t child) {
    started = true;
    relay.relay(child);
  };
  const Error ended = runAndWait(program, {kRunProgram}, setup);
  if (!started) {
    errors(concat({"republish-check: ", ended.Message, "\n"}));
    return 2;
  }

  for (const LogMark& mark : marks) {
    LogReport report;
    bool noRun = false;
    const LogSink& lines = judged != nullptr && judged->ErrorLines ? judged->ErrorLines : out;
    err = judgeLogFileFrom(mark.Path, linesSince(mark), out, lines, &report, &noRun);
    if (report.StartedAt.empty()) continue;  // no run of it in this file
    if (judged != nullptr) {
      judged->LogPath = mark.Path;
      judged->Judged = true;
      judged->Report = report;
      judged->Ended = ended.Message;
    }
    if (err.failed()) {
      // The report broke off after the run's start line.
      errors(concat({"republish-check: ", err.Message, "\n"}));
      return 1;
    }
    out(formatRunSummary(report));
    if (ended.failed()) out(concat({"Process ended: ", ended.Message, "\n"}));
    return runSucceeded(report) && !ended.failed() ? 0 : 1;
  }

  const std::string& said = relay.firstLine();
  if (std::string_view(said).starts_with(kOpenFailure)) {
    errors(concat({"republish-check: the run could not open its log: \"", said, "\"\n"}));
  } else {
    std::string message = concat({"republish-check: the run added no run to ", marks[0].Path});
    if (ended.failed()) message.append(concat({" (it ended with ", ended.Message, ")"}));
    errors(concat({message, "\n"}));
  }
  return 2;
}

}  // namespace republish
