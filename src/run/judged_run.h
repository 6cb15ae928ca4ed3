#pragma once

// Runs republish and judges that very run: the lines it added to the build
// log named for the day it started, whatever ran before or after it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_ops.h"
#include "log/judge.h"
#include "run/run_lock.h"

namespace republish {

// The program a judged run starts: "republish" in the directory of the
// running executable when there is one, else the one found in PATH.
Error findRunProgram(std::string* path);

// A build log held open from before a run: the run's lines are read
// through this descriptor, from the file the run found under the name, and
// never from another file that takes the name later.
struct HeldLog {
  std::string Path;
  Fd File;
  dev_t Device = 0;
  ino_t Inode = 0;
  std::uint64_t Size = 0;  // where the run's lines can start
};

// Opens the log at path as the run finds it (through a symbolic link too);
// when it is missing and create is set, makes it as the run would (a
// regular file, mode 0644), though never through a link. False when there
// is no regular file to hold.
bool holdLog(const std::string& path, bool create, HeldLog* log);

// What became of a held log's name and size since it was held: "" when the
// name leads to the same file, at least as long as it was, else one line
// (without line feed) that says what changed.
std::string changeOf(const HeldLog& log);

// Passes everything a child writes to its standard error on to this
// process's standard error as it comes, and keeps the first line (up to
// kKeptLine bytes) of it.
class ErrorRelay {
 public:
  static constexpr std::size_t kKeptLine = 4096;

  // Fails with the pipe's error.
  Error open();
  // The descriptor the child gets as its standard error.
  int childFd() const { return write_.get(); }
  // Relays until the child has ended (or every writer has closed), and
  // then what is left in the pipe. Does not reap the child, and allocates
  // nothing: open() does.
  void relay(pid_t child);
  // The first line written, without its line feed.
  const std::string& firstLine() const { return firstLine_; }

 private:
  void pass(std::string_view piece);

  Fd read_;
  Fd write_;
  std::vector<char> buffer_;
  std::string firstLine_;
  bool lineDone_ = false;
  bool forwarding_ = true;
};

// What a judged run's log said, for the forms a machine reads.
struct RunJudgement {
  // When set, the run's error lines go here instead of to out.
  LogSink ErrorLines;
  // Set to keep the run's build lines in Report.Pushed.
  bool KeepPushed = false;
  std::string LogPath;  // the log its run was found in
  bool Judged = false;  // Report holds its run
  LogReport Report;
  std::string Ended;  // how its process ended, when not with exit status 0
};

// Starts program as republish in the working directory, with this
// process's environment and standard streams (standard error relayed), and
// judges what it added to the day's build log. out receives the report as
// --log prints it; errors the lines for standard error. Returns 0 when the
// run completed without an error line, 1 when it did not, 2 when it could
// not be started, added no run to the log, or its log was replaced.
// With judged, also fills *judged.
//
// The run is started under the lock of the working directory
// (kRunLockName), which it inherits, so that none starts beside it, and in a
// process group of its own, to which SIGTERM, SIGINT and SIGHUP sent to this
// process are passed on; the run is still waited for and judged. What the
// run and its judgement need is allocated before the start; a lack of
// memory after it gives status 2 and one line, as before it.
//
// With held, the lock of the working directory is Here, already taken by
// the caller, and the run inherits the descriptor AlsoFd too (the lock of
// the directory the caller was started in), so that after the caller is
// killed both stay held while the run goes on.
struct HeldLocks {
  RunLock* Here = nullptr;
  int AlsoFd = -1;
};
int runAndJudge(const std::string& program, const LogSink& out, const LogSink& errors,
                RunJudgement* judged = nullptr, const HeldLocks& held = {});

// Writes the one line of a lack of memory to standard error, without
// memory of its own: whether the run had started.
void reportNoMemory(bool started);

// Called first for a run: whether there is address space for it (else the
// line of a lack of memory is written); from then on a failed allocation
// writes that line and ends the process with status 2 instead of throwing,
// which needs memory too.
bool prepareForRun();

}  // namespace republish
