// Tests of a judged run: what became of the log's name, the output passed
// on, and the end of a child whose leftovers hold its stream.

#include "run/judged_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/process.h"
#include "test_support.h"

namespace republish {
namespace {

// A held log is the file the name led to when it was held: what later
// takes the name, or cuts the file short, is told.
TEST(HeldLogTest, TellsWhatBecameOfTheName) {
  TempDir dir;
  const std::string log = dir / "build.log";
  const struct {
    const char* Name;
    const char* Before;  // nullptr: no file before
    void (*Change)(const std::string& path);
    std::uint64_t WantSize;
    std::string WantChange;
  } kCases[] = {
      {"appended to", "12345\n",
       [](const std::string& path) { std::ofstream(path, std::ios::app) << "67\n"; }, 6, ""},
      {"left as it was", "12345\n", [](const std::string&) {}, 6, ""},
      {"made before the run, written by it", nullptr,
       [](const std::string& path) { std::ofstream(path, std::ios::app) << "a\n"; }, 0, ""},
      {"shorter now", "12345\n", [](const std::string& path) { truncate(path.c_str(), 2); }, 6,
       log + " was cut short during the run, from 6 to 2 bytes"},
      {"replaced", "12345\n",
       [](const std::string& path) {
         writeFile(path + ".new", "1234567\n");
         rename((path + ".new").c_str(), path.c_str());
       },
       6, log + " was replaced during the run by another file"},
      {"a link in its place", "12345\n",
       [](const std::string& path) {
         writeFile(path + ".old", "1234567\n");
         rename(path.c_str(), (path + ".away").c_str());
         symlink((path + ".old").c_str(), path.c_str());
       },
       6, log + " was replaced during the run by a symbolic link to another file"},
      {"removed", "12345\n", [](const std::string& path) { unlink(path.c_str()); }, 6,
       log + " was removed or renamed during the run"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    unlink(log.c_str());
    if (c.Before != nullptr) writeFile(log, c.Before);
    HeldLog held;
    ASSERT_TRUE(holdLog(log, true, &held));
    EXPECT_EQ(held.Size, c.WantSize);
    c.Change(log);
    EXPECT_EQ(changeOf(held), c.WantChange);
  }
  // Made only when asked, never through a link, and only as a regular file.
  unlink(log.c_str());
  HeldLog none;
  EXPECT_FALSE(holdLog(log, false, &none));
  EXPECT_NE(access(log.c_str(), F_OK), 0);
  symlink((dir / "nowhere").c_str(), log.c_str());
  EXPECT_FALSE(holdLog(log, true, &none));
  EXPECT_NE(access((dir / "nowhere").c_str(), F_OK), 0);
  unlink(log.c_str());
  mkdir(log.c_str(), 0755);
  EXPECT_FALSE(holdLog(log, true, &none));
}

// Runs a shell script with its standard error relayed; what reaches our
// own standard error is returned.
struct Relayed {
  Error Ended;
  std::string FirstLine;
  std::string Passed;
};

Relayed relayScript(const TempDir& dir, const std::string& body) {
  const std::string path = dir / "child";
  writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
  const std::string passed = dir / "passed";
  Fd passedFd(open(passed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  Relayed out;
  ErrorRelay relay;
  EXPECT_EQ(relay.open().Message, "");
  ChildSetup setup;
  setup.ErrorFd = relay.childFd();
  setup.WhileRunning = [&relay](pid_t child) { relay.relay(child); };
  const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  dup2(passedFd.get(), STDERR_FILENO);
  out.Ended = runAndWait(path, {"child"}, setup);
  dup2(saved, STDERR_FILENO);
  close(saved);
  out.FirstLine = relay.firstLine();
  out.Passed = slurp(passed);
  return out;
}

TEST(ErrorRelayTest, PassesEverythingOnAndKeepsTheFirstLine) {
  TempDir dir;
  const std::string longLine(10000, 'x');
  const struct {
    const char* Name;
    std::string Body;
    std::string WantFirst;
    std::string WantPassed;
  } kCases[] = {
      {"two lines", "echo 'Error opening log file: open b.log: denied' >&2; echo more >&2",
       "Error opening log file: open b.log: denied",
       "Error opening log file: open b.log: denied\nmore\n"},
      {"a first line in pieces", "printf 'one ' >&2; sleep 0.1; printf 'two\\nthree' >&2",
       "one two", "one two\nthree"},
      {"nothing", "exit 0", "", ""},
      {"a first line longer than is kept", "printf '%s\\n' " + longLine + " >&2",
       std::string(ErrorRelay::kKeptLine, 'x'), longLine + "\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    const Relayed got = relayScript(dir, c.Body);
    EXPECT_EQ(got.Ended.Message, "");
    EXPECT_EQ(got.FirstLine, c.WantFirst);
    EXPECT_EQ(got.Passed, c.WantPassed);
  }
}

TEST(ErrorRelayTest, EndsWithTheChildWhenAProcessItLeftHoldsTheStream) {
  TempDir dir;
  // The child leaves a process behind that keeps its standard error open
  // and says nothing more for a minute.
  const Relayed got =
      relayScript(dir, "echo before >&2; sleep 60 & echo $! > '" + (dir / "left") + "'; exit 3");
  const std::string left = slurp(dir / "left");
  if (!left.empty()) kill(std::stoi(left), SIGKILL);
  EXPECT_EQ(got.Ended.Message, "exit status 3");
  EXPECT_EQ(got.Passed, "before\n");
}

}  // namespace
}  // namespace republish
