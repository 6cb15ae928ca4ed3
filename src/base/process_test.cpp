#include "base/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_ops.h"
#include "test_support.h"

namespace republish {
namespace {

// Sets one signal's disposition for one test and puts the old one back.
class ScopedSignal {
 public:
  ScopedSignal(int sig, void (*handler)(int), int flags = 0) : sig_(sig) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(sig_, &action, &old_);
  }
  ~ScopedSignal() { sigaction(sig_, &old_, nullptr); }
  ScopedSignal(const ScopedSignal&) = delete;
  ScopedSignal& operator=(const ScopedSignal&) = delete;

 private:
  int sig_;
  struct sigaction old_ {};
};

// The lines of /proc/self/status that describe signal handling.
std::string signalLines(const std::string& status) {
  std::istringstream in(status);
  std::string line;
  std::string lines;
  while (std::getline(in, line)) {
    if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigBlk:", 0) == 0) {
      lines += line + "\n";
    }
  }
  return lines;
}

std::set<int> openDescriptors(bool withoutCloexecOnly) {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return fds;
  }
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    int fd = std::stoi(entry->d_name);
    if (fd == own) {
      continue;
    }
    if (withoutCloexecOnly && (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) {
      continue;
    }
    fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

class FindProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string script = "#!/bin/sh\nexit 0\n";
    for (const char* d :
         {"empty", "first", "second", "dirbin/docker", "noexec", "link", "dangling", "rel"}) {
      std::filesystem::create_directories(dir_ / d);
    }
    writeFile(dir_ / "first/docker", script, 0755);
    writeFile(dir_ / "second/docker", script, 0755);
    writeFile(dir_ / "noexec/docker", script, 0644);
    writeFile(dir_ / "rel/docker", script, 0755);
    writeFile(dir_ / "docker", script, 0755);
    ASSERT_EQ(symlink((dir_ / "second/docker").c_str(), (dir_ / "link/docker").c_str()), 0);
    ASSERT_EQ(symlink((dir_ / "nowhere").c_str(), (dir_ / "dangling/docker").c_str()), 0);
  }
  TempDir dir_;
};

TEST_F(FindProgramTest, Table) {
  // Relative elements are resolved against the temp dir, which holds a
  // "docker" of its own and a "rel/docker".
  ScopedChdir cwd(dir_.path());
  const std::string d = dir_.path();
  const std::string notFound = "exec: \"docker\": executable file not found in $PATH";
  const std::string relative =
      "exec: \"docker\": cannot run executable found relative to current directory";
  struct Case {
    const char* Name;
    bool Unset;
    std::string PathList;
    std::string WantFound;
    std::string WantError;
  };
  const Case cases[] = {
      {"unset PATH", true, "", "", notFound},
      {"empty PATH", false, "", "", notFound},
      {"only an empty directory", false, d + "/empty", "", notFound},
      {"absolute directory", false, d + "/first", d + "/first/docker", ""},
      {"first winner taken", false, d + "/first:" + d + "/second", d + "/first/docker", ""},
      {"empty directory skipped", false, d + "/empty:" + d + "/second", d + "/second/docker", ""},
      {"directory named docker skipped", false, d + "/dirbin:" + d + "/second",
       d + "/second/docker", ""},
      {"non-executable file skipped", false, d + "/noexec:" + d + "/second", d + "/second/docker",
       ""},
      {"dangling link skipped", false, d + "/dangling:" + d + "/second", d + "/second/docker", ""},
      {"link to a program taken as is", false, d + "/link:" + d + "/first", d + "/link/docker", ""},
      {"result cleaned", false, d + "//empty/../second/", d + "/second/docker", ""},
      {"nonexistent directory skipped", false, d + "/missing:" + d + "/first", d + "/first/docker",
       ""},
      {"colon is two empty elements", false, ":", "", relative},
      {"empty element ahead", false, ":" + d + "/first", "", relative},
      {"empty element at the end", false, d + "/empty:", "", relative},
      {"empty element in the middle", false, d + "/empty::" + d + "/first", "", relative},
      {"dot ahead", false, ".:" + d + "/first", "", relative},
      {"relative directory ahead", false, "rel:" + d + "/first", "", relative},
      {"relative directory without program skipped", false, "empty:" + d + "/first",
       d + "/first/docker", ""},
      {"absolute winner ahead of dot", false, d + "/second:.", d + "/second/docker", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + ": PATH=" + (c.Unset ? "<unset>" : c.PathList));
    std::string found = "untouched";
    Error err = findProgramIn("docker", c.Unset ? nullptr : c.PathList.c_str(), &found);
    EXPECT_EQ(err.Message, c.WantError);
    EXPECT_EQ(found, c.WantError.empty() ? c.WantFound : "untouched");
  }
}

TEST_F(FindProgramTest, NameInErrorText) {
  std::string found;
  const std::string pathList = dir_ / "first";
  EXPECT_EQ(findProgramIn("dockr", pathList.c_str(), &found).Message,
            "exec: \"dockr\": executable file not found in $PATH");
}

TEST_F(FindProgramTest, UsesProcessPath) {
  const std::string pathList = dir_ / "empty" + ":" + dir_ / "second";
  ScopedEnv path("PATH", pathList.c_str());
  std::string found;
  Error err = findProgram("docker", &found);
  path.set(nullptr);
  Error unsetErr = findProgram("docker", &found);
  EXPECT_EQ(err.Message, "");
  EXPECT_EQ(found, dir_ / "second/docker");
  EXPECT_EQ(unsetErr.Message, "exec: \"docker\": executable file not found in $PATH");
}

class RunAndWaitTest : public ::testing::Test {
 protected:
  // Writes an executable shell script and returns its path.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_ / name;
    writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }

  // Runs a script whose standard output goes to a file, which is returned.
  std::string runCapturing(const std::string& body, Error* err) {
    const std::string out = dir_ / "out";
    const std::string path = script("report", "exec > \"$1\"\n" + body);
    *err = runAndWait(path, {"docker", out});
    return slurp(out);
  }

  TempDir dir_;
};

TEST_F(RunAndWaitTest, EndingsOfTheChild) {
  struct Case {
    const char* Body;
    const char* Want;
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 1", "exit status 1"},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -USR1 $$", "signal: user defined signal 1"},
      {"kill -PIPE $$", "signal: broken pipe"},
      {"kill -34 $$", "signal: signal 34"},
      // Stopped and continued on the way: still only the end counts.
      {"(sleep 0.2; kill -CONT $$) & kill -STOP $$; exit 4", "exit status 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    EXPECT_EQ(runAndWait(script("child", c.Body), {"docker"}).Message, c.Want);
  }
}

TEST_F(RunAndWaitTest, CoreDumpNoted) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
  const std::string path = script("child", "kill -SEGV $$");

  struct rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &none), 0);
  Error withoutCore = runAndWait(path, {"docker"});
  setrlimit(RLIMIT_CORE, &saved);
  EXPECT_EQ(withoutCore.Message, "signal: segmentation fault");

  // A core is written for certain only to a plain file pattern, in a
  // directory of our own, with a limit we set ourselves.
  const std::string pattern = slurp("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/') {
    GTEST_SKIP() << "core_pattern is not a relative file name: " << pattern;
  }
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < rlim_t{64} * 1024 * 1024) {
    GTEST_SKIP() << "hard core size limit too small";
  }
  struct rlimit some = saved;
  some.rlim_cur = saved.rlim_max;
  ScopedChdir cwd(dir_.path());
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &some), 0);
  Error withCore = runAndWait(path, {"docker"});
  setrlimit(RLIMIT_CORE, &saved);
  EXPECT_EQ(withCore.Message, "signal: segmentation fault (core dumped)");
}

TEST_F(RunAndWaitTest, StartFailures) {
  const std::string notAProgram = dir_ / "docker";
  writeFile(notAProgram, "echo not a program\n", 0755);
  const std::string notExecutable = script("plain", "exit 0");
  chmod(notExecutable.c_str(), 0644);
  const std::string badInterpreter = dir_ / "bad";
  writeFile(badInterpreter, "#!" + dir_.path() + "/no-shell\nexit 0\n", 0755);
  struct Case {
    std::string Path;
    std::string Want;
  };
  const Case cases[] = {
      {notAProgram, "fork/exec " + notAProgram + ": exec format error"},
      {notExecutable, "fork/exec " + notExecutable + ": permission denied"},
      {dir_ / "missing", "fork/exec " + dir_.path() + "/missing: no such file or directory"},
      {dir_.path(), "fork/exec " + dir_.path() + ": permission denied"},
      {badInterpreter, "fork/exec " + badInterpreter + ": no such file or directory"},
  };
  const std::set<int> before = openDescriptors(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(runAndWait(c.Path, {"docker"}).Message, c.Want);
  }
  EXPECT_EQ(openDescriptors(false), before) << "a descriptor was left open";
}

TEST_F(RunAndWaitTest, ArgumentsPassedVerbatim) {
  // The shell is the program itself here, so its command line is exactly the
  // vector we passed, argv[0] included.
  const std::string out = dir_ / "cmdline";
  const std::vector<std::string> argv = {"docker",
                                         "-c",
                                         "cat /proc/$$/cmdline > \"$1\"",
                                         "sh0",
                                         out,
                                         "",
                                         "two words",
                                         "quote\"s 'and' \\back $HOME *",
                                         "--platform",
                                         "linux/amd64,linux/arm64"};
  ASSERT_EQ(runAndWait("/bin/sh", argv).Message, "");
  std::string want;
  for (const std::string& arg : argv) {
    want += arg;
    want.push_back('\0');
  }
  EXPECT_EQ(slurp(out), want);
}

TEST_F(RunAndWaitTest, StandardInputIsNullDevice) {
  Error err;
  EXPECT_EQ(runCapturing("readlink /proc/self/fd/0", &err), "/dev/null\n");
  EXPECT_EQ(err.Message, "");
}

TEST_F(RunAndWaitTest, StandardInputIsNullDeviceWhenOursIsClosed) {
  // Our own descriptor 0 closed: /dev/null opens as 0 and must still reach
  // the child.
  int savedStdin = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(savedStdin, 0);
  close(STDIN_FILENO);
  Error err;
  std::string seen = runCapturing("readlink /proc/self/fd/0", &err);
  bool stillClosed = fcntl(STDIN_FILENO, F_GETFD) == -1;
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  EXPECT_EQ(seen, "/dev/null\n");
  EXPECT_EQ(err.Message, "");
  EXPECT_TRUE(stillClosed) << "our descriptor 0 must not stay open after the run";
}

// A descriptor of ours moved onto a standard stream for one test, and the
// old one put back afterwards.
class ScopedStream {
 public:
  ScopedStream(int stream, int fd) : stream_(stream), saved_(fcntl(stream, F_DUPFD_CLOEXEC, 10)) {
    dup2(fd, stream_);
  }
  ~ScopedStream() {
    dup2(saved_, stream_);
    close(saved_);
  }
  ScopedStream(const ScopedStream&) = delete;
  ScopedStream& operator=(const ScopedStream&) = delete;

 private:
  int stream_;
  int saved_;
};

TEST_F(RunAndWaitTest, SetupKeepsOurInputAndTakesAnotherStandardError) {
  const std::string input = dir_ / "input";
  writeFile(input, "typed\n");
  Fd inputFd(open(input.c_str(), O_RDONLY | O_CLOEXEC));
  Fd errorFd(open((dir_ / "error").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(inputFd.valid() && errorFd.valid());
  const std::string out = dir_ / "out";
  const std::string path =
      script("child", "read line; echo \"$line $$\" > \"$1\"; echo said >&2; exit 2");
  ChildSetup setup;
  setup.KeepInput = true;
  setup.ErrorFd = errorFd.get();
  std::vector<std::string> seenWhileRunning;
  setup.WhileRunning = [&seenWhileRunning](pid_t child) {
    // Not reaped yet: its entry in /proc stays until the wait.
    const std::string proc = "/proc/" + std::to_string(child);
    seenWhileRunning.push_back(std::to_string(child));
    seenWhileRunning.push_back(access(proc.c_str(), F_OK) == 0 ? "unreaped" : "gone");
  };
  Error err;
  {
    ScopedStream stdinFromFile(STDIN_FILENO, inputFd.get());
    err = runAndWait(path, {"docker", out}, setup);
  }
  EXPECT_EQ(err.Message, "exit status 2");
  ASSERT_EQ(seenWhileRunning.size(), 2u);
  EXPECT_EQ(slurp(out), "typed " + seenWhileRunning[0] + "\n");
  EXPECT_EQ(seenWhileRunning[1], "unreaped");
  EXPECT_EQ(slurp(dir_ / "error"), "said\n");

  // A start that fails calls nothing.
  bool called = false;
  setup.WhileRunning = [&called](pid_t) { called = true; };
  err = runAndWait(dir_ / "missing", {"docker"}, setup);
  EXPECT_EQ(err.Message, "fork/exec " + (dir_ / "missing") + ": no such file or directory");
  EXPECT_FALSE(called);
}

TEST_F(RunAndWaitTest, OnlyInheritableDescriptorsReachTheChild) {
  Fd log;
  ASSERT_EQ(openForAppend(dir_ / "build.log", &log).Message, "");
  // High numbers, so that they cannot be confused with what the child opens.
  Fd closeOnExec(fcntl(log.get(), F_DUPFD_CLOEXEC, 200));
  Fd inherited(fcntl(log.get(), F_DUPFD, 201));
  ASSERT_EQ(closeOnExec.get(), 200);
  ASSERT_EQ(inherited.get(), 201);

  // The child sees what we hold without close-on-exec, plus the one that ls
  // opens to read the directory (the lowest free number).
  std::set<int> want = openDescriptors(true);
  int lsOwn = 0;
  while (want.count(lsOwn) != 0) {
    ++lsOwn;
  }
  want.insert(lsOwn);
  ASSERT_EQ(want.count(201), 1u);
  ASSERT_EQ(want.count(200), 0u);

  Error err;
  std::istringstream listing(runCapturing("exec ls /proc/self/fd", &err));
  ASSERT_EQ(err.Message, "");
  std::set<int> seen;
  for (std::string line; std::getline(listing, line);) {
    seen.insert(std::stoi(line));
  }
  EXPECT_EQ(seen, want);
}

void ignoreSignal(int) {}

// A group of its own, one more descriptor kept, and a signal caught here
// with its default action there.
TEST_F(RunAndWaitTest, SetupGivesAGroupAndADescriptor) {
  Fd kept(open((dir_ / "kept").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  Fd moved(fcntl(kept.get(), F_DUPFD_CLOEXEC, 210));
  ASSERT_EQ(moved.get(), 210);
  const std::string out = dir_ / "out";
  const std::string path =
      script("child",
             "echo \"$$ $(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f3)\" > \"$1\"; "
             "readlink /proc/$$/fd/210 >> \"$1\"; kill -USR1 $$; echo survived >> \"$1\"");
  ChildSetup setup;
  setup.KeepFd = moved.get();
  setup.OwnGroup = true;
  pid_t seen = 0;
  setup.WhileRunning = [&seen](pid_t child) { seen = child; };
  const ScopedSignal caught(SIGUSR1, ignoreSignal);
  const Error err = runAndWait(path, {"docker", out}, setup);
  EXPECT_EQ(err.Message, "signal: user defined signal 1");
  EXPECT_EQ(slurp(out),
            std::to_string(seen) + " " + std::to_string(seen) + "\n" + (dir_ / "kept") + "\n");
  // Ours stays close on exec.
  EXPECT_EQ(fcntl(moved.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(RunAndWaitTest, SignalDispositionsAndMaskAsOurs) {
  const std::string out = dir_ / "status";
  // cp copies its own status: the child as started (a shell would be no
  // good here, it clears its signal mask at startup).
  auto childStatus = [&] {
    Error err = runAndWait("/bin/cp", {"docker", "/proc/self/status", out});
    EXPECT_EQ(err.Message, "");
    return signalLines(slurp(out));
  };
  {
    SCOPED_TRACE("dispositions as found");
    std::string ours = signalLines(slurp("/proc/self/status"));
    ASSERT_NE(ours.find("SigIgn:"), std::string::npos);
    EXPECT_EQ(childStatus(), ours);
  }
  {
    SCOPED_TRACE("hang-up and interrupt ignored, user signal 2 blocked");
    ScopedSignal hup(SIGHUP, SIG_IGN);
    ScopedSignal intr(SIGINT, SIG_IGN);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);
    std::string ours = signalLines(slurp("/proc/self/status"));
    std::string theirs = childStatus();
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    EXPECT_EQ(theirs, ours);
    std::size_t at = ours.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    unsigned long long ignored = std::stoull(ours.substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & 3u, 3u) << "hang-up and interrupt must be ignored: " << ours;
  }
  {
    SCOPED_TRACE("child-exit signal ignored");
    ScopedSignal chld(SIGCHLD, SIG_IGN);
    std::string ours = signalLines(slurp("/proc/self/status"));
    EXPECT_EQ(childStatus(), ours);
    EXPECT_EQ(signalLines(slurp("/proc/self/status")), ours) << "our own setting must come back";
    // The kernel would reap the child unseen if we waited with it ignored.
    EXPECT_EQ(runAndWait(script("child", "exit 3"), {"docker"}).Message, "exit status 3");
  }
}

// Bit of sig in a SigIgn or SigBlk line of /proc/self/status.
bool hasSignal(const std::string& lines, const char* field, int sig) {
  std::size_t at = lines.find(std::string(field) + ":\t");
  if (at == std::string::npos) {
    return false;
  }
  unsigned long long mask = std::stoull(lines.substr(at + 8, 16), nullptr, 16);
  return (mask >> (sig - 1) & 1u) != 0;
}

TEST_F(RunAndWaitTest, SignalsIgnoredHereOnlyReachTheChildAsBefore) {
  const std::string out = dir_ / "status";
  auto childStatus = [&] {
    Error err = runAndWait("/bin/cp", {"docker", "/proc/self/status", out});
    EXPECT_EQ(err.Message, "");
    return signalLines(slurp(out));
  };
  const std::string before = signalLines(slurp("/proc/self/status"));
  ASSERT_FALSE(hasSignal(before, "SigIgn", SIGPIPE));
  {
    SCOPED_TRACE("broken pipe and file size limit ignored here");
    const IgnoredSignal pipe(SIGPIPE);
    const IgnoredSignal fileSize(SIGXFSZ);
    const std::string ours = signalLines(slurp("/proc/self/status"));
    EXPECT_TRUE(hasSignal(ours, "SigIgn", SIGPIPE)) << ours;
    EXPECT_TRUE(hasSignal(ours, "SigIgn", SIGXFSZ)) << ours;
    EXPECT_EQ(childStatus(), before);
    // A pipe without reader now fails the write instead of ending us.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Fd writeEnd(fds[1]);
    close(fds[0]);
    EXPECT_EQ(write(writeEnd.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  EXPECT_EQ(signalLines(slurp("/proc/self/status")), before) << "our own setting must come back";
  {
    SCOPED_TRACE("broken pipe already ignored when the tool started");
    ScopedSignal ignored(SIGPIPE, SIG_IGN);
    const std::string started = signalLines(slurp("/proc/self/status"));
    const IgnoredSignal pipe(SIGPIPE);
    const IgnoredSignal fileSize(SIGXFSZ);
    EXPECT_EQ(childStatus(), started);
    EXPECT_TRUE(hasSignal(started, "SigIgn", SIGPIPE));
  }
}

TEST_F(RunAndWaitTest, ATextHoldingNulFailsTheStart) {
  // Run, the script would leave a file behind.
  const std::string path = script("child", "touch \"$0.ran\"; exit 0");
  const std::string nul(1, '\0');
  const std::string nulPath = path + nul + "x";
  struct Case {
    std::string Path;
    std::vector<std::string> Argv;
  };
  const Case cases[] = {
      {path, {"docker", "-t", "reg" + nul + "evil"}},
      {path, {"docker" + nul}},
      {path, {"docker", "buildx", "--platform", "linux/amd64" + nul + ",x", "."}},
      {nulPath, {"docker"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path + " " + std::to_string(c.Argv.size()));
    EXPECT_EQ(runAndWait(c.Path, c.Argv).Message, "fork/exec " + c.Path + ": invalid argument");
  }
  struct stat st;
  EXPECT_NE(lstat((path + ".ran").c_str(), &st), 0) << "the program was started";
  EXPECT_EQ(runAndWait(path, {"docker", "-t", "reg"}).Message, "");
  EXPECT_EQ(lstat((path + ".ran").c_str(), &st), 0) << "the script does not leave its mark";
}

volatile sig_atomic_t alarms = 0;
void countAlarm(int) { alarms = alarms + 1; }

TEST_F(RunAndWaitTest, WaitSurvivesInterruptions) {
  // A handler without SA_RESTART makes waitpid fail with EINTR.
  ScopedSignal alarm(SIGALRM, countAlarm);
  alarms = 0;
  struct itimerval every {
    {0, 20000}, { 0, 20000 }
  };
  setitimer(ITIMER_REAL, &every, nullptr);
  Error err = runAndWait(script("slow", "sleep 0.3; exit 5"), {"docker"});
  struct itimerval off {};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_EQ(err.Message, "exit status 5");
  EXPECT_GT(alarms, 0);
}

}  // namespace
}  // namespace republish
