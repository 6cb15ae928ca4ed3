#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace republish {

// Looks name up in the directories of pathList (the value of PATH; nullptr
// when PATH is unset). An empty element stands for the working directory;
// an unset or empty PATH finds nothing. The first candidate that exists
// (symbolic links followed), is not a directory and is executable for the
// effective user wins. On success *found is that candidate, cleaned. Fails
// with `exec: "<name>": executable file not found in $PATH`, or with
// `exec: "<name>": cannot run executable found relative to current
// directory` when the winner was reached through a relative directory.
Error findProgramIn(std::string_view name, const char* pathList, std::string* found);

// findProgramIn with the process's own PATH.
Error findProgram(std::string_view name, std::string* found);

// While it lives, sig is ignored by this process, so that what it signals (a
// pipe without reader for SIGPIPE, a file at its size limit for SIGXFSZ)
// comes back as the failing call's error instead of ending the process.
// Every program runAndWait starts meanwhile gets the disposition sig had
// before, as this process itself was started. One at a time per signal.
class IgnoredSignal {
 public:
  explicit IgnoredSignal(int sig);
  ~IgnoredSignal();
  IgnoredSignal(const IgnoredSignal&) = delete;
  IgnoredSignal& operator=(const IgnoredSignal&) = delete;

 private:
  int sig_;
};

// Starts the program at path with argv (argv[0] included) and waits for it
// to end. The child gets /dev/null as standard input and the caller's own
// standard output, standard error, environment, working directory, process
// group and signal dispositions (as they were before any IgnoredSignal; a
// signal the caller catches has its default action in the child).
// Returns success for exit code 0, otherwise "fork/exec <path>:
// <description>" ("invalid argument", with nothing started, when path or an
// argument holds a NUL byte), "exit status N" or "signal: <name>" with
// " (core dumped)" when a core was written.
Error runAndWait(const std::string& path, const std::vector<std::string>& argv);

// What runAndWait changes for one child, and what the caller does while the
// child runs.
struct ChildSetup {
  // The caller's own standard input instead of /dev/null.
  bool KeepInput = false;
  // When not -1, the child's standard error instead of the caller's: a
  // descriptor above 2, or 2 itself.
  int ErrorFd = -1;
  // When not -1, a descriptor above 2 of the caller's that the child keeps
  // open under the same number (the caller's stays close on exec).
  int KeepFd = -1;
  // A second such descriptor, or -1.
  int KeepOtherFd = -1;
  // The child leads a process group of its own, whose id is its process id.
  // When the caller's group is the foreground of the terminal on one of its
  // standard streams, the child's group takes the foreground while it runs
  // (so that what is typed there reaches it alone), and the caller's takes
  // it back once the child has ended.
  bool OwnGroup = false;
  // Called with the child's process id once it has started, before the wait;
  // the child is not reaped before it returns.
  std::function<void(pid_t child)> WhileRunning;
};

// runAndWait with setup applied; the same errors.
Error runAndWait(const std::string& path, const std::vector<std::string>& argv,
                 const ChildSetup& setup);

}  // namespace republish
