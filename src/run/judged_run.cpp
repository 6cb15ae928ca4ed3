// A run of republish judged: the program found, started under the lock in
// a process group of its own, its log held open and read from the run's
// start line, the signals passed on and the end judged.

#include "run/judged_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "base/text.h"
#include "log/build_log.h"
#include "run/run_lock.h"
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
constexpr std::size_t kRelayBuffer = std::size_t{64} * 1024;
// Address space held from before the run until it has ended, then given
// back for the judgement: the read buffer, the two passes' line pieces and
// the output's buffer take some 700 KiB of it.
constexpr std::size_t kJudgementReserve = std::size_t{2} << 20;
// The run's own clock reading comes a moment after the checker's: when
// midnight falls this close after the checker's, the run may log to the
// next day's file, which is then held too.
constexpr std::int64_t kMidnightMarginSeconds = 60;

constexpr std::string_view kNoMemoryBefore =
    "republish-check: cannot allocate memory; the run was not started\n";
constexpr std::string_view kNoMemoryAfter =
    "republish-check: cannot allocate memory to judge the run\n";
constexpr std::string_view kLockBusy =
    "republish-check: another run holds .republish-run.lock in this directory (a --run, or "
    "what its run left running); this one was not started\n";

// Address space that must be free before anything is allocated for a run:
// the judgement's reserve and the rest with room to spare.
constexpr std::size_t kRunProbe = std::size_t{3} << 20;

// Whether the run has started, for the line of a lack of memory.
volatile sig_atomic_t runStarted = 0;

// The run's process group while the run goes on, for the handler below;
// 0 before it starts and once it has ended (before it is reaped, so that the
// number cannot be another's yet).
volatile sig_atomic_t runGroup = 0;
// The last signal passed on.
volatile sig_atomic_t passedOn = 0;

extern "C" void passOn(int sig) {
  const int saved = errno;
  passedOn = sig;
  const pid_t group = runGroup;
  if (group > 0) ::kill(-group, sig);
  errno = saved;
}

// While it lives, SIGTERM, SIGINT and SIGHUP are passed on to the run's
// process group instead of ending this process, unless they were ignored
// when it started: those stay ignored, here and in the run.
class PassedOnSignals {
 public:
  PassedOnSignals() {
    passedOn = 0;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      struct sigaction handler {};
      handler.sa_handler = passOn;
      sigemptyset(&handler.sa_mask);
      if (sigaction(kSignals[i], nullptr, &saved_[i]) != 0 || saved_[i].sa_handler == SIG_IGN) {
        continue;
      }
      installed_[i] = sigaction(kSignals[i], &handler, nullptr) == 0;
    }
  }
  ~PassedOnSignals() {
    runGroup = 0;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (installed_[i]) sigaction(kSignals[i], &saved_[i], nullptr);
    }
  }
  PassedOnSignals(const PassedOnSignals&) = delete;
  PassedOnSignals& operator=(const PassedOnSignals&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};
  std::array<struct sigaction, 3> saved_{};
  std::array<bool, 3> installed_{};
};

// Address space taken now and given back on release().
class AddressReserve {
 public:
  explicit AddressReserve(std::size_t size) : size_(size) {
    void* const at =
        ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    at_ = at == MAP_FAILED ? nullptr : at;
  }
  ~AddressReserve() { release(); }
  AddressReserve(const AddressReserve&) = delete;
  AddressReserve& operator=(const AddressReserve&) = delete;

  bool held() const { return at_ != nullptr; }
  void release() {
    if (at_ != nullptr) ::munmap(at_, size_);
    at_ = nullptr;
  }

 private:
  void* at_ = nullptr;
  std::size_t size_;
};

void writeError(std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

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

bool holdLog(const std::string& path, bool create, HeldLog* log) {
  log->Path = path;
  // Non-blocking, so that a FIFO in its place does not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid() && errno == ENOENT && create) {
    // Made as the run makes it. O_EXCL with O_NOFOLLOW refuses a dangling
    // link, which the run would follow.
    fd = Fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                   0644));
  }
  struct stat info;
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  log->File = std::move(fd);
  log->Device = info.st_dev;
  log->Inode = info.st_ino;
  log->Size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

std::string changeOf(const HeldLog& log) {
  struct stat named;
  if (::stat(log.Path.c_str(), &named) != 0) {
    if (errno == ENOENT) return concat({log.Path, " was removed or renamed during the run"});
    return concat({log.Path, " could not be looked at after the run: ", errnoDescription(errno)});
  }
  if (named.st_dev != log.Device || named.st_ino != log.Inode) {
    struct stat link;
    const bool isLink = ::lstat(log.Path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    return concat({log.Path, " was replaced during the run by ",
                   isLink ? "a symbolic link to another file" : "another file"});
  }
  struct stat held;
  if (::fstat(log.File.get(), &held) != 0) {
    return concat({log.Path, " could not be looked at after the run: ", errnoDescription(errno)});
  }
  const auto size = static_cast<std::uint64_t>(held.st_size);
  if (size < log.Size) {
    return concat({log.Path, " was cut short during the run, from ", std::to_string(log.Size),
                   " to ", std::to_string(size), " bytes"});
  }
  return "";
}

void reportNoMemory(bool started) { writeError(started ? kNoMemoryAfter : kNoMemoryBefore); }

namespace {

// Takes the place of throwing std::bad_alloc, which needs memory itself.
void exitForLackOfMemory() {
  reportNoMemory(runStarted != 0);
  ::_exit(2);
}

}  // namespace

bool prepareForRun() {
  if (!AddressReserve(kRunProbe).held()) {
    reportNoMemory(false);
    return false;
  }
  std::set_new_handler(exitForLackOfMemory);
  return true;
}

Error ErrorRelay::open() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error("pipe: " + errnoDescription(errno));
  read_ = aboveStandardStreams(ends[0]);
  write_ = aboveStandardStreams(ends[1]);
  if (!read_.valid() || !write_.valid()) return Error("pipe: " + errnoDescription(errno));
  buffer_.resize(kRelayBuffer);
  firstLine_.reserve(kKeptLine);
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
  std::vector<char>& buffer = buffer_;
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

namespace {

// runAndJudge; *started is set once the run has started.
int judgeRun(const std::string& program, const LogSink& out, const LogSink& errors,
             RunJudgement* judged, bool* started, const HeldLocks& locks) {
  const Zone& zone = localZone();
  // Nothing of the directory is touched while another run holds the lock.
  RunLock ownLock;
  RunLock& lock = locks.Here != nullptr ? *locks.Here : ownLock;
  Error err;
  if (locks.Here == nullptr) {
    bool busy = false;
    err = lock.take(kRunLockName, &busy);
    if (busy) {
      errors(kLockBusy);
      return 2;
    }
    if (err.failed()) {
      errors(concat({"republish-check: ", err.Message, "\n"}));
      return 2;
    }
  }
  ErrorRelay relay;
  err = relay.open();
  if (err.failed()) {
    errors(concat({"republish-check: ", err.Message, "\n"}));
    return 2;
  }
  // Standard error going away must not end the checker while the run goes
  // on; the run itself starts with SIGPIPE as the checker was started.
  const IgnoredSignal noBrokenPipe(SIGPIPE);
  // The run may hold the terminal's foreground, while this process relays
  // its standard error there from the background.
  const IgnoredSignal noTerminalStop(SIGTTOU);

  // The run takes its own clock reading just after this one. Its log is
  // named for that reading's day: today's, or tomorrow's when midnight
  // falls in between. Each is held open from now on: the run's lines are
  // read from the file the run finds under the name, whatever takes the
  // name later. Today's is made now when missing, as the run would make it.
  const Instant before = now();
  Instant soon = before;
  soon.UnixSeconds += kMidnightMarginSeconds;
  std::array<HeldLog, 2> logs;
  std::array<bool, 2> held = {};
  std::array<std::vector<EndedStart>, 2> endedRuns;
  std::vector<std::pair<dev_t, ino_t>> kept;
  const std::string today = buildLogName(before, zone);
  held[0] = holdLog(today, true, &logs[0]);
  held[1] = holdLog(nextDayLogName(before, zone), buildLogName(soon, zone) != today, &logs[1]);
  for (std::size_t i = 0; i < logs.size(); ++i) {
    if (!held[i]) continue;
    endedRuns[i] = lock.endedIn(logs[i].Device, logs[i].Inode);
    kept.emplace_back(logs[i].Device, logs[i].Inode);
  }
  AddressReserve reserve(kJudgementReserve);
  if (!reserve.held()) {
    reportNoMemory(false);
    return 2;
  }

  const PassedOnSignals passingOn;
  ChildSetup setup;
  setup.KeepInput = true;
  setup.ErrorFd = relay.childFd();
  setup.KeepFd = lock.fd();
  setup.KeepOtherFd = locks.AlsoFd;
  setup.OwnGroup = true;
  setup.WhileRunning = [&relay, &reserve, started](pid_t child) {
    *started = true;
    runStarted = 1;
    runGroup = child;
    // A signal that came before the group was known.
    if (passedOn != 0) ::kill(-child, passedOn);
    relay.relay(child);
    runGroup = 0;
    reserve.release();
  };
  const Error ended = runAndWait(program, {kRunProgram}, setup);
  reserve.release();
  if (!*started) {
    errors(concat({"republish-check: ", ended.Message, "\n"}));
    return 2;
  }
  const auto finish = [&lock, &kept](const GuardedRun* run) {
    // Without the record the next run is only more cautious.
    lock.record(kept, run);
  };
  for (std::size_t i = 0; i < logs.size(); ++i) {
    if (!held[i]) continue;
    const std::string change = changeOf(logs[i]);
    if (change.empty()) continue;
    finish(nullptr);
    errors(concat({"republish-check: ", change, "\n"}));
    return 2;
  }

  const std::string& said = relay.firstLine();
  // A run that could not open its log wrote to none.
  const bool openFailed = std::string_view(said).starts_with(kOpenFailure);
  for (std::size_t i = 0; i < logs.size() && !openFailed; ++i) {
    if (!held[i]) continue;
    LogReport report;
    report.KeepPushed = judged != nullptr && judged->KeepPushed;
    bool noRun = false;
    const LogSink& lines = judged != nullptr && judged->ErrorLines ? judged->ErrorLines : out;
    err = judgeLogDescriptorFrom(logs[i].File.get(), logs[i].Path, logs[i].Size, &endedRuns[i], out,
                                 lines, &report, &noRun);
    if (report.StartedAt.empty()) continue;  // no run of it in this file
    if (judged != nullptr) {
      judged->LogPath = logs[i].Path;
      judged->Judged = true;
      judged->Report = report;
      judged->Ended = ended.Message;
    }
    if (err.failed()) {
      // The report broke off after the run's start line.
      finish(nullptr);
      errors(concat({"republish-check: ", err.Message, "\n"}));
      return 1;
    }
    // The run was waited for to its end: when it left no completion block,
    // the record says so to the runs after it. Its start line is the first
    // one since the log was held; a second one would leave it unknown which
    // of the two is the run's.
    const GuardedRun run{logs[i].Device, logs[i].Inode, report.StartOffset, report.StartedAt};
    finish(report.Summary.CompletionBlocks == 0 && report.Summary.LaterStarts == 0 ? &run
                                                                                   : nullptr);
    out(formatRunSummary(report));
    if (ended.failed()) out(concat({"Process ended: ", ended.Message, "\n"}));
    return runSucceeded(report) && !ended.failed() ? 0 : 1;
  }
  finish(nullptr);

  if (openFailed) {
    errors(concat({"republish-check: the run could not open its log: \"", said, "\"\n"}));
  } else {
    std::string message = concat({"republish-check: the run added no run to ", today});
    if (ended.failed()) message.append(concat({" (it ended with ", ended.Message, ")"}));
    errors(concat({message, "\n"}));
  }
  return 2;
}

}  // namespace

int runAndJudge(const std::string& program, const LogSink& out, const LogSink& errors,
                RunJudgement* judged, const HeldLocks& locks) {
  bool started = false;
  try {
    return judgeRun(program, out, errors, judged, &started, locks);
  } catch (const std::bad_alloc&) {
    reportNoMemory(started);
    return 2;
  }
}

}  // namespace republish
