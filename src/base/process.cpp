#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/file_ops.h"

namespace republish {

namespace {

Error programError(std::string_view name, std::string_view reason) {
  std::string message = "exec: \"";
  message.append(name);
  message.append("\": ");
  message.append(reason);
  return Error(std::move(message));
}

bool isExecutableFile(const std::string& candidate) {
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return false;
  }
  return ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0;
}

// Texts for the standard Linux signal numbers, index = number.
constexpr const char* kSignalNames[] = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

std::string signalName(int sig) {
  constexpr int kNamed = static_cast<int>(sizeof(kSignalNames) / sizeof(kSignalNames[0]));
  if (sig > 0 && sig < kNamed) {
    return kSignalNames[sig];
  }
  return "signal " + std::to_string(sig);
}

// Blocks every signal for its lifetime so that no handler of ours runs in a
// child that still shares our memory.
class BlockAllSignals {
 public:
  BlockAllSignals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~BlockAllSignals() { restore(); }
  BlockAllSignals(const BlockAllSignals&) = delete;
  BlockAllSignals& operator=(const BlockAllSignals&) = delete;

  void restore() {
    if (!restored_) {
      restored_ = true;
      pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
  }
  const sigset_t* saved() const { return &saved_; }

 private:
  sigset_t saved_;
  bool restored_ = false;
};

// While a child runs, a SIGCHLD set to be ignored (or SA_NOCLDWAIT) would
// have the kernel reap it unseen and waitpid fail. This puts the default
// action in place for the parent alone; the child gets the original setting
// back before execve, so its dispositions stay exactly ours.
class ReapableChildren {
 public:
  ReapableChildren() {
    if (sigaction(SIGCHLD, nullptr, &saved_) != 0) {
      return;
    }
    if (saved_.sa_handler == SIG_IGN || (saved_.sa_flags & SA_NOCLDWAIT) != 0) {
      struct sigaction plain {};
      plain.sa_handler = SIG_DFL;
      sigemptyset(&plain.sa_mask);
      changed_ = sigaction(SIGCHLD, &plain, nullptr) == 0;
    }
  }
  ~ReapableChildren() {
    if (changed_) {
      sigaction(SIGCHLD, &saved_, nullptr);
    }
  }
  ReapableChildren(const ReapableChildren&) = delete;
  ReapableChildren& operator=(const ReapableChildren&) = delete;

  // Called in the child: without CLONE_SIGHAND it has its own dispositions.
  int restoreInChild() const { return changed_ ? sigaction(SIGCHLD, &saved_, nullptr) : 0; }

 private:
  struct sigaction saved_ {};
  bool changed_ = false;
};

// The dispositions that IgnoredSignal replaced, by signal number, for the
// child to put back.
struct HeldDispositions {
  struct sigaction Saved[NSIG];
  bool Held[NSIG];
};

HeldDispositions& heldDispositions() {
  static HeldDispositions held{};
  return held;
}

// Called in the child, which may only make system calls here.
int restoreHeldInChild() {
  const HeldDispositions& held = heldDispositions();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (held.Held[sig] && sigaction(sig, &held.Saved[sig], nullptr) != 0) {
      return -1;
    }
  }
  return 0;
}

// Called in the child: a handler of the caller's must not run there, in
// memory the caller shares until execve, and execve would reset it anyway.
int defaultCaughtInChild() {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) continue;  // a number with no signal
    const bool caught = (current.sa_flags & SA_SIGINFO) != 0 ||
                        (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (!caught) continue;
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    if (sigaction(sig, &plain, nullptr) != 0) return -1;
  }
  return 0;
}

// The standard stream on the terminal whose foreground is the caller's
// process group, or -1.
int foregroundTerminal() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::isatty(fd) == 1 && ::tcgetpgrp(fd) == ::getpgrp()) return fd;
  }
  return -1;
}

// Gives the caller's process group the foreground of terminal again, from
// the background, where that would otherwise stop it.
void takeForegroundBack(int terminal) {
  sigset_t ttou;
  sigset_t saved;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &saved);
  ::tcsetpgrp(terminal, ::getpgrp());
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

IgnoredSignal::IgnoredSignal(int sig) : sig_(sig) {
  if (sig_ <= 0 || sig_ >= NSIG) {
    return;
  }
  HeldDispositions& held = heldDispositions();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  held.Held[sig_] = sigaction(sig_, &ignore, &held.Saved[sig_]) == 0;
}

IgnoredSignal::~IgnoredSignal() {
  if (sig_ <= 0 || sig_ >= NSIG) {
    return;
  }
  HeldDispositions& held = heldDispositions();
  if (held.Held[sig_]) {
    held.Held[sig_] = false;
    sigaction(sig_, &held.Saved[sig_], nullptr);
  }
}

Error findProgramIn(std::string_view name, const char* pathList, std::string* found) {
  if (pathList != nullptr) {
    std::string_view list(pathList);
    std::size_t pos = 0;
    // An empty list has no elements; otherwise every ":" separates two.
    while (!list.empty() && pos <= list.size()) {
      std::size_t end = list.find(':', pos);
      if (end == std::string_view::npos) {
        end = list.size();
      }
      std::string_view dir = list.substr(pos, end - pos);
      pos = end + 1;
      if (dir.empty()) {
        dir = ".";
      }
      std::string candidate = joinPath(dir, name);
      if (!isExecutableFile(candidate)) {
        continue;
      }
      // A program found through a relative directory depends on where the
      // run happens to be: refuse it rather than look further.
      if (dir.front() != '/') {
        return programError(name, "cannot run executable found relative to current directory");
      }
      *found = std::move(candidate);
      return Error();
    }
  }
  return programError(name, "executable file not found in $PATH");
}

Error findProgram(std::string_view name, std::string* found) {
  return findProgramIn(name, ::getenv("PATH"), found);
}

Error runAndWait(const std::string& path, const std::vector<std::string>& argv) {
  return runAndWait(path, argv, ChildSetup{});
}

Error runAndWait(const std::string& path, const std::vector<std::string>& argv,
                 const ChildSetup& setup) {
  // execve would see each text only up to its first NUL and run something
  // else than asked: the start fails as the kernel fails a bad argument.
  if (holdsNul(path)) {
    return pathError("fork/exec", path, EINVAL);
  }
  for (const std::string& arg : argv) {
    if (holdsNul(arg)) {
      return pathError("fork/exec", path, EINVAL);
    }
  }
  Fd devNull;
  if (!setup.KeepInput) {
    devNull = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull.valid()) {
      return pathError("open", "/dev/null", errno);
    }
  }

  // Everything the child touches is prepared here: between vfork and execve
  // it may only make system calls.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  const char* program = path.c_str();
  char* const* childArgs = args.data();
  const int nullFd = devNull.get();
  const int errorFd = setup.ErrorFd;
  const int keepFd = setup.KeepFd;
  const int keepOtherFd = setup.KeepOtherFd;
  const bool ownGroup = setup.OwnGroup;
  // In memory, as vfork may leave a register changed by the child.
  volatile int terminal = ownGroup ? foregroundTerminal() : -1;

  // vfork shares memory with the child, which reports a failed start here.
  volatile int startErr = 0;
  pid_t pid;
  int forkErr = 0;
  ReapableChildren reapable;
  {
    BlockAllSignals blocked;
    pid = ::vfork();
    if (pid == 0) {
      int rc = 0;
      if (nullFd >= 0) {
        rc = nullFd == STDIN_FILENO ? ::fcntl(STDIN_FILENO, F_SETFD, 0)
                                    : ::dup2(nullFd, STDIN_FILENO);
      }
      if (rc >= 0 && errorFd >= 0) {
        rc = errorFd == STDERR_FILENO ? ::fcntl(STDERR_FILENO, F_SETFD, 0)
                                      : ::dup2(errorFd, STDERR_FILENO);
      }
      if (rc >= 0 && keepFd > STDERR_FILENO) {
        rc = ::fcntl(keepFd, F_SETFD, 0);
      }
      if (rc >= 0 && keepOtherFd > STDERR_FILENO) {
        rc = ::fcntl(keepOtherFd, F_SETFD, 0);
      }
      if (rc >= 0 && ownGroup) {
        rc = ::setpgid(0, 0);
        // With every signal blocked, a group in the background may take the
        // foreground without being stopped for it.
        if (rc >= 0 && terminal >= 0) {
          ::tcsetpgrp(terminal, ::getpid());
        }
      }
      if (rc >= 0) {
        rc = reapable.restoreInChild();
      }
      if (rc >= 0) {
        rc = restoreHeldInChild();
      }
      if (rc >= 0) {
        rc = defaultCaughtInChild();
      }
      if (rc < 0) {
        startErr = errno;
        ::_exit(127);
      }
      ::pthread_sigmask(SIG_SETMASK, blocked.saved(), nullptr);
      ::execve(program, childArgs, environ);
      startErr = errno;
      ::_exit(127);
    }
    if (pid < 0) {
      forkErr = errno;
    }
  }
  if (pid < 0) {
    return pathError("fork/exec", path, forkErr);
  }
  devNull.close();
  if (startErr == 0 && setup.WhileRunning) {
    setup.WhileRunning(pid);
  }

  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, 0);
    if (done < 0) {
      int err = errno;
      if (err == EINTR) {
        continue;
      }
      if (startErr != 0) {
        break;
      }
      if (terminal >= 0) {
        takeForegroundBack(terminal);
      }
      return Error("wait: " + errnoDescription(err));
    }
    // Without WUNTRACED only an ended child is reported; anything else is
    // not an end, so keep waiting.
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      break;
    }
  }
  if (terminal >= 0) {
    takeForegroundBack(terminal);
  }
  if (startErr != 0) {
    return pathError("fork/exec", path, startErr);
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) {
      return Error();
    }
    return Error("exit status " + std::to_string(code));
  }
  std::string message = "signal: " + signalName(WTERMSIG(status));
  if (WCOREDUMP(status)) {
    message += " (core dumped)";
  }
  return Error(std::move(message));
}

}  // namespace republish
