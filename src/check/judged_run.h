#pragma once

// Runs republish and judges that very run: the lines it added to the build
// log named for the day it started, whatever ran before or after it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_ops.h"
#include "log/judge.h"

namespace republish {

// The program a judged run starts: "republish" in the directory of the
// running executable when there is one, else the one found in PATH.
Error findRunProgram(std::string* path);

// A build log as it was before a run: where that run's lines can start.
struct LogMark {
  std::string Path;
  bool Existed = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  std::uint64_t Size = 0;
};

LogMark markLog(const std::string& path);

// Where the lines written since the mark start: the old size, or 0 when the
// file is another one now or shorter than it was.
std::uint64_t linesSince(const LogMark& mark);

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
  // then what is left in the pipe. Does not reap the child.
  void relay(pid_t child);
  // The first line written, without its line feed.
  const std::string& firstLine() const { return firstLine_; }

 private:
  void pass(std::string_view piece);

  Fd read_;
  Fd write_;
  std::string firstLine_;
  bool lineDone_ = false;
  bool forwarding_ = true;
};

// What a judged run's log said, for the forms a machine reads.
struct RunJudgement {
  // When set, the run's error lines go here instead of to out.
  LogSink ErrorLines;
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
// not be started or added no run to the log.
// With judged, also fills *judged.
int runAndJudge(const std::string& program, const LogSink& out, const LogSink& errors,
                RunJudgement* judged = nullptr);

}  // namespace republish
